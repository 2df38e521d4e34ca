#include "gpu/Device_smi.h"

#include <algorithm>
#include <stdexcept>

#include "foundation/bounded_run.h"
#include "foundation/fileutil.h"
#include "foundation/strutil.h"
#include "instances/pulled_image.h"

namespace tarn {

namespace {

// What is left of a bound, at least a moment: a step that comes late ends as
// a time-out rather than not running at all.
std::chrono::milliseconds time_left(std::chrono::steady_clock::time_point deadline) {
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                  std::chrono::milliseconds(1));
}

}  // namespace

bool write_gpu_report_file(const nlohmann::json& report, bool wait) {
  const std::string text = report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return locking_string_to_file(text, kGpuReportFile, wait, 0644);
}

std::optional<std::vector<std::string>> Device_smi::bandwidth_argv(int gpu_idx) {
  std::vector<std::string> args{"docker", "run", "--rm"};
  auto dev = device_args({gpu_idx});
  if (!dev) return std::nullopt;
  args.insert(args.end(), dev->begin(), dev->end());
  return args;
}

std::optional<std::string> Device_smi::bandwidth_executable(int gpu_idx) {
  auto args = bandwidth_argv(gpu_idx);
  if (!args) return std::nullopt;
  std::string text;
  for (const auto& a : *args) text += a + " ";
  return text + bw_image_ + " ";
}

std::string Device_smi::pulled_bandwidth_image(std::chrono::steady_clock::time_point deadline) const {
  auto run = [this, deadline](const std::vector<std::string>& argv) {
    return run_argv_bounded(argv, time_left(deadline), cmd_env_);
  };
  const ExecOut pull = run({"docker", "pull", bw_image_});
  if (pull.status != 0)
    throw std::runtime_error("the bandwidth test's image " + bw_image_ + " could not be pulled (exit " +
                             std::to_string(pull.status) + "): " + escape_controls(pull.err.substr(0, 300)));
  std::string why;
  const auto id = pulled_image_id({"docker"}, bw_image_, pull_digest(pull.out), &why, run);
  if (!id) throw std::runtime_error("the bandwidth test's image " + bw_image_ + " was not checked: " + why);
  return *id;
}

std::set<int> Device_smi::used_gpus_copy() const {
  std::lock_guard<ForkSafeMutex> lock(layer_mutex_);
  return used_gpus;
}

std::optional<nlohmann::json> Device_smi::bandwidth_test_json(int gpu_idx) {
  auto it = cfg_.find("installpath");
  const std::string installpath = it == cfg_.end() ? std::string() : it->second;
  if (used_gpus_copy().count(gpu_idx)) return std::nullopt;
  auto args = bandwidth_argv(gpu_idx);
  if (!args) return std::nullopt;
  // Docker would run whatever local image holds the name: the test runs the
  // image its own pull fetched, by id.
  const auto deadline = std::chrono::steady_clock::now() + bandwidth_limit_;
  const std::string image_id = pulled_bandwidth_image(deadline);
  // The pull may take most of the bound: an instance started on the GPU
  // meanwhile would share it with the test, whose figures go out as the
  // host's.
  if (used_gpus_copy().count(gpu_idx)) return std::nullopt;
  args->insert(args->end(), {"--pull=never", image_id});
  for (const std::string& a : std::vector<std::string>{"--csv", "--device=" + std::to_string(get_real_gpu_index(gpu_idx)), "--memory=pinned",
                        "--mode=range", "--start=1073741824", "--end=1073741824", "--increment=1"})
    args->push_back(a);
  std::string shown;
  for (const auto& a : *args) shown += a + " ";
  get_deflog()->info("bandwidth test: {}", shown);

  BoundedOptions opts;
  opts.limit = time_left(deadline);
  opts.env = cmd_env_;
  opts.merge_stderr = false;
  auto run = run_bounded(*args, opts);
  if (run.timed_out)
    get_deflog()->warn("bandwidth test of GPU {} did not end within {} s", gpu_idx, seconds_of(bandwidth_limit_));

  const std::string script = installpath + "otxt_tojson.py";
  const char* argv[] = {script.c_str(), "-c", "bandwidthTest2", nullptr};
  auto j = nlohmann::json::parse(pipe_exec(script.c_str(), argv, run.output, get_deflog()));
  j["gpu_idx"] = gpu_idx;
  return j;
}

void Device_smi::assign_and_update_used_gpus(std::vector<Container>& conts) {
  if (cfg_.count("skip_nv")) {
    get_deflog()->info("skipping gpu checks");
    return;
  }
  auto t0 = std::chrono::system_clock::now();
  // The set is replaced whole once the new one is known: a bandwidth thread
  // never sees it empty in between (and never tests a GPU in use).
  std::string summary = assign_cont_gpus(conts);
  std::set<int> used;
  for (const auto& c : conts)
    if (c.status_ == "running") used.insert(c.gpu_idxs_.begin(), c.gpu_idxs_.end());
  {
    std::lock_guard<ForkSafeMutex> lock(layer_mutex_);
    used_gpus = used;
  }
  std::string text;
  for (int g : used) text += (text.empty() ? "" : ",") + std::to_string(g);
  get_deflog()->info("assign_and_update_used_gpus() used_gpus: {}", text);
  double elap = std::chrono::duration<double>(std::chrono::system_clock::now() - t0).count();
  get_deflog()->info("assign_and_update_used_gpus() elap:{}  gpus: {}", elap, summary);
}

}  // namespace tarn
