// Behaviour every command runner shares, checked for each runner under both
// SIGCHLD dispositions: the daemon ignores SIGCHLD, its instance and task
// children keep the default.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>

#include "foundation/exec.h"
#include "foundation/quote.h"
#include "foundation/subprocess.h"
#include "tests/foundation/runner_support.h"
#include "tests/support/rig.h"

namespace {

using runner_test::ScopedSigchld;
using runner_test::Sigchld;

// A command for every runner: the argument-vector runners run it as it is,
// the shell runners as shell text made of its quoted words.
using Argv = std::vector<std::string>;

std::string shell_text(const Argv& argv) {
  std::string text;
  for (const auto& a : argv) text += (text.empty() ? "" : " ") + tarn::shell_quote(a);
  return text;
}

Argv sh(const std::string& script) { return {"sh", "-c", script}; }

struct Runner {
  const char* name;
  // Runs the command; gives what the runner returns as output (for the
  // fire-and-forget runners, what the command wrote) and the exit code when
  // the runner reports one.
  std::function<std::string(const Argv& argv, const std::string& dir, std::optional<int>* code)> run;
  bool waits;       // returns only after the command has ended
  bool has_status;  // reports an exit code
};

// For the runners that never wait: the command writes its output to a file,
// which appears whole once the command has ended.
std::string run_detached(const std::function<void(const Argv&)>& start, const Argv& argv,
                         const std::string& dir) {
  std::string out = dir + "/out";
  start(sh(shell_text(argv) + " >" + out + ".tmp 2>&1; mv " + out + ".tmp " + out));
  runner_test::eventually([&] { return ::access(out.c_str(), F_OK) == 0; });
  std::string text = runner_test::read_file(out);
  ::unlink(out.c_str());
  return text;
}

const Runner kRunners[] = {
    {"cexec_quiet",
     [](const Argv& a, const std::string&, std::optional<int>*) { return tarn::cexec(shell_text(a), false); },
     true, false},
    {"cexec_verbose",
     [](const Argv& a, const std::string&, std::optional<int>*) { return tarn::cexec(shell_text(a), true); },
     true, false},
    {"SubprocessUnsafe_output",
     [](const Argv& a, const std::string&, std::optional<int>* code) {
       std::string out;
       tarn::SubprocessUnsafe p(shell_text(a), std::chrono::milliseconds(0));
       auto keep = [&](const std::string& piece, double) {
         out += piece;
         return true;
       };
       *code = p.output(keep, keep);
       return out;
     },
     true, true},
    {"SubprocessUnsafe_wait",
     [](const Argv& a, const std::string& dir, std::optional<int>* code) {
       // wait() drops the output, so the command keeps a copy.
       std::string out = dir + "/wait_out";
       tarn::SubprocessUnsafe p(shell_text(a) + " >" + out + " 2>&1", std::chrono::milliseconds(0));
       *code = p.wait();
       std::string text = runner_test::read_file(out);
       ::unlink(out.c_str());
       return text;
     },
     true, true},
    {"execvp_checked_",
     [](const Argv& a, const std::string&, std::optional<int>* code) {
       auto r = tarn::execvp_checked_(a, {});
       *code = r.first;
       return r.second;
     },
     true, true},
    {"execvp_", [](const Argv& a, const std::string&, std::optional<int>*) { return execvp_(a, {}); }, true,
     false},
    {"pipe_exec",
     [](const Argv& a, const std::string&, std::optional<int>*) {
       std::vector<const char*> argv;
       for (const auto& s : a) argv.push_back(s.c_str());
       argv.push_back(nullptr);
       return pipe_exec(argv[0], argv.data(), "", get_deflog());
     },
     true, false},
    {"acexec",
     [](const Argv& a, const std::string& dir, std::optional<int>*) {
       return run_detached([](const Argv& w) { tarn::acexec(w[2]); }, a, dir);
     },
     false, false},
    {"aexec_prog",
     [](const Argv& a, const std::string& dir, std::optional<int>*) {
       return run_detached([](const Argv& w) { aexec_prog(w, {}); }, a, dir);
     },
     false, false},
};

class EveryRunner : public ::testing::TestWithParam<std::tuple<size_t, Sigchld>> {
 protected:
  void SetUp() override {
    dir_ = rig::temp_dir("runners");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { rig::sh("rm -rf '" + dir_ + "'"); }
  const Runner& runner() const { return kRunners[std::get<0>(GetParam())]; }
  Sigchld disposition() const { return std::get<1>(GetParam()); }
  std::string run(const Argv& argv) {
    std::optional<int> ignored;
    return runner().run(argv, dir_, &ignored);
  }
  std::string dir_;
};

// Read by cat itself: a shell in between would hide an ignored SIGCHLD, since
// dash and bash reset it for their own use.
TEST_P(EveryRunner, ChildRunsWithDefaultSigchld) {
  ScopedSigchld scope(disposition());
  std::string status = run({"cat", "/proc/self/status"});
  ASSERT_NE(status.find("SigIgn:"), std::string::npos) << status;
  EXPECT_EQ(runner_test::ignored_signals(status) & (1ULL << (SIGCHLD - 1)), 0ULL);
}

// aexec_prog's command above goes through a shell to keep its output; here
// cp reads its own status and writes it where the test finds it.
class AexecProg : public ::testing::TestWithParam<Sigchld> {};

TEST_P(AexecProg, ChildRunsWithDefaultSigchld) {
  ScopedSigchld scope(GetParam());
  std::string dir = rig::temp_dir("aexec");
  std::string out = dir + "/status";
  aexec_prog({"cp", "/proc/self/status", out + ".tmp"}, {});
  ASSERT_TRUE(runner_test::eventually([&] {
    return runner_test::read_file(out + ".tmp").find("SigIgn:") != std::string::npos;
  }));
  std::string status = runner_test::read_file(out + ".tmp");
  rig::sh("rm -rf '" + dir + "'");
  EXPECT_EQ(runner_test::ignored_signals(status) & (1ULL << (SIGCHLD - 1)), 0ULL);
}

INSTANTIATE_TEST_SUITE_P(Dispositions, AexecProg, ::testing::Values(Sigchld::Default, Sigchld::Ignored),
                         [](const auto& info) { return runner_test::name_of(info.param); });

TEST_P(EveryRunner, NoRunnerDescriptorLeaksIntoTheChild) {
  ScopedSigchld scope(disposition());
  std::set<int> allowed = runner_test::inheritable_fds();
  allowed.insert({0, 1, 2});
  std::string listing = run({"ls", "-l", "/proc/self/fd"});
  std::set<int> seen = runner_test::fds_listed_by_ls(listing);
  ASSERT_TRUE(seen.count(1)) << listing;
  for (int fd : seen) EXPECT_TRUE(allowed.count(fd)) << "descriptor " << fd << " leaked:\n" << listing;
}

// The fire-and-forget runners never wait, by design.
class WaitingRunner : public EveryRunner {};

TEST_P(WaitingRunner, LeavesNoZombie) {
  ScopedSigchld scope(disposition());
  EXPECT_EQ(run({"echo", "hi"}), "hi\n");
  EXPECT_FALSE(runner_test::zombie_left());
}

TEST_P(EveryRunner, LargeOutputArrivesWholeAndInOrder) {
  ScopedSigchld scope(disposition());
  std::string expected;
  for (int i = 1; i <= 60000; ++i) expected += std::to_string(i) + "\n";
  EXPECT_EQ(run({"seq", "1", "60000"}), expected);
}

struct ExitCase {
  const char* script;
  int code;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.script; }

class RunnerExitCode : public ::testing::TestWithParam<std::tuple<size_t, Sigchld, ExitCase>> {};

TEST_P(RunnerExitCode, RealStatusUnderEitherDisposition) {
  const Runner& r = kRunners[std::get<0>(GetParam())];
  ScopedSigchld scope(std::get<1>(GetParam()));
  const ExitCase& c = std::get<2>(GetParam());
  std::string dir = rig::temp_dir("exitcode");
  std::optional<int> code;
  r.run(sh(c.script), dir, &code);
  rig::sh("rm -rf '" + dir + "'");
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, c.code);
}

std::vector<size_t> runners_where(bool (*pred)(const Runner&)) {
  std::vector<size_t> ids;
  for (size_t i = 0; i < std::size(kRunners); ++i)
    if (pred(kRunners[i])) ids.push_back(i);
  return ids;
}

std::string param_name(size_t runner, Sigchld d) { return std::string(kRunners[runner].name) + "_" + runner_test::name_of(d); }

INSTANTIATE_TEST_SUITE_P(All, EveryRunner,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(kRunners)),
                                            ::testing::Values(Sigchld::Default, Sigchld::Ignored)),
                         [](const auto& info) {
                           return param_name(std::get<0>(info.param), std::get<1>(info.param));
                         });

