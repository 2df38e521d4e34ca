/*
 * Tests the file helpers of foundation/fileutil.h: reading and writing whole files, capped reads
 * of regular files only, writes under an fcntl lock, SHA-256 of files and of memory, path tests,
 * file system space figures and the parsing of a host port range. Files live in a per-test
 * temporary directory. Where possible, results are compared with outside tools: sha256sum through
 * execvp_checked_, and stat -f through the shell. LogCapture checks which failures are logged and
 * how.
 */
#include "foundation/fileutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <string>

#include "foundation/exec.h"
#include "tests/foundation/runner_support.h"
#include "tests/support/rig.h"

namespace {

using runner_test::LogCapture;
using runner_test::read_file;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = rig::temp_dir("fileutil");
    ASSERT_FALSE(dir_.empty());
  }
  // Write permission is restored first, so rm can remove anything a test left read-only.
  void TearDown() override { rig::sh("chmod -R u+w '" + dir_ + "'; rm -rf '" + dir_ + "'"); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void write(const std::string& name, const std::string& text) {
    // Binary mode writes the bytes exactly, including NULs.
    std::ofstream(path(name), std::ios::binary) << text;
  }
  std::string dir_;
};

TEST_F(Files, ReadWholeFiles) {
  // The length argument keeps the NUL; a plain literal would end at it.
  std::string binary("a\0b\nc", 5);
  write("bin", binary);
  write("empty", "");
  EXPECT_EQ(file_to_string(path("bin")), binary);
  EXPECT_EQ(file_to_string(path("missing")), "");
  EXPECT_EQ(file_to_string(dir_), "");  // a directory reads as nothing

  LogCapture log;
  EXPECT_EQ(tarn::file_to_string(path("bin")), binary);
  EXPECT_EQ(log.count("failed to open infile"), 0u);
  // Missing and empty files are both reported: the caller cannot tell them apart.
  EXPECT_EQ(tarn::file_to_string(path("missing")), "");
  EXPECT_EQ(tarn::file_to_string(path("empty")), "");
  // The two blanks after "infile" are part of the logged text.
  EXPECT_EQ(log.count("failed to open infile  " + path("missing")), 1u) << log.text();
  EXPECT_EQ(log.count("failed to open infile  " + path("empty")), 1u) << log.text();
}

