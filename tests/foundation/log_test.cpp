/*
 * Tests the process-wide logger. The rotating default logger writes info and above to the named
 * file, and everything including debug and trace to a sibling file with X appended. Each line is
 * tagged with P and the writer's pid. Because the handle is global, each case sets it up inside a
 * forked child through in_child, and the parent then reads the files. Cases cover literal text
 * versus format strings, when lines are flushed, rotation by size, failure on an unusable path, a
 * fork while another thread logs, and close-on-exec of log descriptors under every runner.
 */
#include "foundation/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/bounded_run.h"
#include "foundation/exec.h"
#include "tests/support/rig.h"
#include "tests/support/scratch.h"

namespace {

// Reads the whole file in binary mode; a missing file gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The log handle is process-wide: each case sets it up in a child of its own.
int in_child(const std::function<int()>& body) {
  // The child leaves with _exit, so atexit handlers and the parent's copied gtest state never run
  // twice. An exception escaping body becomes status 99.
  pid_t pid = ::fork();
  if (pid == 0) {
    int rc = 1;
    try {
      rc = body();
    } catch (...) {
      rc = 99;
    }
    ::_exit(rc);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  // A normal exit gives its status; death by a signal maps to 128 plus the signal number, so a
  // killed child never reads as 0.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

class LogFiles : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = rig::temp_dir("log"); }
  void TearDown() override { rig::sh("rm -rf '" + dir_ + "'"); }
  std::string dir_;
};

TEST_F(LogFiles, LevelsPerLoggerAndPidPrefixes) {
  std::string file = dir_ + "/ostrid.log";
  int child_pid = 0;
  int rc = in_child([&] {
    set_rotlog_def(file);
    get_deflog()->info("hello {}", 42);
    get_deflog()->debug("dbg {}", "x");
    get_deflog()->trace(std::string("trc"));
    get_deflog()->warn(std::string("careful"));
    get_deflog()->error("bad {} {}", std::string("a"), 7);
    std::ofstream(file + ".pid") << ::getpid();
    return 0;
  });
  ASSERT_EQ(rc, 0);
  // in_child returns only the status, so the child writes its pid to a side file and the parent
  // builds the expected prefix from it.
  child_pid = std::stoi(slurp(file + ".pid"));
  std::string main_log = slurp(file), x_log = slurp(file + "X");
  std::string p = "P" + std::to_string(child_pid);
  // The expected spacing after the prefix differs by level: two blanks before info and warn text,
  // one before error, debug and trace text.
  EXPECT_NE(main_log.find(p + "  hello 42"), std::string::npos) << main_log;
  EXPECT_NE(main_log.find(p + "  careful"), std::string::npos);
  EXPECT_NE(main_log.find(p + " bad a 7"), std::string::npos);
  // Debug and trace lines go only to the X file, which also receives info. The bracketed names
  // show which logger wrote each file.
  EXPECT_EQ(main_log.find("dbg"), std::string::npos) << "debug must not reach Ostrid";
  EXPECT_EQ(main_log.find("trc"), std::string::npos);
  EXPECT_NE(x_log.find(p + " dbg x"), std::string::npos) << x_log;
  EXPECT_NE(x_log.find(p + " trc"), std::string::npos);
  EXPECT_NE(x_log.find(p + "  hello 42"), std::string::npos);
  EXPECT_NE(x_log.find("[OstridX]"), std::string::npos);
  EXPECT_NE(main_log.find("[Ostrid]"), std::string::npos);
}

TEST_F(LogFiles, OutsideTextIsNeverAFormat) {
  std::string file = dir_ + "/ostrid.log";
  ASSERT_EQ(in_child([&] {
              set_rotlog_def(file);
              // A lone std::string must be written verbatim. Braces in docker format text or in
              // JSON would otherwise be read as placeholders.
              get_deflog()->info(std::string(
                  "docker container ls -a --format '{{.ID}} {{.Names}}' 2>&1"));
              get_deflog()->info(std::string("{\"type\":\"x\",\"msg\":{}}"));
              // An argument substituted into a format is not parsed again, so "{0} {bad" appears
              // as written.
              get_deflog()->error("output: {}", std::string("{0} {bad"));
              return 0;
            }),
            0);
  std::string log = slurp(file);
  EXPECT_NE(log.find("--format '{{.ID}} {{.Names}}' 2>&1"), std::string::npos) << log;
  EXPECT_NE(log.find("{\"type\":\"x\",\"msg\":{}}"), std::string::npos);
  EXPECT_NE(log.find("output: {0} {bad"), std::string::npos);
}

TEST_F(LogFiles, TraceWaitsForTheNextInfoToBeFlushed) {
  std::string file = dir_ + "/ostrid.log";
  // Two pipes make parent and child take turns, so the parent reads the files only at known
  // points.
  int pipe_to_child[2], pipe_to_parent[2];
  ASSERT_EQ(::pipe(pipe_to_child), 0);
  ASSERT_EQ(::pipe(pipe_to_parent), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    set_rotlog_def(file);
    // A debug line alone is not flushed; the later info line flushes the X file, including this
    // earlier debug line.
    get_deflog()->debug(std::string("early-debug"));
    char c = 'a';
    (void)!::write(pipe_to_parent[1], &c, 1);
    (void)!::read(pipe_to_child[0], &c, 1);
    get_deflog()->info(std::string("now-info"));
    (void)!::write(pipe_to_parent[1], &c, 1);
    (void)!::read(pipe_to_child[0], &c, 1);
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(pipe_to_parent[0], &c, 1), 1);
  // At this point only the debug line has been logged, so it must still be unflushed.
  EXPECT_EQ(slurp(file + "X").find("early-debug"), std::string::npos)
      << "debug lines are not flushed on their own";
  ASSERT_EQ(::write(pipe_to_child[1], &c, 1), 1);
  ASSERT_EQ(::read(pipe_to_parent[0], &c, 1), 1);
  std::string x = slurp(file + "X");
  EXPECT_NE(x.find("early-debug"), std::string::npos);
  EXPECT_NE(x.find("now-info"), std::string::npos);
  // The info line must reach both files as soon as it is written.
  EXPECT_NE(slurp(file).find("now-info"), std::string::npos);
  // Releases the child so it can exit and be reaped.
  ASSERT_EQ(::write(pipe_to_child[1], &c, 1), 1);
  int st;
  ::waitpid(pid, &st, 0);
}

TEST_F(LogFiles, RotatesAtTheGivenSize) {
  std::string file = dir_ + "/rot.log";
  ASSERT_EQ(in_child([&] {
              // Limit of 4096 bytes with three backups. 400 lines of at least 47 bytes each come
              // to many times the limit, so the file must rotate past three backups and the oldest
              // must be dropped.
              set_rotlog_def(file, 4096, 3);
              for (int i = 0; i < 400; ++i) get_deflog()->info("line {} {}", i, std::string(40, 'x'));
              return 0;
            }),
            0);
  std::string out;
  rig::sh("ls '" + dir_ + "'", &out);
  EXPECT_NE(out.find("rot.1.log"), std::string::npos) << out;
  EXPECT_NE(out.find("rot.3.log"), std::string::npos) << out;
  EXPECT_EQ(out.find("rot.4.log"), std::string::npos) << out;
  // The current file stays within the limit and holds the newest line.
  EXPECT_LE(slurp(file).size(), 4096u);
  EXPECT_NE(slurp(file).find("line 399"), std::string::npos);
}

TEST_F(LogFiles, UnwritableFileThrowsAndKeepsTheHandle) {
  ASSERT_EQ(in_child([&] {
              auto before = get_deflog();
              try {
                // An empty path cannot be opened. The child returns 1 if nothing was thrown, and 2
                // if the handle was replaced despite the throw.
                set_rotlog_def("");
                return 1;
              } catch (const std::exception&) {
              }
              return get_deflog() == before ? 0 : 2;
            }),
            0);
}

// Checks that a child forked while the other thread is inside a logging call can still log. The
// child's alarm turns a hang into death by SIGALRM, which counts as a failure and ends the loop.
TEST_F(LogFiles, ChildForkedWhileAnotherThreadLogsDoesNotHang) {
  std::string file = dir_ + "/fork.log";
  ASSERT_EQ(in_child([&] {
              set_rotlog_def(file);
              std::atomic<bool> stop{false};
              std::thread t([&] {
                while (!stop) get_deflog()->info("busy {}", std::string(200, 'y'));
              });
              int failures = 0;
              for (int i = 0; i < 200; ++i) {
                pid_t pid = ::fork();
                if (pid == 0) {
                  alarm(3);  // a hang ends the child by SIGALRM
                  get_deflog()->info("child {}", i);
                  ::_exit(0);
                }
                int st = 0;
                ::waitpid(pid, &st, 0);
                if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
                  ++failures;
                  break;
                }
              }
              stop = true;
              t.join();
              return failures == 0 ? 0 : 3;
            }),
            0);
  // The last child's line must reach the file through the handle it inherited.
  EXPECT_NE(slurp(file).find("child 199"), std::string::npos);
}

