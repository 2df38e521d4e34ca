// Nothing on the main thread waits without a bound: a controller that stops
// reading costs one write limit and the link reconnects while the loop runs
// its timers; a hung program costs one bounded wait per timer row.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/Ostrid.h"
#include "daemon/timer_table.h"
#include "foundation/exec.h"
#include "tests/daemon/link_fixture.h"
#include "tests/support/path_front.h"
#include "tests/support/rig.h"
#include "tests/support/scratch.h"

namespace tarn {
namespace {

using testing::DaemonDirs;
using testing::Listener;
using rig::PathFront;
using Clock = std::chrono::steady_clock;

bool wait_until(const std::function<bool()>& done, int seconds = 30) {
  for (int i = 0; i < seconds * 100; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// A table of the loop's shape whose rows never come due on their own.
std::vector<option> idle_table(double now) {
  std::vector<option> table(static_cast<std::size_t>(timer::kPhoneRow + 1));
  for (auto& r : table) {
    r.name = "idle";
    r.mindur = r.maxdur = 1e9;
    r.last_run = now;
    r.pcmd_ = [] { return true; };
  }
  return table;
}

TEST(LinkWrite, PeerThatStopsReadingCostsOneWriteLimitThenTheLoopReconnects) {
  DaemonDirs d("link_stall");
  Listener l;
  auto c = d.conf("127.0.0.1", l.port);
  c["try_tls_first"] = "0";
  c["cont_msg_timeout"] = "1000000";
  auto s = d.seams();
  s.link_write_limit = std::chrono::milliseconds(300);
  std::atomic<double> fake{2e9};
  s.now = [&] { return fake.load(); };
  Ostrid o(c, false, s);
  o.timescale_ = 0.005f;
  o.phone_home();
  ASSERT_TRUE(o.pserver_socket_->is_open());
  const int first = l.accept_within(10000);
  ASSERT_GE(first, 0);  // and never read from
  // A small receive buffer keeps what the peer takes in to a few KiB, so a
  // report a few times the sender's buffer fills the link; a larger report
  // would mostly time its own encoding, not the wait for the peer.
  const int small = 4096;
  ASSERT_EQ(::setsockopt(first, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);

  std::vector<option> table = idle_table(fake);
  std::atomic<int> runs{0}, big_sent{-1};
  std::atomic<double> send_seconds{-1};
  // A report far larger than the socket buffers, sent from a timer row on the
  // loop's thread as the daemon's reports are.
  table[0].mindur = table[0].maxdur = 0.2;
  table[0].pcmd_ = [&] {
    if (big_sent < 0) {
      const auto t0 = Clock::now();
      big_sent = o.send("big", std::string(16 << 20, 'x') + "\n") ? 1 : 0;
      send_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    }
    ++runs;
    return true;
  };
  table[timer::kPhoneRow].mindur = table[timer::kPhoneRow].maxdur = 1;
  table[timer::kPhoneRow].pcmd_ = [&] { return o.phone_home(); };

  std::atomic<bool> stop{false};
  double lmsgtime = fake;
  std::thread loop([&] {
    while (!stop) {
      fake = fake + 0.05;
      o.inner_loop(table, lmsgtime, timer::kDiffRow, timer::kConListRow, timer::kImgListRow, timer::kPhoneRow);
    }
  });
  const int second = l.accept_within(30000);
  const bool kept_running = wait_until([&] { return runs >= 5; }, 30);
  if (second < 0 || !kept_running) ::shutdown(first, SHUT_RDWR);  // frees a writer stuck for good
  stop = true;
  loop.join();

  EXPECT_EQ(big_sent, 0) << "the write to a peer that reads nothing succeeded";
  EXPECT_LT(send_seconds, 10.0) << "the write waited far past its limit";
  EXPECT_GE(second, 0) << "no reconnection";
  EXPECT_TRUE(kept_running) << "the loop stopped running its timers";
  ::close(first);
  if (second >= 0) ::close(second);
}

bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(MainThreadRuns, HungDockerCostsOneBoundedWaitPerRow) {
  const std::string dir = rig::temp_dir("hung_docker");
  ASSERT_FALSE(dir.empty());
  rig::write_file(dir + "/docker", "#!/bin/sh\necho $$ >> '" + dir + "/pids'\nexec sleep 1000\n");
  ASSERT_EQ(::chmod((dir + "/docker").c_str(), 0755), 0);
  PathFront path(dir);

  std::vector<option> table(2);
  std::string shell_out = "<not run>";
  int status = -1;
  table[0].name = "docker_shell_row";
  table[0].pcmd_ = [&] {
    shell_out = tarn::cexec("docker ps; echo after", false);
    return true;
  };
  table[1].name = "docker_argv_row";
  table[1].pcmd_ = [&] {
    status = tarn::execvp_checked_({"docker", "info"}, {}).first;
    return status == 0;
  };
  for (auto& r : table) r.mindur = r.maxdur = 1.0;

  const auto t0 = Clock::now();
  EXPECT_EQ(timer::run_pass(table, [] { return 100.0; }), 2);
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  EXPECT_LT(took, 60.0);
  EXPECT_EQ(shell_out, "");
  EXPECT_EQ(status, 124);
  EXPECT_FALSE(table[1].last_ok);

  // Both stuck programs were ended with their process groups.
  std::ifstream in(dir + "/pids");
  std::vector<pid_t> pids;
  for (pid_t p; in >> p;) pids.push_back(p);
  EXPECT_EQ(pids.size(), 2u);
  for (pid_t p : pids) EXPECT_TRUE(wait_until([&] { return !running(p); }, 10)) << p;
  rig::sh("rm -rf '" + dir + "'");
}

TEST(MainThreadRuns, RowLimitIsTheRowsLongIntervalBetweenTenAndSixtySeconds) {
  const std::pair<double, long long> cases[] = {{1.1, 10000}, {11.3, 11300}, {60, 60000}, {173.3, 60000}, {0, 60000}};
  for (const auto& [maxdur, ms] : cases) {
    option o;
    o.maxdur = maxdur;
    EXPECT_EQ(timer::row_run_limit(o).count(), ms) << maxdur;
  }
}

TEST(MainThreadRuns, LimitEndsWithItsScopeAndIsNotInheritedByAForkedChild) {
  {
    ScopedRunLimit limit(std::chrono::milliseconds(200));
    EXPECT_EQ(tarn::cexec("sleep 5; echo late", false), "");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(tarn::cexec("sleep 1; echo child", false) == "child\n" ? 0 : 1);
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the child's command was cut short";
  }
  EXPECT_EQ(tarn::cexec("sleep 1; echo unlimited", false), "unlimited\n");
}

}  // namespace
}  // namespace tarn
