// The per-instance output stream: the log record, the one-second rule, the
// "docker_output2" message, broken UTF-8, checked names, forked children, and
// the rule end to end through a dispatched command.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/Ostrid.h"
#include "foundation/fileutil.h"
#include "tests/daemon/link_fixture.h"
#include "tests/support/rig.h"

namespace tarn {
namespace {

using json = nlohmann::json;
using testing::DaemonDirs;
using testing::dir_entries;
using testing::PeerLink;

double now_s() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

std::string envelope(const std::string& name, const std::string& text) {
  return json{{"msg", {{"container_name", name}, {"docker_msg", text}}}, {"type", "docker_output2"}}.dump() + "\n";
}

std::string stamp_at(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%F %T UTC: ", &tm);
  return buf;
}

// The records of a log file: (stamp time, text) where every text runs up to
// the next stamp.
std::vector<std::string> record_texts(const std::string& log) {
  static const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC: )");
  std::vector<std::string> texts;
  auto begin = std::sregex_iterator(log.begin(), log.end(), stamp);
  std::vector<std::pair<size_t, size_t>> at;
  for (auto it = begin; it != std::sregex_iterator(); ++it)
    at.emplace_back(static_cast<size_t>(it->position()), static_cast<size_t>(it->length()));
  for (size_t i = 0; i < at.size(); ++i) {
    size_t from = at[i].first + at[i].second;
    size_t to = i + 1 < at.size() ? at[i + 1].first : log.size();
    texts.push_back(log.substr(from, to - from));
  }
  return texts;
}

class OutputStream : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = std::make_unique<DaemonDirs>("stream");
    name_ = "C." + std::to_string(rig::unique_instance_number());
    o_ = std::make_unique<Ostrid>(d_->conf(), false, d_->seams());
  }
  std::string log() const { return ::file_to_string(d_->work + "/instance_extra_logs/" + name_); }

  std::unique_ptr<DaemonDirs> d_;
  std::string name_;
  std::unique_ptr<Ostrid> o_;
};

TEST_F(OutputStream, EachCallAppendsOneStampedRecordAndNothingElse) {
  auto stream = o_->get_stream_f(name_);
  const std::time_t before = std::time(nullptr);
  stream("abc", 0);
  const std::time_t after = std::time(nullptr);
  const std::string first = log();
  bool matches = false;
  for (std::time_t t = before; t <= after; ++t) matches |= first == stamp_at(t) + "abc";
  EXPECT_TRUE(matches) << first;

  stream("line\n", 0);
  stream("x", 0);
  EXPECT_EQ(record_texts(log()), (std::vector<std::string>{"abc", "line\n", "x"}));
  EXPECT_NE(log().find("UTC: abc"), std::string::npos);
  EXPECT_NE(log().find("line\n2"), std::string::npos) << "a text ending in a newline puts the next record on a line";
}

// Only root reads an instance's log, also one an earlier release left
// readable to all.
TEST_F(OutputStream, LogsAreRootsAlone) {
  const std::string dir = d_->work + "/instance_extra_logs";
  auto mode = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0u;
  };
  EXPECT_EQ(mode(dir), 0700u);
  o_->get_stream_f(name_)("new\n", 0);
  EXPECT_EQ(mode(dir + "/" + name_), 0600u);

  const std::string old_log = dir + "/C.13";
  rig::write_file(old_log, "old\n");
  ASSERT_EQ(::chmod(old_log.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  o_->get_stream_f("C.13")("more\n", 0);
  EXPECT_EQ(mode(old_log), 0600u);
  Ostrid restarted(d_->conf(), false, d_->seams());
  EXPECT_EQ(mode(dir), 0700u);
}

// A renter's output can be endless (a setup build whose SHELL is "yes"): the
// log keeps its newest records within its bound and the ones before them in
// one older file, whatever streams into it.
TEST_F(OutputStream, EndlessOutputLeavesTheLogWithinItsBound) {
  auto stream = o_->get_stream_f(name_);
  const std::string piece = std::string(64 * 1024 - 1, 'y') + "\n";
  for (int i = 0; i < 1600; ++i) stream(piece, now_s());  // 100 MiB, held back from the controller
  stream("the last piece\n", now_s());
  const std::string dir = d_->work + "/instance_extra_logs/";
  auto entries = dir_entries(dir);
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{name_, name_ + ".1"}));
  const std::string now = log(), before = ::file_to_string(dir + name_ + ".1");
  EXPECT_LE(now.size(), kInstanceLogBytes);
  EXPECT_LE(before.size(), kInstanceLogBytes);
  EXPECT_GT(before.size() + now.size(), kInstanceLogBytes) << "less than the bound was kept";
  EXPECT_TRUE(now.ends_with(" UTC: the last piece\n"));
  // The older file holds whole records: a stamp, then the piece.
  const std::size_t record = stamp_at(0).size() + piece.size();
  ASSERT_EQ(before.size() % record, 0u);
  for (std::size_t at = 0; at < before.size(); at += record)
    ASSERT_EQ(before.compare(at + stamp_at(0).size(), piece.size(), piece), 0) << "at " << at;
}

