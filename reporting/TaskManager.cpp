#include "reporting/TaskManager.h"

#include <csignal>
#include <stdexcept>

#include "foundation/log.h"

namespace tarn {

void TaskManager::handle_task(nlohmann::json task) {
  // The daemon ignores SIGCHLD; the task's runners need real exit statuses.
  ::signal(SIGCHLD, SIG_DFL);
  if (!task.is_object()) throw std::invalid_argument("handle_task: task is not a JSON object");
  get_deflog()->debug("handle_task: controller tasks are not built yet; task ignored");
}

}  // namespace tarn
