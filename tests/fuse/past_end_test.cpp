// The blocks file systems keep past the ends of files: a cut gives them
// back before any byte, a file too deep to reach counts them, and on XFS,
// which preallocates far past the end of a growing file, neither appends,
// files grown and given back, files written in order, ends cut back and
// written again, writes refused nor writes a truncation overtook take space
// beside the quota.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/fuse/fuse_fixture.h"

namespace {

constexpr long long MiB = 1 << 20;
constexpr long long GiB = 1LL << 30;
constexpr long long block = 4096;

using fusetest::allocated;
using fusetest::file_with_blocks_past_its_end;
using fusetest::fill_up;
using fusetest::statfs_used;
using fusetest::write_through;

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
// that take the rest of the quota through the mount lose no synced byte,
// and the tree stays within the quota.
TEST(FuseQuota, AppendersOnXfsLoseNoSyncedByteToTheBlocksItKeepsPastTheirEnds) {
  REQUIRE_FUSE();
  rig::TempDir image("fuse-xfs"), backing("fuse-b"), mnt("fuse-m");
  fusetest::LoopImage xfs(image.path + "/xfs.img", backing.path, 2 * GiB);
  REQUIRE_LOOP_IMAGE(xfs);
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

// Blocks XFS preallocates past the end of a growing file are blocks that
// admission (blocks up to the size) never added: giving a file's blocks
// back takes off the used space no more than admission added for them. Grown and given
// back again and again while no walk corrects the figure (walks of large
// trees are far apart), the figure stays with the tree, and a file then
// written to ENOSPC and fsynced keeps every byte.
TEST(FuseQuota, FilesGrownAndGivenBackOnXfsLeaveTheUsedSpaceWithTheTree) {
  REQUIRE_SEAMS();
  rig::TempDir image("fuse-xfs"), backing("fuse-b"), mnt("fuse-m");
  fusetest::LoopImage xfs(image.path + "/xfs.img", backing.path, 2 * GiB);
  REQUIRE_LOOP_IMAGE(xfs);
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
// 600 MiB held 1023 MiB) until its close. None of that may take the renter's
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
    fusetest::LoopImage xfs(image.path + "/xfs.img", backing.path, 2 * GiB);
    REQUIRE_LOOP_IMAGE(xfs);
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

// A renter keeps three files of 300 MiB open and, every 0.2 s, cuts each
// end back and writes it again. XFS gives a file that grows at its end
// blocks far past it (as much again as the file holds), keeps them while
// the file is open, and each cut frees them for the next write to take
// again. Fifty rounds: the backing directory holds no more than the quota
// and a tenth whenever it is looked at, on XFS as on ext4, and on an XFS
// whose st_blksize (a 64 KiB stripe with largeio, the page size on some
// hosts) is larger than the blocks it allocates, where a regrowth of a
// block is smaller than st_blksize; df on the mount says what it holds, and
// every file keeps its bytes.
TEST(FuseQuota, EndsCutBackAndWrittenAgainKeepTheBackingDirectoryWithinTheQuota) {
  REQUIRE_FUSE();
  constexpr int files = 3;
  constexpr int rounds = 50;
  const struct {
    const char* type;
    const char* mkfs_options;
    const char* mount_options;
    long long length;
    long long regrown;  // cut back and written again each round
  } cases[] = {
      {"xfs", "", "", 300 * MiB, MiB},
      {"ext4", "", "", 300 * MiB, MiB},
      {"xfs", "-d su=64k,sw=1", "largeio", 300 * MiB + 2 * block, block},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.mkfs_options + " " + c.mount_options);
    rig::TempDir image("fuse-img"), backing("fuse-b"), mnt("fuse-m");
    fusetest::LoopImage disk(image.path + "/disk.img", backing.path, 3 * GiB, c.type, c.mkfs_options,
                             c.mount_options);
    REQUIRE_LOOP_IMAGE(disk);
    fusetest::Mount m(backing.path, mnt.path, 1);
    ASSERT_TRUE(m.mounted()) << m.err();
    std::vector<int> fds;
    for (int k = 0; k < files; ++k) {
      const int fd = open(m.at("f" + std::to_string(k)).c_str(), O_WRONLY | O_CREAT, 0644);
      ASSERT_GE(fd, 0) << strerror(errno);
      fds.push_back(fd);
      const std::string chunk(MiB, static_cast<char>('a' + k));
      for (long long at = 0; at < c.length; at += MiB) {
        const long long n = std::min(MiB, c.length - at);
        ASSERT_EQ(write(fd, chunk.data(), n), n) << k << ", " << at;
      }
    }
    // Looked at twice a second beside the renter, and after each of its
    // rounds, when a write has just grown every end again (written out at
    // once: a small one stays in its window until then).
    std::atomic<bool> done{false};
    std::vector<unsigned long long> sampled, after_rounds;
    std::thread sampler([&] {
      while (!done) {
        sampled.push_back(fusetest::tree_bytes(backing.path));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    });
    for (int round = 0; round < rounds; ++round) {
      for (int k = 0; k < files; ++k) {
        const std::string chunk(c.regrown, static_cast<char>('a' + k));
        EXPECT_EQ(ftruncate(fds[k], c.length - c.regrown), 0) << strerror(errno);
        EXPECT_EQ(pwrite(fds[k], chunk.data(), c.regrown, c.length - c.regrown), c.regrown) << strerror(errno);
        EXPECT_EQ(fsync(fds[k]), 0) << strerror(errno);
      }
      after_rounds.push_back(fusetest::tree_bytes(backing.path));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    done = true;
    sampler.join();
    std::vector<unsigned long long> held = after_rounds;
    held.insert(held.end(), sampled.begin(), sampled.end());
    EXPECT_LE(*std::max_element(held.begin(), held.end()), static_cast<unsigned long long>(GiB + GiB / 10));
    EXPECT_LE(fusetest::tree_bytes(backing.path), statfs_used(mnt.path) + 4 * MiB);
    // The bytes written again, and a mebibyte in 32 of the others.
    std::string back(MiB, '\0');
    for (int k = 0; k < files; ++k) {
      EXPECT_EQ(close(fds[k]), 0);
      const int fd = open((backing.path + "/f" + std::to_string(k)).c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(fusetest::file_size(backing.path + "/f" + std::to_string(k)), c.length);
      for (long long at = c.length - MiB; at >= 0; at -= 32 * MiB) {
        EXPECT_EQ(pread(fd, back.data(), MiB, at), MiB);
        EXPECT_TRUE(back == std::string(MiB, static_cast<char>('a' + k))) << k << ", " << at;
      }
      close(fd);
    }
    EXPECT_EQ(m.stop(), 0) << m.err();
  }
}

// Writes far past the ends of files, straight to the backing file, that
// the backing file system refuses: O_DIRECT writes of a length that is no
// multiple of a sector, from twenty files (the backing file would refuse
// them), and writes into a backing file system short of room (placed
// beside the mount). A refused write leaves nothing behind, neither the
// blocks allocated for it (XFS) nor the zeros written before it, so the
// backing directory stays within the quota however often a renter fails;
// an O_DIRECT write through the mount takes any length and place, as
// O_DIRECT on FUSE does, and reads back.
TEST(FuseQuota, WritesTheBackingFileSystemRefusesLeaveNothingBehind) {
  REQUIRE_FUSE();
  constexpr int files = 20;
  constexpr long long far = 100 * MiB, length = 512 * 1024 + 1;
  const struct {
    const char* type;
    bool direct;  // else the backing file system has 64 MiB left
  } cases[] = {{"xfs", true}, {"ext4", true}, {"xfs", false}, {"ext4", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + (c.direct ? ", O_DIRECT" : ", short of room"));
    rig::TempDir image("fuse-img"), backing("fuse-b"), mnt("fuse-m");
    fusetest::LoopImage disk(image.path + "/disk.img", backing.path, c.direct ? 3 * GiB : GiB / 2, c.type);
    REQUIRE_LOOP_IMAGE(disk);
    if (!c.direct) {
      struct statvfs sv;
      ASSERT_EQ(statvfs(backing.path.c_str(), &sv), 0);
      const long long room = static_cast<long long>(sv.f_bavail) * static_cast<long long>(sv.f_frsize);
      ASSERT_TRUE(fusetest::allocate_file(backing.path + "/filler", room - 64 * MiB, time(nullptr) - 1000));
    }
    std::vector<int> errors(files, 0);
    {
      fusetest::Mount m(backing.path, mnt.path, 1);
      ASSERT_TRUE(m.mounted()) << m.err();
      for (int k = 0; k < files; ++k) {
        const std::string data(length, static_cast<char>('a' + k));
        // Once the tree is full, a new name may be refused too.
        const int fd = open(m.at("f" + std::to_string(k)).c_str(), O_WRONLY | O_CREAT | (c.direct ? O_DIRECT : 0),
                            0644);
        if (fd < 0) {
          errors[k] = errno;
        } else {
          const ssize_t n = pwrite(fd, data.data(), length, far);
          errors[k] = n < 0 ? errno : 0;
          if (n >= 0) {
            EXPECT_EQ(n, length);
          }
          EXPECT_EQ(close(fd), 0);
        }
        EXPECT_TRUE(errors[k] == 0 || errors[k] == ENOSPC) << k << ": " << strerror(errors[k]);
      }
      EXPECT_EQ(m.stop(), 0) << m.err();
    }
    if (c.direct) {
      EXPECT_EQ(errors[0], 0) << "no O_DIRECT write went through";
    } else {
      EXPECT_EQ(std::count(errors.begin(), errors.end(), 0), 0);
    }
    for (int k = 0; k < files; ++k) {
      SCOPED_TRACE(k);
      const std::string path = backing.path + "/f" + std::to_string(k);
      if (errors[k] != 0) {
        // Refused, or never made.
        EXPECT_LE(fusetest::file_size(path), 0);
        EXPECT_LE(allocated(path), 0);
        continue;
      }
      EXPECT_EQ(fusetest::file_size(path), far + length);
      const int fd = open(path.c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      std::string back(length, '\0');
      EXPECT_EQ(pread(fd, back.data(), length, far), length);
      EXPECT_TRUE(back == std::string(length, static_cast<char>('a' + k)));
      close(fd);
    }
    EXPECT_LE(fusetest::tree_bytes(backing.path), static_cast<unsigned long long>(GiB + GiB / 10));
  }
}

// A write admitted against the size the file had, which a truncation
// through another name shortens before the write lands (held there), still
// lands on blocks allocated for it, with zeros written before it: the file
// holds its size in blocks and nothing past it (XFS would preallocate past
// the end of a write that grows the file unannounced, and keep it, the
// file being marked preallocated by the allocations before), on XFS as on
// ext4, with its end cut back or cut far below the write.
TEST(FuseQuota, AWriteAdmittedBeforeATruncationLandsOnBlocksAllocatedForIt) {
  REQUIRE_SEAMS();
  constexpr long long length = 64 * MiB, at = length - MiB;
  for (const char* type : {"xfs", "ext4"}) {
    for (const long long cut_to : {at, 32 * MiB}) {
      SCOPED_TRACE(std::string(type) + ", cut to " + std::to_string(cut_to));
      rig::TempDir image("fuse-img"), backing("fuse-b"), mnt("fuse-m");
      fusetest::LoopImage disk(image.path + "/disk.img", backing.path, GiB, type);
      REQUIRE_LOOP_IMAGE(disk);
      const fusetest::Seams seams;
      fusetest::Mount m(backing.path, mnt.path, 1, {}, "tarn_fuse_seams", "", seams.launch());
      ASSERT_TRUE(m.mounted()) << m.err();
      const int fd = open(m.at("f").c_str(), O_WRONLY | O_CREAT, 0644);
      ASSERT_GE(fd, 0) << strerror(errno);
      const std::string old(MiB, 'o'), chunk(MiB, 'w');
      for (long long i = 0; i < length; i += MiB) ASSERT_EQ(write(fd, old.data(), MiB), MiB);
      ASSERT_EQ(fsync(fd), 0);
      ASSERT_EQ(link(m.at("f").c_str(), m.at("g").c_str()), 0);
      seams.arm("-admitted");
      auto written = std::async(std::launch::async, [&] { return pwrite(fd, chunk.data(), MiB, at); });
      ASSERT_TRUE(seams.held("-admitted"));
      EXPECT_EQ(truncate(m.at("g").c_str(), cut_to), 0) << strerror(errno);
      seams.release("-admitted");
      EXPECT_EQ(written.get(), MiB);
      ASSERT_EQ(fsync(fd), 0);
      const std::string path = backing.path + "/f";
      EXPECT_EQ(fusetest::file_size(path), length);
      EXPECT_GE(allocated(path), length);
      EXPECT_LE(allocated(path), length + 4 * block);
      EXPECT_EQ(close(fd), 0);
      EXPECT_LE(allocated(path), length + 4 * block);
      const std::string bytes = rig::read_file(path);
      ASSERT_EQ(static_cast<long long>(bytes.size()), length);
      EXPECT_TRUE(bytes.substr(0, cut_to) == std::string(cut_to, 'o'));
      EXPECT_TRUE(bytes.substr(cut_to, at - cut_to) == std::string(at - cut_to, '\0'));
      EXPECT_TRUE(bytes.substr(at) == chunk);
      EXPECT_EQ(m.stop(), 0) << m.err();
    }
  }
}

// A write that fills a hole of a file placed beside the mount and makes it
// longer is measured on disk. Blocks allocated past the file's end beside
// the mount while the write is on its way (held once admitted) are given
// back before it lands on XFS; they are not the write's: the used space
// grows by what the write took, while no walk corrects it (one is held
// meanwhile).
TEST(FuseQuota, AWriteIntoAHoleThatGrowsAFileWithBlocksPastItsEndIsCountedWhole) {
  REQUIRE_SEAMS();
  rig::TempDir image("fuse-xfs"), backing("fuse-b"), mnt("fuse-m");
  fusetest::LoopImage xfs(image.path + "/xfs.img", backing.path, 2 * GiB);
  REQUIRE_LOOP_IMAGE(xfs);
  ASSERT_TRUE(fusetest::allocate_file(backing.path + "/base", 900 * MiB, time(nullptr) - 1000));
  ASSERT_EQ(mkdir((backing.path + "/d").c_str(), 0755), 0);
  // 7 MiB of data and a hole up to its size of 8 MiB (written within the
  // size, so that XFS preallocates nothing there).
  constexpr long long size = 8 * MiB;
  const std::string path = backing.path + "/h";
  {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    const std::string data(size - MiB, 'h');
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(fsync(fd), 0);
    close(fd);
  }
  ASSERT_EQ(allocated(path), size - MiB);
  const fusetest::Seams seams;
  fusetest::Mount m(backing.path, mnt.path, 1, {}, "tarn_fuse_seams", "", seams.launch());
  ASSERT_TRUE(m.mounted()) << m.err();
  ASSERT_TRUE(fusetest::hold_walk_entering(seams, m, "d"));
  const unsigned long long before = statfs_used(mnt.path);
  const int fd = open(m.at("h").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::string chunk(MiB, 'w');
  seams.arm("-admitted");
  auto written = std::async(std::launch::async, [&] { return pwrite(fd, chunk.data(), MiB, size - MiB / 2); });
  ASSERT_TRUE(seams.held("-admitted"));
  {
    const int beside = open(path.c_str(), O_WRONLY);
    ASSERT_GE(beside, 0);
    EXPECT_EQ(fallocate(beside, FALLOC_FL_KEEP_SIZE, size, 64 * MiB), 0);
    close(beside);
  }
  seams.release("-admitted");
  EXPECT_EQ(written.get(), MiB);
  EXPECT_EQ(close(fd), 0);
  const unsigned long long after = statfs_used(mnt.path);
  // Half a mebibyte of the hole, and half of growth.
  EXPECT_GE(after, before + MiB - 2 * block);
  EXPECT_LE(allocated(path), size + MiB / 2 + 4 * block);
  seams.release("-enter-d");
  EXPECT_EQ(m.stop(), 0) << m.err();
}

}  // namespace
