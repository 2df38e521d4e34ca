// Runs the controller's tasks: downloads a task's handler script, checks its
// SHA-256 digest, runs it with the task's context and reports its status.
//
// Every task runs in a child that the daemon forks for it; the manager keeps
// no state between tasks. The handler that runs is always a copy of bytes
// whose digest was checked: nothing can be swapped in between check and run.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarn {

// Where tasks come from and report to; the daemon fills it before a task runs.
struct TaskSettings {
  std::string handler_dir = "/var/lib/tarnix_ostrid/task_handlers";
  // The daemon's own machine id, sent as "machine_api_key".
  std::string machine_key;
  // Default update address, when the task names none (a task's own
  // "update_url" wins).
  std::string update_url;
  // Base of the candidates' downloads: BASE + "ostrid/task_handlers/NAME/DIGEST.py".
  std::string object_store = "https://objects.tarnix.net/";
  // Base of the fallback download: BASE + NAME + ".py", when the task names none.
  std::string bucket_base;
  std::size_t max_handler_bytes = 16 * 1024 * 1024;
  int download_max_time = 600;
  int update_max_time = 30;
  // Tests: called between the digest check and the run.
  std::function<void()> before_run;
};

class TaskManager {
 public:
  TaskManager() = default;

  // Runs one task (a JSON object). A value that is not an object, and any
  // failure not handled inside, throw to the calling child.
  void handle_task(nlohmann::json task);

  // The candidate versions (timestamp text, digest) not newer than this
  // build, newest first (keys compared as text).
  std::vector<std::pair<std::string, std::string>> get_compatible_task_hashes(nlohmann::json hashes);

  // This build's time in unix seconds (after the version text's last ":").
  int64_t get_unix_ostrid_build_timestamp();

  // Downloads `url` (https, bounded in time and size) for the handler at
  // `path`; the bytes when the download worked. Nothing is written: only
  // bytes whose digest matched are put in place (install_handler).
  std::optional<std::string> pull_file(const std::string& path, const std::string& url);

  // PUTs `status` (with "machine_api_key" added) to `url`; not retried.
  void send_task_update(const std::string& url, nlohmann::json status);

  TaskSettings settings_;
};

// A task name is a plain word: it becomes a file name and an address path.
bool valid_task_name(const std::string& name);

}  // namespace tarn

namespace tarn {

// The settings of the daemon's tasks: handler directory under `state_root`,
// candidates from `object_store_url`, the default update address
// "https://" + console host (`webserver_addr`) + "/api/daemon/task/", the
// fallback bucket from `task_bucket_url`, and the daemon's own machine id.
TaskSettings task_settings_from(const std::map<std::string, std::string>& conf, const std::string& state_root,
                                const std::string& machine_id);

}  // namespace tarn
