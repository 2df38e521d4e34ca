// Logs of bounded size: the newest records within the bound and the ones
// before them in one older file, also with several writers at once; and the
// end of such a log, read from the start of a line.
#include "foundation/capped_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/rig.h"
#include "tests/support/scratch.h"

namespace {

using tarn::append_capped;
using tarn::older_log;
using tarn::read_log_tail;

// Record `i` of `writer`: a fixed-width line, so a torn one shows.
std::string record(int writer, int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "w%d-%06d", writer, i);
  return std::string(buf) + std::string(89 - std::string(buf).size(), '.') + "\n";
}

class CappedLog : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path.empty()); }
  std::vector<std::string> dir_entries() const {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir_.path.c_str())) {
      while (dirent* e = ::readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
      ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  rig::TempDir dir_{"capped-log"};
  std::string log_ = dir_.path + "/C.5";
};

TEST_F(CappedLog, KeepsTheNewestRecordsWithinTheBoundAndOneOlderFile) {
  const std::size_t limit = 1000;
  std::string all;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(append_capped(log_, record(0, i), limit, 0600));
    all += record(0, i);
  }
  const std::string now = rig::read_file(log_), before = rig::read_file(older_log(log_));
  EXPECT_LE(now.size(), limit);
  EXPECT_LE(before.size(), limit);
  EXPECT_GT(before.size(), limit - record(0, 0).size()) << "the older file moved aside before it was full";
  // Together, the newest records in order, up to the last one.
  EXPECT_EQ(all.substr(all.size() - before.size() - now.size()), before + now);
  EXPECT_EQ(dir_entries(), (std::vector<std::string>{"C.5", "C.5.1"}));
  struct stat st {};
  ASSERT_EQ(::stat(log_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(CappedLog, RecordLongerThanTheBoundKeepsItsEnd) {
  ASSERT_TRUE(append_capped(log_, "old\n", 10, 0600));
  ASSERT_TRUE(append_capped(log_, "0123456789abcdef", 10, 0600));
  EXPECT_EQ(rig::read_file(log_), "6789abcdef");
  EXPECT_EQ(rig::read_file(older_log(log_)), "old\n");
}

// Writers that find the file full at the same moment move it aside once:
// no record is torn, and both files stay within the bound but for the
// records of writers that were already under way.
TEST_F(CappedLog, WritersAtOnceKeepTheBoundAndWholeRecords) {
  const std::size_t limit = 4096;
  const int writers = 4, each = 500;
  std::vector<pid_t> pids;
  for (int w = 0; w < writers; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < each; ++i)
        if (!append_capped(log_, record(w, i), limit, 0600)) ::_exit(1);
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
  }
  const std::size_t slack = (writers - 1) * record(0, 0).size();
  for (const std::string& f : {log_, older_log(log_)}) {
    SCOPED_TRACE(f);
    const std::string text = rig::read_file(f);
    EXPECT_LE(text.size(), limit + slack);
    ASSERT_EQ(text.size() % record(0, 0).size(), 0u);
    for (std::size_t at = 0; at < text.size(); at += record(0, 0).size()) {
      const std::string r = text.substr(at, record(0, 0).size());
      int w = -1, i = -1;
      ASSERT_EQ(std::sscanf(r.c_str(), "w%d-%d", &w, &i), 2) << r;
      EXPECT_EQ(r, record(w, i));
    }
  }
  EXPECT_EQ(dir_entries(), (std::vector<std::string>{"C.5", "C.5.1"}));
}

TEST_F(CappedLog, NeverWritesThroughALinkOrIntoAFifo) {
  rig::write_file(dir_.path + "/target", "kept\n");
  ASSERT_EQ(::symlink((dir_.path + "/target").c_str(), log_.c_str()), 0);
  EXPECT_FALSE(append_capped(log_, "record\n", 100, 0600));
  EXPECT_EQ(rig::read_file(dir_.path + "/target"), "kept\n");

  const std::string fifo = dir_.path + "/C.6";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(append_capped(fifo, "record\n", 100, 0600));  // returns at once: nobody reads it
}

TEST_F(CappedLog, TailIsTheEndOfBothFilesFromALineStart) {
  struct Case {
    const char* what;
    const char* older;  // nullptr: no such file
    const char* now;
    std::size_t most;
    std::string want;
  };
  const Case cases[] = {
      {"no log", nullptr, nullptr, 100, ""},
      {"all of a short log", nullptr, "a\nb\n", 100, "a\nb\n"},
      {"the older records first", "a\n", "b\n", 100, "a\nb\n"},
      {"the older file alone", "a\n", nullptr, 100, "a\n"},
      {"a line the end begins inside is left out", nullptr, "first line\nsecond\n", 10, "second\n"},
      {"the end begins at a line's start", nullptr, "first\nsecond\n", 7, "second\n"},
      {"the end reaches into the older file", "one\ntwo\n", "three\n", 10, "two\nthree\n"},
      {"a last line without its newline counts", nullptr, "xxxx\nyy", 4, "yy"},
      {"one line longer than the end", nullptr, "0123456789", 5, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(log_.c_str());
    ::unlink(older_log(log_).c_str());
    if (c.older) rig::write_file(older_log(log_), c.older);
    if (c.now) rig::write_file(log_, c.now);
    EXPECT_EQ(read_log_tail(log_, c.most), c.want);
  }
}

TEST_F(CappedLog, TailOfAHugeLogIsOnlyItsEnd) {
  {
    const std::string line(1023, 'z');
    FILE* f = std::fopen(log_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < 40 * 1024; ++i) std::fprintf(f, "%s\n", line.c_str());  // 40 MiB
    std::fprintf(f, "the last line\n");
    std::fclose(f);
  }
  const std::string tail = read_log_tail(log_, 64 * 1024);
  EXPECT_LE(tail.size(), 64u * 1024);
  EXPECT_GT(tail.size(), 60u * 1024);
  EXPECT_EQ(tail.substr(tail.size() - 14), "the last line\n");
  EXPECT_EQ(tail.substr(0, 1024), std::string(1023, 'z') + "\n");
}

}  // namespace
