// Daemon members of the host reporting: statistics, GPU, link and bandwidth
// reports (the system and image reports and the checksum: sysinfo.cpp).
#include <cstdlib>
#include <thread>

#include "daemon/Ostrid.h"
#include "foundation/exec.h"
#include "foundation/fileutil.h"
#include "foundation/log.h"
#include "reporting/gpu_report.h"
#include "reporting/stats.h"

namespace tarn {
// One statistics pass. stats_pass picks instances, and submit_stats queues each pick on
// stats_workers_ with a runner made for the pass. Always returns true.
bool Ostrid::SendConStats2() {
  StatsMaps maps{gpu_util_, gpu_temp_, gpu_mem_, cont_gpu_util_, cont_gpu_temp_, cont_gpu_mem_};
  auto picks = stats_pass(cur_conts_.conts, maps, [] { return static_cast<float>(std::rand() * 0x1p-31); },
                          cont_fwd_port_);
  // One worker per instance: a docker that hangs cannot pile up threads. The
  // docker figures of the whole pass come from one run.
  submit_stats(
      picks, *stats_workers_, cont_fwd_port_,
      [](std::vector<std::string> names) {
        // All of a pass's runners share one StatsBatch through shared_ptr, so the batch lives
        // until the last worker's copy is gone. Each command is bounded by kStatsCommandTimeoutMs.
        auto batch = std::make_shared<StatsBatch>(std::move(names), [](const std::vector<std::string>& argv) {
          return run_argv_bounded(argv, std::chrono::milliseconds(kStatsCommandTimeoutMs));
        });
        return ArgvRunner([batch](const std::vector<std::string>& argv) { return (*batch)(argv); });
      },
      [this](const Container& c, const std::string& fwd, const ArgvRunner& run) { send_cont_stats_async(c, fwd, run); });
  return true;
}

// Runs on a worker thread. It gathers figures there, then posts the finishing step to strand_, so
// the GPU maps and cont_disk_ are only touched on the strand.
void Ostrid::send_cont_stats_async(Container cont, std::string fwd_port, ArgvRunner run) {
  // Only what is fixed after construction is read here: script_path_ and the
  // seams. The configuration map belongs to the main thread.
  StatsDeps deps;
  // When no runner is given, each command runs on its own with the same time bound.
  deps.run = run ? std::move(run) : ArgvRunner([](const std::vector<std::string>& argv) {
    return run_argv_bounded(argv, std::chrono::milliseconds(kStatsCommandTimeoutMs));
  });
  deps.convert = [](const std::string& script, const std::string& input) {
    const char* argv[] = {script.c_str(), "-c", "ContainerStats2", nullptr};
    deflog_t& log = get_deflog();
    return pipe_exec(script.c_str(), argv, input, log);
  };
  // Computed once here and captured by value, so the totals callback does not read the daemon
  // later.
  const std::string bw_file = state_path("bw_report");
  // The totals callback reuses the same runner as the other commands.
  deps.totals = [bw_file, run = deps.run](const std::string& name, double up, double down) {
    return get_actual_bw_and_update(name, up, down, bw_file, run);
  };
  auto g = gather_cont_stats(cont, fwd_port, script_path_, deps);
  // No gathered result means nothing is sent for this instance.
  if (!g) return;
  // The body is moved into the posted task, so both its finishing and sendmsg happen on the
  // strand.
  asio::post(strand_, [this, name = cont.name_, body = std::move(g->body), disk = g->disk_gb]() mutable {
    StatsMaps maps{gpu_util_, gpu_temp_, gpu_mem_, cont_gpu_util_, cont_gpu_temp_, cont_gpu_mem_};
    finish_stats_body(body, name, disk, maps, cont_disk_);
    sendmsg("ContainerStats2", body);
  });
}

bool Ostrid::bandwidthTest2(int gpu_idx) {
  get_deflog()->info("bandwidthTest2 {}", gpu_idx);  // info lines are flushed as written
  // Without a GPU layer there is nothing to test, and the call still reports success.
  if (!gpu_) return true;
  // A detached thread with its own copy of gpu_ runs the test without blocking the caller. A
  // result is posted to strand_ to be sent.
  std::thread([this, gpu = gpu_, gpu_idx] {
    try {
      auto result = gpu->bandwidth_test_json(gpu_idx);
      if (result) {
        get_deflog()->debug("!bandwidthTest2 output: {}", result->dump());
        asio::post(strand_, [this, value = std::move(*result)] { sendmsg("bandwidthTest2", value); });
      } else {
        // An empty result is logged as the GPU being in use, and nothing is sent.
        get_deflog()->debug("!bandwidthTest2({}) GPU in use, skipping", gpu_idx);
      }
    } catch (const std::exception& e) {
      get_deflog()->error(std::string("exception bandwidthTest2: ") + e.what());
    } catch (...) {
      get_deflog()->error("exception(unknown) bandwidthTest2: ");
    }
  }).detach();
  return true;
}

bool Ostrid::send_nvidia_smi() {
  try {
    // On any exception gpu_report_ keeps its previous value, so the previous report is sent again.
    take_gpu_report(::file_to_string(wd_path(kGpuReportFile)), gpu_report_,
                    GpuFigures{gpu_idxs_, gpu_util_, gpu_temp_, gpu_mem_});
  } catch (const std::exception& e) {
    get_deflog()->error(std::string("[578] nvidia_smi exception : ") + e.what());
  } catch (...) {
    get_deflog()->error("[579] nvidia_smi exception(unknown): ");
  }
  // Null only while no report has ever been taken; in that case nothing is sent.
  if (gpu_report_.is_null()) return false;
  return sendmsg("nvidia_smi2", gpu_report_);
}

bool Ostrid::nvidia_smi_nvlink() {
  if (!gpu_) return true;
  try {
    gpu_->make_gpu_smi_link_info();
    std::vector<nlohmann::json> items;
    bool changed = false;
    gpu_->get_gpu_smi_link_info(items, changed);
    // Items are sent only when the GPU layer reports a change. Each item must hold "nvlink_bw" and
    // "idx"; a missing field throws and skips the remaining items.
    if (changed) {
      for (const auto& item : items) {
        float bw = item.at("nvlink_bw").get<float>();
        int idx = item.at("idx").get<int>();
        get_deflog()->debug("send_nvidia_smi_nvlink: {} {} ", idx, bw);
        send_nvidia_smi_nvlink(item);
      }
    }
  } catch (const std::exception& e) {
    get_deflog()->error(std::string("[616] send_nvidia_smi_nv exception : ") + e.what());
  } catch (...) {
    get_deflog()->error("[617] send_nvidia_smi_nv exception(unknown): ");
  }
  return true;
}

// Failures of sendmsg are only logged, and the call always returns true.
bool Ostrid::send_nvidia_smi_nvlink(nlohmann::json item) {
  try {
    sendmsg("nvidia_smi_nvlink", item);
  } catch (const std::exception& e) {
    get_deflog()->error(std::string("[424] exception send_nvidia_smi_nvlink: ") + e.what());
  } catch (...) {
    get_deflog()->error("[425] exception(unknown) send_nvidia_smi_nvlink: ");
  }
  return true;
}

}  // namespace tarn
