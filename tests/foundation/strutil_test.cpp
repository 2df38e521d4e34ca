/*
 * Tests string helpers and the message delimiter: split on a delimiter of any string-like type,
 * joining with to_string, keeping lines that contain a literal substring, filling missing map
 * entries, escaping control bytes for log text, cutting UTF-8 at a whole character, lowercasing,
 * building character sets and formatting environment entries. Each test gives its inputs and the
 * exact outputs it expects.
 */
#include "foundation/strutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/delimiter.h"

namespace {

using Pieces = std::vector<std::string>;

struct SplitCase {
  const char* name;
  std::string text;
  std::string delim;
  Pieces pieces;
};

TEST(Split, WholeStringDelimiterCases) {
  const std::string d(tarn::kMessageDelimiter);
  // The search runs left to right without overlap: "---" matches "--" at 0 and leaves "" and "-".
  // The half-delimiter case takes the first 8 of its bytes, which must not count as a match.
  const SplitCase cases[] = {
      {"trailing delimiter keeps an empty last piece", "a,b,", ",", {"a", "b", ""}},
      {"leading delimiter gives an empty first piece", ",a", ",", {"", "a"}},
      {"empty text is one empty piece", "", ",", {""}},
      {"no delimiter is the whole text", "abc", ",", {"abc"}},
      {"adjacent delimiters give empty pieces", "a,,b", ",", {"a", "", "b"}},
      {"only delimiters", ",,", ",", {"", "", ""}},
      {"several characters", "a--b--c", "--", {"a", "b", "c"}},
      {"no overlap, left to right", "---", "--", {"", "-"}},
      {"nothing trimmed", " a , b ", ",", {" a ", " b "}},
      {"delimiter longer than text", "ab", "abc", {"ab"}},
      {"message delimiter", "{\"a\":1}" + d + "{\"b\":2}" + d + "{\"c\"", d, {"{\"a\":1}", "{\"b\":2}", "{\"c\""}},
      {"self-test line", "a b c9399 " + d, d, {"a b c9399 ", ""}},
      {"half a delimiter is no delimiter", "x" + d.substr(0, 8), d, {"x" + d.substr(0, 8)}},
      {"binary text", std::string("a\0b\0c", 5), std::string(1, '\0'), {"a", "b", "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.text, c.delim), c.pieces) << c.name;
}

// Every delimiter type the callers use splits alike.
TEST(Split, EveryDelimiterTypeAgrees) {
  const std::string text = "x:y::z:";
  const Pieces want = {"x", "y", "", "z", ""};
  EXPECT_EQ(split(text, std::string(":")), want);
  EXPECT_EQ(split(text, ':'), want);
  EXPECT_EQ(split(text, ":"), want);
  EXPECT_EQ(split(text, std::string_view(":")), want);
  // The three bytes are all used as the delimiter "y::", so "x:y::z:" splits into "x:" and "z:".
  const char fixed[3] = {'y', ':', ':'};  // a fixed array without a terminating NUL
  EXPECT_EQ(split(text, fixed), (Pieces{"x:", "z:"}));
  const std::string d(tarn::kMessageDelimiter);
  EXPECT_EQ(split("m1" + d + "m2", tarn::kMessageDelimiter), (Pieces{"m1", "m2"}));
}

// The first 16 bytes must be printable and not a space, and the last byte must be a newline.
TEST(MessageDelimiter, SeventeenPrintableBytesEndingInNewline) {
  ASSERT_EQ(tarn::kMessageDelimiter.size(), 17u);
  for (size_t i = 0; i < 16; ++i) {
    unsigned char c = static_cast<unsigned char>(tarn::kMessageDelimiter[i]);
    EXPECT_TRUE(c >= 0x21 && c <= 0x7e) << "byte " << i;
  }
  EXPECT_EQ(tarn::kMessageDelimiter[16], '\n');
}

// Containers join with commas and no trailing comma, while an arglist puts a space after every
// argument, the last one included, giving "docker ps ".
TEST(Join, CommaAndArgumentForms) {
  EXPECT_EQ(to_string(std::vector<std::string>{"a", "b", "c"}), "a,b,c");
  EXPECT_EQ(to_string(std::vector<std::string>{}), "");
  // A single empty element joins to "", the same as an empty vector.
  EXPECT_EQ(to_string(std::vector<std::string>{""}), "");
  EXPECT_EQ(to_string(std::set<int>{3, 1, 2}), "1,2,3");
  EXPECT_EQ(to_string(std::set<int>{}), "");
  EXPECT_EQ(to_string(std::vector<int>{3, -1, 2}), "3,-1,2");
  EXPECT_EQ(to_string(tarn::arglist{"docker", "ps"}), "docker ps ");
  EXPECT_EQ(to_string(tarn::arglist{}), "");
}

// Needles match as literal, case-sensitive substrings. Lines are kept in text order, not needle
// order, and an empty needle or an empty needle list keeps every line.
TEST(FilterLines, LiteralCaseSensitiveMatch) {
  const std::string text = "a.b here\naxb there\nA.B upper\n(x) paren\nlast a.b";
  struct Case {
    const char* name;
    std::vector<std::string> needles;
    std::vector<std::string> kept;
  } cases[] = {
      {"dot is literal", {"a.b"}, {"a.b here", "last a.b"}},
      {"several needles, text order", {"(x)", "axb"}, {"axb there", "(x) paren"}},
      {"no needles keeps every line", {}, {"a.b here", "axb there", "A.B upper", "(x) paren", "last a.b"}},
      {"empty needle keeps every line", {""}, {"a.b here", "axb there", "A.B upper", "(x) paren", "last a.b"}},
      {"no match", {"zzz"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(filter_lines_containing(text, c.needles), c.kept) << c.name;
  // A blank line in the middle is kept, while the final newline adds no empty line.
  EXPECT_EQ(filter_lines_containing("a\n\nb\n", {}), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(filter_lines_containing("", {}).empty());
}

// Only keys that are absent get the default; "empty" already maps to "", so it is left alone.
TEST(SmallHelpers, MapDefaultKeepsExistingEntries) {
  std::map<std::string, std::string> m{{"empty", ""}, {"set", "1"}};
  tarn::mapdefault(m, "empty", "x");
  tarn::mapdefault(m, "set", "x");
  tarn::mapdefault(m, "new", "x");
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"empty", ""}, {"set", "1"}, {"new", "x"}}));
}

// Bytes below 0x20 and 0x7f become \xNN, and a backslash is doubled. The loop below also checks
// that no raw control byte survives, so embedded text can never start a line of its own in the
// log.
TEST(SmallHelpers, EscapedControlsStartNoLogLineOfTheirOwn) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"V.12:/data", "V.12:/data"},
      {"", ""},
      {"a\nP123  forged line", "a\\x0aP123  forged line"},
      {"cr\r tab\t del\x7f", "cr\\x0d tab\\x09 del\\x7f"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"back\\slash", "back\\\\slash"},  // an escape in the input cannot pass for one of ours
      {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9"},      // bytes beyond ASCII stay
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tarn::escape_controls(c.in), c.out) << c.in;
    const std::string out = tarn::escape_controls(c.in);
    EXPECT_FALSE(std::any_of(out.begin(), out.end(), [](char ch) {
      return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f;
    })) << c.in;
  }
}

// Where output is cut into pieces, the cut falls before a character the
// bytes end inside; other text is left whole.
TEST(SmallHelpers, Utf8WholePrefixLeavesOutOnlyAnUnfinishedCharacter) {
  // whole is the length before a multibyte character that the input cuts short. For example, in
  // "a\xE2\x82" the lead byte 0xE2 needs three bytes but only two are present, so the result is 1.
  // Bytes that cannot start a character are counted as they are.
  struct Case {
    const char* what;
    std::string in;
    size_t whole;
  } cases[] = {
      {"empty", "", 0},
      {"ASCII", "abc", 3},
      {"complete two-byte", "a\xC3\xA9", 3},
      {"lead of two alone", "a\xC3", 1},
      {"three-byte, one missing", "a\xE2\x82", 1},
      {"three-byte, two missing", "ab\xE2", 2},
      {"complete three-byte", "\xE2\x82\xAC", 3},
      {"four-byte, one missing", "x\xF0\x9F\x98", 1},
      {"complete four-byte", "\xF0\x9F\x98\x80", 4},
      {"continuation bytes alone: not UTF-8, kept", "\x80\x80\x80\x80", 4},
      {"a byte that leads nothing: kept", "a\xFF", 2},
      {"overlong lead: kept", "a\xC0", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(tarn::utf8_whole_prefix(c.in), c.whole) << c.what;
}

TEST(SmallHelpers, LowerCaseSetAndEnvironmentEntry) {
  // Only A to Z change, so the UTF-8 bytes of É stay as they are. set_ removes duplicates, and the
  // entry joins key and value with "=", keeping the value's own "=".
  EXPECT_EQ(tarn::string_to_lower("AbC-Z_\xC3\x89"), "abc-z_\xC3\x89");  // only A to Z change
  EXPECT_EQ(tarn::set_("abca"), (std::set<char>{'a', 'b', 'c'}));
  std::pair<const std::string, std::string> entry{"KEY", "v=1"};
  EXPECT_EQ(tarn::convert_env_str(entry), "KEY=v=1");
}

}  // namespace
