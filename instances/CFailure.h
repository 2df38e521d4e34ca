// Failure kinds of instance steps and the retry state that a failed step
// hands back to the command manager.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarn {

enum CFailureType : int32_t {
  CLoginFailure = 0,
  CBuildFailure = 1,
  CCreateFailure = 2,
  CStartFailure = 3,
  CStopFailure = 4,
  CRMFailure = 5,
};

inline constexpr std::size_t C_FAILURE_COUNT = 6;

// Indexed by CFailureType; these are also the "failure_type" texts of the
// web API's failure report.
inline constexpr std::array<std::string_view, C_FAILURE_COUNT> C_FAILURE_NAMES{
    "CLoginFailure", "CBuildFailure", "CCreateFailure",
    "CStartFailure", "CStopFailure",  "CRMFailure"};

// Name of a kind; "unknown" outside the table (the value may come from a pipe).
constexpr std::string_view failure_name(CFailureType t) {
  auto i = static_cast<std::size_t>(static_cast<uint32_t>(t));
  return i < C_FAILURE_COUNT ? C_FAILURE_NAMES[i] : std::string_view("unknown");
}

// Retry state of a failed step. Part of the 32-byte result record that crosses
// the manager's pipe, so the field order and widths are fixed.
struct CFailureResult {
  CFailureType type;
  uint16_t retries_left;
  double next_retry_time;  // seconds since the epoch
  double delay;            // seconds, the back-off the step last used

  // "ContainerFailure { type : ..., retries_left: N, next_retry_time: T}",
  // T in local time; the delay is not shown.
  std::string display() const;
};

// A time in seconds since the epoch, its fraction dropped, as local
// "%Y-%m-%d %H:%M:%S": the form of the command manager's status lines.
std::string local_time_text(double seconds);

}  // namespace tarn
