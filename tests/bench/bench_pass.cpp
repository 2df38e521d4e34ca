// One instance diff pass of the daemon object (Ostrid::diff_conts) on a host
// of 100, 1,000 and 3,000 instances, all at their targets: the docker
// listing and inspection replayed from output captured on the rig, the
// overrides, the judgement of unfinished containers, copy access, the rules,
// the command manager (two collected entries per instance, as after each was
// created and started) and the clean-ups. The daemon's own work only: no
// docker, the loggers silenced. The goal: time per instance flat from 100 to
// 3,000 (the "per_instance" counter), i.e. the pass linear.
//
// The second benchmark is the manager's share alone (garbage_collect of the
// same entries), the step that used to copy the whole map per name.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "daemon/Ostrid.h"
#include "foundation/log.h"
#include "sync/diff_pass.h"
#include "tests/bench/docker_replay.h"
#include "tests/daemon/link_fixture.h"

namespace {

using namespace tarn;

void quiet() {
  for (const auto& l : get_deflog()->loggers) l->set_level(spdlog::level::off);
}

// The rules print two progress lines per pass: not to the report.
class MutedStdout {
 public:
  MutedStdout() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    null_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null_, STDOUT_FILENO);
  }
  ~MutedStdout() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(null_);
  }
  MutedStdout(const MutedStdout&) = delete;
  MutedStdout& operator=(const MutedStdout&) = delete;

 private:
  int saved_ = -1;
  int null_ = -1;
};

// A daemon object in directories of its own, linked and with targets that
// match what docker holds, its manager holding what the instances' creation
// and start left.
struct Host {
  explicit Host(size_t n) : containers(bench::instances(n)), docker(containers) {
    quiet();
    set_setup_leftovers_runner([](const std::vector<std::string>&) { return ExecOut{0, "", ""}; });
    cwd = std::make_unique<rig::WorkingDir>(dirs.work);
    o = std::make_unique<Ostrid>(dirs.conf(), false, dirs.seams());
    o->cur_conts_ = OstridList(docker.runner());
    o->diag_dir_ = dirs.dir;
    // Refused at once: the hourly machine-info check of the first pass.
    o->webserver_base_ = "http://127.0.0.1:1";
    o->connected_ = true;
    o->targets_received_ = true;
    o->targ_conts_ = o->cur_conts_.conts;
    for (const auto& c : o->targ_conts_)
      for (Command kind : {Command::Create, Command::Start})
        o->async_mgr_.m_[{c.name_, kind}] = ContainerAsyncHandle{0, ContainerResult::done(), false, {}};
  }
  ~Host() { set_setup_leftovers_runner({}); }

  tarn::testing::DaemonDirs dirs{"bench-pass"};
  std::unique_ptr<rig::WorkingDir> cwd;
  std::vector<json> containers;
  bench::Replay docker;
  std::unique_ptr<Ostrid> o;
};

void BM_InstancePass(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  Host h(n);
  MutedStdout muted;
  if (h.o->cur_conts_.conts.size() != n) return state.SkipWithError("replayed listing incomplete");
  h.o->diff_conts();  // the first pass's hourly check
  for (auto _ : state) {
    h.o->diff_conts();
    if (h.o->bcontdiff_ || h.o->async_mgr_.m_.size() != 2 * n) return state.SkipWithError("the pass derived work");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["per_instance"] =
      benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_InstancePass)->Arg(100)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ManagerGarbageCollect(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  ContainerAsyncMgr mgr;
  std::vector<Container> listed(n);
  for (size_t i = 0; i < n; ++i) {
    listed[i].name_ = "C." + std::to_string(500001 + i);
    for (Command kind : {Command::Create, Command::Start})
      mgr.m_[{listed[i].name_, kind}] = ContainerAsyncHandle{0, ContainerResult::done(), false, {}};
  }
  std::vector<Container> targets = listed;
  for (auto _ : state) {
    mgr.garbage_collect(listed, targets);
    if (mgr.m_.size() != 2 * n) return state.SkipWithError("entries dropped");
  }
  state.counters["per_instance"] =
      benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ManagerGarbageCollect)->Arg(100)->Arg(1000)->Arg(3000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
