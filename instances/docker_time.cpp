/*
 * Turns docker's text fields into numbers: an RFC 3339 time into whole seconds since the epoch,
 * and a size with a T, G, M or K suffix into gigabytes or bytes. It also tests whether a VM start
 * has waited too long. parse_docker_time wraps a parser that moves one position through the text
 * and leaves a reason in `why`, which is logged on failure. disk_quota_bytes builds on
 * humanstr_to_float, and the multiplier table is the only state shared.
 */
#include "instances/docker_time.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "foundation/log.h"

namespace tarn {

namespace {

// Read-only after static initialisation, so worker threads may share it.
const std::array<std::pair<char, double>, 4> mults = {{{'T', 1e12}, {'G', 1e9}, {'M', 1e6}, {'K', 1e3}}};

// Reads exactly n decimal digits at s[pos]; false when one is missing.
bool digits(const std::string& s, size_t& pos, size_t n, int64_t& out) {
  // out starts at 0, and pos moves only after all n digits are read, so on false the caller's
  // position is unchanged.
  out = 0;
  if (pos + n > s.size()) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += n;
  return true;
}

bool expect(const std::string& s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// The seconds of an RFC 3339 time, or an error text. Docker writes UTC with
// nanoseconds; offsets are accepted because the grammar allows them.
std::optional<int64_t> parse_rfc3339(const std::string& s, const char*& why) {
  size_t pos = 0;
  int64_t y, mo, d, h, mi, sec;
  why = "not an RFC 3339 time";
  if (!digits(s, pos, 4, y) || !expect(s, pos, '-') || !digits(s, pos, 2, mo) || !expect(s, pos, '-') ||
      !digits(s, pos, 2, d))
    return std::nullopt;
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ')) return std::nullopt;
  ++pos;
  if (!digits(s, pos, 2, h) || !expect(s, pos, ':') || !digits(s, pos, 2, mi) || !expect(s, pos, ':') ||
      !digits(s, pos, 2, sec))
    return std::nullopt;
  // Fraction digits are skipped, not read: "…:05.999Z" still gives second 5.
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
    // The fraction only ever rounds down to the whole second.
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int64_t oh, om;
    if (!digits(s, pos, 2, oh)) return std::nullopt;
    // The colon is optional, so "+05:30" and "+0530" both parse.
    if (pos < s.size() && s[pos] == ':') ++pos;
    if (!digits(s, pos, 2, om)) return std::nullopt;
    if (oh > 23 || om > 59) {
      why = "time zone offset out of range";
      return std::nullopt;
    }
    // Example: "-05:00" gives -18000, and subtracting it at the end adds five hours to reach UTC.
    offset = sign * (oh * 3600 + om * 60);
  } else {
    why = "no time zone";
    return std::nullopt;
  }
  // Text after the zone rejects the whole time, with the general reason.
  if (pos != s.size()) return std::nullopt;

  using namespace std::chrono;
  year_month_day ymd{year{static_cast<int>(y)}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Ranges are checked only after the whole grammar matched. ymd.ok() refuses dates such as
  // February 30, and a leap second 60 is refused.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) {
    why = "no such date or time of day";
    return std::nullopt;
  }
  int64_t days = sys_days(ymd).time_since_epoch().count();
  // Example: "1970-01-02T00:00:01Z" gives 1 day, so 86400 + 1 = 86401.
  return days * 86400 + h * 3600 + mi * 60 + sec - offset;
}

}  // namespace

std::optional<int64_t> parse_docker_time(std::string text) {
  const char* why = "";
  auto t = parse_rfc3339(text, why);
  if (!t) {
    get_deflog()->warn("error parsing docker date '{}': {}", text.substr(0, 100), why);
    return std::nullopt;
  }
  // A negative time, such as year 0001, gives no value without a warning.
  if (*t < 0) return std::nullopt;
  return t;
}

float humanstr_to_float(const std::string& text) {
  double number = std::strtod(text.c_str(), nullptr);
  // mult stays 0 without a suffix or with an unknown or lower-case one, so "10" gives 0.
  double mult = 0;
  if (!text.empty())
    for (const auto& [suffix, m] : mults)
      if (text.back() == suffix) mult = m;
  // Example: strtod reads 1.5 of "1.5T", giving 1.5 * 1e12 / 1e9 = 1500.
  double gb = number * mult / 1e9;
  // Beyond float's range the conversion is undefined; infinity says "too big".
  if (std::fabs(gb) > std::numeric_limits<float>::max())
    return std::copysign(std::numeric_limits<float>::infinity(), static_cast<float>(gb > 0 ? 1 : -1));
  return static_cast<float>(gb);
}

uint64_t disk_quota_bytes(const std::string& size_text) {
  if (size_text.empty() || size_text == "0") return 0;
  // Example: "10G" gives 10.0f, times 1e9 = 1e10 bytes. The float keeps about seven significant
  // digits.
  double bytes = static_cast<double>(humanstr_to_float(size_text)) * 1e9;
  // 2^64: the first value that no longer fits.
  if (!std::isfinite(bytes) || bytes < 0 || bytes >= 18446744073709551616.0) {
    get_deflog()->warn("disk quota size '{}' is no byte count; reporting 0", size_text.substr(0, 100));
    return 0;
  }
  return static_cast<uint64_t>(bytes);
}

bool vm_start_timed_out(int64_t started, double now) {
  // Example: started 1000 and now 3400.5 differ by 2400.5, so it has timed out; exactly 2400 has
  // not.
  return now - static_cast<double>(started) > vm_start_timeout_s;
}

}  // namespace tarn
