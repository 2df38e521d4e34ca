// The quota: the start-up cut, admission of growing writes (ENOSPC), statfs,
// hard links, links out of the tree, and parallel writers that fill it.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include "tests/fuse/fuse_fixture.h"

namespace {

constexpr long long MiB = 1 << 20;
constexpr long long GiB = 1LL << 30;

unsigned long long statfs_used(const std::string& dir, unsigned long long* free_bytes = nullptr) {
  struct statvfs sv;
  if (statvfs(dir.c_str(), &sv) != 0) return ~0ULL;
  if (free_bytes) *free_bytes = static_cast<unsigned long long>(sv.f_bfree) * sv.f_frsize;
  return static_cast<unsigned long long>(sv.f_blocks - sv.f_bfree) * sv.f_frsize;
}

long long allocated(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_blocks) * 512 : -1;
}

TEST(FuseQuota, StartUpCutsTheNewestFilesFromTheirEndsDownToTheQuota) {
  REQUIRE_FUSE();
  rig::TempDir backing("fuse-b"), mnt("fuse-m");
  const time_t now = time(nullptr);
  ASSERT_TRUE(fusetest::allocate_file(backing.path + "/old", 600 * MiB, now - 300));
  ASSERT_TRUE(fusetest::allocate_file(backing.path + "/mid", 600 * MiB, now - 200));
  ASSERT_TRUE(fusetest::allocate_file(backing.path + "/new", 600 * MiB, now - 100));
  const long long before = fusetest::tree_bytes(backing.path);
  fusetest::Mount m(backing.path, mnt.path, 1);
  ASSERT_TRUE(m.mounted()) << m.err();
  EXPECT_EQ(fusetest::file_size(backing.path + "/new"), 0);
  EXPECT_EQ(fusetest::file_size(backing.path + "/old"), 600 * MiB);
  const long long mid = fusetest::file_size(backing.path + "/mid");
  // The mid file gives what the newest one could not, to the block.
  const long long excess = before - GiB;
  EXPECT_NEAR(static_cast<double>(600 * MiB - mid), static_cast<double>(excess - 600 * MiB), 8192);
  EXPECT_LE(fusetest::tree_bytes(backing.path), static_cast<unsigned long long>(GiB));
  EXPECT_NE(m.out().find("Used space: 1024 MiB"), std::string::npos) << m.out();
  unsigned long long free_bytes = 1;
  EXPECT_EQ(statfs_used(mnt.path, &free_bytes), static_cast<unsigned long long>(GiB));
  EXPECT_EQ(free_bytes, 0u);
  // Full: growth is refused, a write inside a file is not.
  const int fd = open(m.at("old").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(pwrite(fd, "inside", 6, 1000), 6);
  EXPECT_EQ(pwrite(fd, "x", 1, 600 * MiB + 4096), -1);
  EXPECT_EQ(errno, ENOSPC);
  close(fd);
  EXPECT_EQ(m.stop(), 0) << m.err();
}

TEST(FuseQuota, DdIntoAnAlmostFullTreeEndsWithNoSpace) {
  REQUIRE_FUSE();
  rig::TempDir backing("fuse-b"), mnt("fuse-m");
  ASSERT_TRUE(fusetest::allocate_file(backing.path + "/base", 1000 * MiB, time(nullptr) - 100));
  fusetest::Mount m(backing.path, mnt.path, 1);
  ASSERT_TRUE(m.mounted()) << m.err();
  std::string out;
  const int status = rig::sh("dd if=/dev/zero of=" + m.at("dd") + " bs=1M count=64 2>&1", &out);
  EXPECT_NE(status, 0);
  EXPECT_NE(out.find("No space left on device"), std::string::npos) << out;
  const long long written = fusetest::file_size(backing.path + "/dd");
  EXPECT_GT(written, 0);
  EXPECT_LT(written, 24 * MiB + 1);
  EXPECT_LE(fusetest::tree_bytes(backing.path), static_cast<unsigned long long>(GiB));
  // The base file, older, is untouched.
  EXPECT_EQ(fusetest::file_size(backing.path + "/base"), 1000 * MiB);
  EXPECT_EQ(m.stop(), 0) << m.err();
}

TEST(FuseQuota, AHardLinkedFileCountsOnce) {
  REQUIRE_FUSE();
  rig::TempDir backing("fuse-b"), mnt("fuse-m");
  ASSERT_TRUE(fusetest::allocate_file(backing.path + "/a", 600 * MiB, time(nullptr)));
  ASSERT_EQ(link((backing.path + "/a").c_str(), (backing.path + "/b").c_str()), 0);
  fusetest::Mount m(backing.path, mnt.path, 1);
  ASSERT_TRUE(m.mounted()) << m.err();
  EXPECT_EQ(fusetest::file_size(backing.path + "/a"), 600 * MiB);
  EXPECT_NE(m.out().find("Used space: 600 MiB"), std::string::npos) << m.out();
  // Unlinking one of the links frees nothing.
  ASSERT_EQ(unlink(m.at("b").c_str()), 0);
  EXPECT_NEAR(static_cast<double>(statfs_used(mnt.path)), 600.0 * MiB, 64 * 1024);
  // Unlinking the last one frees the file's space.
  ASSERT_EQ(unlink(m.at("a").c_str()), 0);
  EXPECT_LT(statfs_used(mnt.path), static_cast<unsigned long long>(MiB));
  EXPECT_EQ(m.stop(), 0) << m.err();
}

TEST(FuseQuota, TheCutLeavesLinksAndWhatTheyPointAtAlone) {
  REQUIRE_FUSE();
  rig::TempDir outside("fuse-out"), backing("fuse-b"), mnt("fuse-m");
  const time_t now = time(nullptr);
  const std::string host = outside.path + "/host";
  ASSERT_TRUE(fusetest::allocate_file(host, 64 * MiB, now));
  ASSERT_TRUE(fusetest::allocate_file(backing.path + "/old", 700 * MiB, now - 300));
  ASSERT_TRUE(fusetest::allocate_file(backing.path + "/new", 500 * MiB, now - 200));
  ASSERT_EQ(symlink(host.c_str(), (backing.path + "/zlink").c_str()), 0);
  const timespec newest[2] = {{now + 100, 0}, {now + 100, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (backing.path + "/zlink").c_str(), newest, AT_SYMLINK_NOFOLLOW), 0);
  fusetest::Mount m(backing.path, mnt.path, 1);
  ASSERT_TRUE(m.mounted()) << m.err();
  EXPECT_EQ(fusetest::file_size(host), 64 * MiB);
  EXPECT_EQ(allocated(host), 64 * MiB);
  EXPECT_EQ(fusetest::file_size(backing.path + "/old"), 700 * MiB);
  EXPECT_LT(fusetest::file_size(backing.path + "/new"), 500 * MiB);
  char target[512] = {};
  ASSERT_GT(readlink((backing.path + "/zlink").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), host);
  EXPECT_EQ(m.stop(), 0) << m.err();
}

TEST(FuseQuota, ADirectorySwappedForALinkToTheRootDuringScansReachesNoHostFile) {
  REQUIRE_FUSE();
  rig::TempDir outside("fuse-out"), backing("fuse-b"), mnt("fuse-m");
  const time_t now = time(nullptr);
  // What a followed link would reach: the newest file, first to be cut.
  const std::string host = outside.path + "/host";
  ASSERT_TRUE(fusetest::allocate_file(host, 32 * MiB, now + 1000));
  ASSERT_EQ(mkdir((backing.path + "/d").c_str(), 0755), 0);
  for (int i = 0; i < 200; ++i) rig::write_file(backing.path + "/d/f" + std::to_string(i), "x");
  ASSERT_EQ(symlink(outside.path.c_str(), (backing.path + "/swap").c_str()), 0);
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    const std::string d = backing.path + "/d", s = backing.path + "/swap";
    while (!done) renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, s.c_str(), RENAME_EXCHANGE);
  });
  for (int round = 0; round < 3; ++round) {
    // Over the quota at every start, so each start-up scan is followed by a cut.
    ASSERT_TRUE(fusetest::allocate_file(backing.path + "/filler", GiB + 16 * MiB, now));
    fusetest::Mount m(backing.path, mnt.path, 1);
    ASSERT_TRUE(m.mounted()) << m.err();
    EXPECT_EQ(m.stop(), 0) << m.err();
    EXPECT_LE(fusetest::tree_bytes(backing.path), static_cast<unsigned long long>(GiB) + 2 * MiB);
  }
  done = true;
  swapper.join();
  EXPECT_EQ(fusetest::file_size(host), 32 * MiB);
  EXPECT_EQ(allocated(host), 32 * MiB);
}

