#include "foundation/quote.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/exec.h"
#include "tests/support/rig.h"

namespace {

// Each value must come back from the shell byte for byte, and nothing in it
// may run: the marker file would appear if it did.
TEST(ShellQuote, HostileValuesRoundTripThroughTheShell) {
  std::string dir = rig::temp_dir("quote");
  ASSERT_FALSE(dir.empty());
  const std::string mark = dir + "/ran";
  const std::string cases[] = {
      "",
      "plain",
      "two words",
      "a;touch " + mark,
      "$(touch " + mark + ")",
      "`touch " + mark + "`",
      "'",
      "it's",
      "'; touch " + mark + "; echo '",
      "\"double\" \\\"escaped\\\"",
      "line1\nline2\n",
      "\n",
      "-x",
      "--help",
      "*",
      "~",
      "$HOME ${HOME} $0 $$",
      "\\",
      "a\tb",
      "&& || | > < >> 2>&1",
      "#not a comment",
      "!history",
      "{a,b}",
      "\x01\x7f\xff",
      "caf\xC3\xA9",
  };
  for (const auto& value : cases) {
    EXPECT_EQ(tarn::cexec("printf %s " + tarn::shell_quote(value), false), value) << value;
    // Also as one word in the middle of a longer command.
    EXPECT_EQ(tarn::cexec("printf '[%s]' x " + tarn::shell_quote(value) + " y", false), "[x][" + value + "][y]")
        << value;
  }
  EXPECT_NE(::access(mark.c_str(), F_OK), 0) << "a quoted value ran as a command";
  rig::sh("rm -rf '" + dir + "'");
}

TEST(ShellQuote, ExactForm) {
  EXPECT_EQ(tarn::shell_quote(""), "''");
  EXPECT_EQ(tarn::shell_quote("a b"), "'a b'");
  EXPECT_EQ(tarn::shell_quote("it's"), "'it'\\''s'");
}

TEST(ShellQuote, NulCannotBeQuoted) {
  EXPECT_THROW(tarn::shell_quote(std::string("a\0b", 3)), std::invalid_argument);
}

}  // namespace
