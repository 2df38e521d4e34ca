// Program starts: the exit status WatchedChild reports from either source
// (the pidfd's exit record, or the watcher of an older kernel), children
// dropped before they end, and the PATH search of ExecImage, which runs in a
// child that shares the caller's memory and so does its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "foundation/spawn.h"
#include "tests/foundation/runner_support.h"
#include "tests/support/rig.h"

namespace {

using runner_test::ScopedSigchld;
using runner_test::Sigchld;

enum class Source { Pidfd, Watcher };

// Runs every WatchedChild of one test under the given source.
class ScopedSource {
 public:
  explicit ScopedSource(Source s) { tarn::use_status_watcher(s == Source::Watcher); }
  ~ScopedSource() { tarn::use_status_watcher(false); }
};

int failed_exec_status(int) { return 121; }

struct StatusCase {
  std::vector<std::string> argv;
  int code;
};

class WatchedStatus : public ::testing::TestWithParam<std::tuple<Source, Sigchld, StatusCase>> {};

TEST_P(WatchedStatus, RealExitCode) {
  auto [source, disposition, c] = GetParam();
  if (source == Source::Pidfd && !tarn::exit_status_from_pidfd())
    GTEST_SKIP() << "this kernel files no exit status with pidfds";
  ScopedSource src(source);
  ScopedSigchld sig(disposition);
  tarn::WatchedChild child;
  tarn::ExecImage image(c.argv);
  tarn::SpawnOptions opts;
  opts.own_process_group = true;
  opts.on_exec_failure = failed_exec_status;
  ASSERT_TRUE(child.start(image, opts));
  EXPECT_GT(child.pid(), 1);
  struct pollfd pfd = {child.status_fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 60000), 1) << "status never became readable";
  ASSERT_TRUE(child.collect(false));
  EXPECT_EQ(child.exit_code(), c.code);
  EXPECT_EQ(child.status_fd(), -1);
  // Collected means reaped: nothing of it is left to wait for.
  EXPECT_EQ(::waitpid(child.pid(), nullptr, WNOHANG), -1);
}

INSTANTIATE_TEST_SUITE_P(
    All, WatchedStatus,
    ::testing::Combine(::testing::Values(Source::Pidfd, Source::Watcher),
                       ::testing::Values(Sigchld::Default, Sigchld::Ignored),
                       ::testing::Values(StatusCase{{"sh", "-c", "exit 0"}, 0}, StatusCase{{"sh", "-c", "exit 3"}, 3},
                                         StatusCase{{"sh", "-c", "kill -KILL $$"}, 137},
                                         StatusCase{{"sh", "-c", "kill -TERM $$"}, 143},
                                         StatusCase{{"no-such-program-4711"}, 121})),
    [](const auto& info) {
      std::string s = std::get<0>(info.param) == Source::Pidfd ? "Pidfd_" : "Watcher_";
      return s + runner_test::name_of(std::get<1>(info.param)) + "_" + std::to_string(std::get<2>(info.param).code);
    });

// A program still running when its WatchedChild goes must not stay a zombie
// of a caller that keeps the default SIGCHLD: a later start reaps it.
TEST(WatchedChildDropped, IsReapedByALaterStart) {
  if (!tarn::exit_status_from_pidfd()) GTEST_SKIP() << "this kernel files no exit status with pidfds";
  ScopedSigchld sig(Sigchld::Default);
  std::string dir = rig::temp_dir("dropped");
  const std::string gate = dir + "/go";
  pid_t dropped = -1;
  {
    tarn::WatchedChild child;
    tarn::ExecImage image({"sh", "-c", "while [ ! -e '" + gate + "' ]; do sleep 0.01; done"});
    ASSERT_TRUE(child.start(image, {}));
    dropped = child.pid();
  }
  rig::sh("touch '" + gate + "'");
  // Ended, but nobody has waited for it yet.
  ASSERT_TRUE(runner_test::eventually([&] { return runner_test::process_ended(dropped); }));
  tarn::WatchedChild next;
  tarn::ExecImage image({"true"});
  ASSERT_TRUE(next.start(image, {}));
  ASSERT_TRUE(next.collect(true));
  EXPECT_EQ(next.exit_code(), 0);
  EXPECT_EQ(::waitpid(dropped, nullptr, WNOHANG), -1) << "the dropped program was left a zombie";
  rig::sh("rm -rf '" + dir + "'");
}

// Starts from many threads at once, each child on a stack kept from an
// earlier start: every program runs with its own arguments and reports its
// own status, and the kept stacks do not pile up as new mappings.
namespace {
size_t mapping_count() {
  FILE* f = std::fopen("/proc/self/maps", "r");
  if (!f) return 0;
  size_t n = 0;
  for (int c; (c = std::fgetc(f)) != EOF;)
    if (c == '\n') ++n;
  std::fclose(f);
  return n;
}

// Output and exit code of one program started with WatchedChild.
std::pair<std::string, int> run_captured(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {"", -1};
  tarn::SpawnOptions opts;
  opts.stdout_fd = out[1];
  opts.on_exec_failure = failed_exec_status;
  tarn::WatchedChild child;
  tarn::ExecImage image(argv);
  const bool started = child.start(image, opts);
  ::close(out[1]);
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  if (!started || !child.collect(true)) return {text, -1};
  return {text, child.exit_code()};
}
}  // namespace

