// The quota: the start-up cut, admission of growing writes (ENOSPC), statfs,
// hard links, links out of the tree, parallel writers that fill it, and the
// blocks file systems keep past the ends of files.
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

unsigned long long statfs_used(const std::string& dir, unsigned long long* free_bytes = nullptr) {
  struct statvfs sv;
  if (statvfs(dir.c_str(), &sv) != 0) return ~0ULL;
  if (free_bytes) *free_bytes = static_cast<unsigned long long>(sv.f_bfree) * sv.f_frsize;
  return static_cast<unsigned long long>(sv.f_blocks - sv.f_bfree) * sv.f_frsize;
}

using fusetest::allocated;
using fusetest::file_with_blocks_past_its_end;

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

// Writes `chunk`-sized blocks of 'f' through `fd` until one is refused; the
// bytes accepted.
std::string fill(int fd, size_t chunk, int* error) {
  const std::string block(chunk, 'f');
  std::string accepted;
  *error = 0;
  while (accepted.size() < static_cast<size_t>(GiB)) {
    const ssize_t n = write(fd, block.data(), block.size());
    if (n < 0) {
      *error = errno;
      break;
    }
    accepted.append(block, 0, n);
  }
  return accepted;
}

// Fills the quota through `fd`: mebibytes until one is refused, then
// blocks until one is; both refused with ENOSPC. The bytes accepted.
std::string fill_up(int fd) {
  int error = 0;
  std::string accepted = fill(fd, MiB, &error);
  EXPECT_EQ(error, ENOSPC);
  accepted += fill(fd, 4096, &error);
  EXPECT_EQ(error, ENOSPC);
  return accepted;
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

// Blocks past a file's end hold no byte of it: a cut gives them back first,
// keeping every file's size, bytes and time, and takes data only for what
// is still over the quota.
TEST(FuseQuota, ACutGivesBackTheBlocksPastTheEndsOfFilesBeforeAnyByte) {
  REQUIRE_FUSE();
  constexpr int files = 4;
  constexpr long long data = 8 * MiB;
  const struct {
    const char* what;
    long long base;
    long long past;  // allocated past the end of each file
  } cases[] = {
      {"they cover the excess", GiB - 40 * MiB, 12 * MiB},
      {"the newest file gives what they leave", GiB - 28 * MiB, 3 * MiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rig::TempDir backing("fuse-b"), mnt("fuse-m");
    const time_t now = time(nullptr);
    ASSERT_TRUE(fusetest::allocate_file(backing.path + "/base", c.base, now - 1000));
    auto name = [&](int i) { return backing.path + "/f" + std::to_string(i); };
    for (int i = 0; i < files; ++i)
      ASSERT_TRUE(file_with_blocks_past_its_end(name(i), data, static_cast<char>('a' + i), c.past, now - 100 + i));
    const long long excess = static_cast<long long>(fusetest::charged_bytes(backing.path)) - GiB;
    ASSERT_GT(excess, 0);
    const long long data_cut = std::max(0LL, excess - files * c.past);
    fusetest::Mount m(backing.path, mnt.path, 1);
    ASSERT_TRUE(m.mounted()) << m.err();
    const unsigned long long left = fusetest::tree_bytes(backing.path);
    EXPECT_LE(left, static_cast<unsigned long long>(GiB));
    // What was given back is free for the taking at once.
    EXPECT_NEAR(static_cast<double>(statfs_used(mnt.path)),
                static_cast<double>(fusetest::charged_bytes(backing.path)), 4096);
    EXPECT_EQ(fusetest::file_size(backing.path + "/base"), c.base);
    for (int i = 0; i < files; ++i) {
      SCOPED_TRACE(name(i));
      EXPECT_LE(allocated(name(i)), data + block);
      const bool newest = i == files - 1;
      if (newest && data_cut > 0) {
        EXPECT_NEAR(static_cast<double>(fusetest::file_size(name(i))), static_cast<double>(data - data_cut), 8192);
        continue;
      }
      EXPECT_TRUE(rig::read_file(name(i)) == std::string(data, static_cast<char>('a' + i)));
      struct stat st;
      ASSERT_EQ(stat(name(i).c_str(), &st), 0);
      EXPECT_EQ(st.st_mtim.tv_sec, now - 100 + i);
      EXPECT_EQ(st.st_mtim.tv_nsec, 0);
    }
    EXPECT_EQ(m.stop(), 0) << m.err();
  }
}

// A file below a path longer than the give-back and the cut can name (the
// renter makes one by renaming a directory above an open file) keeps the
// blocks past its end: they take the renter's quota like its others, so a
// long path holds no space beside it, and no data is cut for them.
TEST(FuseQuota, BlocksPastTheEndOfAFileTooDeepToReachTakeTheQuota) {
  REQUIRE_FUSE();
  rig::TempDir backing("fuse-b"), mnt("fuse-m");
  const time_t now = time(nullptr);
  constexpr long long base = GiB - 100 * MiB, data = 8 * MiB, past = 200 * MiB;
  ASSERT_TRUE(fusetest::allocate_file(backing.path + "/base", base, now - 1000));
  // 21 levels of 200 characters: past any path the mount can name.
  const std::string level(200, 'd');
  int dir = open(backing.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < 21 && dir >= 0; ++i) {
    ASSERT_EQ(mkdirat(dir, level.c_str(), 0755), 0);
    const int below = openat(dir, level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(dir);
    dir = below;
  }
  ASSERT_GE(dir, 0);
  const int deep = openat(dir, "f", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  close(dir);
  ASSERT_GE(deep, 0);
  const std::string bytes(data, 'p');
  ASSERT_EQ(write(deep, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(fallocate(deep, FALLOC_FL_KEEP_SIZE, data, past), 0);
  // Written out first: ext4 counts its extent block only once the delayed
  // allocation is made, which writeback may do at any time after.
  ASSERT_EQ(fsync(deep), 0);
  struct stat before;
  ASSERT_EQ(fstat(deep, &before), 0);
  {
    fusetest::Mount m(backing.path, mnt.path, 1);
    ASSERT_TRUE(m.mounted()) << m.err();
    // Full: base and data leave less than the blocks past the deep end.
    EXPECT_EQ(statfs_used(mnt.path), static_cast<unsigned long long>(GiB));
    long long accepted = 0;
    const int fd = open(m.at("more").c_str(), O_WRONLY | O_CREAT, 0644);
    int error = fd < 0 ? errno : 0;
    const std::string chunk(MiB, 'm');
    while (error == 0 && accepted < 50 * MiB) {
      const ssize_t n = write(fd, chunk.data(), chunk.size());
      if (n < 0)
        error = errno;
      else
        accepted += n;
    }
    if (fd >= 0) close(fd);
    EXPECT_EQ(error, ENOSPC);
    EXPECT_LT(accepted, MiB);
    EXPECT_EQ(m.stop(), 0) << m.err();
  }
  // Nothing was cut: neither the file out of reach nor the others.
  EXPECT_EQ(fusetest::file_size(backing.path + "/base"), base);
  struct stat after;
  ASSERT_EQ(fstat(deep, &after), 0);
  EXPECT_EQ(after.st_size, data);
  EXPECT_EQ(after.st_blocks, before.st_blocks);
  std::string back(data, '\0');
  EXPECT_EQ(pread(deep, back.data(), back.size(), 0), static_cast<ssize_t>(data));
  EXPECT_TRUE(back == bytes);
  close(deep);
  // Deeper than the fixture's own removal reaches: taken apart from below.
  std::vector<int> levels = {open(backing.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  while (levels.size() < 22 && levels.back() >= 0)
    levels.push_back(openat(levels.back(), level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(levels.back(), 0);
  EXPECT_EQ(unlinkat(levels.back(), "f", 0), 0);
  for (size_t i = levels.size() - 1; i > 0; --i) {
    close(levels[i]);
    EXPECT_EQ(unlinkat(levels[i - 1], level.c_str(), AT_REMOVEDIR), 0);
  }
  close(levels[0]);
}

// XFS keeps blocks past the end of a growing file that was closed again and
// again (its speculative preallocation: a file just past 32 MiB holds
// 64 MiB) until it trims them itself, minutes later. Two appenders in step
// that take the rest of the quota through the mount go over it with them.
TEST(FuseQuota, AppendersOnXfsLoseNoSyncedByteToTheBlocksItKeepsPastTheirEnds) {
  REQUIRE_FUSE();
  rig::TempDir image("fuse-xfs"), backing("fuse-b"), mnt("fuse-m");
  fusetest::LoopXfs xfs(image.path + "/xfs.img", backing.path, 2 * GiB);
  REQUIRE_LOOP_XFS(xfs);
  constexpr long long base = GiB - 120 * MiB;
  ASSERT_TRUE(fusetest::allocate_file(backing.path + "/base", base, time(nullptr) - 1000));
  const std::string names[2] = {"g0", "g1"};
  std::string accepted[2];
  {
    fusetest::Mount m(backing.path, mnt.path, 1);
    ASSERT_TRUE(m.mounted()) << m.err();
    int error = 0;
    while (error == 0 && accepted[0].size() < static_cast<size_t>(GiB)) {
      for (int k = 0; k < 2; ++k) {
        const std::string chunk(64 * 1024, static_cast<char>('a' + accepted[k].size() / MiB % 26));
        const int fd = open(m.at(names[k]).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ASSERT_GE(fd, 0) << strerror(errno);
        const ssize_t n = write(fd, chunk.data(), chunk.size());
        if (n < 0)
          error = errno;
        else
          accepted[k].append(chunk, 0, n);
        ASSERT_EQ(fsync(fd), 0);
        ASSERT_EQ(close(fd), 0);
      }
    }
    EXPECT_EQ(error, ENOSPC);
    EXPECT_EQ(m.stop(), 0) << m.err();
  }
  fusetest::Mount again(backing.path, mnt.path, 1);
  ASSERT_TRUE(again.mounted()) << again.err();
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(fusetest::file_size(backing.path + "/" + names[k]), static_cast<long long>(accepted[k].size()));
    EXPECT_TRUE(rig::read_file(backing.path + "/" + names[k]) == accepted[k]) << names[k];
  }
  EXPECT_EQ(fusetest::file_size(backing.path + "/base"), base);
  EXPECT_LE(fusetest::tree_bytes(backing.path), static_cast<unsigned long long>(GiB));
  EXPECT_EQ(again.stop(), 0) << again.err();
}

// A file of the given bytes through the mount; false when it cannot be made.
bool write_through(const std::string& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  const bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return close(fd) == 0 && ok;
}

// XFS preallocates blocks past the end of a growing file, which admission
// (blocks up to the size) never added: giving a file's blocks back takes
// off the used space no more than admission added for them. Grown and given
// back again and again while no walk corrects the figure (walks of large
// trees are far apart), the figure stays with the tree, and a file then
// written to ENOSPC and fsynced keeps every byte.
TEST(FuseQuota, FilesGrownAndGivenBackOnXfsLeaveTheUsedSpaceWithTheTree) {
  REQUIRE_SEAMS();
  rig::TempDir image("fuse-xfs"), backing("fuse-b"), mnt("fuse-m");
  fusetest::LoopXfs xfs(image.path + "/xfs.img", backing.path, 2 * GiB);
  REQUIRE_LOOP_XFS(xfs);
  constexpr long long base = 960 * MiB;
  ASSERT_TRUE(fusetest::allocate_file(backing.path + "/base", base, time(nullptr) - 1000));
  ASSERT_EQ(mkdir((backing.path + "/d").c_str(), 0755), 0);
  const struct {
    const char* what;
    std::function<int(const std::string& path)> give_back;
  } cases[] = {
      {"truncated to nothing", [](const std::string& p) { return truncate(p.c_str(), 0); }},
      {"unlinked", [](const std::string& p) { return unlink(p.c_str()); }},
      {"renamed over", [](const std::string& p) {
         return write_through(p + ".new", "") ? rename((p + ".new").c_str(), p.c_str()) : -1;
       }},
  };
  const std::string chunk(MiB, 'g');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string accepted;
    {
      const fusetest::Seams seams;
      fusetest::Mount m(backing.path, mnt.path, 1, {}, "tarn_fuse_seams", "", seams.launch());
      ASSERT_TRUE(m.mounted()) << m.err();
      // The first walk stops in d until the end: nothing but the mount's
      // own accounting moves the figure meanwhile.
      ASSERT_TRUE(fusetest::hold_walk_entering(seams, m, "d"));
      // XFS keeps about 5 MiB past the end of each.
      for (int cycle = 0; cycle < 12; ++cycle) {
        // Appended in two opens: XFS keeps what it preallocated for a file
        // closed again and again.
        for (int k = 0; k < 2; ++k) {
          const int fd = open(m.at("g").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
          ASSERT_GE(fd, 0) << strerror(errno);
          for (int i = 0; i < 4; ++i) ASSERT_EQ(write(fd, chunk.data(), MiB), MiB) << cycle;
          ASSERT_EQ(close(fd), 0);
        }
        ASSERT_EQ(c.give_back(m.at("g")), 0) << cycle << ": " << strerror(errno);
      }
      EXPECT_GE(statfs_used(mnt.path) + 4 * MiB, fusetest::tree_bytes(backing.path));
      const int filler = open(m.at("fill").c_str(), O_WRONLY | O_CREAT, 0644);
      ASSERT_GE(filler, 0);
      accepted = fill_up(filler);
      ASSERT_EQ(fsync(filler), 0);
      ASSERT_EQ(close(filler), 0);
      seams.release("-enter-d");
      EXPECT_EQ(m.stop(), 0) << m.err();
    }
    // A start measures the tree, and cuts only what is over the quota.
    fusetest::Mount again(backing.path, mnt.path, 1);
    ASSERT_TRUE(again.mounted()) << again.err();
    EXPECT_EQ(fusetest::file_size(backing.path + "/fill"), static_cast<long long>(accepted.size()));
    EXPECT_TRUE(rig::read_file(backing.path + "/fill") == accepted);
    EXPECT_EQ(fusetest::file_size(backing.path + "/base"), base);
    EXPECT_LE(fusetest::tree_bytes(backing.path), static_cast<unsigned long long>(GiB));
    EXPECT_EQ(again.stop(), 0) << again.err();
    unlink((backing.path + "/fill").c_str());
    unlink((backing.path + "/g").c_str());
    unlink((backing.path + "/walk-asker").c_str());
  }
}

// The byte of mebibyte `i` of file `k` written in order below.
char nth_mebibyte(int k, long long i) { return static_cast<char>('a' + (k * 7 + i) % 26); }

// True when the file at `path` holds `mebibytes` mebibytes, each of its
// nth_mebibyte(k, ...), and nothing more; every `step`th mebibyte and the
// last are read.
bool holds_mebibytes(const std::string& path, int k, long long mebibytes, long long step = 1) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  std::string chunk(MiB, '\0'), expected(MiB, '\0');
  const auto holds = [&](long long i) {
    expected.assign(MiB, nth_mebibyte(k, i));
    return pread(fd, chunk.data(), MiB, i * MiB) == MiB && chunk == expected;
  };
  bool same = holds(mebibytes - 1);
  for (long long i = 0; same && i < mebibytes; i += step) same = holds(i);
  struct stat st;
  same = same && fstat(fd, &st) == 0 && st.st_size == mebibytes * MiB;
  close(fd);
  return same;
}

// XFS preallocates far past the end of a file written in order (a file of
// 600 MiB held 1023 MiB) until its close. None of that takes the renter's
// quota: files written in order to nine tenths of an empty quota, with
// walks counting the tree meanwhile, are accepted whole, and read back once
// synced (through the mount a mebibyte in 64, on the backing file system
// all of it). One file, and four written in parallel.
TEST(FuseQuota, FilesWrittenInOrderOnXfsToNineTenthsOfAnEmptyQuotaAreAcceptedWhole) {
  REQUIRE_SEAMS();
  constexpr long long mebibytes = 920;
  for (const int files : {1, 4}) {
    SCOPED_TRACE(files);
    rig::TempDir image("fuse-xfs"), backing("fuse-b"), mnt("fuse-m");
    fusetest::LoopXfs xfs(image.path + "/xfs.img", backing.path, 2 * GiB);
    REQUIRE_LOOP_XFS(xfs);
    const fusetest::Seams seams;
    fusetest::Mount m(backing.path, mnt.path, 1, {}, "tarn_fuse_seams", "", seams.launch());
    ASSERT_TRUE(m.mounted()) << m.err();
    seams.walk_on_every_statfs();
    const long long share = mebibytes / files;
    std::vector<int> errors(files, 0);
    std::vector<long long> written(files, 0);
    std::vector<std::thread> writers;
    for (int k = 0; k < files; ++k)
      writers.emplace_back([&, k] {
        const int fd = open(m.at("f" + std::to_string(k)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) {
          errors[k] = errno;
          return;
        }
        std::string chunk;
        for (long long i = 0; i < share; ++i) {
          chunk.assign(MiB, nth_mebibyte(k, i));
          if (write(fd, chunk.data(), MiB) != MiB) {
            errors[k] = errno;
            break;
          }
          ++written[k];
          // A walk now and then, while the files grow.
          if (i % 16 == 15) statfs_used(mnt.path);
        }
        if (errors[k] == 0 && fsync(fd) != 0) errors[k] = errno;
        if (close(fd) != 0 && errors[k] == 0) errors[k] = errno;
      });
    for (auto& w : writers) w.join();
    for (int k = 0; k < files; ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(errors[k], 0) << strerror(errors[k]);
      EXPECT_EQ(written[k], share);
      EXPECT_TRUE(holds_mebibytes(m.at("f" + std::to_string(k)), k, share, 64));
      EXPECT_TRUE(holds_mebibytes(backing.path + "/f" + std::to_string(k), k, share));
    }
    EXPECT_EQ(m.stop(), 0) << m.err();
  }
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
