/*
 * Renders a task-creation status as one line; times show as local "YYYY-MM-DD HH:MM:SS", and a
 * failure-blocked status embeds the failure's own display text.
 */
#include <ctime>
#include <string>

#include "instances/CFailure.h"
#include "instances/Task.h"

namespace tarn {

// A time that localtime_r cannot convert, or that strftime cannot fit into the buffer, yields "".
// The status line then ends without a time.
std::string local_time_text(double seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  char buf[80];
  if (!::localtime_r(&t, &tm) || std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0)
    return std::string();
  return buf;
}

std::string TaskCreateStatus::display() const {
  switch (status) {
    case CREATED:
      return "status: created.";
    case BLOCKED_RUNNING:
      return "status: blocked by existing task (created@" + local_time_text(time) + ")";
    case BLOCKED_FAILED:
      return "status: blocked by failed task " + failure.display();
    case WAITING_RETRY:
      return "status: blocked by a retry delay until " + local_time_text(time);
    default:
      return "Unknown error. ";
  }
}

}  // namespace tarn
