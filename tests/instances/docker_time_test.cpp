// Docker's start-time and size texts: parse_docker_time against GNU date for
// every form docker writes, humanstr_to_float and the quota in bytes, and the
// VM start time-out boundary.
#include "instances/docker_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/rig.h"

namespace tarn {
namespace {

// What `date --date TEXT +%s` prints, or no value when date refuses the text.
std::optional<int64_t> gnu_date(const std::string& text) {
  std::string out;
  if (rig::sh("date --date '" + text + "' +%s 2>/dev/null", &out) != 0) return std::nullopt;
  return std::stoll(out);
}

TEST(ParseDockerTime, AgreesWithGnuDateOnTheFormsDockerWrites) {
  const std::vector<std::string> texts = {
      "2026-12-13T14:00:13.113048236Z",  // docker's usual form, nanoseconds
      "2024-01-02T03:04:05Z",            // no fraction
      "2024-01-02T03:04:05.5Z",          // short fraction rounds down
      "2024-02-29T23:59:59.999999999Z",  // leap day, last nanosecond of it
      "1970-01-01T00:00:00Z",            // the epoch itself
      "1970-01-01T00:00:00.9Z",
      "2024-01-01T10:00:00+02:00",       // an offset
      "2024-01-01T10:00:00-0530",
      "2024-01-01t10:00:00z",            // RFC 3339 allows lower case
      "2024-01-01 10:00:00Z",
      "2038-01-19T03:14:08Z",            // past 32-bit seconds
  };
  for (const auto& t : texts) {
    auto want = gnu_date(t);
    ASSERT_TRUE(want) << t;
    EXPECT_EQ(parse_docker_time(t), want) << t;
  }
  EXPECT_EQ(parse_docker_time("2026-12-13T14:00:13.113048236Z"), 1797170413);
}

TEST(ParseDockerTime, GivesNoValueForTextsThatAreNoStartTime) {
  const std::vector<std::string> texts = {
      "0001-01-01T00:00:00Z",           // a container that never ran: before the epoch
      "1969-12-31T23:59:59.5Z",         // rounds down to -1
      "1970-01-01T00:30:00+01:00",      // before the epoch once the offset is applied
      "",                               // date would read this as today's midnight
      "2024-02-30T00:00:00Z",           // no such day
      "2023-02-29T00:00:00Z",
      "2024-13-01T00:00:00Z",
      "2024-01-01T24:00:00Z",           // hour 24
      "2024-01-01T23:59:60Z",           // leap second, refused by date as well
      "2024-01-01T10:00:00",            // no zone: local time would be a guess
      "2024-01-01T10:00:00.Z",          // a point without digits
      "2024-01-01T10:00:00Zjunk",
      "2024-01-01T10:00:00+25:00",
      "2024-1-01T10:00:00Z",
      "yesterday",                      // date understands it; docker never writes it
      "$(touch /tmp/x)",
  };
  for (const auto& t : texts) EXPECT_EQ(parse_docker_time(t), std::nullopt) << t;
}

TEST(HumanstrToFloat, SuffixTableAndTheFloatRounding) {
  struct Case {
    const char* text;
    uint64_t bytes;
  };
  const Case cases[] = {
      {"10G", 10000000000ULL},
      {"1.5T", 1500000000000ULL},
      {"750M", 750000000ULL},
      {"512M", 512000024ULL},  // 0.512 is no float: the report keeps the float's bytes
      {"1K", 999ULL},
      {"10GB", 0},             // last character outside the table
      {"20g", 0},
      {"10737418240", 0},      // a digit selects no multiplier
      {"0", 0},
      {"", 0},
      {"G", 0},                // no number before the suffix
  };
  for (const auto& c : cases) EXPECT_EQ(disk_quota_bytes(c.text), c.bytes) << c.text;
  EXPECT_FLOAT_EQ(humanstr_to_float("10G"), 10.0f);
  EXPECT_FLOAT_EQ(humanstr_to_float("2.5T"), 2500.0f);
  EXPECT_FLOAT_EQ(humanstr_to_float(""), 0.0f);
}

// Sizes that hold no number of bytes report no quota rather than a value the
// conversion to an unsigned integer cannot hold.
TEST(HumanstrToFloat, SizesWithoutAByteCountGiveZero) {
  for (const char* t : {"nanG", "infT", "-5G", "1e30T", "1e300T"}) EXPECT_EQ(disk_quota_bytes(t), 0u) << t;
  EXPECT_TRUE(std::isinf(humanstr_to_float("1e300T")));
  EXPECT_TRUE(std::isnan(humanstr_to_float("nanG")));
}

TEST(VmStartTimeout, StrictlyMoreThan2400Seconds) {
  const int64_t started = 1797170413;
  const double base = static_cast<double>(started);
  EXPECT_FALSE(vm_start_timed_out(started, base));
  EXPECT_FALSE(vm_start_timed_out(started, base + 2399.9));
  EXPECT_FALSE(vm_start_timed_out(started, base + 2400.0));
  EXPECT_TRUE(vm_start_timed_out(started, base + 2400.5));
  EXPECT_TRUE(vm_start_timed_out(started, base + 2401.0));
  EXPECT_FALSE(vm_start_timed_out(started, base - 5000));  // a clock that went back
}

}  // namespace
}  // namespace tarn