INSTANTIATE_TEST_SUITE_P(Waiting, WaitingRunner,
                         ::testing::Combine(::testing::ValuesIn(runners_where([](const Runner& r) { return r.waits; })),
                                            ::testing::Values(Sigchld::Default, Sigchld::Ignored)),
                         [](const auto& info) {
                           return param_name(std::get<0>(info.param), std::get<1>(info.param));
                         });

INSTANTIATE_TEST_SUITE_P(
    StatusRunners, RunnerExitCode,
    ::testing::Combine(::testing::ValuesIn(runners_where([](const Runner& r) { return r.has_status; })),
                       ::testing::Values(Sigchld::Default, Sigchld::Ignored),
                       ::testing::Values(ExitCase{"exit 0", 0}, ExitCase{"exit 3", 3},
                                         ExitCase{"kill -KILL $$", 137}, ExitCase{"kill -TERM $$", 143})),
    [](const auto& info) {
      std::string code = std::to_string(std::get<2>(info.param).code);
      return param_name(std::get<0>(info.param), std::get<1>(info.param)) + "_" + code;
    });

// Children forked while another thread holds the log lock or allocates must
// neither hang nor crash; the acexec children log from the child itself.
TEST(RunnerFork, WhileAnotherThreadLogsAndAllocates) {
  std::string dir = rig::temp_dir("forkstress");
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    for (unsigned long i = 0; !stop; ++i) {
      std::string s(100 + i % 1000, 'x');
      get_deflog()->debug("busy {} {}", i, s.size());
    }
  });
  const int kRounds = 40;
  for (int i = 0; i < kRounds; ++i) {
    tarn::acexec("touch " + dir + "/a" + std::to_string(i));
    EXPECT_EQ(tarn::execvp_checked_({"echo", "ok"}, {}), std::make_pair(0, std::string("ok\n")));
    tarn::SubprocessUnsafe p("exit 4", std::chrono::milliseconds(0));
    EXPECT_EQ(p.wait(), 4);
  }
  bool all = runner_test::eventually([&] {
    for (int i = 0; i < kRounds; ++i)
      if (::access((dir + "/a" + std::to_string(i)).c_str(), F_OK) != 0) return false;
    return true;
  });
  stop = true;
  busy.join();
  ScopedSigchld::reap_all();
  rig::sh("rm -rf '" + dir + "'");
  EXPECT_TRUE(all) << "an acexec child never finished";
}

