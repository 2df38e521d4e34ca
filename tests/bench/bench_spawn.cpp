// What starting one short program costs the process that starts it, in a
// process shaped like the running daemon (its heap touched, a dozen threads
// waiting): the two starters of the runners (spawn_program, which shares the
// caller's memory until exec, and WatchedChild with its exit status from the
// pidfd) beside a plain fork and exec and beside WatchedChild's watcher
// process (the way of kernels without pidfd exit records), in the same run.
// CPU time is the whole benchmark process's (the programs' own time is not
// in it); every command runner and the statistics pass of 50 instances
// (three programs per reported instance) pay this per program.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/spawn.h"

namespace {

// A heap of the daemon's size, touched, and threads that wait like its
// workers and timers do.
struct DaemonShape {
  std::vector<char> heap;
  std::vector<std::thread> threads;
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;

  DaemonShape() : heap(size_t(48) << 20) {
    for (size_t i = 0; i < heap.size(); i += 4096) heap[i] = static_cast<char>(i);
    for (int i = 0; i < 12; ++i)
      threads.emplace_back([this] {
        std::unique_lock<std::mutex> g(mu);
        cv.wait(g, [this] { return stop; });
      });
  }
  ~DaemonShape() {
    {
      std::lock_guard<std::mutex> g(mu);
      stop = true;
    }
    cv.notify_all();
    for (auto& t : threads) t.join();
  }
};

DaemonShape& shape() {
  static DaemonShape s;
  return s;
}

void BM_ForkExec(benchmark::State& state) {
  shape();
  for (auto _ : state) {
    pid_t p = ::fork();
    if (p == 0) {
      ::execlp("true", "true", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int st = 0;
    ::waitpid(p, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) state.SkipWithError("true failed");
  }
}
BENCHMARK(BM_ForkExec)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_SpawnProgram(benchmark::State& state) {
  shape();
  tarn::ExecImage image({"true"});
  for (auto _ : state) {
    pid_t p = tarn::spawn_program(image, {});
    int st = 0;
    ::waitpid(p, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) state.SkipWithError("true failed");
  }
}
BENCHMARK(BM_SpawnProgram)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

// state.range(0): 1 = under a watcher process, 0 = status from the pidfd.
void BM_WatchedChild(benchmark::State& state) {
  shape();
  tarn::use_status_watcher(state.range(0) != 0);
  if (!state.range(0) && !tarn::exit_status_from_pidfd()) {
    state.SkipWithError("no pidfd exit records on this kernel");
    return;
  }
  tarn::ExecImage image({"true"});
  for (auto _ : state) {
    tarn::WatchedChild c;
    if (!c.start(image, {}) || !c.collect(true) || c.exit_code() != 0) state.SkipWithError("true failed");
  }
  tarn::use_status_watcher(false);
}
BENCHMARK(BM_WatchedChild)->ArgName("watcher")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
