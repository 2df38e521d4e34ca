// The reader of a copy session's log pipe (awk, as the sandbox script runs
// it): where rsync's lines go, what it reports, and that it reads on
// whatever its log does.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/strutil.h"
#include "tests/create/rsync_files.h"
#include "tests/support/copy_sshd.h"

namespace {

using namespace rsync_test;
using creat_test::kEd1;

// The reader of a session's log pipe, run by itself on rsync's lines: they
// land in the log of the module the connection named, its transfer lines
// never do, and the module is printed (reported) only when the transfer
// sent, received or made an item.
TEST_F(RsyncFiles, TransferLogReader) {
  static constexpr std::string_view kPrefix = "2026/01/02 03:04:05 [7] ";
  update({target("C.35", kEd1)}, {current("C.35", W("C.35"))});
  const std::string program = log_reader(read_file(session(kEd1)));
  ASSERT_NE(program, "");
  rig::write_file(root_ + "/reader.awk", program);
  const std::string to = "rsync to C.36/ from UNKNOWN (0.0.0.0)", on = "rsync on C.35/sub dir from UNKNOWN (0.0.0.0)",
                    list = "receiving file list", sent = "sent 40 bytes  received 136 bytes  total size 3",
                    chroot = "rsync: [Receiver] chroot(\"/gone\") failed: No such file or directory (2)";
  using Logs = std::map<std::string, std::vector<std::string>>;
  struct Case {
    const char* what;
    std::string modules;             // the key's carriers
    std::vector<std::string> lines;  // rsync's messages
    std::string printed;             // the module copied to
    Logs logged;                     // messages per instance log
    std::size_t cap = tarn::kSessionLogBytes;
    bool full = false;  // every log write fails (a full disk)
  } cases[] = {
      {"a file received", "C.35|C.36", {to, list, "ostrid-copied C.36 >f+++++++++", sent}, "C.36\n",
       {{"C.36", {to, list, sent}}}},
      {"a file sent", "C.35|C.36", {on, "ostrid-copied C.35 <f+++++++++", sent}, "C.35\n",
       {{"C.35", {on, sent}}}},
      {"a directory and a link made", "C.36",
       {to, "ostrid-copied C.36 .d..t......", "ostrid-copied C.36 cd+++++++++", "ostrid-copied C.36 cL+++++++++"},
       "C.36\n", {{"C.36", {to}}}},
      {"a hard link", "C.36", {to, "ostrid-copied C.36 hf+++++++++"}, "C.36\n", {{"C.36", {to}}}},
      {"only the module's own times (everything excluded)", "C.36", {to, "ostrid-copied C.36 .d..t......", sent}, "",
       {{"C.36", {to, sent}}}},
      {"only deletions", "C.36", {to, "ostrid-copied C.36 *deleting  ", sent}, "", {{"C.36", {to, sent}}}},
      {"no transfer line (a dry run, a listing)", "C.35|C.36", {on, "building file list", sent}, "",
       {{"C.35", {on, "building file list", sent}}}},
      {"a failure before a module is named, one carrier", "C.35", {chroot}, "", {{"C.35", {chroot}}}},
      {"the same with two carriers: whose it is is unknown", "C.35|C.36", {chroot}, "", {}},
      {"lines before the module's name go to its log", "C.35|C.36", {"early", to, "ostrid-copied C.36 >f+++"},
       "C.36\n", {{"C.36", {"early", to}}}},
      {"a transfer line names the module", "C.35|C.36", {"early", "ostrid-copied C.36 >f+++", "late"}, "C.36\n",
       {{"C.36", {"early", "late"}}}},
      {"a module of another key", "C.35|C.36", {"rsync to C.99/ from x (y)", "ostrid-copied C.99 >f+++"}, "", {}},
      {"a session's lines past its share of the log: one line says so", "C.36",
       {to, "line-a", "line-b", "ostrid-copied C.36 >f+++", "line-c"}, "C.36\n",
       {{"C.36", {to, "line-a", "(raw) copy session: later log lines left out"}}},
       2 * kPrefix.size() + to.size() + 6 + 2},
      {"a log that takes no line: all read, none written, the copy still seen", "C.35|C.36",
       {to, "line-a", "ostrid-copied C.36 >f+++", sent}, "C.36\n", {}, tarn::kSessionLogBytes,
       true},
  };
  const std::string prefix{kPrefix};
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string logs = root_ + "/logs" + std::to_string(++i) + "/";
    ASSERT_EQ(::mkdir(logs.c_str(), 0700), 0);
    std::string input;
    for (const auto& l : c.lines) input += prefix + l + "\n";
    rig::write_file(logs + "in", input);
    // As the script gives them: the logs of the key's modules, opened.
    std::string fds, opens;
    int fd = 3;
    for (const auto& m : split(c.modules, '|')) {
      fds += m + "=" + std::to_string(fd) + " ";
      opens += " " + std::to_string(fd++) + ">>" + (c.full ? std::string("/dev/full") : logs + m);
    }
    std::string printed;
    ASSERT_EQ(rig::sh("COPY_MODULES='" + c.modules + "' COPY_LOGS='" + fds + "' awk -v 'cap=" +
                          std::to_string(c.cap) + "' -f " + root_ + "/reader.awk <" + logs + "in" + opens +
                          " 2>/dev/null",
                      &printed),
              0);
    EXPECT_EQ(printed, c.printed);
    Logs got;
    for (const auto& name : dir_names(logs)) {
      if (name == "in") continue;
      for (const auto& l : split(read_file(logs + name), '\n'))
        if (!l.empty()) got[name].push_back(l.rfind(prefix, 0) == 0 ? l.substr(prefix.size()) : "(raw) " + l);
    }
    EXPECT_EQ(got, c.logged);
  }
}

