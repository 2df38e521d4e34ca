// A backing file system that is (nearly) full, whatever the quota: a write
// either fails and changes no byte of the file or reports the count that
// landed, and a renter can still free space by removing names, truncating
// and renaming, while bytes a window cannot write out stay with their file.
// On XFS and ext4 images filled from the host, beside the backing directory.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "tests/fuse/fuse_fixture.h"

namespace {

constexpr long long KiB = 1024;
constexpr long long MiB = 1 << 20;

std::string pattern(size_t length, unsigned seed) {
  std::string s(length, '\0');
  for (size_t i = 0; i < length; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096 + seed) % 26);
  return s;
}

long long free_bytes(const std::string& dir) {
  struct statvfs sv;
  if (statvfs(dir.c_str(), &sv) != 0) return -1;
  return static_cast<long long>(sv.f_bfree) * static_cast<long long>(sv.f_frsize);
}

// Grows `filler` (beside the backing directory) until the file system
// takes no more, then gives `leave` bytes of it back. (statfs cannot tell:
// ext4 counts the clusters it keeps for itself as free.)
void leave_room(const std::string& filler, long long leave) {
  const int fd = open(filler.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << strerror(errno);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  off_t size = st.st_size;
  for (long long chunk = 64 * MiB; chunk >= 4 * KiB;) {
    if (fallocate(fd, 0, size, chunk) == 0) {
      size += chunk;
    } else {
      chunk /= 2;
    }
  }
  if (leave > 0) {
    EXPECT_EQ(ftruncate(fd, std::max<off_t>(size - leave, 0)), 0);
  }
  EXPECT_EQ(fsync(fd), 0);
  close(fd);
}

// Waits up to 20 s for the file system to have `bytes` free (XFS frees the
// blocks of a removed file in the background).
bool wait_free(const std::string& dir, long long bytes) {
  for (int i = 0; i < 200; ++i) {
    if (free_bytes(dir) >= bytes) return true;
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      syncfs(fd);
      close(fd);
    }
    if (free_bytes(dir) >= bytes) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// A file system of `type` on a loop image: the backing directory "tree" at
// its root, and beside it the host's files that fill it.
struct Disk {
  explicit Disk(const std::string& type) : loop(image.path + "/disk.img", root.path, 512 * MiB, type) {
    if (loop.error().empty()) mkdir(backing().c_str(), 0755);
  }
  std::string backing() const { return root.path + "/tree"; }
  rig::TempDir image{"fuse-img"}, root{"fuse-disk"};
  fusetest::LoopImage loop;
};

// The bytes of `content` outside [from, upto).
std::string outside(const std::string& content, size_t from, size_t upto) {
  from = std::min(from, content.size());
  upto = std::min(std::max(upto, from), content.size());
  return content.substr(0, from) + "|" + content.substr(upto);
}

// A fsynced file written through the mount, then the backing file system
// filled from the host to within 256 KiB, then one write that straddles
// the file's end (or lies past it). Whatever the write answers, the file
// reads through the mount as the old bytes with exactly the reported count
// of new ones laid over them, and the backing file holds the old bytes
// outside that count; a refused write allocated nothing.
void writes_straddling_the_end(const std::string& program, const std::string& type) {
  SCOPED_TRACE(type);
  const Disk disk(type);
  REQUIRE_LOOP_IMAGE(disk.loop);
  const std::string backing = disk.backing(), filler = disk.root.path + "/filler";
  rig::TempDir mnt("fuse-m");
  fusetest::Mount m(backing, mnt.path, 1, {}, program);
  ASSERT_TRUE(m.mounted()) << m.err();
  const struct {
    const char* what;
    long long size, offset, length;
  } cases[] = {
      {"straight to the file, 2 MiB at 512 KiB", MiB, 512 * KiB, 2 * MiB},
      {"straight to the file, 600 KiB at 900 KiB", MiB, 900 * KiB, 600 * KiB},
      {"straight to the file, past a gap after its end", MiB, MiB + 512 * KiB, 600 * KiB},
      {"across the edge of a window", 4 * MiB - 64 * KiB, 4 * MiB - 128 * KiB, 448 * KiB},
      {"through the window", MiB, 900 * KiB, 500 * KiB},
  };
  unsigned seed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "f" + std::to_string(++seed);
    const std::string old = pattern(c.size, seed), data = pattern(c.length, seed + 13);
    // Room made again for each file.
    ASSERT_TRUE(truncate(filler.c_str(), 0) == 0 || errno == ENOENT) << strerror(errno);
    ASSERT_TRUE(fusetest::write_through(m.at(name), old));
    const int fd = open(m.at(name).c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(fsync(fd), 0);
    leave_room(filler, 256 * KiB);
    const long long blocks_before = fusetest::allocated(backing + "/" + name);
    const ssize_t n = pwrite(fd, data.data(), c.length, c.offset);
    const int error = errno;
    const bool synced = fsync(fd) == 0;
    close(fd);
    std::string expected = old;
    if (n < 0) {
      EXPECT_EQ(error, ENOSPC) << strerror(error);
      EXPECT_EQ(fusetest::allocated(backing + "/" + name), blocks_before);
    } else {
      EXPECT_GT(n, 0);
      EXPECT_LE(n, c.length);
      expected.resize(std::max<size_t>(old.size(), c.offset + n), '\0');
      expected.replace(c.offset, n, data.substr(0, n));
    }
    const size_t count = n < 0 ? 0 : n;
    const std::string through = rig::read_file(m.at(name)), on_disk = rig::read_file(backing + "/" + name);
    EXPECT_EQ(through.size(), expected.size()) << "reported " << n;
    EXPECT_TRUE(through == expected) << "reported " << n;
    // A window that could not be written out whole holds the rest of the
    // reported bytes; nothing outside them changed on disk.
    if (synced) {
      EXPECT_TRUE(on_disk == expected) << "reported " << n;
    } else {
      EXPECT_LE(on_disk.size(), expected.size());
      EXPECT_TRUE(outside(on_disk, c.offset, c.offset + count) ==
                  outside(expected.substr(0, on_disk.size()), c.offset, c.offset + count))
          << "reported " << n;
    }
  }
  EXPECT_EQ(m.stop(), 0) << m.err();
  EXPECT_EQ(m.err().find("Sanitizer"), std::string::npos) << m.err();
}

// A file of two names whose window holds an acknowledged append that the
// full backing file system cannot take: fsync fails, and yet removing a
// name, truncating, ftruncating and renaming work; the truncations drop the
// unwritten bytes past the new end and write out those below it, and the
// others leave them with the file (fsync still reports them until space
// comes back). Each freeing one frees the blocks.
void freeing_on_a_full_backing(const std::string& program, const std::string& type) {
  SCOPED_TRACE(type);
  const Disk disk(type);
  REQUIRE_LOOP_IMAGE(disk.loop);
  const std::string backing = disk.backing();
  rig::TempDir mnt("fuse-m");
  fusetest::Mount m(backing, mnt.path, 1, {}, program);
  ASSERT_TRUE(m.mounted()) << m.err();
  enum class op { unlink_names, truncate_path, ftruncate_handle, truncate_to_half, rename_names };
  const struct {
    const char* what;
    op how;
    long long frees;
  } cases[] = {
      {"unlink", op::unlink_names, MiB},
      {"truncate", op::truncate_path, MiB},
      {"ftruncate", op::ftruncate_handle, MiB},
      {"truncate to half, an overwrite below the new end unwritten", op::truncate_to_half, MiB / 2},
      {"rename", op::rename_names, MiB},
  };
  const std::string old = pattern(MiB, 1), tail = pattern(4 * KiB, 2);
  // Every file first, while there is room, each in a directory of its own
  // (an XFS directory of a few names needs no block to change them); the
  // handles through the second names.
  int fds[std::size(cases)];
  for (size_t k = 0; k < std::size(cases); ++k) {
    ASSERT_EQ(mkdir(m.at(std::to_string(k)).c_str(), 0755), 0) << strerror(errno);
    const std::string first = m.at(std::to_string(k) + "/a"), second = m.at(std::to_string(k) + "/b");
    ASSERT_TRUE(fusetest::write_through(first, old));
    ASSERT_EQ(link(first.c_str(), second.c_str()), 0) << strerror(errno);
    fds[k] = open(second.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fds[k], 0) << strerror(errno);
    ASSERT_EQ(fsync(fds[k]), 0);
  }
  ASSERT_TRUE(fusetest::write_through(m.at("victim"), pattern(MiB, 3)));
  auto filler = [&](size_t k) { return disk.root.path + "/filler" + std::to_string(k); };
  for (size_t k = 0; k < std::size(cases); ++k) rig::write_file(filler(k), "");
  const int victim = open(m.at("victim").c_str(), O_RDONLY);
  ASSERT_GE(victim, 0);
  ASSERT_EQ(fsync(victim), 0);
  close(victim);
  for (size_t k = 0; k < std::size(cases); ++k) {
    const auto& c = cases[k];
    SCOPED_TRACE(c.what);
    const std::string a = std::to_string(k) + "/a", b = std::to_string(k) + "/b", moved = std::to_string(k) + "/c";
    leave_room(filler(k), 0);
    ASSERT_EQ(write(fds[k], tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
    const std::string over(4 * KiB, 'X');
    if (c.how == op::truncate_to_half) {
      const int other = open(m.at(a).c_str(), O_WRONLY);
      ASSERT_GE(other, 0);
      ASSERT_EQ(pwrite(other, over.data(), over.size(), 100 * KiB), static_cast<ssize_t>(over.size()));
      close(other);  // its flush fails, as the window's write-out must
    }
    ASSERT_EQ(fsync(fds[k]), -1);
    ASSERT_EQ(errno, ENOSPC);
    const long long free_before = free_bytes(disk.root.path);
    switch (c.how) {
      case op::unlink_names:
        EXPECT_EQ(unlink(m.at(a).c_str()), 0) << strerror(errno);
        EXPECT_EQ(fsync(fds[k]), -1);
        EXPECT_EQ(errno, ENOSPC);
        EXPECT_TRUE(rig::read_file(m.at(b)) == old + tail);
        // The name the handle is open by: hidden until the close, then gone.
        EXPECT_EQ(unlink(m.at(b).c_str()), 0) << strerror(errno);
        // The close may report the failed write-out too; the bytes go with
        // the file's last name.
        close(fds[k]);
        fds[k] = -1;
        break;
      case op::truncate_path:
      case op::ftruncate_handle:
        if (c.how == op::truncate_path) {
          EXPECT_EQ(truncate(m.at(a).c_str(), 0), 0) << strerror(errno);
        } else {
          EXPECT_EQ(ftruncate(fds[k], 0), 0) << strerror(errno);
        }
        EXPECT_EQ(fusetest::allocated(backing + "/" + a), 0);
        EXPECT_EQ(fusetest::file_size(m.at(b)), 0);
        EXPECT_TRUE(rig::read_file(m.at(a)).empty());
        // Nothing is left to write out.
        EXPECT_EQ(fsync(fds[k]), 0) << strerror(errno);
        break;
      case op::truncate_to_half: {
        EXPECT_EQ(truncate(m.at(a).c_str(), MiB / 2), 0) << strerror(errno);
        // The overwrite below the new end was written out, the append dropped.
        EXPECT_EQ(fsync(fds[k]), 0) << strerror(errno);
        const std::string half = old.substr(0, 100 * KiB) + over + old.substr(104 * KiB, MiB / 2 - 104 * KiB);
        EXPECT_TRUE(rig::read_file(backing + "/" + a) == half);
        EXPECT_TRUE(rig::read_file(m.at(b)) == half);
        break;
      }
      case op::rename_names:
        EXPECT_EQ(rename(m.at(a).c_str(), m.at(moved).c_str()), 0) << strerror(errno);
        EXPECT_EQ(fsync(fds[k]), -1);
        EXPECT_EQ(errno, ENOSPC);
        // Over a file of its own: that one's blocks go.
        EXPECT_EQ(rename(m.at(moved).c_str(), m.at("victim").c_str()), 0) << strerror(errno);
        break;
    }
    EXPECT_TRUE(wait_free(disk.root.path, free_before + c.frees - 64 * KiB))
        << free_bytes(disk.root.path) - free_before << " bytes freed";
    if (c.how == op::rename_names) {
      // With room again the window's bytes reach the file under its new name.
      EXPECT_EQ(fsync(fds[k]), 0) << strerror(errno);
      EXPECT_TRUE(rig::read_file(backing + "/victim") == old + tail);
      EXPECT_TRUE(rig::read_file(m.at(b)) == old + tail);
    }
  }
  for (int fd : fds) {
    if (fd >= 0) {
      EXPECT_EQ(close(fd), 0);
    }
  }
  EXPECT_EQ(m.stop(), 0) << m.err();
  EXPECT_EQ(m.err().find("Sanitizer"), std::string::npos) << m.err();
}

TEST(FuseFullBacking, AWriteStraddlingTheEndChangesOnlyTheBytesItReports) {
  REQUIRE_FUSE();
  for (const char* type : {"xfs", "ext4"}) writes_straddling_the_end("tarn_fuse", type);
}

TEST(FuseFullBacking, NamesCanBeRemovedFilesTruncatedAndRenamedWhileAWindowCannotBeWrittenOut) {
  REQUIRE_FUSE();
  for (const char* type : {"xfs", "ext4"}) freeing_on_a_full_backing("tarn_fuse", type);
}

TEST(FuseFullBacking, WritesAndFreeingOnAFullBackingUnderThreadSanitizer) {
  REQUIRE_FUSE();
  REQUIRE_TSAN_PROGRAM();
  for (const char* type : {"xfs", "ext4"}) {
    writes_straddling_the_end("tarn_fuse_tsan", type);
    freeing_on_a_full_backing("tarn_fuse_tsan", type);
  }
}

}  // namespace
