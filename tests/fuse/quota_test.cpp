// The quota: the start-up cut, admission of growing writes (ENOSPC), statfs,
// hard links, links out of the tree, parallel writers that fill it, and the
// inodes and map blocks every object costs.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/fuse/fuse_fixture.h"

namespace {

constexpr long long MiB = 1 << 20;
constexpr long long GiB = 1LL << 30;
// The share of a quota of 1 GiB that admission keeps for the blocks of the
// file system's maps, before the block each longer file holds.
constexpr long long reserve = GiB / 128;

using fusetest::allocated;
using fusetest::fill_up;
using fusetest::statfs_used;
using fusetest::write_through;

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
  // Cut in whole blocks, the inodes' charge with them: within a block of
  // the quota.
  EXPECT_NE(m.out().find("Used space: 102"), std::string::npos) << m.out();
  EXPECT_GE(fusetest::charged_bytes(backing.path) + 4096, static_cast<unsigned long long>(GiB));
  EXPECT_LE(fusetest::charged_bytes(backing.path), static_cast<unsigned long long>(GiB));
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

TEST(FuseQuota, ACutThatNeedsMoreFilesThanAScanKeepsTakesTheNextNewestInTurn) {
  REQUIRE_FUSE();
  rig::TempDir backing("fuse-b"), mnt("fuse-m");
  const time_t now = time(nullptr);
  ASSERT_TRUE(fusetest::allocate_file(backing.path + "/base", GiB - 4 * MiB, now - 100000));
  // One block each, each a second newer than the one before.
  constexpr int files = 3000;
  auto name = [&](int i) { return backing.path + "/f" + std::to_string(i); };
  for (int i = 0; i < files; ++i) ASSERT_TRUE(fusetest::allocate_file(name(i), 4096, now - 10000 + i));
  const long long excess = static_cast<long long>(fusetest::charged_bytes(backing.path)) - GiB;
  const int newest_cut = static_cast<int>((excess + 4095) / 4096);
  ASSERT_GT(newest_cut, 1500);  // more than one scan's worth
  fusetest::Mount m(backing.path, mnt.path, 1);
  ASSERT_TRUE(m.mounted()) << m.err();
  int wrong = 0;
  for (int i = 0; i < files; ++i) wrong += fusetest::file_size(name(i)) != (i >= files - newest_cut ? 0 : 4096);
  EXPECT_EQ(wrong, 0) << "the newest " << newest_cut << " files should be cut, no other";
  EXPECT_EQ(fusetest::file_size(backing.path + "/base"), GiB - 4 * MiB);
  EXPECT_LE(fusetest::tree_bytes(backing.path), static_cast<unsigned long long>(GiB));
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
  // As it was, not 64 MiB: a file system short of room in one piece counts
  // an extent block beside the data.
  const long long host_blocks = allocated(host);
  fusetest::Mount m(backing.path, mnt.path, 1);
  ASSERT_TRUE(m.mounted()) << m.err();
  EXPECT_EQ(fusetest::file_size(host), 64 * MiB);
  EXPECT_EQ(allocated(host), host_blocks);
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
  const long long host_blocks = allocated(host);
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
  EXPECT_EQ(allocated(host), host_blocks);
}

// Writes 1 MiB at a time through `fd` until a write fails or `limit` MiB
// are written; the MiB written.
int write_until_refused(int fd, int limit, int* error) {
  const std::string chunk(MiB, 'q');
  *error = 0;
  for (int written = 0; written < limit; ++written)
    if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
      *error = errno;
      return written;
    }
  return limit;
}

// The used space printed at start, in MiB; -1 when missing.
long long printed_used(const std::string& out) {
  const std::string label = "Used space: ";
  const size_t at = out.find(label);
  return at == std::string::npos ? -1 : std::atoll(out.c_str() + at + label.size());
}