// Runs each waiting runner on "echo x" and gives a bit mask of the runners
// that did not behave as expected: with descriptors free each must give "x",
// without any each must fail the way its callers expect (the throw or the
// empty result of its contract).
int misbehaving_runners(bool out_of_descriptors) {
  const std::string want = out_of_descriptors ? "" : "x\n";
  int bad = 0;
  try {
    if (tarn::cexec("echo x", false) != "x\n" || out_of_descriptors) bad |= 1;
  } catch (const std::runtime_error& e) {
    if (!out_of_descriptors || std::string(e.what()) != "popen() failed!") bad |= 1;
  }
  try {
    tarn::SubprocessUnsafe p("echo x", std::chrono::milliseconds(0));
    if (out_of_descriptors || p.wait() != 0) bad |= 2;
  } catch (const std::runtime_error& e) {
    if (!out_of_descriptors || std::string(e.what()) != "pipe() failed") bad |= 2;
  }
  if (tarn::execvp_checked_({"echo", "x"}, {}) != std::make_pair(out_of_descriptors ? -1 : 0, want)) bad |= 4;
  if (execvp_({"echo", "x"}, {}) != want) bad |= 8;
  const char* argv[] = {"echo", "x", nullptr};
  if (pipe_exec("echo", argv, "", get_deflog()) != want) bad |= 16;
  return bad;
}

// With no descriptor left to make, every runner fails the way its callers
// expect instead of crashing or hanging. Run in a child of its own, which
// may lower its descriptor limit.
//
// The child runs every runner once (and takes one exception) before it uses
// up its descriptors: the sanitizers' dynamic type check probes memory
// through a pipe the first time it meets a type, and without a descriptor it
// would take every object for a corrupt one. A daemon that runs out of
// descriptors has made its logger and run commands long before, too.
TEST(RunnerFailure, OutOfDescriptorsIsReportedPerRunner) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (int bad = misbehaving_runners(false)) ::_exit(128 | bad);
    try {
      throw std::runtime_error("warm-up");
    } catch (const std::runtime_error& e) {
      if (std::string(e.what()) != "warm-up") ::_exit(127);
    }
    struct rlimit rl;
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = 64;
    ::setrlimit(RLIMIT_NOFILE, &rl);
    // Take every free descriptor below the limit (standard input may be
    // closed, so not by duplicating it).
    while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
    }
    if (errno != EMFILE) ::_exit(126);
    ::_exit(misbehaving_runners(true));
  }
  ASSERT_GT(pid, 0);
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << "bit mask of runners that misbehaved without descriptors (plus 128: "
                                   "with descriptors free; 126: descriptors not used up)";
}

}  // namespace
