/*
 * Builds a TaskSettings from the configuration map, the state root and the machine id: handlers
 * live under the state root, updates go to the console host's daemon task API, and the bucket is
 * the fixed default unless "task_bucket_url" holds an address that acceptable_https_url accepts.
 */
#include "daemon/startup.h"
#include "foundation/log.h"
#include "instances/setup_scripts.h"
#include "reporting/TaskManager.h"
#include "reporting/https_fetch.h"

namespace tarn {

namespace {
constexpr const char* kDefaultTaskBucket = "https://tasks.tarnix.net/task_handlers/";
}

TaskSettings task_settings_from(const std::map<std::string, std::string>& conf, const std::string& state_root,
                                const std::string& machine_id) {
  TaskSettings s;
  s.handler_dir = state_root + "/task_handlers";
  s.machine_key = machine_id;
  s.object_store = object_store_base(conf) + "/";
  s.update_url = "https://" + console_host(conf) + "/api/daemon/task/";
  s.bucket_base = kDefaultTaskBucket;
  auto it = conf.find("task_bucket_url");
  if (it != conf.end()) {
    std::string v = it->second;
    if (!v.empty() && v.back() != '/') v += '/';
    if (acceptable_https_url(v))
      s.bucket_base = v;
    else
      get_deflog()->error("task_bucket_url {} is not an https address; using {}", it->second, kDefaultTaskBucket);
  }
  return s;
}

}  // namespace tarn
