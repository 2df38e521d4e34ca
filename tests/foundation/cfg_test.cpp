/*
 * Checks that cfg::load turns a file's text into a flat map of keys to values, that cfg::strip
 * drops characters only before a double quote, and that cfg::overlay_args lays command-line words
 * over a map. Each load case goes through load_text, so cases share no files. The expected maps
 * record the parser's rules as they stand: a section header prefixes later keys with a dot, the
 * first '=' splits a line, and tabs, carriage returns and '#' are plain characters.
 */
#include "foundation/cfg.h"

#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/rig.h"

namespace {

struct CfgCase {
  const char* name;
  std::string file;
  cfg::map_t want;
};

// What the test list shows as the parameter, instead of the struct's bytes.
void PrintTo(const CfgCase& c, std::ostream* os) { *os << c.name; }

// The unnamed ofstream is closed at the end of its statement, so the file is complete before
// cfg::load reads it. Binary mode keeps "\r" bytes exactly as given, which the
// carriage_returns_stay case needs.
cfg::map_t load_text(const std::string& text) {
  std::string dir = rig::temp_dir("cfg");
  std::string path = dir + "/ostrid.cfg";
  std::ofstream(path, std::ios::binary) << text;
  auto m = cfg::load(path);
  rig::sh("rm -rf '" + dir + "'");
  return m;
}

class CfgLoad : public ::testing::TestWithParam<CfgCase> {};

// Whole maps are compared, so a stray extra key fails a case as surely as a wrong value.
TEST_P(CfgLoad, GivesTheMap) { EXPECT_EQ(load_text(GetParam().file), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Lines, CfgLoad,
    ::testing::Values(
        CfgCase{"section", "[server]\nip = 10.0.0.5\n[x]\ny=1\n",
                {{"server.ip", "10.0.0.5"}, {"x.y", "1"}}},
        CfgCase{"blanks_removed_unquoted", "key = some value\n", {{"key", "somevalue"}}},
        CfgCase{"quoted_keeps_blank", "key = \"some value\"\n", {{"key", "some value"}}},
        CfgCase{"closing_quote_keeps_trailing_blank", "key = \"v\" \n", {{"key", "v "}}},
        CfgCase{"quoted_key", "\"my key\" = v\n", {{"my key ", " v"}}},
        CfgCase{"first_equals_splits", "a=b=c\n=x\na=\n", {{"a", ""}, {"", "x"}}},
        CfgCase{"later_line_wins", "k=1\nk=2\n", {{"k", "2"}}},
        CfgCase{"no_comment_syntax", "# port = 1\n# see [old]\nz=2\n",
                {{"#port", "1"}, {"#seeold.z", "2"}}},
        CfgCase{"empty_section_is_a_point", "[]\na=1\n", {{".a", "1"}}},
        CfgCase{"equals_before_bracket", "[a=b]\n", {{"[a", "b]"}}},
        CfgCase{"carriage_returns_stay", "[s]\r\na=1\r\n", {{"s\r.a", "1\r"}}},
        CfgCase{"ignored_lines", "   \n\"\"\nplain words\nk=v", {{"k", "v"}}},
        CfgCase{"tabs_are_not_blanks", "k\t=\tv\n", {{"k\t", "\tv"}}},
        CfgCase{"section_prefix_not_reset", "[a]\n[b]\nk=1\n", {{"b.k", "1"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CfgLoadFile, MissingFileGivesEmptyMap) {
  EXPECT_TRUE(cfg::load("/nonexistent/dir/ostrid.cfg").empty());
}

struct StripCase {
  std::string text, chars, want;
};

// In " a \"b c\" d" only the two blanks before the first quote go, and everything from that quote
// on stays. For the same reason "a\"[x]" keeps its brackets. When chars holds the quote itself,
// every quote goes, so "\"a\"b\"" becomes "ab".
TEST(CfgStrip, QuoteRule) {
  std::vector<StripCase> cases = {
      {"", " ", ""},
      {"a b", "", "a b"},
      {" a \"b c\" d", " ", "a\"b c\" d"},
      {"\"a\"b\"", "\"", "ab"},
      {"[x]", "[]", "x"},
      {"a\"[x]", "[]", "a\"[x]"},
  };
  for (const auto& c : cases) EXPECT_EQ(cfg::strip(c.text, c.chars), c.want) << c.text;
}

// argv[0] is skipped. A bare word maps to "true", a word with '=' splits at its first '=' ("a=2=3"
// gives "2=3"), leading dashes stay in the key, and each argument replaces the value already in
// the map.
TEST(CfgOverlay, ArgumentsWinOverTheFile) {
  cfg::map_t m{{"skip_nv", "no"}, {"a", "1"}};
  const char* argv[] = {"ostrid", "skip_nv", "a=2=3", "--x=y", "-v"};
  cfg::overlay_args(m, 5, argv);
  cfg::map_t want{{"skip_nv", "true"}, {"a", "2=3"}, {"--x", "y"}, {"-v", "true"}};
  EXPECT_EQ(m, want);
}

}  // namespace
