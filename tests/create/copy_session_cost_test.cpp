// What a copy session costs (see copy_access_rig.h): a steady session's look
// costs the same whatever the number of instances its key is on, its end
// sizes their logs with one call, and its slots go as soon as its sandbox
// has ended.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <regex>

#include "tests/create/copy_access_rig.h"

namespace {

using namespace copy_test;

bool ended_fd(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

class CopySessionCostRig : public CopyAccessRig {
 protected:
  // `n` instances C.<first> ... carrying `key`, served.
  std::vector<Container> carriers(int first, int n, const std::string& key, int idle = tarn::kCopyIdleSeconds) {
    std::vector<Container> targets, currents;
    for (int i = 0; i < n; ++i) {
      const std::string name = "C." + std::to_string(first + i);
      targets.push_back(target(name, key));
      currents.push_back(instance(name));
    }
    tarn::update_rsync(targets, currents, keys_, D_, idle);
    return currents;
  }
  std::string stub(const std::string& key, const std::string& name) const {
    return D_ + tarn::rsync_key_id(*tarn::parse_public_key(key)) + "_" + name + "_bwrap.sh";
  }
  // The session of `key` run directly (as the copy-access sshd runs its
  // forced command) with `prefix` before it, its input a pipe (*in).
  pid_t run_session(const std::string& key, const std::string& name, const std::vector<std::string>& prefix,
                    const std::string& log, int* in) {
    int fd[2];
    if (::pipe2(fd, O_CLOEXEC) != 0) return -1;
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {"/bin/bash", stub(key, name)});
    const pid_t pid = rig::spawn_logged(argv, log, fd[0]);
    ::close(fd[0]);
    *in = fd[1];
    if (pid > 0) clients_.push_back(pid);
    return pid;
  }
};

// The file calls of a session's shell (strace -e trace=%file) per look of
// its watch, once rsync has chosen its module and the watch has looked at
// it: a look walks the sandbox from its first process's tasks, whose
// directory it so names once a look.
double calls_per_look(const std::string& trace, size_t from, size_t* looks) {
  static const std::regex task(R"re("/proc/([0-9]+)/task/")re");
  std::string init;
  size_t line_no = 0, first = 0, last = 0, n = 0;
  std::istringstream in(read_file(trace).substr(from));
  for (std::string line; std::getline(in, line); ++line_no) {
    std::smatch m;
    if (!std::regex_search(line, m, task)) continue;
    if (init.empty()) init = m[1];
    if (m[1] != init) continue;
    if (n++ == 0) first = line_no;
    last = line_no;
  }
  *looks = n > 1 ? n - 1 : 0;
  return n > 1 ? static_cast<double>(last - first) / static_cast<double>(n - 1) : 0;
}

// A session that chose its module (a download of the key's last instance,
// its client silent) costs its shell the same file calls each look whether
// the key is on one instance or on 150: the watch tries first the instance
// a process matched before, never every instance of the key.
TEST_F(CopySessionCostRig, ASteadySessionsLookCostsTheSameWhateverTheCarriers) {
  if (::access("/usr/bin/strace", X_OK) != 0) {
    if (rig::required()) FAIL() << "the watch's calls are counted with strace";
    GTEST_SKIP() << "the watch's calls are counted with strace";
  }
  const std::string key = make_key("k1");
  std::map<int, double> per_look;
  for (const int n : {1, 150}) {
    SCOPED_TRACE(std::to_string(n) + " instances");
    // A look every second, each reading the sandbox's io.
    const auto served = carriers(20000 + 1000 * n, n, key, 60);
    const std::string last = served.back().name_, tag = std::to_string(n);
    write_file(W(last) + "/big", std::string(4096, 'b'));
    const std::string trace = root_ + "/cost" + tag + ".trace", log = root_ + "/cost" + tag + ".log";
    int in = -1;
    const pid_t tracer =
        run_session(key, last, {"/usr/bin/strace", "-e", "trace=%file", "-o", trace}, log, &in);
    ASSERT_GT(tracer, 0);
    static constexpr char kArgs[] = "--server\0--sender\0-vlogDtpre.iLsfxC\0.\0";
    const std::string request =
        "@RSYNCD: 30.0\n" + last + "\n" + std::string(kArgs, sizeof kArgs - 1) + last + "/big" + std::string(2, '\0');
    ASSERT_EQ(::write(in, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    const std::string ok = "@RSYNCD: OK\n";
    ASSERT_TRUE(await([&] {
      const std::string l = read_file(log);
      return l.find(ok) != std::string::npos && l.size() > l.find(ok) + ok.size();
    }))
        << read_file(log);
    // The look that first saw rsync's root, and one more, before counting.
    size_t looks = 0;
    const size_t answered = read_file(trace).size();
    ASSERT_TRUE(await([&] { return calls_per_look(trace, answered, &looks) > 0 && looks >= 2; }, 60));
    const size_t from = read_file(trace).size();
    ASSERT_TRUE(await([&] { return calls_per_look(trace, from, &looks) > 0 && looks >= 4; }, 60));
    per_look[n] = calls_per_look(trace, from, &looks);
    ::close(in);
    reap(tracer);
    ASSERT_TRUE(await([&] { return session_processes().empty(); })) << listed(session_processes());
  }
  EXPECT_GT(per_look[1], 5);
  EXPECT_LE(per_look[150], per_look[1] + 2) << per_look[1] << " calls a look with one instance";
}

// A session's end sizes the logs of its key's instances with one call
// (never one a carrier), whatever the number of them.
TEST_F(CopySessionCostRig, ASessionsEndSizesTheLogsWithOneCall) {
  const std::string key = make_key("k1");
  const auto served = carriers(30000, 40, key);
  // The programs the script runs by name, counted.
  const std::string wrap = root_ + "/wrap", calls = root_ + "/stat.calls";
  ASSERT_EQ(::mkdir(wrap.c_str(), 0755), 0);
  write_file(wrap + "/stat", "#!/bin/sh\necho x >>" + calls + "\nexec /usr/bin/stat \"$@\"\n");
  ASSERT_EQ(::chmod((wrap + "/stat").c_str(), 0755), 0);
  int in = -1;
  const pid_t session = run_session(key, served.back().name_, {"/usr/bin/env", "PATH=" + wrap + ":/usr/bin:/bin"},
                                    root_ + "/session.log", &in);
  ASSERT_GT(session, 0);
  const std::string conf = conf_of(key, served.back().name_);
  ASSERT_TRUE(await([&] { return rsyncs_of(conf).size() == 1; })) << read_file(root_ + "/session.log");
  ::close(in);
  int status = -1;
  ASSERT_TRUE(await([&] { return ::waitpid(session, &status, WNOHANG) == session; }, 30));
  forget(session);
  EXPECT_EQ(read_file(calls), "x\n");
}

// A session's slots go as soon as its sandbox has ended, not after its log
// is written out: with its log reader held still (it gets its few seconds
// to write out what it was given), the key's, the instance's and the
// host's slots are free while the reader still waits.
TEST_F(CopySessionCostRig, ASessionsSlotsGoOnceItsSandboxHasEnded) {
  const std::string key = make_key("k1");
  carriers(31000, 1, key);
  Client c = connect_idle("k1", "held-reader");
  pid_t reader = -1;
  ASSERT_TRUE(await([&] { return (reader = log_reader()) > 0 && rsyncs_of(conf_of(key, "C.31000")).size() == 1; }))
      << listed(session_processes());
  const int reader_fd = static_cast<int>(::syscall(SYS_pidfd_open, reader, 0));
  ASSERT_GE(reader_fd, 0);
  ASSERT_EQ(::syscall(SYS_pidfd_send_signal, reader_fd, SIGSTOP, nullptr, 0), 0);
  EXPECT_FALSE(slots_free(key));
  ::close(c.in);
  auto all_free = [&] {
    return slots_free(key) && held_slots("C.31000", tarn::kSessionsPerInstance) == 0 &&
           held_slots("host", tarn::kSessionsPerHost) == 0;
  };
  ASSERT_TRUE(await([&] { return all_free() || ended_fd(reader_fd); }, 30));
  EXPECT_TRUE(all_free());
  EXPECT_FALSE(ended_fd(reader_fd)) << "the slots were held until the reader had ended";
  ::syscall(SYS_pidfd_send_signal, reader_fd, SIGCONT, nullptr, 0);
  ::close(reader_fd);
  EXPECT_TRUE(await([&] { return ended(c) && session_processes().empty(); })) << listed(session_processes());
}

}  // namespace
