// The controller link never leaks into other processes: programs the daemon
// runs do not inherit it, children forked without exec drop it, and a reset
// ends the TCP connection even while such a child lives.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "daemon/Ostrid.h"
#include "daemon/dispatch.h"
#include "foundation/delimiter.h"
#include "foundation/exec.h"
#include "foundation/fileutil.h"
#include "foundation/link_fd.h"
#include "tests/daemon/link_fixture.h"
#include "tests/support/rig.h"

namespace tarn {
namespace {

using json = nlohmann::json;
using testing::DaemonDirs;
using testing::dir_entries;
using testing::Listener;

bool wait_until(const std::function<bool()>& done, int seconds = 30) {
  for (int i = 0; i < seconds * 100; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// The name /proc shows for a descriptor of the socket `fd`: "socket:[inode]".
std::string socket_name(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return "<no socket>";
  return "socket:[" + std::to_string(st.st_ino) + "]";
}

// The targets of the descriptors of process `pid`, one per line.
std::string fd_targets(const std::string& pid) {
  std::string out;
  const std::string dir = "/proc/" + pid + "/fd";
  for (const auto& e : dir_entries(dir)) {
    char buf[256];
    ssize_t n = ::readlink((dir + "/" + e).c_str(), buf, sizeof buf - 1);
    if (n > 0) out += std::string(buf, static_cast<size_t>(n)) + "\n";
  }
  return out;
}

// True when the peer's end reads end of file (or a reset) within `ms`,
// skipping whatever the daemon sent before.
bool peer_sees_end(int fd, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    char buf[65536];
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
}

// A daemon with a cleartext link (the operator's choice) to a loopback
// listener; the test holds the listener's end.
class LinkDescriptors : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = d_.conf("127.0.0.1", l_.port);
    c["try_tls_first"] = "0";
    o_ = std::make_unique<Ostrid>(c, false, d_.seams());
    o_->phone_home();
    ASSERT_TRUE(o_->pserver_socket_->is_open());
    peer_ = l_.accept_within(10000);
    ASSERT_GE(peer_, 0);
    link_ = socket_name(o_->pserver_socket_->native_fd());
    ASSERT_NE(fd_targets("self").find(link_), std::string::npos) << "the link is not found by its name";
  }
  void TearDown() override {
    dispatch_seams() = DispatchSeams();
    if (peer_ >= 0) ::close(peer_);
  }

  DaemonDirs d_{"link_fds"};
  Listener l_;
  std::unique_ptr<Ostrid> o_;
  int peer_ = -1;
  std::string link_;
};

TEST_F(LinkDescriptors, ProgramsTheDaemonRunsDoNotInheritTheLink) {
  // The shell lists its own descriptors (ls would list its own).
  const std::string out = tarn::cexec("for f in /proc/$$/fd/*; do readlink \"$f\"; done", false);
  ASSERT_NE(out.find("pipe:["), std::string::npos) << out;  // its output pipe at least
  EXPECT_EQ(out.find(link_), std::string::npos) << out;
}

TEST_F(LinkDescriptors, ForkedTaskChildDropsTheLinkAndAResetStillEndsTheConnection) {
  const std::string report = d_.dir + "/child_fds";
  const std::string go = d_.dir + "/go";
  dispatch_seams().run_task = [report, go](Ostrid&, json) {
    rig::write_file(report + ".tmp", std::to_string(::getpid()) + "\n" + fd_targets("self"));
    std::rename((report + ".tmp").c_str(), report.c_str());
    // Lives on until the test has looked at the connection.
    for (int i = 0; i < 3000 && !tarn::path_exists(go.c_str()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  const json cmd = {{"msg", {{"command", {"Task", "{}"}}}}, {"type", "Command"}};
  o_->handle_message(cmd.dump());
  ASSERT_TRUE(wait_until([&] { return tarn::path_exists(report.c_str()); }));
  std::istringstream in(::file_to_string(report));
  pid_t child = 0;
  in >> child;
  ASSERT_GT(child, 0);
  EXPECT_EQ(::file_to_string(report).find(link_), std::string::npos) << ::file_to_string(report);

  o_->pserver_socket_->close();
  EXPECT_TRUE(peer_sees_end(peer_, 10000)) << "the connection stayed open after the reset";
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), 0) << "the child ended before the check";

  rig::write_file(go, "1");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(LinkDescriptors, AcexecMiddleChildDropsTheLink) {
  const std::string mark = d_.dir + "/middle";
  // The command reports its parent (acexec's middle child) and that
  // process's descriptors while the middle child waits for it.
  tarn::acexec("for f in /proc/$PPID/fd/*; do readlink \"$f\"; done > '" + mark + ".tmp' && mv '" + mark + ".tmp' '" +
               mark + "'");
  ASSERT_TRUE(wait_until([&] { return tarn::path_exists(mark.c_str()); }));
  const std::string got = ::file_to_string(mark);
  EXPECT_FALSE(got.empty());
  EXPECT_EQ(got.find(link_), std::string::npos) << got;
}

TEST(LinkFd, ChildClosesEveryRegisteredDescriptorAndOnlyThose) {
  int a[2], b[2];
  ASSERT_EQ(::pipe(a), 0);
  ASSERT_EQ(::pipe(b), 0);
  register_link_fd(a[0]);
  register_link_fd(a[1]);
  unregister_link_fd(a[1]);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close_link_after_fork();
    close_link_after_fork();
    const bool a0_closed = ::fcntl(a[0], F_GETFD) < 0;
    const bool others_open = ::fcntl(a[1], F_GETFD) >= 0 && ::fcntl(b[0], F_GETFD) >= 0;
    ::_exit(a0_closed && others_open ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_GE(::fcntl(a[0], F_GETFD), 0) << "the parent's descriptor was closed";
  unregister_link_fd(a[0]);
  for (int fd : {a[0], a[1], b[0], b[1]}) ::close(fd);
}

}  // namespace
}  // namespace tarn
