// A mount that is still mounted keeps holding changes of names back for a
// walk that must be exact, whatever its mount point shows meanwhile: only a
// detached mount lets them go on (see the unmount tests of walk_test.cpp).
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include "tests/fuse/fuse_fixture.h"

namespace {

constexpr long long MiB = 1 << 20;
constexpr long long GiB = 1LL << 30;

// The mount point shows another mount (one made over it), or nothing (its
// parent renamed away), while a rename through the mount waits for a walk
// that holds changes of names back: the mount is still mounted, so the
// rename goes on waiting until the walk is done, and the mount point's
// change undone, the program ends as usual.
TEST(FuseWalkCost, AMountCoveredOrRenamedAwayStillHoldsNameChangesForAWalk) {
  REQUIRE_SEAMS();
  for (const bool covered : {true, false}) {
    SCOPED_TRACE(covered ? "covered by another mount" : "its parent renamed");
    rig::TempDir backing("fuse-b"), parent("fuse-p");
    const std::string mnt = parent.path + "/m", moved = parent.path + ".moved";
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    ASSERT_TRUE(fusetest::allocate_file(backing.path + "/base", GiB - GiB / 128 - 8 * MiB, time(nullptr) - 1000));
    ASSERT_EQ(mkdir((backing.path + "/d").c_str(), 0755), 0);
    // Below the mount's root, whose directory a rename in it would hold
    // against the mount made over it.
    ASSERT_EQ(mkdir((backing.path + "/s").c_str(), 0755), 0);
    for (const char* name : {"a", "b"}) rig::write_file(backing.path + "/s/" + name, name);
    const fusetest::Seams seams;
    fusetest::Mount m(backing.path, mnt, 1, {}, "tarn_fuse_seams", "", seams.launch());
    ASSERT_TRUE(m.mounted()) << m.err();
    for (const size_t chunk : {static_cast<size_t>(MiB), static_cast<size_t>(4096)})
      while (fusetest::append(m.at("fill"), std::string(chunk, 'f')) == 0) {
      }
    // Reached through the mount whatever its mount point shows. O_PATH: no
    // directory handle of the mount's is open, whose release the kernel
    // could still be sending when the test unmounts (libfuse would keep it).
    const int root = open(mnt.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root, 0);
    auto renamed = fusetest::change_held_by_walk(
        seams, m, "d", [&] { return renameat2(root, "s/a", root, "s/b", RENAME_EXCHANGE) == 0 ? 0 : errno; });
    ASSERT_TRUE(renamed.valid()) << "no walk held changes back";
    std::optional<fusetest::Tmpfs> cover;
    if (covered) {
      cover.emplace(mnt, "1m");
      EXPECT_TRUE(cover->ok()) << strerror(errno);
    } else {
      EXPECT_EQ(rename(parent.path.c_str(), moved.c_str()), 0) << strerror(errno);
    }
    // Several looks at the mount point and the mount table.
    EXPECT_EQ(renamed.wait_for(std::chrono::seconds(4)), std::future_status::timeout)
        << "the rename went on beside the walk";
    if (covered)
      cover.reset();
    else
      EXPECT_EQ(rename(moved.c_str(), parent.path.c_str()), 0) << strerror(errno);
    seams.release("-enter-d");
    EXPECT_EQ(renamed.get(), 0);
    close(root);
    EXPECT_EQ(m.stop(), 0) << m.err();
  }
}

}  // namespace
