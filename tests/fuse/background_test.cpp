// A mount started without -f: libfuse forks into the background, and the
// process that serves the mount must still run the background threads.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "tests/fuse/fuse_fixture.h"

namespace {

TEST(FuseBackground, TheServingProcessRunsTheFlushAndSizeThreadsAndWritesAHeldFileOut) {
  REQUIRE_FUSE();
  rig::TempDir backing("fuse-b"), mnt("fuse-m");
  fusetest::Mount m(backing.path, mnt.path, 1, {}, "tarn_fuse", "", {.foreground = false});
  ASSERT_TRUE(m.mounted()) << m.err();
  ASSERT_GT(m.pid(), 0);
  // The first request is answered only after the file system's start.
  struct stat st;
  ASSERT_EQ(stat(mnt.path.c_str(), &st), 0);
  const auto names = fusetest::thread_names(m.pid());
  EXPECT_EQ(std::count(names.begin(), names.end(), "tarn_flush"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "tarn_size"), 1);

  // A small write on a file that stays open reaches the backing file
  // without a close, fsync or unmount.
  const int fd = open(m.at("held").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "pending", 7), 7);
  const auto written = std::chrono::steady_clock::now();
  std::string seen;
  while (seen != "pending" && std::chrono::steady_clock::now() - written < std::chrono::milliseconds(2500)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seen = rig::read_file(backing.path + "/held");
  }
  EXPECT_EQ(seen, "pending");
  close(fd);
  EXPECT_EQ(m.stop(), 0);
}

}  // namespace
