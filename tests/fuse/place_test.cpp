// A walk stays within the backing directory: a directory moved out of it
// during a walk is neither changed nor counted for a cut, and a tree the
// host mounts below it counts, but is neither given back nor cut.
#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/fuse/fuse_fixture.h"

namespace {

constexpr long long MiB = 1 << 20;
constexpr long long GiB = 1LL << 30;

// The path below the backing directory of the deepest of a chain of
// `depth` directories named d.
std::string chain_path(int depth) {
  std::string path = "d";
  for (int i = 1; i < depth; ++i) path += "/d";
  return path;
}

// Writes `bytes` to a new file through the mount and syncs it; false when
// any step fails.
bool write_synced(const std::string& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return false;
  const bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && fsync(fd) == 0;
  return close(fd) == 0 && ok;
}

// A directory is moved out of the backing directory (on the same file
// system: a host operator tidying up) while a walk is inside it, and filled
// where it went. The walk that gives back the blocks past the ends of files
// must not reach what now lies outside: a file there keeps its blocks and
// its change time. What the walk counted out there must not drive a cut:
// the tree is within the quota, and the file written through the mount
// keeps every byte. A level below the root (every directory of the walk
// open) and forty (the upper ones closed, and opened again through their
// children's "..").
TEST(FuseWalkPlace, ADirectoryMovedOutDuringAWalkIsNeitherChangedNorCountedForACut) {
  REQUIRE_SEAMS();
  for (const int depth : {1, 40}) {
    SCOPED_TRACE(depth);
    rig::TempDir image("fuse-xfs"), disk("fuse-x"), mnt("fuse-m");
    fusetest::LoopImage xfs(image.path + "/xfs.img", disk.path, 3 * GiB);
    REQUIRE_LOOP_IMAGE(xfs);
    const std::string backing = disk.path + "/backing", outside = disk.path + "/outside";
    ASSERT_EQ(mkdir(backing.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    ASSERT_TRUE(fusetest::directory_chain(backing, depth));
    const std::string deepest = chain_path(depth);
    const time_t now = time(nullptr);
    ASSERT_TRUE(fusetest::allocate_file(backing + "/old", 800 * MiB, now - 2000));
    const fusetest::Seams seams;
    fusetest::Mount m(backing, mnt.path, 1, {}, "tarn_fuse_seams", "", seams.launch());
    ASSERT_TRUE(m.mounted()) << m.err();
    // The newest file, the first a cut would take.
    std::string acked;
    for (int i = 0; i < 64; ++i) acked += std::string(MiB, static_cast<char>('a' + i % 26));
    ASSERT_TRUE(write_synced(m.at("acked"), acked));
    // Placed behind the mount's back: its blocks past its end bring every
    // walk over the quota, and only the walk that gives them back finds the
    // tree within it. Placed once the seam is armed, so that the first walk
    // to count it is the first held there, whichever asked for it.
    seams.walk_on_every_statfs();
    const std::string entering = "-enter-" + deepest;
    seams.arm(entering);
    const std::string pre = "/" + deepest + "/pre";
    ASSERT_TRUE(fusetest::file_with_blocks_past_its_end(backing + pre, 4096, 'p', 300 * MiB, now - 1000));
    struct stat pre_before;
    ASSERT_EQ(stat((backing + pre).c_str(), &pre_before), 0);
    auto asked = fusetest::statfs_async(mnt.path);
    ASSERT_TRUE(seams.held(entering));  // a walk that finds the tree over the quota
    seams.arm(entering);
    seams.release(entering);
    ASSERT_TRUE(seams.held(entering));  // the one that gives back before a cut
    ASSERT_EQ(rename((backing + "/d").c_str(), (outside + "/d").c_str()), 0);
    const std::string big = outside + "/" + deepest + "/big";
    ASSERT_TRUE(fusetest::allocate_file(big, 400 * MiB, now - 1500));
    const long long big_blocks = fusetest::allocated(big);
    ASSERT_GE(big_blocks, 400 * MiB);
    seams.release(entering);
    EXPECT_EQ(asked.get(), 0);
    struct stat pre_after;
    ASSERT_EQ(stat((outside + pre).c_str(), &pre_after), 0);
    EXPECT_EQ(pre_after.st_blocks, pre_before.st_blocks);
    EXPECT_EQ(pre_after.st_ctim.tv_sec, pre_before.st_ctim.tv_sec);
    EXPECT_EQ(pre_after.st_ctim.tv_nsec, pre_before.st_ctim.tv_nsec);
    EXPECT_EQ(fusetest::allocated(big), big_blocks);
    EXPECT_EQ(fusetest::file_size(backing + "/old"), 800 * MiB);
    EXPECT_EQ(fusetest::file_size(backing + "/acked"), static_cast<long long>(acked.size()));
    EXPECT_TRUE(rig::read_file(backing + "/acked") == acked);
    EXPECT_EQ(m.stop(), 0) << m.err();
  }
}

// A mount the test makes below the backing directory, gone with the holder
// (once whatever is mounted over it went).
class HostMount {
 public:
  HostMount(const std::string& source, const std::string& target, const char* type, unsigned long flags,
            const char* data = nullptr)
      : target_(target), ok_(::mount(source.c_str(), target.c_str(), type, flags, data) == 0) {}
  ~HostMount() {
    if (ok_ && ::umount2(target_.c_str(), 0) != 0) ::umount2(target_.c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }

 private:
  std::string target_;
  bool ok_;
};

// Size and blocks of a file, to tell whether anything changed it.
struct Held {
  long long size, blocks;
  bool operator==(const Held& other) const { return size == other.size && blocks == other.blocks; }
};
Held held(const std::string& path) { return {fusetest::file_size(path), fusetest::allocated(path)}; }

// The host mounts trees below the backing directory: a directory from
// elsewhere on the same file system (a bind mount: its files have the
// tree's own device), a file bound over a name, and a file system of its
// own. They count against the quota like the rest of the tree, and the
// renter's tree with them is over its quota at start; what they hold is
// newer than anything of the renter's, and one file there holds blocks
// past its end. The cut takes the excess (what the mounts hold included,
// their blocks past ends aside) from the renter's newest file, and nothing
// there is given back or cut. Through the mount, what is written there is
// admitted against the quota and what is removed there gives its space
// back, as anywhere in the tree; a file there that a write through the
// mount grows keeps the blocks past its end.
TEST(FuseWalkPlace, TreesMountedBelowTheBackingDirectoryCountButAreNeitherCutNorGivenBack) {
  REQUIRE_FUSE();
  for (const char* type : {"xfs", "ext4"}) {
    SCOPED_TRACE(type);
    rig::TempDir image("fuse-img"), disk("fuse-x"), mnt("fuse-m");
    fusetest::LoopImage loop(image.path + "/disk.img", disk.path, 3 * GiB, type);
    REQUIRE_LOOP_IMAGE(loop);
    const std::string backing = disk.path + "/backing", host = disk.path + "/host";
    ASSERT_EQ(mkdir(backing.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(host.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((backing + "/bound").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((backing + "/tmp").c_str(), 0755), 0);
    rig::write_file(backing + "/file", "");
    const time_t now = time(nullptr);
    constexpr long long newer = 400 * MiB, removed = 200 * MiB;
    ASSERT_TRUE(fusetest::allocate_file(backing + "/old", 600 * MiB, now - 1000));
    ASSERT_TRUE(fusetest::allocate_file(backing + "/newer", newer, now - 500));
    ASSERT_TRUE(fusetest::allocate_file(host + "/newest", 64 * MiB, now - 10));
    ASSERT_TRUE(fusetest::allocate_file(host + "/removed", removed, now - 20));
    ASSERT_TRUE(fusetest::file_with_blocks_past_its_end(host + "/past", 4096, 'p', 8 * MiB, now - 5));
    ASSERT_TRUE(fusetest::allocate_file(disk.path + "/single", 16 * MiB, now - 1));
    const HostMount bound(host, backing + "/bound", nullptr, MS_BIND);
    const HostMount single(disk.path + "/single", backing + "/file", nullptr, MS_BIND);
    const HostMount tmp("tmpfs", backing + "/tmp", "tmpfs", 0, "size=64m");
    ASSERT_TRUE(bound.ok() && single.ok() && tmp.ok()) << strerror(errno);
    ASSERT_TRUE(fusetest::allocate_file(backing + "/tmp/newest", 8 * MiB, now));
    // The blocks past the end of a file there take the quota, but no data
    // is cut for them.
    const long long past = fusetest::allocated(host + "/past") - 4096;
    const long long excess = static_cast<long long>(fusetest::charged_bytes(backing)) - past - GiB;
    ASSERT_GT(excess, 0);
    const std::string kept[] = {host + "/newest", host + "/removed", host + "/past", disk.path + "/single",
                                backing + "/tmp/newest"};
    Held before[5];
    for (int i = 0; i < 5; ++i) before[i] = held(kept[i]);
    fusetest::Mount m(backing, mnt.path, 1);
    ASSERT_TRUE(m.mounted()) << m.err();
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(held(kept[i]) == before[i]) << kept[i];
    EXPECT_EQ(fusetest::file_size(backing + "/old"), 600 * MiB);
    EXPECT_NEAR(static_cast<double>(fusetest::file_size(backing + "/newer")), static_cast<double>(newer - excess),
                16384);
    // Full, the mounted trees included: neither a new file nor growth there.
    EXPECT_EQ(open(m.at("bound/written").c_str(), O_WRONLY | O_CREAT, 0644), -1);
    EXPECT_EQ(errno, ENOSPC);
    const int grown = open(m.at("tmp/newest").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(grown, 0);
    const std::string chunk(MiB, 'w');
    EXPECT_EQ(write(grown, chunk.data(), MiB), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(close(grown), 0);
    ASSERT_EQ(unlink(m.at("bound/removed").c_str()), 0);
    EXPECT_LE(fusetest::statfs_used(mnt.path), static_cast<unsigned long long>(GiB - removed + 2 * past));
    const int written = open(m.at("bound/written").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(written, 0) << strerror(errno);
    for (int i = 0; i < 16; ++i) ASSERT_EQ(write(written, chunk.data(), MiB), MiB) << i;
    EXPECT_EQ(close(written), 0);
    // Grown through the mount, a file there keeps the blocks past its end.
    EXPECT_EQ(fusetest::append(m.at("bound/past"), std::string(4096, 'q')), 0);
    EXPECT_EQ(m.stop(), 0) << m.err();
    EXPECT_EQ(fusetest::file_size(host + "/written"), 16 * MiB);
    EXPECT_EQ(fusetest::file_size(host + "/past"), 2 * 4096);
    EXPECT_GE(fusetest::allocated(host + "/past"), before[2].blocks);
    for (int i : {0, 3, 4}) EXPECT_TRUE(held(kept[i]) == before[i]) << kept[i];
  }
}

}  // namespace
