/*
 * While the object lives, the default log goes to a trace-level logger that writes bare message
 * texts into out_; the destructor puts the saved default log back.
 */
#include "tests/support/log_capture.h"

#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <vector>

namespace rig {

LogCapture::LogCapture() : saved_(::get_deflog()) {
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
  auto logger = std::make_shared<spdlog::logger>("capture", sink);
  logger->set_level(spdlog::level::trace);
  logger->set_pattern("%v");
  ::get_deflog() =
      std::make_shared<pid_logger<spdlog::logger>>(std::vector<std::shared_ptr<spdlog::logger>>{logger});
}

LogCapture::~LogCapture() { ::get_deflog() = saved_; }

}  // namespace rig