// Every writer's accepted bytes, kept to compare after a remount.
struct Writer {
  std::string name;
  std::string accepted;
  int last_error = 0;
};

TEST(FuseQuota, ParallelWritersFillTheQuotaAndKeepEveryAcceptedByte) {
  REQUIRE_FUSE();
  rig::TempDir backing("fuse-b"), mnt("fuse-m");
  fusetest::Tmpfs space(backing.path, "2g");  // exact block accounting
  ASSERT_TRUE(space.ok());
  // Most of the quota is taken at start; the writers race for the rest.
  ASSERT_TRUE(fusetest::allocate_file(backing.path + "/base", 960 * MiB, time(nullptr) - 1000));
  const unsigned seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  std::vector<Writer> writers(8);
  {
    fusetest::Mount m(backing.path, mnt.path, 1);
    ASSERT_TRUE(m.mounted()) << m.err();
    std::vector<std::thread> threads;
    for (size_t i = 0; i < writers.size(); ++i) {
      threads.emplace_back([&, i] {
        Writer& w = writers[i];
        w.name = "w" + std::to_string(i);
        std::mt19937 random(seed + i);
        const int fd = open(m.at(w.name).c_str(), O_WRONLY | O_CREAT, 0644);
        if (fd < 0) {
          w.last_error = errno;
          return;
        }
        for (;;) {
          const size_t length = std::uniform_int_distribution<size_t>(1, MiB)(random);
          std::string chunk(length, static_cast<char>('a' + random() % 26));
          const ssize_t n = write(fd, chunk.data(), length);
          if (n < 0) {
            w.last_error = errno;
            break;
          }
          w.accepted.append(chunk, 0, n);
        }
        if (close(fd) != 0) w.last_error = errno;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(m.stop(), 0) << m.err();
  }
  fusetest::Mount again(backing.path, mnt.path, 1);
  ASSERT_TRUE(again.mounted()) << again.err();
  for (const auto& w : writers) {
    EXPECT_EQ(w.last_error, ENOSPC) << w.name;
    EXPECT_TRUE(rig::read_file(again.at(w.name)) == w.accepted) << w.name << " seed " << seed;
  }
  EXPECT_EQ(fusetest::file_size(backing.path + "/base"), 960 * MiB);
  EXPECT_LE(fusetest::tree_bytes(backing.path), static_cast<unsigned long long>(GiB));
  EXPECT_EQ(again.stop(), 0) << again.err();
}

}  // namespace
