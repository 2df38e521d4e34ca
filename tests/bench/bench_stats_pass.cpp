// The main-thread pass of the statistics report (SendConStats2 before any
// worker starts): the chance draw per instance and the forwarding port read
// beneath each running instance's writable layer (no link followed), over 50
// and 500 running instances whose layers sit in a temp tree. Beside it the
// way the port used to be read, one `sudo cat` of the file per instance, in
// the same run. Goal: under 5 ms for 50 instances and at least ten times
// below the `sudo cat` figure. Loggers are silenced.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "instances/OstridList.h"
#include "reporting/stats.h"
#include "tests/support/scratch.h"

namespace {

using namespace tarn;

struct World {
  rig::TempDir root{"bench_stats"};
  std::vector<Container> conts;
  std::map<int, float> util{{0, 40}, {1, 60}}, temp{{0, 50}, {1, 70}}, mem{{0, 1}, {1, 2}};
  std::map<std::string, float> su, st, sm;
  std::map<std::string, std::string> ports;

  explicit World(int n) {
    for (const auto& l : get_deflog()->loggers) l->set_level(spdlog::level::off);
    for (int i = 0; i < n; ++i) {
      Container c;
      c.name_ = "C." + std::to_string(700000 + i);
      c.status_ = "running";
      c.gpu_idxs_ = {i % 2};
      c.writeable_path_ = root.path + "/" + c.name_;
      ::mkdir(c.writeable_path_.c_str(), 0755);
      ::mkdir((c.writeable_path_ + "/etc").c_str(), 0755);
      rig::write_file(c.writeable_path_ + "/etc/forward_port2", std::to_string(40000 + i));
      conts.push_back(std::move(c));
    }
  }
  StatsMaps maps() { return StatsMaps{util, temp, mem, su, st, sm}; }
};

// A repeatable draw in [0, 1), the same in both benchmarks.
std::function<float()> lcg_draw() {
  return [seed = 1u]() mutable {
    seed = seed * 1103515245u + 12345u;
    return static_cast<float>((seed >> 8) & 0xffff) / 65536.0f;
  };
}

void BM_StatsPass(benchmark::State& state) {
  World w(static_cast<int>(state.range(0)));
  auto draw = lcg_draw();
  // Steady state: every port handed out once, as the workers' hand-out records it.
  for (const auto& pick : stats_pass(w.conts, w.maps(), draw, w.ports)) w.ports[pick.cont->name_] = pick.fwd_port;
  size_t sent = 0;
  for (auto _ : state) {
    auto picks = stats_pass(w.conts, w.maps(), draw, w.ports);
    sent += picks.size();
    benchmark::DoNotOptimize(picks);
  }
  state.counters["sent_per_pass"] = static_cast<double>(sent) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StatsPass)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond);

// Baseline: the same pass with one `sudo cat` per running instance.
void BM_StatsPassSudoCat(benchmark::State& state) {
  World w(static_cast<int>(state.range(0)));
  auto draw = lcg_draw();
  for (auto _ : state) {
    auto picked = select_for_stats(w.conts, w.maps(), draw);
    size_t changed = 0;
    for (const auto& c : w.conts) {
      ExecOut r = run_argv_bounded({"sudo", "cat", c.writeable_path_ + "/etc/forward_port2"},
                                   std::chrono::milliseconds(30000));
      std::string& prev = w.ports[c.name_];
      if (picked.count(c.name_) || r.out != prev) ++changed;
      prev = r.out;
    }
    benchmark::DoNotOptimize(changed);
  }
}
BENCHMARK(BM_StatsPassSudoCat)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
