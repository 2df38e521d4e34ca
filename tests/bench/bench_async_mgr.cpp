// One diff pass's work of the command manager: garbage_collect, then
// create_tasks, over N instances whose children all still run (each
// derivation asks waitpid and answers "blocked by existing task"). The goal:
// 100 instances well under 1% of the 1.1 s diff interval (11 ms).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sync/ContainerAsyncMgr.h"

namespace {

using namespace tarn;

void BM_ManagerPass(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  ::signal(SIGCHLD, SIG_IGN);
  // The manager writes its lines to standard error; keep them out of the
  // figures' output.
  int saved_err = ::dup(STDERR_FILENO);
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, STDERR_FILENO);

  ContainerAsyncMgr mgr;
  std::vector<Container> current(n);
  std::vector<Task> tasks(n);
  for (int i = 0; i < n; ++i) {
    current[i].name_ = "C." + std::to_string(100000 + i);
    tasks[i].name_ = current[i].name_;
    tasks[i].cmd_ = Command::Start;
    tasks[i].step_ = [](ContainerResult) -> ContainerResult {
      for (;;) ::pause();
    };
  }
  mgr.create_tasks(tasks);  // every child starts and keeps running
  std::vector<Container> targets = current;

  for (auto _ : state) {
    mgr.garbage_collect(current, targets);
    auto statuses = mgr.create_tasks(tasks);
    benchmark::DoNotOptimize(statuses);
  }

  for (const auto& [key, entry] : mgr.m_)
    if (entry)
      if (auto* h = std::get_if<ContainerAsyncPtr>(&entry->outcome_)) ::kill(-(*h)->pid, SIGKILL);
  mgr.m_.clear();
  ::dup2(saved_err, STDERR_FILENO);
  ::close(saved_err);
  ::close(null);
  state.counters["instances"] = n;
}

BENCHMARK(BM_ManagerPass)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
