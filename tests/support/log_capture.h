// The lines the daemon logs, caught in a string: while a LogCapture lives,
// the default log writes only the message texts (no stamp, no level) into it.
// Not for tests whose threads log while the capture starts or ends.
#pragma once

#include <sstream>
#include <string>

#include "foundation/log.h"

namespace rig {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  deflog_t saved_;
};

}  // namespace rig
