// One instance command for the command manager, and the manager's answer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "instances/CFailure.h"
#include "instances/Command.h"
#include "instances/ContainerResult.h"

namespace tarn {

// Called in the daemon process once a failed step has no retries left:
// (instance name, message, stored result, its failure type) -> result whose
// failure part the manager reports.
using failure_reporter_f = std::function<ContainerResult(
    const std::string& name, const std::string& message, ContainerResult result,
    CFailureType type)>;

// The step runs in a forked child; its input is the previous result of the
// same (instance, kind), all zero the first time.
using step_f = std::function<ContainerResult(ContainerResult)>;

struct Task {
  std::string name_;
  step_f step_;
  Command cmd_ = Command::Create;
  std::optional<failure_reporter_f> reporter_;
};

// The manager's answer for one task. Only the field that the status names is
// meaningful; the others are zero.
struct TaskCreateStatus {
  static constexpr uint32_t CREATED = 0;       // a child was started
  static constexpr uint32_t BLOCKED_RUNNING = 1;  // time: start of the running child
  static constexpr uint32_t BLOCKED_FAILED = 2;   // failure: the final failure
  static constexpr uint32_t WAITING_RETRY = 3;    // time: next retry time
  static constexpr uint32_t ERROR = 4;

  uint32_t status = CREATED;
  union {
    CFailureResult failure{};
    double time;
  };

  // One line for the diff's task log, times in local time.
  std::string display() const;
};

}  // namespace tarn
