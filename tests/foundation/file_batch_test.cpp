// Files replaced together: nothing changes before the commit, everything
// staged is there after it with its mode, unchanged files are left alone, and
// no temporary file outlives the batch whatever failed.
#include <dirent.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "foundation/private_files.h"
#include "tests/foundation/runner_support.h"
#include "tests/support/rig.h"
#include "tests/support/scratch.h"

namespace {

class Batch : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = rig::temp_dir("filebatch");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { rig::sh("rm -rf '" + dir_ + "'"); }
  std::string at(const std::string& name) const { return dir_ + "/" + name; }
  std::set<std::string> names() const {
    std::set<std::string> out;
    DIR* d = ::opendir(dir_.c_str());
    while (struct dirent* e = d ? ::readdir(d) : nullptr)
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.insert(e->d_name);
    if (d) ::closedir(d);
    return out;
  }
  static mode_t mode_of(const std::string& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  static ino_t inode_of(const std::string& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_ino;
  }
  std::string dir_;
};

TEST_F(Batch, NothingChangesBeforeTheCommitEverythingAfter) {
  ASSERT_TRUE(tarn::replace_file(at("keys"), "old keys\n", 0644));
  tarn::FileBatch batch;
  EXPECT_EQ(batch.stage(at("a.conf"), "conf", 0600), tarn::FileUpdate::replaced);
  EXPECT_EQ(batch.stage(at("a.sh"), "#!/bin/sh\n", 0755), tarn::FileUpdate::replaced);
  EXPECT_EQ(batch.stage(at("keys"), "new keys\n", 0644), tarn::FileUpdate::replaced);
  EXPECT_EQ(runner_test::read_file(at("keys")), "old keys\n");
  EXPECT_EQ(::access(at("a.conf").c_str(), F_OK), -1);
  EXPECT_TRUE(batch.commit().empty());
  EXPECT_EQ(runner_test::read_file(at("a.conf")), "conf");
  EXPECT_EQ(runner_test::read_file(at("a.sh")), "#!/bin/sh\n");
  EXPECT_EQ(runner_test::read_file(at("keys")), "new keys\n");
  EXPECT_EQ(mode_of(at("a.conf")), 0600u);
  EXPECT_EQ(mode_of(at("a.sh")), 0755u);
  EXPECT_EQ(mode_of(at("keys")), 0644u);
  EXPECT_EQ(names(), (std::set<std::string>{"a.conf", "a.sh", "keys"}));
  // A second commit has nothing left to do.
  EXPECT_TRUE(batch.commit().empty());
}

TEST_F(Batch, UnchangedFilesAreLeftAlone) {
  ASSERT_TRUE(tarn::replace_file(at("same"), "text", 0600));
  ASSERT_TRUE(tarn::replace_file(at("other_mode"), "text", 0644));
  const ino_t same = inode_of(at("same")), other = inode_of(at("other_mode"));
  tarn::FileBatch batch;
  EXPECT_EQ(batch.stage(at("same"), "text", 0600), tarn::FileUpdate::unchanged);
  EXPECT_EQ(batch.stage(at("other_mode"), "text", 0600), tarn::FileUpdate::replaced);
  EXPECT_TRUE(batch.commit().empty());
  EXPECT_EQ(inode_of(at("same")), same);
  EXPECT_NE(inode_of(at("other_mode")), other);
  EXPECT_EQ(mode_of(at("other_mode")), 0600u);
}

TEST_F(Batch, AnUncommittedBatchLeavesNoTrace) {
  ASSERT_TRUE(tarn::replace_file(at("keys"), "old", 0644));
  {
    tarn::FileBatch batch;
    EXPECT_EQ(batch.stage(at("keys"), "new", 0644), tarn::FileUpdate::replaced);
    EXPECT_EQ(batch.stage(at("fresh"), "x", 0644), tarn::FileUpdate::replaced);
  }
  EXPECT_EQ(names(), (std::set<std::string>{"keys"}));
  EXPECT_EQ(runner_test::read_file(at("keys")), "old");
}

TEST_F(Batch, FailuresAreNamedAndTheRestStillLands) {
  ASSERT_EQ(::mkdir(at("taken").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(at("taken/inside").c_str(), 0755), 0);  // a non-empty directory cannot be renamed over
  tarn::FileBatch batch;
  EXPECT_EQ(batch.stage(at("missing/x"), "x", 0644), tarn::FileUpdate::failed);
  EXPECT_EQ(batch.stage(at("first"), "1", 0644), tarn::FileUpdate::replaced);
  EXPECT_EQ(batch.stage(at("taken"), "t", 0644), tarn::FileUpdate::replaced);
  EXPECT_EQ(batch.stage(at("last"), "2", 0644), tarn::FileUpdate::replaced);
  EXPECT_EQ(batch.commit(), (std::vector<std::string>{at("taken")}));
  EXPECT_EQ(runner_test::read_file(at("first")), "1");
  EXPECT_EQ(runner_test::read_file(at("last")), "2");
  EXPECT_EQ(names(), (std::set<std::string>{"first", "last", "taken"}));
}

TEST_F(Batch, RemovalsGoWithTheCommitLinksNotTheirTargets) {
  ASSERT_TRUE(tarn::replace_file(at("stale.conf"), "old", 0600));
  ASSERT_TRUE(tarn::replace_file(at("target"), "keep", 0644));
  ASSERT_EQ(::symlink(at("target").c_str(), at("link.sh").c_str()), 0);
  ASSERT_EQ(::mkdir(at("a_dir").c_str(), 0755), 0);
  tarn::FileBatch batch;
  EXPECT_EQ(batch.stage(at("keys"), "new keys\n", 0644), tarn::FileUpdate::replaced);
  batch.remove(at("stale.conf"));
  batch.remove(at("link.sh"));
  batch.remove(at("never_there"));
  batch.remove(at("a_dir"));  // not a file: stays, and is named
  // Nothing goes before the commit.
  EXPECT_EQ(::access(at("stale.conf").c_str(), F_OK), 0);
  struct stat st {};
  ASSERT_EQ(::lstat(at("link.sh").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(batch.commit(), (std::vector<std::string>{at("a_dir")}));
  EXPECT_EQ(names(), (std::set<std::string>{"a_dir", "keys", "target"}));
  EXPECT_EQ(runner_test::read_file(at("target")), "keep");
  // Removals alone commit too.
  tarn::FileBatch alone;
  alone.remove(at("keys"));
  EXPECT_TRUE(alone.commit().empty());
  EXPECT_EQ(names(), (std::set<std::string>{"a_dir", "target"}));
}

TEST_F(Batch, NothingIsRemovedWhenANewTextDidNotLand) {
  ASSERT_TRUE(tarn::replace_file(at("stale"), "old", 0600));
  ASSERT_EQ(::mkdir(at("taken").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(at("taken/inside").c_str(), 0755), 0);
  {
    // Its temporary file cannot be written.
    tarn::FileBatch batch;
    EXPECT_EQ(batch.stage(at("missing/x"), "x", 0644), tarn::FileUpdate::failed);
    batch.remove(at("stale"));
    EXPECT_EQ(batch.commit(), (std::vector<std::string>{at("stale")}));
  }
  {
    // Its rename fails.
    tarn::FileBatch batch;
    EXPECT_EQ(batch.stage(at("taken"), "t", 0644), tarn::FileUpdate::replaced);
    batch.remove(at("stale"));
    EXPECT_EQ(batch.commit(), (std::vector<std::string>{at("taken"), at("stale")}));
  }
  EXPECT_EQ(runner_test::read_file(at("stale")), "old");
  // The next batch that writes all it stages removes it.
  tarn::FileBatch batch;
  batch.remove(at("stale"));
  EXPECT_TRUE(batch.commit().empty());
  EXPECT_EQ(names(), (std::set<std::string>{"taken"}));
}

// What of the file at `path` the page cache holds not yet written, and
// being written: cachestat(2). Nothing when the kernel has no cachestat.
struct Unwritten {
  uint64_t dirty = 0, writeback = 0;
};
std::optional<Unwritten> unwritten(const std::string& path) {
  constexpr long kCachestat = 451;  // x86-64; the C library has no wrapper yet
  struct {
    uint64_t off, len;
  } range{0, 0};
  struct {
    uint64_t cache, dirty, writeback, evicted, recently_evicted;
  } st{};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const long r = ::syscall(kCachestat, fd, &range, &st, 0);
  ::close(fd);
  if (r != 0) return std::nullopt;
  return Unwritten{st.dirty, st.writeback};
}
bool written(const std::optional<Unwritten>& u) { return u && u->dirty == 0 && u->writeback == 0; }

// A commit brings the files it wrote to disk and only those: another file's
// unwritten data on the same file system stays unwritten, so a commit never
// waits for what others write.
TEST_F(Batch, ACommitFlushesItsOwnFilesNotTheFileSystem) {
  // A file system that keeps unwritten data and writes a file out on fsync.
  rig::write_file(at("probe"), std::string(1 << 16, 'p'));
  const auto probe = unwritten(at("probe"));
  if (!probe) GTEST_SKIP() << "no cachestat in this kernel";
  if (probe->dirty == 0) GTEST_SKIP() << "this file system writes at once";
  const int probe_fd = ::open(at("probe").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::fsync(probe_fd), 0);
  ::close(probe_fd);
  if (!written(unwritten(at("probe")))) GTEST_SKIP() << "this file system keeps no account of unwritten data";

  // Another writer (or the kernel's own flusher) may write the other file
  // out meanwhile: a few tries, each of which a flush of the whole file
  // system fails.
  bool others_left_alone = false;
  for (int attempt = 0; attempt < 3 && !others_left_alone; ++attempt) {
    const std::string n = std::to_string(attempt);
    rig::write_file(at("other" + n), std::string(1 << 20, 'o'));
    ASSERT_TRUE(unwritten(at("other" + n)));
    if (unwritten(at("other" + n))->dirty == 0) continue;
    tarn::FileBatch batch;
    ASSERT_EQ(batch.stage(at("keys" + n), "new keys\n", 0644), tarn::FileUpdate::replaced);
    ASSERT_EQ(batch.stage(at("script" + n), std::string(1 << 16, 's'), 0755), tarn::FileUpdate::replaced);
    ASSERT_TRUE(batch.commit().empty());
    EXPECT_TRUE(written(unwritten(at("keys" + n))));
    EXPECT_TRUE(written(unwritten(at("script" + n))));
    others_left_alone = unwritten(at("other" + n))->dirty > 0;
  }
  EXPECT_TRUE(others_left_alone) << "the commit wrote out another file's data";
}

}  // namespace
