// Runs the controller's tasks: downloads a task's handler script, checks its
// SHA-256 digest, runs it with the task's context and reports its status.
//
// Every task runs in a child that the daemon forks for it; the manager keeps
// no state between tasks.
#pragma once

#include <nlohmann/json.hpp>

namespace tarn {

class TaskManager {
 public:
  TaskManager() = default;

  // Runs one task (a JSON object). A value that is not an object, and any
  // failure not handled inside, throw to the calling child.
  void handle_task(nlohmann::json task);
};

}  // namespace tarn