TEST(ProgramStarts, ConcurrentStartsOnKeptStacksStayApart) {
  constexpr int kThreads = 8, kEach = 12;
  std::vector<std::string> failures[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kEach; ++i) {
        const std::string tag = std::to_string(t) + "-" + std::to_string(i);
        // Every third one fails its exec: the failure handler also runs on the kept stack.
        if (i % 3 == 2) {
          auto [out, code] = run_captured({"no-such-program-4711-" + tag});
          if (code != 121) failures[t].push_back(tag + ": exec failure gave " + std::to_string(code));
          continue;
        }
        auto [out, code] = run_captured({"sh", "-c", "echo \"$1\"; exit $2", "sh", tag, std::to_string(i % 7)});
        if (out != tag + "\n" || code != i % 7)
          failures[t].push_back(tag + ": got '" + out + "' exit " + std::to_string(code));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& f : failures)
    for (const auto& line : f) ADD_FAILURE() << line;

  // Sequential starts now take a kept stack each time.
  const size_t before = mapping_count();
  for (int i = 0; i < 60; ++i) ASSERT_EQ(run_captured({"true"}).second, 0);
  EXPECT_LE(mapping_count(), before + 4) << "child stacks are not reused";
}

// ExecImage's own PATH search, as execvp does it.
class ExecSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = rig::temp_dir("execsearch");
    ASSERT_FALSE(dir_.empty());
    ::mkdir((dir_ + "/a").c_str(), 0755);
    ::mkdir((dir_ + "/b").c_str(), 0755);
    put("/b/tool", "#!/bin/sh\necho b-tool \"$@\"\n", 0755);
    put("/a/tool", "#!/bin/sh\necho a-tool\n", 0644);  // not executable: the search goes on
    put("/b/plain", "echo plain \"$1\" \"$2\"\n", 0755);  // no interpreter line: run by /bin/sh
    put("/a/locked", "#!/bin/sh\necho locked\n", 0600);
  }
  void TearDown() override { rig::sh("rm -rf '" + dir_ + "'"); }
  void put(const std::string& rel, const std::string& text, mode_t mode) {
    std::string p = dir_ + rel;
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    ::chmod(p.c_str(), mode);
  }
  // Output and the errno of a failed exec (0 when it ran).
  std::pair<std::string, int> run(const tarn::ExecImage& image) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    tarn::SpawnOptions opts;
    opts.stdout_fd = out[1];
    opts.exec_error_fd = err[1];
    tarn::WatchedChild child;
    EXPECT_TRUE(child.start(image, opts));
    ::close(out[1]);
    ::close(err[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    int e = 0;
    if (::read(err[0], &e, sizeof e) != static_cast<ssize_t>(sizeof e)) e = 0;
    ::close(out[0]);
    ::close(err[0]);
    child.collect(true);
    return {text, e};
  }
  std::string dir_;
};

TEST_F(ExecSearch, FollowsTheAddedPathAsExecvpWould) {
  const std::string path = dir_ + "/a:" + dir_ + "/b";
  struct Case {
    std::string what;
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    std::string out;
    int err;
  };
  const Case cases[] = {
      {"skips a file that is not executable", {"tool", "x"}, {{"PATH", path}}, "b-tool x\n", 0},
      {"file without an interpreter line runs under sh", {"plain", "1", "2"}, {{"PATH", path}}, "plain 1 2\n", 0},
      {"missing everywhere", {"nothing-here"}, {{"PATH", path}}, "", ENOENT},
      {"only found without permission", {"locked"}, {{"PATH", dir_ + "/a"}}, "", EACCES},
      {"a path with a slash is not searched", {dir_ + "/b/tool", "y"}, {{"PATH", "/nonexistent"}}, "b-tool y\n", 0},
      {"added variables reach the program", {"sh", "-c", "echo $FOO"}, {{"PATH", "/nonexistent:/bin:/usr/bin"}, {"FOO", "f"}},
       "f\n", 0},
      {"without an added PATH the caller's is used", {"sh", "-c", "echo ok"}, {}, "ok\n", 0},
      {"empty argument vector", {}, {}, "", ENOENT},
  };
  for (const auto& c : cases) {
    tarn::ExecImage image(c.argv, c.env);
    auto [out, err] = run(image);
    EXPECT_EQ(out, c.out) << c.what;
    EXPECT_EQ(err, c.err) << c.what;
  }
}

}  // namespace
