// One diff pass's work of the command manager: garbage_collect, then
// create_tasks, over N instances whose children all still run (each
// derivation asks waitpid and answers "blocked by existing task"). The goal:
// 100 instances well under 1% of the 1.1 s diff interval (11 ms). And the
// main loop's reading of arrived results.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sync/ContainerAsyncMgr.h"

namespace {

using namespace tarn;

// A manager whose N Start children all keep running, its lines kept out of
// the figures' output (it writes them to standard error).
class RunningChildren {
 public:
  explicit RunningChildren(int n) : current(n), tasks(n) {
    ::signal(SIGCHLD, SIG_IGN);
    saved_err_ = ::dup(STDERR_FILENO);
    null_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null_, STDERR_FILENO);
    for (int i = 0; i < n; ++i) {
      current[i].name_ = "C." + std::to_string(100000 + i);
      tasks[i].name_ = current[i].name_;
      tasks[i].cmd_ = Command::Start;
      tasks[i].step_ = [](ContainerResult) -> ContainerResult {
        for (;;) ::pause();
      };
    }
    mgr.create_tasks(tasks);
  }
  ~RunningChildren() {
    for (const auto& [key, entry] : mgr.m_)
      if (entry)
        if (auto* h = std::get_if<ContainerAsyncPtr>(&entry->outcome_)) ::kill(-(*h)->pid, SIGKILL);
    mgr.m_.clear();
    ::dup2(saved_err_, STDERR_FILENO);
    ::close(saved_err_);
    ::close(null_);
  }

  ContainerAsyncMgr mgr;
  std::vector<Container> current;
  std::vector<Task> tasks;

 private:
  int saved_err_ = -1;
  int null_ = -1;
};

void BM_ManagerPass(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  RunningChildren r(n);
  std::vector<Container> targets = r.current;
  for (auto _ : state) {
    r.mgr.garbage_collect(r.current, targets);
    auto statuses = r.mgr.create_tasks(r.tasks);
    benchmark::DoNotOptimize(statuses);
  }
  state.counters["instances"] = n;
}

BENCHMARK(BM_ManagerPass)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond);

// What every main-loop pass (0.2 s) adds: reading the results that arrived,
// over N instances whose children all still run (one poll of their pipes
// and pidfds) and as many whose results were read before (nothing to read).
// The goal: 500 running children well under 1% of the pass (2 ms).
void BM_LoopCollection(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  RunningChildren r(n);
  for (const auto& c : r.current)
    r.mgr.m_[{c.name_, Command::Create}] = ContainerAsyncHandle{0, ContainerResult::done(), false};
  for (auto _ : state) benchmark::DoNotOptimize(r.mgr.newly_ended(Command::Create));
  state.counters["running"] = n;
}

BENCHMARK(BM_LoopCollection)->Arg(100)->Arg(500)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