TEST_F(OutputStream, OneSecondRuleDecidesWhatIsForwarded) {
  PeerLink link(*o_);
  auto stream = o_->get_stream_f(name_);
  struct Case {
    const char* text;
    bool none_before;  // no piece accepted yet: 0
    double age;        // else how long before the call the last piece was accepted
    bool forwarded;
  };
  const Case cases[] = {{"first\n", true, 0, true},
                        {"early\n", false, 0.4, false},
                        {"second later\n", false, 1.0, true},
                        {"clock stepped back\n", false, -5.0, false}};
  std::string expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const double last = c.none_before ? 0.0 : now_s() - c.age;
    EXPECT_EQ(stream(c.text, last), c.forwarded);
    if (c.forwarded) expected += envelope(name_, c.text);
  }
  EXPECT_EQ(link.take(5000), expected);
  EXPECT_EQ(record_texts(log()),
            (std::vector<std::string>{"first\n", "early\n", "second later\n", "clock stepped back\n"}));
}

TEST_F(OutputStream, MessageIsCompactWithRawUtf8) {
  PeerLink link(*o_);
  o_->get_stream_f("C.12")("grüße \"q\"\n", 0);
  EXPECT_EQ(
      link.take(5000),
      "{\"msg\":{\"container_name\":\"C.12\",\"docker_msg\":\"grüße \\\"q\\\"\\n\"},\"type\":\"docker_output2\"}\n");
  EXPECT_EQ(record_texts(::file_to_string(d_->work + "/instance_extra_logs/C.12")),
            std::vector<std::string>{"grüße \"q\"\n"});
}

// Output is cut into pieces that can split a character: the step that
// produced it must not fail.
TEST_F(OutputStream, BrokenUtf8IsReplacedInTheMessageAndKeptInTheFile) {
  PeerLink link(*o_);
  auto stream = o_->get_stream_f(name_);
  bool forwarded = false;
  EXPECT_NO_THROW(forwarded = stream("cut \xe2\x9c", 0));
  EXPECT_TRUE(forwarded);
  const std::string sent = link.take(5000);
  EXPECT_NE(sent.find("cut \xEF\xBF\xBD"), std::string::npos) << sent;
  EXPECT_EQ(json::parse(sent)["msg"]["container_name"], name_);
  EXPECT_EQ(record_texts(log()), std::vector<std::string>{"cut \xe2\x9c"});
}

TEST_F(OutputStream, WithoutTheLogDirectoryTextsAreStillForwarded) {
  PeerLink link(*o_);
  ASSERT_EQ(rig::sh("rm -rf '" + d_->work + "/instance_extra_logs'"), 0);
  auto stream = o_->get_stream_f(name_);
  EXPECT_TRUE(stream("no dir\n", 0));
  EXPECT_FALSE(stream("no dir again\n", now_s()));
  EXPECT_EQ(link.take(5000), envelope(name_, "no dir\n"));
  EXPECT_FALSE(tarn::path_exists((d_->work + "/instance_extra_logs").c_str()));
}

TEST_F(OutputStream, NameThatIsNoInstanceNameWritesNoFile) {
  PeerLink link(*o_);
  for (const char* bad : {"../escaped", "C.1/../../escaped", "C.", "", "C.1 x", "c.1"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(o_->get_stream_f(bad)("text\n", 0));
    EXPECT_EQ(link.take(5000), envelope(bad, "text\n"));
  }
  EXPECT_TRUE(dir_entries(d_->work + "/instance_extra_logs").empty());
  EXPECT_FALSE(tarn::path_exists((d_->work + "/escaped").c_str()));
  EXPECT_FALSE(tarn::path_exists((d_->dir + "/escaped").c_str()));
}

TEST_F(OutputStream, ForkedChildForwardsThroughTheSocketPair) {
  PeerLink link(*o_);
  auto stream = o_->get_stream_f(name_);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(stream("from the child\n", 0) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  pollfd p{o_->sock_parent_, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  char buf[65536];
  ssize_t n = ::recv(o_->sock_parent_, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), envelope(name_, "from the child\n"));
  EXPECT_EQ(link.take(0), "") << "a child wrote to the controller stream";
  EXPECT_EQ(record_texts(log()), std::vector<std::string>{"from the child\n"});
}

// A dispatched command's output, end to end: the first line is forwarded,
// lines within a second of the last forwarded one stay in the file, and the
// last held line is forwarded when the output ends (and so is in the file
// twice).
TEST_F(OutputStream, DispatchedCommandOutputFollowsTheOneSecondRule) {
  o_->conf_["try_tls_first"] = "0";
  const std::string cmd = "echo one; echo two; sleep 1.5; echo three; echo four # sudo echo " + name_;
  o_->handle_message(json{{"type", "Command"}, {"msg", {{"command", {cmd}}}}}.dump());

  std::vector<std::string> forwarded;
  for (int i = 0; i < 4 && (forwarded.empty() || forwarded.back() != "four\n"); ++i) {
    pollfd p{o_->sock_parent_, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) break;
    char buf[65536];
    ssize_t n = ::recv(o_->sock_parent_, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    json m = json::parse(std::string(buf, static_cast<size_t>(n)));
    EXPECT_EQ(m["type"], "docker_output2");
    EXPECT_EQ(m["msg"]["container_name"], name_);
    forwarded.push_back(m["msg"]["docker_msg"]);
  }
  EXPECT_EQ(forwarded, (std::vector<std::string>{"one\n", "three\n", "four\n"}));
  EXPECT_EQ(record_texts(log()), (std::vector<std::string>{"one\n", "two\n", "three\n", "four\n", "four\n"}));
}

}  // namespace
}  // namespace tarn
