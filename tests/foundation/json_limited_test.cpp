/*
 * Tests a JSON parser with a nesting limit. Text nested exactly to the limit must parse to the
 * same value as a plain nlohmann parse. Text nested deeper must throw std::invalid_argument.
 * Malformed text must still throw the library's own parse_error. `nested` builds the test texts,
 * and the parameterised suite turns each case's description into its test name.
 */
#include "foundation/json_limited.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

// Writes `levels` openers, then `inner`, then as many closers. For '{' each opener is {"k": so
// every level is a one-key object: nested(2,'[',']',"1") gives [[1]] and nested(1,'{','}',"1")
// gives {"k":1}.
std::string nested(int levels, char open, char close, const std::string& inner) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open == '{' ? std::string("{\"k\":") : std::string(1, open);
  s += inner;
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

struct DepthCase {
  const char* what;
  int levels;
  char open, close;
  bool accepted;
};

class JsonLimitedDepth : public ::testing::TestWithParam<DepthCase> {};

TEST_P(JsonLimitedDepth, RefusesOnlyWhatNestsPastTheLimit) {
  const auto& c = GetParam();
  const std::string text = nested(c.levels, c.open, c.close, "1");
  if (c.accepted) {
    // Comparing dumps checks that the limited parser yields the same value, not only that it does
    // not throw.
    const auto j = tarn::parse_json_limited(text, 8);
    EXPECT_EQ(j.dump(), nlohmann::json::parse(text).dump());
  } else {
    EXPECT_THROW(tarn::parse_json_limited(text, 8), std::invalid_argument);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, JsonLimitedDepth,
                         ::testing::Values(DepthCase{"arrays at the limit", 8, '[', ']', true},
                                           DepthCase{"arrays one past", 9, '[', ']', false},
                                           DepthCase{"objects at the limit", 8, '{', '}', true},
                                           DepthCase{"objects one past", 9, '{', '}', false},
                                           DepthCase{"a hundred thousand levels", 100000, '[', ']', false}),
                         [](const auto& info) {
                           std::string n;
                           // Test names may hold only letters, digits and underscores, so every
                           // other character becomes '_': "arrays one past" becomes
                           // arrays_one_past.
                           for (const char* p = info.param.what; *p; ++p) n += std::isalnum(*p) ? *p : '_';
                           return n;
                         });

TEST(JsonLimited, BadTextStillFailsAsBadJsonAndScalarsPass) {
  EXPECT_THROW(tarn::parse_json_limited("{\"a\":", 8), nlohmann::json::parse_error);
  // Empty text is bad JSON rather than too deep, so it must surface as parse_error.
  EXPECT_THROW(tarn::parse_json_limited("", 8), nlohmann::json::parse_error);
  EXPECT_EQ(tarn::parse_json_limited("\"x\"", 1), "x");
  // The outer array, the object and its inner array make three levels, exactly the limit of 3.
  EXPECT_EQ(tarn::parse_json_limited("[[1,2],{\"a\":[3]}]", 3).at(1).at("a").at(0), 3);
}

}  // namespace