// The reader never stops reading whatever its log's writes do: the lines a
// full file system does not take are dropped, and once the log takes lines
// again one line says how many were left out, before the next one.
TEST_F(RsyncFiles, TransferLogReaderDropsWhatItCannotWriteAndSaysSoOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a small file system of its own)";
  static const std::string prefix = "2026/01/02 03:04:05 [7] ";
  update({target("C.37", kEd1)}, {current("C.37", W("C.37"))});
  rig::write_file(root_ + "/reader.awk", log_reader(read_file(session(kEd1))));
  rig::SmallFs fs(root_ + "/logs", "8k");
  ASSERT_TRUE(fs.mounted);
  rig::write_file(fs.dir + "/C.37", "");
  fs.fill("filler");
  const std::string in = root_ + "/in";
  ASSERT_EQ(::mkfifo(in.c_str(), 0600), 0);
  const pid_t reader = rig::spawn_logged(
      {"/bin/sh", "-c",
       "COPY_MODULES=C.37 COPY_LOGS=C.37=3 exec awk -v 'cap=1048576' -f " + root_ + "/reader.awk <" + in + " 3>>" +
           fs.dir + "/C.37 >" + root_ + "/printed"},
      root_ + "/reader.log");
  ASSERT_GT(reader, 0);
  const int fd = ::open(in.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // A reader that ended fails the writes, not the test program.
  struct IgnorePipe {
    IgnorePipe() : old(::signal(SIGPIPE, SIG_IGN)) {}
    ~IgnorePipe() { ::signal(SIGPIPE, old); }
    sighandler_t old;
  } ignore_pipe;
  auto send = [&](const std::string& text) {
    const std::string line = prefix + text + "\n";
    ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  };
  // More than awk reads ahead (it reads in blocks): the first lines are
  // taken while nothing can be written.
  constexpr int kPadding = 600;
  for (const char* text : {"rsync to C.37/ from UNKNOWN (0.0.0.0)", "line-a", "ostrid-copied C.37 >f+++"}) send(text);
  for (int i = 0; i < kPadding; ++i) send("padding-" + std::to_string(i));
  EXPECT_TRUE(await_ms(20000, [&] {
    int queued = -1;
    return ::ioctl(fd, FIONREAD, &queued) == 0 && queued == 0 &&
           read_file("/proc/" + std::to_string(reader) + "/wchan").find("pipe_read") != std::string::npos;
  }));
  EXPECT_EQ(read_file(fs.dir + "/C.37"), "");
  ASSERT_EQ(::unlink((fs.dir + "/filler").c_str()), 0);
  send("line-c");
  ::close(fd);
  int status = -1;
  ASSERT_EQ(::waitpid(reader, &status, 0), reader);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << read_file(root_ + "/reader.log");
  EXPECT_EQ(read_file(root_ + "/printed"), "C.37\n");

  // One line says how many were left out, then what could be written.
  const auto lines = split(read_file(fs.dir + "/C.37"), '\n');
  ASSERT_GE(lines.size(), 3u);
  const std::string said = "copy session: ", tail = " log lines could not be written, left out";
  ASSERT_EQ(lines[0].rfind(said, 0), 0u) << lines[0];
  ASSERT_GT(lines[0].size(), said.size() + tail.size());
  EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail);
  const int dropped = std::stoi(lines[0].substr(said.size()));
  EXPECT_EQ(lines[lines.size() - 2], prefix + "line-c");
  EXPECT_EQ(lines.back(), "");
  // The rest is the padding awk had not reached: every line either way.
  for (size_t i = 1; i + 2 < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(prefix + "padding-", 0), 0u) << lines[i];
  EXPECT_EQ(dropped + static_cast<int>(lines.size()) - 3, 2 + kPadding);
  EXPECT_GE(dropped, 2);
}

// The reader as the script runs it takes each line of its pipe as it comes,
// however little rsync wrote (awk reads a pipe in whole blocks by itself):
// the line reaches the log while rsync still holds the pipe open.
TEST_F(RsyncFiles, TheReaderTakesEachLineAsItComes) {
  update({target("C.38", kEd1)}, {current("C.38", W("C.38"))});
  const std::string text = read_file(session(kEd1));
  // The function ends where the reader's program (in single quotes) does;
  // it opens the logs of the key's instances the script names.
  const size_t from = text.find("reader() {\n"), end = text.find("'\n}\n", from);
  ASSERT_NE(end, std::string::npos);
  const size_t names_at = text.find("\nnames=(");
  ASSERT_NE(names_at, std::string::npos);
  const std::string names = text.substr(names_at + 1, text.find('\n', names_at + 1) - names_at);
  const std::string in = root_ + "/in";
  ASSERT_EQ(::mkfifo(in.c_str(), 0600), 0);
  const pid_t reader = rig::spawn_logged(
      {"/bin/bash", "-c", names + text.substr(from, end + 4 - from) + "reader <" + in + " >/dev/null"},
      root_ + "/reader.log");
  ASSERT_GT(reader, 0);
  // Opened beside the reader's end, so a reader that never opens it fails
  // the test instead of holding it.
  const int fd = ::open(in.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string line = "2026/01/02 03:04:05 [7] rsync to C.38/ from UNKNOWN (0.0.0.0)\n";
  ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  EXPECT_TRUE(await_ms(20000, [&] { return read_file(L("C.38")) == line; })) << "logged: " << read_file(L("C.38"));
  ::close(fd);
  int status = -1;
  ASSERT_EQ(::waitpid(reader, &status, 0), reader);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << read_file(root_ + "/reader.log");
}

}  // namespace