TEST(FuseQuota, AScanUnderAnExhaustedDescriptorTableKeepsTheEstimateAndRefusesWrites) {
  REQUIRE_FUSE();
  rig::TempDir backing("fuse-b"), mnt("fuse-m");
  // Most of the quota lies in a directory the scan has to open.
  ASSERT_EQ(mkdir((backing.path + "/d").c_str(), 0755), 0);
  ASSERT_TRUE(fusetest::allocate_file(backing.path + "/d/base", 1000 * MiB, time(nullptr) - 100));
  fusetest::Mount m(backing.path, mnt.path, 1);
  ASSERT_TRUE(m.mounted()) << m.err();
  const int writer = open(m.at("w").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(writer, 0);
  // The renter holds files open until the program has no descriptor left.
  ASSERT_EQ(rig::sh("prlimit --pid " + std::to_string(m.pid()) + " --nofile=64:64"), 0);
  std::vector<int> held;
  int open_error = 0;
  for (int i = 0; i < 200 && open_error == 0; ++i) {
    const int fd = open(m.at("h" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0)
      open_error = errno;
    else
      held.push_back(fd);
  }
  ASSERT_EQ(open_error, EMFILE);
  // The next scan (statfs asks for one once the last is 10 s old) cannot
  // open even the backing directory, and says so.
  const std::string exhausted = strerror(EMFILE);
  for (int i = 0; i < 300 && m.err().find(exhausted) == std::string::npos; ++i) {
    statfs_used(mnt.path);
    usleep(100000);
  }
  ASSERT_NE(m.err().find(exhausted), std::string::npos) << m.err();
  EXPECT_NE(m.err().find("could not read the whole tree"), std::string::npos) << m.err();
  EXPECT_GE(statfs_used(mnt.path), static_cast<unsigned long long>(1000 * MiB));
  int error = 0;
  EXPECT_LE(write_until_refused(writer, 100, &error), 24);
  EXPECT_EQ(error, ENOSPC);
  for (int fd : held) close(fd);
  close(writer);
  EXPECT_LE(fusetest::tree_bytes(backing.path), static_cast<unsigned long long>(GiB));
  EXPECT_EQ(m.stop(), 0) << m.err();
}

TEST(FuseQuota, AScanOfATreeDeeperThanTheDescriptorLimitSeesAllOfIt) {
  REQUIRE_FUSE();
  rig::TempDir backing("fuse-b"), mnt("fuse-m");
  constexpr int depth = 1100;
  int dir = open(backing.path.c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < depth && dir >= 0; ++i) {
    ASSERT_EQ(mkdirat(dir, "d", 0755), 0) << i;
    const int next = openat(dir, "d", O_RDONLY | O_DIRECTORY);
    close(dir);
    dir = next;
  }
  ASSERT_GE(dir, 0);
  const int big = openat(dir, "big", O_WRONLY | O_CREAT, 0644);
  close(dir);
  ASSERT_GE(big, 0);
  ASSERT_EQ(posix_fallocate(big, 0, 1000 * MiB), 0);
  close(big);
  {
    // Far fewer descriptors than levels, with no way to raise them.
    fusetest::Mount m(backing.path, mnt.path, 1, {}, "tarn_fuse", "", {.descriptors = 256});
    ASSERT_TRUE(m.mounted()) << m.err();
    EXPECT_GE(printed_used(m.out()), 1000) << m.out();
    EXPECT_EQ(m.err().find("cannot read"), std::string::npos) << m.err();
    EXPECT_GE(statfs_used(mnt.path), static_cast<unsigned long long>(1000 * MiB));
    const int writer = open(m.at("w").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(writer, 0);
    int error = 0;
    EXPECT_LE(write_until_refused(writer, 100, &error), 24);
    EXPECT_EQ(error, ENOSPC);
    close(writer);
    EXPECT_EQ(m.stop(), 0) << m.err();
  }
  // Deeper than the removal of a scratch directory goes.
  EXPECT_EQ(rig::sh("rm -rf " + backing.path + "/d"), 0);
}

TEST(FuseQuota, NewDirectoriesAndLinksAreAdmittedAgainstTheQuota) {
  REQUIRE_FUSE();
  rig::TempDir backing("fuse-b"), mnt("fuse-m");
  // 2 MiB left above the reserve: room for a few hundred directories of
  // 10,000.
  ASSERT_TRUE(fusetest::allocate_file(backing.path + "/base", GiB - reserve - 2 * MiB, time(nullptr) - 100));
  fusetest::Mount m(backing.path, mnt.path, 1);
  ASSERT_TRUE(m.mounted()) << m.err();
  ASSERT_EQ(mkdir(m.at("dirs").c_str(), 0755), 0);
  int made = 0, refused = 0, last_error = 0;
  std::set<int> errors;
  for (int i = 0; i < 10000; ++i) {
    if (mkdir(m.at("dirs/d" + std::to_string(i)).c_str(), 0755) == 0) {
      ++made;
      last_error = 0;
      continue;
    }
    last_error = errno;
    errors.insert(errno);
    ++refused;
  }
  EXPECT_GT(made, 0);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(errors, std::set<int>{ENOSPC});
  EXPECT_EQ(last_error, ENOSPC);
  const unsigned long long used = fusetest::tree_bytes(backing.path);
  EXPECT_LE(used, static_cast<unsigned long long>(GiB)) << made << " directories";
  // The other new entries are refused the same way.
  EXPECT_EQ(symlink("target", m.at("link").c_str()), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(link(m.at("base").c_str(), m.at("hard").c_str()), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(fusetest::file_size(backing.path + "/link"), -1);
  EXPECT_EQ(fusetest::file_size(backing.path + "/hard"), -1);
  EXPECT_EQ(m.stop(), 0) << m.err();
}

// Empty files with long names cost their directory space, which the quota
// must count: the tree stays within it, and no synced byte is cut.
TEST(FuseQuota, AFloodOfNewNamesCutsNoSyncedByte) {
  REQUIRE_FUSE();
  const struct {
    const char* what;
    long long base;  // placed at start, old
    bool fill;       // data written to the last block admitted, else 1 MiB
  } cases[] = {
      {"quota filled through the mount", GiB - 16 * MiB, true},
      {"128 KiB left above the reserve", GiB - reserve - MiB - 128 * 1024, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rig::TempDir backing("fuse-b"), mnt("fuse-m");
    ASSERT_TRUE(fusetest::allocate_file(backing.path + "/base", c.base, time(nullptr) - 1000));
    std::string accepted;
    std::set<int> create_errors;
    int created = 0;
    {
      fusetest::Mount m(backing.path, mnt.path, 1);
      ASSERT_TRUE(m.mounted()) << m.err();
      const int fd = open(m.at("data").c_str(), O_WRONLY | O_CREAT, 0644);
      ASSERT_GE(fd, 0);
      if (c.fill) {
        accepted = fill_up(fd);
      } else {
        accepted.assign(MiB, 'd');
        ASSERT_EQ(write(fd, accepted.data(), accepted.size()), static_cast<ssize_t>(accepted.size()));
      }
      ASSERT_EQ(fsync(fd), 0);
      ASSERT_EQ(close(fd), 0);
      for (int i = 0; i < 3000; ++i) {
        char name[256];
        snprintf(name, sizeof name, "%05d%0250d", i, 0);
        const int made = open(m.at(name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (made < 0) {
          create_errors.insert(errno);
          continue;
        }
        ++created;
        close(made);
      }
      EXPECT_EQ(m.stop(), 0) << m.err();
    }
    EXPECT_EQ(create_errors, std::set<int>{ENOSPC});
    if (!c.fill) {
      EXPECT_GT(created, 50);
    }
    // A start finds the tree within the quota: nothing is cut.
    fusetest::Mount again(backing.path, mnt.path, 1);
    ASSERT_TRUE(again.mounted()) << again.err();
    EXPECT_EQ(fusetest::file_size(backing.path + "/data"), static_cast<long long>(accepted.size()));
    EXPECT_TRUE(rig::read_file(backing.path + "/data") == accepted);
    EXPECT_EQ(fusetest::file_size(backing.path + "/base"), c.base);
    EXPECT_LE(fusetest::tree_bytes(backing.path), static_cast<unsigned long long>(GiB)) << created << " files made";
    EXPECT_EQ(again.stop(), 0) << again.err();
  }
}

TEST(FuseQuota, WritesIntoTheHolesOfAFilePlacedBehindTheMountAreCounted) {
  REQUIRE_FUSE();
  rig::TempDir backing("fuse-b"), mnt("fuse-m");
  ASSERT_TRUE(fusetest::allocate_file(backing.path + "/base", GiB - reserve - 8 * MiB, time(nullptr) - 1000));
  const std::string holes = backing.path + "/holes";
  const int sparse = open(holes.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(sparse, 0);
  ASSERT_EQ(ftruncate(sparse, 64 * MiB), 0);
  close(sparse);
  // Inside the file's size, so nothing grows but the blocks.
  int accepted = 0, error = 0;
  {
    fusetest::Mount m(backing.path, mnt.path, 1);
    ASSERT_TRUE(m.mounted()) << m.err();
    const int fd = open(m.at("holes").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string chunk(MiB, 'h');
    for (; accepted < 64; ++accepted)
      if (pwrite(fd, chunk.data(), chunk.size(), accepted * MiB) != static_cast<ssize_t>(chunk.size())) {
        error = errno;
        break;
      }
    ASSERT_EQ(fsync(fd), 0);
    close(fd);
    EXPECT_EQ(m.stop(), 0) << m.err();
  }
  EXPECT_EQ(error, ENOSPC);
  EXPECT_GT(accepted, 0);
  fusetest::Mount again(backing.path, mnt.path, 1);
  ASSERT_TRUE(again.mounted()) << again.err();
  const std::string content = rig::read_file(holes);
  ASSERT_EQ(content.size(), static_cast<size_t>(64 * MiB));
  EXPECT_EQ(content.find_first_not_of('h'), static_cast<size_t>(accepted * MiB)) << accepted << " MiB accepted";
  EXPECT_EQ(content.find_first_not_of('\0', accepted * MiB), std::string::npos);
  EXPECT_LE(fusetest::tree_bytes(backing.path), static_cast<unsigned long long>(GiB));
  EXPECT_EQ(again.stop(), 0) << again.err();
}

TEST(FuseQuota, AScanOfATreeOfEmptyFilesHoldsNothingForThem) {
  REQUIRE_FUSE();
  rig::TempDir backing("fuse-b"), mnt("fuse-m");
  fusetest::Tmpfs space(backing.path, "64m");
  ASSERT_TRUE(space.ok());
  auto peak_after_start = [&] {
    fusetest::Mount m(backing.path, mnt.path, 1);
    EXPECT_TRUE(m.mounted()) << m.err();
    const long long peak = fusetest::peak_resident_bytes(m.pid());
    EXPECT_EQ(m.stop(), 0) << m.err();
    return peak;
  };
  const long long empty_tree = peak_after_start();
  ASSERT_GT(empty_tree, 0);
  // The start-up scan walks them all; none of them can give the cut a byte.
  constexpr int files = 50000;
  for (int i = 0; i < files; ++i) {
    char name[256];
    snprintf(name, sizeof name, "/%05d%0200d", i, 0);
    const int fd = open((backing.path + name).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  const long long grown = peak_after_start() - empty_tree;
  EXPECT_LT(grown, 8 * MiB) << "peak memory grew by " << grown << " bytes for " << files << " files";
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


constexpr long long block = 4096;

// The path of small file `i` of a hostile renter.
std::string small_name(const std::string& dir, int i) { return dir + "/s" + std::to_string(i); }

// Block `b` of small file `i`, as its writer put it there.
std::string small_block(int i, int b) { return std::string(block, static_cast<char>('a' + (i * 7 + b) % 26)); }

bool write_small_block(int fd, int i, int b) {
  return pwrite(fd, small_block(i, b).data(), block, b * block) == block;
}

// The file systems take blocks of their own for the maps of fragmented
// files when the data is written back, with no write to admit them: a
// renter who splits many small files into pieces must find them counted
// before the data, so that the tree stays within the quota and no synced
// byte is cut for them.
TEST(FuseQuota, SmallFilesSplitIntoManyPiecesStayWithinTheQuotaAndLoseNoSyncedByte) {
  REQUIRE_FUSE();
  // Each file ends as 10 blocks: more pieces than an inode holds.
  constexpr int blocks = 10;
  const struct {
    const char* what;
    int files;
    // Expected content of file i, block b; empty for zeros.
    bool (*data_at)(int b);
  } cases[] = {
      // Block 9 first: the space before it is made at once; the odd blocks
      // in between stay as they were made, the even ones are written later.
      {"alternating writes into space made ahead of them", 1500, [](int b) { return b % 2 == 0 || b == 9; }},
      // Two files fsynced in turn take alternating blocks of the disk.
      {"interleaved fsynced appends to pairs of files", 400, [](int) { return true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool ahead = c.files == cases[0].files;
    rig::TempDir backing("fuse-b"), mnt("fuse-m");
    {
      // Made in a nearly empty tree, where admission seldom measures it.
      fusetest::Mount m(backing.path, mnt.path, 1);
      ASSERT_TRUE(m.mounted()) << m.err();
      if (ahead) {
        for (int i = 0; i < c.files; ++i) {
          const int fd = open(small_name(mnt.path, i).c_str(), O_WRONLY | O_CREAT, 0644);
          ASSERT_GE(fd, 0) << i;
          ASSERT_TRUE(write_small_block(fd, i, blocks - 1)) << i;
          ASSERT_EQ(close(fd), 0);
        }
      } else {
        for (int i = 0; i < c.files; i += 2) {
          const int pair[2] = {open(small_name(mnt.path, i).c_str(), O_WRONLY | O_CREAT, 0644),
                               open(small_name(mnt.path, i + 1).c_str(), O_WRONLY | O_CREAT, 0644)};
          ASSERT_GE(pair[0], 0);
          ASSERT_GE(pair[1], 0);
          for (int b = 0; b < blocks; ++b)
            for (int k = 0; k < 2; ++k) {
              ASSERT_TRUE(write_small_block(pair[k], i + k, b)) << i + k;
              ASSERT_EQ(fsync(pair[k]), 0);
            }
          close(pair[0]);
          close(pair[1]);
        }
      }
      EXPECT_EQ(m.stop(), 0) << m.err();
    }
    ASSERT_TRUE(fusetest::allocate_file(backing.path + "/base", GiB - 96 * MiB, time(nullptr) - 1000));
    std::string accepted;
    {
      fusetest::Mount m(backing.path, mnt.path, 1);
      ASSERT_TRUE(m.mounted()) << m.err();
      // The rest of the quota is taken through the mount.
      const int filler = open(m.at("filler").c_str(), O_WRONLY | O_CREAT, 0644);
      ASSERT_GE(filler, 0);
      accepted = fill_up(filler);
      ASSERT_EQ(fsync(filler), 0);
      ASSERT_EQ(close(filler), 0);
      if (ahead) {
        // Inside the files: no write makes one longer.
        for (int i = 0; i < c.files; ++i) {
          const int fd = open(small_name(mnt.path, i).c_str(), O_WRONLY);
          ASSERT_GE(fd, 0) << i;
          for (int b = 0; b < blocks - 1; b += 2) ASSERT_TRUE(write_small_block(fd, i, b)) << i << " " << b;
          ASSERT_EQ(fsync(fd), 0);
          ASSERT_EQ(close(fd), 0);
        }
      }
      EXPECT_EQ(m.stop(), 0) << m.err();
    }
    // A start measures the tree: it must find nothing to cut.
    fusetest::Mount again(backing.path, mnt.path, 1);
    ASSERT_TRUE(again.mounted()) << again.err();
    EXPECT_LE(fusetest::tree_bytes(backing.path), static_cast<unsigned long long>(GiB));
    EXPECT_EQ(fusetest::file_size(backing.path + "/base"), GiB - 96 * MiB);
    EXPECT_EQ(fusetest::file_size(backing.path + "/filler"), static_cast<long long>(accepted.size()));
    EXPECT_TRUE(rig::read_file(backing.path + "/filler") == accepted);
    int wrong = 0;
    for (int i = 0; i < c.files; ++i) {
      std::string expected;
      for (int b = 0; b < blocks; ++b) expected += c.data_at(b) ? small_block(i, b) : std::string(block, '\0');
      wrong += rig::read_file(small_name(backing.path, i)) != expected;
    }
    EXPECT_EQ(wrong, 0) << "small files changed";
    EXPECT_EQ(again.stop(), 0) << again.err();
  }
}

// A write into a hole of a file placed behind the mount adds a piece in the
// middle of the file's map, which may take a block of its own when the data
// is written back: the estimate holds it as soon as the write returns.
TEST(FuseQuota, WritesIntoTheHolesOfAFragmentedFileAreCountedWithTheBlocksOfItsMap) {
  REQUIRE_FUSE();
  rig::TempDir backing("fuse-b"), mnt("fuse-m");
  // Data in every other block: each block a piece of its own.
  constexpr int pieces = 6000;
  const std::string sparse = backing.path + "/sparse";
  const int placed = open(sparse.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(placed, 0);
  const std::string data(block, 'p');
  for (int i = 0; i < pieces; ++i) ASSERT_EQ(pwrite(placed, data.data(), block, 2 * i * block), block);
  ASSERT_EQ(fsync(placed), 0);
  close(placed);
  fusetest::Mount m(backing.path, mnt.path, 1);
  ASSERT_TRUE(m.mounted()) << m.err();
  const int fd = open(m.at("sparse").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // One hole in three, from the start: each fill goes into a full part of
  // the map, which splits.
  for (int i = 0; i < pieces - 1; i += 3) ASSERT_EQ(pwrite(fd, data.data(), block, (2 * i + 1) * block), block) << i;
  ASSERT_EQ(fsync(fd), 0);
  ASSERT_EQ(close(fd), 0);
  const int dir = open(backing.path.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  ASSERT_EQ(syncfs(dir), 0);
  close(dir);
  // Both read well within the ten seconds after which a scan would measure.
  const unsigned long long estimate = statfs_used(mnt.path), real = fusetest::tree_bytes(backing.path);
  EXPECT_GE(estimate, real);
  EXPECT_EQ(m.stop(), 0) << m.err();
}

// Files past four blocks may take a block for their map at any time: each
// holds one block of the reserve, which df shows free but not available.
TEST(FuseQuota, EachFileLongerThanAnInodesMapHoldsABlockOfTheReserve) {
  REQUIRE_FUSE();
  rig::TempDir backing("fuse-b"), mnt("fuse-m");
  ASSERT_EQ(mkdir((backing.path + "/d").c_str(), 0755), 0);
  fusetest::Mount m(backing.path, mnt.path, 1);
  ASSERT_TRUE(m.mounted()) << m.err();
  auto held = [&] {
    struct statvfs sv;
    EXPECT_EQ(statvfs(mnt.path.c_str(), &sv), 0);
    return static_cast<long long>(sv.f_bfree - sv.f_bavail) * static_cast<long long>(sv.f_frsize);
  };
  const long long at_start = held();
  EXPECT_EQ(at_start, reserve);
  constexpr int files = 100;
  const std::string five(5 * block, 'f');
  for (int i = 0; i < files; ++i) {
    const int fd = open(m.at("d/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, five.data(), five.size()), static_cast<ssize_t>(five.size()));
    close(fd);
  }
  EXPECT_EQ(held(), at_start + files * block);
  for (int i = 0; i < files; ++i) ASSERT_EQ(truncate(m.at("d/f" + std::to_string(i)).c_str(), 4 * block), 0);
  EXPECT_EQ(held(), at_start);
  EXPECT_EQ(m.stop(), 0) << m.err();
}

// libfuse gives an open file that loses its last name through the mount a
// hidden name of its own until its last close: at a full quota that is no
// new name to refuse, and the figure follows the file's blocks once they go.
TEST(FuseQuota, AtAFullQuotaOpenFilesAreRemovedAndRenamedOver) {
  REQUIRE_FUSE();
  rig::TempDir backing("fuse-b"), mnt("fuse-m");
  ASSERT_TRUE(fusetest::allocate_file(backing.path + "/base", GiB - reserve - 8 * MiB, time(nullptr) - 1000));
  fusetest::Mount m(backing.path, mnt.path, 1);
  ASSERT_TRUE(m.mounted()) << m.err();
  const std::string old_bytes(MiB, 'o'), new_bytes(4096, 'n');
  ASSERT_TRUE(write_through(m.at("victim"), old_bytes));
  ASSERT_TRUE(write_through(m.at("target"), old_bytes));
  ASSERT_TRUE(write_through(m.at("source"), new_bytes));
  const int filler = open(m.at("fill").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(filler, 0);
  fill_up(filler);
  close(filler);
  const int victim = open(m.at("victim").c_str(), O_RDONLY);
  const int target = open(m.at("target").c_str(), O_RDONLY);
  ASSERT_GE(victim, 0);
  ASSERT_GE(target, 0);
  EXPECT_EQ(unlink(m.at("victim").c_str()), 0) << strerror(errno);
  EXPECT_EQ(rename(m.at("source").c_str(), m.at("target").c_str()), 0) << strerror(errno);
  EXPECT_EQ(access(m.at("victim").c_str(), F_OK), -1);
  EXPECT_TRUE(rig::read_file(m.at("target")) == new_bytes);
  // Their handles still read what they opened.
  std::string seen(MiB, '\0');
  EXPECT_EQ(pread(victim, seen.data(), MiB, 0), MiB);
  EXPECT_TRUE(seen == old_bytes);
  EXPECT_EQ(pread(target, seen.data(), MiB, 0), MiB);
  EXPECT_TRUE(seen == old_bytes);
  close(victim);
  close(target);
  // Gone with their last close (a release comes after the close returns),
  // and their space with them.
  const auto hidden = [&] {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(backing.path))
      count += entry.path().filename().string().rfind(".fuse_hidden", 0) == 0;
    return count;
  };
  for (int i = 0; i < 100 && hidden() > 0; ++i) usleep(20000);
  EXPECT_EQ(hidden(), 0);
  const int more = open(m.at("more").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(more, 0);
  EXPECT_EQ(write(more, old_bytes.data(), MiB), MiB) << strerror(errno);
  close(more);
  EXPECT_EQ(m.stop(), 0) << m.err();
}

// Empty files, directories and links take no block but an inode of the
// backing file system each: admission charges every new object its inode,
// so 256 KiB of room holds no more than 256 KiB of inodes, and each object gives
// its inode back when it goes (made again, as many fit). The figure stays
// the tree's as a walk measures it.
TEST(FuseQuota, EveryNewObjectCostsItsInodeUntilItGoes) {
  REQUIRE_SEAMS();
  const struct {
    const char* what;
    std::function<int(const std::string&)> make, remove;
    long long blocks;  // the bytes of the object's own blocks
  } kinds[] = {
      {"empty files",
       [](const std::string& p) {
         const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
         return fd < 0 ? -1 : close(fd);
       },
       [](const std::string& p) { return unlink(p.c_str()); }, 0},
      {"directories", [](const std::string& p) { return mkdir(p.c_str(), 0755); },
       [](const std::string& p) { return rmdir(p.c_str()); }, 4096},
      {"symbolic links", [](const std::string& p) { return symlink("t", p.c_str()); },
       [](const std::string& p) { return unlink(p.c_str()); }, 0},
  };
  constexpr long long room = 256 * 1024;
  constexpr int tries = 2 * room / fusetest::inode_charge;
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.what);
    rig::TempDir backing("fuse-b"), mnt("fuse-m");
    // The base file holds a block of the reserve for its map.
    ASSERT_TRUE(fusetest::allocate_file(backing.path + "/base", GiB - reserve - 4096 - room, time(nullptr) - 100));
    ASSERT_EQ(mkdir((backing.path + "/d").c_str(), 0755), 0);
    const fusetest::Seams seams;
    fusetest::Mount m(backing.path, mnt.path, 1, {}, "tarn_fuse_seams", "", seams.launch());
    ASSERT_TRUE(m.mounted()) << m.err();
    // Makes every one of the names not there yet.
    const auto make_all = [&](std::set<int>* errors) {
      int made = 0;
      for (int i = 0; i < tries; ++i) {
        struct stat st;
        if (lstat(m.at("d/" + std::to_string(i)).c_str(), &st) == 0) continue;
        if (kind.make(m.at("d/" + std::to_string(i))) == 0)
          ++made;
        else
          errors->insert(errno);
      }
      return made;
    };
    std::set<int> errors;
    const int made = make_all(&errors);
    const long long each = static_cast<long long>(fusetest::inode_charge) + kind.blocks;
    EXPECT_LE(made * each, room);
    EXPECT_GT(made * each, room / 2);
    EXPECT_EQ(errors, std::set<int>{ENOSPC});
    EXPECT_NEAR(static_cast<double>(statfs_used(mnt.path)), static_cast<double>(fusetest::charged_bytes(backing.path)),
                4096);
    int removed = 0;
    for (int i = 0; i < tries; ++i) removed += kind.remove(m.at("d/" + std::to_string(i))) == 0;
    EXPECT_EQ(removed, made);
    EXPECT_NEAR(static_cast<double>(statfs_used(mnt.path)), static_cast<double>(fusetest::charged_bytes(backing.path)),
                4096);
    // As many again, less what the figure may stand above the tree by the
    // 4 KiB the checks above allow.
    const int slack = static_cast<int>((4096 + each - 1) / each);
    // A walk that ran beside them may have counted the ones it saw twice
    // (never missed them) until the next walk: what was refused is tried
    // again once a walk of the quiet tree has the figure.
    errors.clear();
    int again = make_all(&errors);
    seams.walk_on_every_statfs();
    statfs_used(mnt.path);
    again += make_all(&errors);
    EXPECT_GE(again, made - slack);
    EXPECT_EQ(m.stop(), 0) << m.err();
  }
}

// A walk charges every object its inode once, whatever its names: the names
// of a linked file share its inode as they share its blocks.
TEST(FuseQuota, AWalkChargesEveryInodeOnce) {
  REQUIRE_FUSE();
  rig::TempDir backing("fuse-b"), mnt("fuse-m");
  for (int i = 0; i < 2000; ++i) {
    const std::string name = backing.path + "/" + std::to_string(i);
    if (i % 4 == 0) {
      ASSERT_EQ(mkdir(name.c_str(), 0755), 0);
    } else if (i % 4 == 1) {
      ASSERT_EQ(symlink("t", name.c_str()), 0);
    } else {
      rig::write_file(name, "");
    }
  }
  rig::write_file(backing.path + "/linked", "linked");
  for (int i = 0; i < 63; ++i)
    ASSERT_EQ(link((backing.path + "/linked").c_str(), (backing.path + "/link" + std::to_string(i)).c_str()), 0);
  fusetest::Mount m(backing.path, mnt.path, 1);
  ASSERT_TRUE(m.mounted()) << m.err();
  EXPECT_NEAR(static_cast<double>(statfs_used(mnt.path)), static_cast<double>(fusetest::charged_bytes(backing.path)),
              4096);
  EXPECT_EQ(m.stop(), 0) << m.err();
}

// Only the rename libfuse makes to hide an open file is admitted against
// the whole quota: the renter's renames to names of the same shape are new
// names like any other, refused at a full quota.
TEST(FuseQuota, AtAFullQuotaRenamesToHiddenLookingNamesAreRefused) {
  REQUIRE_FUSE();
  rig::TempDir backing("fuse-b"), mnt("fuse-m");
  ASSERT_TRUE(fusetest::allocate_file(backing.path + "/base", GiB - reserve - 8 * MiB, time(nullptr) - 1000));
  constexpr int names = 50;
  for (int i = 0; i < names; ++i) rig::write_file(backing.path + "/" + std::to_string(i), "");
  fusetest::Mount m(backing.path, mnt.path, 1);
  ASSERT_TRUE(m.mounted()) << m.err();
  const int filler = open(m.at("fill").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(filler, 0);
  fill_up(filler);
  close(filler);
  std::set<int> errors;
  for (int i = 0; i < names; ++i) {
    char hidden[64];
    snprintf(hidden, sizeof hidden, ".fuse_hidden%016x", i + 1);
    if (rename(m.at(std::to_string(i)).c_str(), m.at(hidden).c_str()) == 0)
      errors.insert(0);
    else
      errors.insert(errno);
  }
  EXPECT_EQ(errors, std::set<int>{ENOSPC});
  EXPECT_EQ(m.stop(), 0) << m.err();
}

}  // namespace