// The descriptors of this process that name a file whose path starts with
// `prefix`, each with whether it is close-on-exec.
std::vector<std::pair<std::string, bool>> fds_naming(const std::string& prefix) {
  std::vector<std::pair<std::string, bool>> out;
  DIR* d = ::opendir("/proc/self/fd");
  // A failed opendir leaves d null, so the loop never runs and the result is empty.
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    if (e->d_name[0] == '.') continue;
    char target[4096];
    // readlinkat does not add a terminator; the returned length n builds the string, and entries
    // that fail or vanish (n <= 0) are skipped.
    const ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string path(target, static_cast<size_t>(n));
    const int fd = std::atoi(e->d_name);
    // rfind(prefix, 0) == 0 is a starts-with test; the close-on-exec bit is read with F_GETFD.
    if (path.rfind(prefix, 0) == 0 && fd != ::dirfd(d)) out.push_back({path, (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0});
  }
  if (d) ::closedir(d);
  return out;
}

// No log file reaches a program the daemon starts: each is opened
// close-on-exec, at start and after every rotation; and every runner starts
// a program with its three streams only, so neither do the files a library
// or a stream opened without close-on-exec. The program shows what it holds.
TEST_F(LogFiles, NoFileOfTheDaemonReachesAProgramItStarts) {
  const std::string file = dir_ + "/rot.log";
  const std::string why = dir_ + "/why";
  ASSERT_EQ(in_child([&] {
              set_rotlog_def(file, 4096, 3);
              // This file is opened with fopen without close-on-exec, so the runners must keep it
              // out of their programs themselves rather than rely on the flag.
              std::FILE* stray = std::fopen((dir_ + "/stray").c_str(), "w");
              if (!stray) return 10;
              auto fail = [&](const std::string& text, int code) {
                rig::write_file(why, text);
                return code;
              };
              // The shell lists its own descriptors, $$ being its own pid, so the listing shows
              // what the started program holds.
              const std::string show = "ls -l /proc/$$/fd";
              const std::vector<std::pair<const char*, std::function<std::string()>>> runners = {
                  {"cexec", [&] { return tarn::cexec(show, false); }},
                  {"execvp_checked_", [&] { return tarn::execvp_checked_({"sh", "-c", show}, {}).second; }},
                  {"run_bounded", [&] { return tarn::run_bounded({"sh", "-c", show}, {}).output; }},
                  {"pipe_exec", [&] {
                     const char* argv[] = {"sh", "-c", show.c_str(), nullptr};
                     return pipe_exec("sh", argv, "", get_deflog());
                   }}};
              // Each round logs enough to force rotations before checking, so files reopened by
              // rotation are checked too.
              for (int round = 0; round < 3; ++round) {
                for (int i = 0; i < 200; ++i) get_deflog()->info("line {} {}", i, std::string(40, 'x'));
                const auto logs = fds_naming(dir_ + "/rot");
                // Exactly two log descriptors are expected under the rot prefix: rot.log and
                // rot.logX.
                if (logs.size() != 2) return fail("log descriptors: " + std::to_string(logs.size()), 11);
                for (const auto& [path, marked] : logs)
                  if (!marked) return fail(path + " is open without close-on-exec", 12);
                for (const auto& [name, run] : runners) {
                  const std::string out = run();
                  // Descriptor 1 must be a pipe, showing the output was captured. No line may name
                  // the scratch directory, so neither a log file nor the stray file was inherited.
                  if (out.find(" 1 -> pipe:") == std::string::npos || out.find(dir_) != std::string::npos)
                    return fail(std::string(name) + " round " + std::to_string(round) + ":\n" + out, 13);
                }
              }
              std::fclose(stray);
              return 0;
            }),
            0)
      << slurp(why);
  std::string listing;
  rig::sh("ls '" + dir_ + "'", &listing);
  // Confirms that rotation happened; otherwise only the first open would have been checked.
  EXPECT_NE(listing.find("rot.3.log"), std::string::npos) << "the logs did not rotate: " << listing;
}

TEST(LogConsole, DebugLoggerForwardsToTheHandle) {
  // A logger made from an empty handle reads as false, and its calls must do nothing.
  deflog_t empty;
  debug_logger<deflog_t> unset(&empty);
  EXPECT_FALSE(static_cast<bool>(unset));
  unset.info("not logged {}", 1);  // must not crash
  debug_logger<deflog_t> set(&get_deflog());
  EXPECT_TRUE(static_cast<bool>(set));
  EXPECT_EQ(get_console()->name(), "console");
  // The console logger is expected at info level.
  EXPECT_EQ(get_console()->level(), spdlog::level::info);
}

}  // namespace