// Small files that another party may have placed: read up to the cap, and
// never through a link, from a FIFO (which would block) or a directory.
TEST_F(Files, SmallFilesAreReadUpToTheCapAndOnlyWhenRegular) {
  write("short", "abc");
  write("long", std::string(100, 'x'));
  ASSERT_EQ(::symlink(path("short").c_str(), path("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  struct Case {
    std::string name;
    size_t cap;
    std::optional<std::string> want;
  } cases[] = {
      {"short", 64, "abc"},
      {"long", 10, std::string(10, 'x')},
      {"long", 100, std::string(100, 'x')},
      {"short", 0, ""},
      {"missing", 64, std::nullopt},
      {"link", 64, std::nullopt},
      {"fifo", 64, std::nullopt},
      {"", 64, std::nullopt},  // the directory itself
  };
  for (const auto& c : cases)
    EXPECT_EQ(tarn::read_small_file(c.name.empty() ? dir_ : path(c.name), c.cap), c.want)
        << c.name << " cap " << c.cap;
}

TEST_F(Files, WriteReplacesTheWholeContent) {
  write("f", "a much longer old content");
  // The new text is shorter than the old, so the test shows the file is truncated rather than
  // overwritten in place.
  EXPECT_TRUE(tarn::string_to_file("new", path("f")));
  EXPECT_EQ(read_file(path("f")), "new");
  LogCapture log;
  EXPECT_FALSE(tarn::string_to_file("x", path("no-such-dir/f")));
  EXPECT_EQ(log.count("failed to open outfile " + path("no-such-dir/f")), 1u) << log.text();
}

// Holds an fcntl write lock on a file from another process until told to let
// go.
class LockHolder {
 public:
  // fcntl locks belong to a process, so the lock must be held by a forked child for this process's
  // own locking write to be refused. The child takes the lock without waiting (F_SETLK), reports
  // 'y' or 'n' through the ready pipe, and then blocks reading the release pipe. Each side closes
  // the pipe ends it does not use; otherwise closing release_fd_ would not give the child end of
  // file.
  explicit LockHolder(const std::string& file) {
    int ready[2], release[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
      struct flock lk {};
      // The zeroed flock has l_start and l_len 0, which locks the whole file.
      lk.l_type = F_WRLCK;
      lk.l_whence = SEEK_SET;
      char c = ::fcntl(fd, F_SETLK, &lk) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(release[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char c = 0;
    // The constructor returns only once the child reports that it holds the lock.
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    ::close(ready[0]);
    release_fd_ = release[1];
  }
  // Can be called more than once; waitpid reaps the child, so its lock is gone on return.
  void release() {
    if (release_fd_ < 0) return;
    ::close(release_fd_);  // end of file lets the holder go
    release_fd_ = -1;
    ::waitpid(pid_, nullptr, 0);
  }
  ~LockHolder() { release(); }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
};

TEST_F(Files, LockedWriteAgainstAnotherProcess) {
  write("locked", "holder's content");
  {
    LockHolder holder(path("locked"));
    // With the third argument false the write gives up at once on a held lock. With true it waits,
    // which the async call below relies on.
    EXPECT_FALSE(locking_string_to_file("mine", path("locked"), false, 0644));
    // The refused writer left the holder's content alone.
    EXPECT_EQ(read_file(path("locked")), "holder's content");
    // A waiting writer gets through once the holder lets go.
    auto waiting = std::async(std::launch::async, [&] {
      return locking_string_to_file("after wait", path("locked"), true, 0644);
    });
    holder.release();
    EXPECT_TRUE(waiting.get());
  }
  EXPECT_EQ(read_file(path("locked")), "after wait");
  // "short" is shorter than "after wait", so this also checks that the locked write replaces the
  // whole content.
  EXPECT_TRUE(locking_string_to_file("short", path("locked"), false, 0644));
  EXPECT_EQ(read_file(path("locked")), "short");
}

TEST_F(Files, LockedWriteCreatesWithTheGivenMode) {
  // umask 0 lets the created file show the requested mode unmasked.
  mode_t old = ::umask(0);
  EXPECT_TRUE(locking_string_to_file("x", path("created"), false, 0640));
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat(path("created").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_FALSE(locking_string_to_file("x", path("no-such-dir/f"), false, 0644));
}

TEST_F(Files, HashMatchesSha256sum) {
  // A fixed seed gives the same binary content on every run.
  std::mt19937 rng(7);
  std::string random(1 << 20, '\0');
  for (auto& c : random) c = static_cast<char>(rng());
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"short", "abc"},
      {"one read", std::string(8192, 'q')},
      {"one byte past a read", std::string(3 * 8192 + 1, 'r')},
      {"binary", random},
  };
  for (const auto& c : cases) {
    write("h", c.content);
    auto [code, out] = tarn::execvp_checked_({"sha256sum", path("h")}, {});
    ASSERT_EQ(code, 0) << out;
    // sha256sum prints the 64 hex digits of the digest first, then the file name.
    EXPECT_EQ(hash_file(path("h")), out.substr(0, 64)) << c.name;
    // The same digest of the bytes in memory.
    EXPECT_EQ(tarn::sha256_hex(c.content), out.substr(0, 64)) << c.name;
  }
  EXPECT_EQ(hash_file(path("h")).size(), 64u);
}

TEST_F(Files, HashOfWhatCannotBeReadThrows) {
  try {
    hash_file(path("missing"));
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    // The message names the path that could not be opened.
    EXPECT_EQ(std::string(e.what()), "Unable to open file: " + path("missing"));
  }
  EXPECT_THROW(hash_file(dir_), std::runtime_error);
}

TEST_F(Files, PathTests) {
  write("plain", "x");
  ASSERT_EQ(::mkdir(path("empty").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(path("hidden").c_str(), 0755), 0);
  write("hidden/.dot", "");
  ASSERT_EQ(::symlink(path("empty").c_str(), path("link").c_str()), 0);
  struct Case {
    std::string name;
    bool exists, directory, empty_directory;
  } cases[] = {
      {"plain", true, false, false},   {"empty", true, true, true},   {"hidden", true, true, false},
      {"link", true, true, true},      {"missing", false, false, false},
  };
  for (const auto& c : cases) {
    std::string p = path(c.name);
    EXPECT_EQ(tarn::path_exists(p.c_str()), c.exists) << c.name;
    EXPECT_EQ(tarn::is_directory(p.c_str()), c.directory) << c.name;
    EXPECT_EQ(tarn::is_empty_directory(p.c_str()), c.empty_directory) << c.name;
  }
}

TEST_F(Files, SpaceOfTheFileSystem) {
  // stat -f: %s block size, %b total blocks, %f free blocks (root's included).
  std::string out;
  ASSERT_EQ(rig::sh("stat -f -c '%s %b %f' '" + dir_ + "'", &out), 0);
  long long bsize = 0, blocks = 0, free_blocks = 0;
  ASSERT_EQ(std::sscanf(out.c_str(), "%lld %lld %lld", &bsize, &blocks, &free_blocks), 3);
  EXPECT_EQ(GetTotalSpace(dir_.c_str()), bsize * blocks);
  // Other tests write meanwhile: the free figure may move a little.
  EXPECT_NEAR(static_cast<double>(GetAvailableSpace(dir_.c_str())), static_cast<double>(bsize * free_blocks),
              256.0 * 1024 * 1024);
  // A path that does not exist gives -1 for both figures.
  EXPECT_EQ(GetAvailableSpace(path("missing").c_str()), -1);
  EXPECT_EQ(GetTotalSpace(path("missing").c_str()), -1);
}

// Leading blanks and a trailing newline are accepted, and a piece that is not a number reads as 0,
// as in "x-5". Text with no hyphen or more than one gives {-1, -1}. The logged line shows the
// result in every case, failure included.
TEST(HostPortRange, ParsesTwoPiecesAroundOneHyphen) {
  struct Case {
    const char* text;
    std::pair<int, int> range;
  } cases[] = {
      {"40000-40999\n", {40000, 40999}},
      {" 40000- 40999", {40000, 40999}},
      {"x-5", {0, 5}},
      {"", {-1, -1}},
      {"40000", {-1, -1}},
      {"-1-5", {-1, -1}},
      {"1-2-3", {-1, -1}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_EQ(load_host_port_range(c.text, get_deflog()), c.range) << c.text;
    std::string line = "host_port_range: " + std::to_string(c.range.first) + " " +
                       std::to_string(c.range.second) + " \n";
    EXPECT_EQ(log.count(line), 1u) << log.text();
  }
}

}  // namespace
