#include "gpu/Device_smi.h"

#include "foundation/fileutil.h"
#include "foundation/bounded_run.h"

namespace tarn {

bool write_gpu_report_file(const nlohmann::json& report, bool wait) {
  const std::string text = report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return locking_string_to_file(text, kGpuReportFile, wait, 0644);
}

std::optional<std::vector<std::string>> Device_smi::bandwidth_argv(int gpu_idx) {
  std::vector<std::string> args{"docker", "run", "--rm"};
  auto dev = device_args({gpu_idx});
  if (!dev) return std::nullopt;
  args.insert(args.end(), dev->begin(), dev->end());
  args.push_back(bw_image_);
  return args;
}

std::optional<std::string> Device_smi::bandwidth_executable(int gpu_idx) {
  auto args = bandwidth_argv(gpu_idx);
  if (!args) return std::nullopt;
  std::string text;
  for (const auto& a : *args) text += a + " ";
  return text;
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
  for (const std::string& a : std::vector<std::string>{"--csv", "--device=" + std::to_string(get_real_gpu_index(gpu_idx)), "--memory=pinned",
                        "--mode=range", "--start=1073741824", "--end=1073741824", "--increment=1"})
    args->push_back(a);
  std::string shown;
  for (const auto& a : *args) shown += a + " ";
  get_deflog()->info("bandwidth test: {}", shown);

  BoundedOptions opts;
  opts.limit = bandwidth_limit_;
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
