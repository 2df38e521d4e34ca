// Write-back windows seen through a mount: what readers see, when bytes reach
// the backing file, and that accepted data is never dropped.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <utility>

#include "tests/fuse/fuse_fixture.h"

namespace {

constexpr off_t MiB = 1 << 20;

std::string pattern(size_t length, unsigned seed) {
  std::string s(length, '\0');
  for (size_t i = 0; i < length; ++i) s[i] = static_cast<char>('A' + (i * 7 + seed) % 26);
  return s;
}

std::string pread_string(int fd, size_t length, off_t offset) {
  std::string s(length, '\0');
  const ssize_t n = pread(fd, s.data(), length, offset);
  s.resize(n < 0 ? 0 : n);
  return s;
}

std::string backing_bytes(const std::string& path, size_t length, off_t offset) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "";
  std::string s = pread_string(fd, length, offset);
  close(fd);
  return s;
}

// A new file under two names, each opened for reading and writing; -1 for
// a descriptor that could not be had.
std::pair<int, int> open_two_names(const std::string& first, const std::string& second) {
  const int a = open(first.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (a < 0 || link(first.c_str(), second.c_str()) != 0) return {a, -1};
  return {a, open(second.c_str(), O_RDWR)};
}

using FuseWindows = fusetest::MountedTest;

TEST_F(FuseWindows, ASmallWriteFarIntoAnEmptyFileCountsAtOnceReadsBackAndLandsWithoutAHole) {
  const int fd = open(m("f").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  const std::string data = pattern(100, 1);
  ASSERT_EQ(pwrite(fd, data.data(), 100, 10 * MiB), 100);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 10 * MiB + 100);
  // The quota counts the whole new length at once.
  struct statvfs sv;
  ASSERT_EQ(statvfs(mnt_.path.c_str(), &sv), 0);
  EXPECT_GE(static_cast<long long>(sv.f_blocks - sv.f_bfree) * static_cast<long long>(sv.f_frsize), 10 * MiB);
  const int reader = open(m("f").c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(pread_string(reader, 100, 10 * MiB), data);
  EXPECT_EQ(pread_string(reader, 10, 10 * MiB - 10), std::string(10, '\0'));
  EXPECT_EQ(pread_string(reader, 20, 10 * MiB + 90), data.substr(90));  // cut at the end
  EXPECT_EQ(pread_string(reader, 10, 11 * MiB), "");  // past the end
  close(reader);
  close(fd);
  EXPECT_EQ(fusetest::file_size(b("f")), 10 * MiB + 100);
  EXPECT_EQ(backing_bytes(b("f"), 100, 10 * MiB), data);
  // The space before the bytes is taken on disk: no hole a later write
  // inside the file could fill without being counted.
  ASSERT_EQ(lstat(b("f").c_str(), &st), 0);
  EXPECT_GE(static_cast<off_t>(st.st_blocks) * 512, 10 * MiB);
}

TEST_F(FuseWindows, ManyScatteredSmallWritesInOneWindowAllLand) {
  const int fd = open(m("f").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  std::string expected(300000, '\0');
  // More separate runs than a window keeps apart before writing itself out.
  for (int i = 0; i < 200; ++i) {
    const std::string data = pattern(10 + i % 5, i);
    const off_t at = i * 1400 + i % 7;
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), at), static_cast<ssize_t>(data.size()));
    expected.replace(at, data.size(), data);
  }
  expected.resize(199 * 1400 + 199 % 7 + 10 + 199 % 5);
  EXPECT_TRUE(pread_string(fd, 400000, 0) == expected);
  close(fd);
  EXPECT_TRUE(rig::read_file(b("f")) == expected);
}

TEST_F(FuseWindows, AWriteAcrossAWindowBoundaryLandsWhole) {
  const int fd = open(m("f").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  const std::string data = pattern(20, 2);
  ASSERT_EQ(pwrite(fd, data.data(), 20, 4 * MiB - 10), 20);
  EXPECT_EQ(pread_string(fd, 20, 4 * MiB - 10), data);
  // The first window was written out when the second was loaded.
  EXPECT_EQ(backing_bytes(b("f"), 10, 4 * MiB - 10), data.substr(0, 10));
  close(fd);
  EXPECT_EQ(backing_bytes(b("f"), 20, 4 * MiB - 10), data);
}

// Writes `length` bytes at 0 into a fresh file and tells whether they were
// on the backing file right after the write (large writes bypass the
// window). A flush-thread pass is ruled out by keeping the check inside the
// second in which the window was made; otherwise the case is run again.
bool on_disk_at_once(const std::string& mounted, const std::string& backing, size_t length) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    unlink(mounted.c_str());
    const std::string data = pattern(length, attempt);
    const int fd = open(mounted.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const time_t before = time(nullptr);
    const bool written = pwrite(fd, data.data(), length, 0) == static_cast<ssize_t>(length);
    const bool there = backing_bytes(backing, length, 0) == data;
    const time_t after = time(nullptr);
    close(fd);
    EXPECT_TRUE(written);
    EXPECT_EQ(backing_bytes(backing, length, 0), data);  // and after release, always
    if (there || before == after) return there;
  }
  ADD_FAILURE() << "no attempt stayed within one second";
  return false;
}

TEST_F(FuseWindows, WritesOfHalfAMebibyteOrMoreBypassTheWindow) {
  EXPECT_TRUE(on_disk_at_once(m("large"), b("large"), 524288));
  EXPECT_FALSE(on_disk_at_once(m("small"), b("small"), 524287));
}

TEST_F(FuseWindows, AnAppendIsReadByAnotherProcessWithTheBytesBeforeIt) {
  rig::write_file(m("log"), "first line\n");
  const int fd = open(m("log").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "second\n", 7), 7);
  std::string seen;
  ASSERT_EQ(rig::sh("cat " + m("log"), &seen), 0);
  EXPECT_EQ(seen, "first line\nsecond\n");
  ASSERT_EQ(write(fd, "third\n", 6), 6);
  close(fd);
  EXPECT_EQ(rig::read_file(b("log")), "first line\nsecond\nthird\n");
}

TEST_F(FuseWindows, ASmallWriteBeyondALargeOneInTheSameWindowKeepsTheLargeOnesBytes) {
  const int fd = open(m("f").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  const std::string head = pattern(100, 3), large = pattern(600 * 1024, 4), tail = pattern(50, 5);
  ASSERT_EQ(pwrite(fd, head.data(), head.size(), 0), 100);
  ASSERT_EQ(pwrite(fd, large.data(), large.size(), 200 * 1024), static_cast<ssize_t>(large.size()));
  ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), 900 * 1024), 50);
  std::string expected(900 * 1024 + 50, '\0');
  expected.replace(0, head.size(), head);
  expected.replace(200 * 1024, large.size(), large);
  expected.replace(900 * 1024, tail.size(), tail);
  const int reader = open(m("f").c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  EXPECT_TRUE(pread_string(reader, expected.size(), 0) == expected);
  close(reader);
  close(fd);
  EXPECT_TRUE(rig::read_file(b("f")) == expected);
}

TEST_F(FuseWindows, ReleasingAReadOnlyHandleKeepsWhatAnotherHandleWrote) {
  rig::write_file(m("f"), std::string(1000, 'x'));
  const int writer = open(m("f").c_str(), O_WRONLY);
  const int reader = open(m("f").c_str(), O_RDONLY);
  ASSERT_GE(writer, 0);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(pwrite(writer, "hello", 5, 10), 5);
  close(reader);
  EXPECT_EQ(backing_bytes(b("f"), 5, 10), "hello");
  ASSERT_EQ(pwrite(writer, "world", 5, 20), 5);  // a new window
  close(writer);
  const std::string content = rig::read_file(b("f"));
  EXPECT_EQ(content.substr(10, 5), "hello");
  EXPECT_EQ(content.substr(20, 5), "world");
  EXPECT_EQ(content.size(), 1000u);
}

TEST_F(FuseWindows, RenamingOverAFileWritesTheWindowsOutFirst) {
  rig::write_file(m("old"), "old content");
  const int fd = open(m("new").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "fresh", 5), 5);
  ASSERT_EQ(rename(m("new").c_str(), m("old").c_str()), 0);
  EXPECT_EQ(rig::read_file(b("old")), "fresh");
  ASSERT_EQ(write(fd, "er", 2), 2);  // the handle follows the file
  close(fd);
  EXPECT_EQ(rig::read_file(b("old")), "fresher");
  EXPECT_EQ(rig::read_file(m("old")), "fresher");
}

TEST_F(FuseWindows, RenamingADirectoryWritesOutTheWindowsBelowIt) {
  ASSERT_EQ(mkdir(m("d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(m("d/sub").c_str(), 0755), 0);
  const int a = open(m("d/a").c_str(), O_WRONLY | O_CREAT, 0644);
  const int c = open(m("d/sub/c").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(a, 0);
  ASSERT_GE(c, 0);
  ASSERT_EQ(write(a, "aaa", 3), 3);
  ASSERT_EQ(write(c, "ccc", 3), 3);
  ASSERT_EQ(rename(m("d").c_str(), m("e").c_str()), 0);
  EXPECT_EQ(rig::read_file(b("e/a")), "aaa");
  EXPECT_EQ(rig::read_file(b("e/sub/c")), "ccc");
  close(a);
  close(c);
  EXPECT_EQ(rig::read_file(m("e/a")), "aaa");
}

TEST_F(FuseWindows, TruncatingBelowTheWindowDropsItAndCutsTheFile) {
  const int fd = open(m("f").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  const std::string low = pattern(100, 6), high = pattern(100, 7);
  ASSERT_EQ(pwrite(fd, low.data(), 100, 0), 100);
  ASSERT_EQ(pwrite(fd, high.data(), 100, 5 * MiB), 100);  // window moves to 4 MiB
  ASSERT_EQ(ftruncate(fd, 3 * MiB), 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 3 * MiB);
  ASSERT_EQ(pwrite(fd, "z", 1, 3 * MiB + 10), 1);
  close(fd);
  EXPECT_EQ(fusetest::file_size(b("f")), 3 * MiB + 11);
  EXPECT_EQ(backing_bytes(b("f"), 100, 0), low);
  EXPECT_EQ(backing_bytes(b("f"), 11, 3 * MiB), std::string(10, '\0') + "z");
  // A truncate inside the window keeps what lies below the cut.
  const int again = open(m("f").c_str(), O_RDWR);
  ASSERT_GE(again, 0);
  ASSERT_EQ(pwrite(again, high.data(), 100, 200), 100);
  ASSERT_EQ(truncate(m("f").c_str(), 250), 0);
  EXPECT_EQ(pread_string(again, 300, 0), low + std::string(100, '\0') + high.substr(0, 50));
  close(again);
  EXPECT_EQ(rig::read_file(b("f")), low + std::string(100, '\0') + high.substr(0, 50));
}

TEST_F(FuseWindows, TheFlushThreadWritesAWindowOutWithinAboutASecond) {
  const int fd = open(m("f").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "pending", 7), 7);
  std::string seen;
  for (int i = 0; i < 300 && seen != "pending"; ++i) {
    usleep(10000);
    seen = rig::read_file(b("f"));
  }
  EXPECT_EQ(seen, "pending");
  close(fd);
}

TEST_F(FuseWindows, SigtermWritesEveryDirtyWindowOut) {
  std::vector<int> fds;
  for (int i = 0; i < 7; ++i) {
    const int fd = open(m("f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    const std::string data = pattern(1000 + i, i);
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), i * MiB), static_cast<ssize_t>(data.size()));
    fds.push_back(fd);
  }
  // libfuse ends its loop on the signal and reports it in its status; the
  // program ends by itself, not by the signal.
  EXPECT_LT(mount_->signal_and_wait(SIGTERM), 128) << mount_->err();
  for (int fd : fds) close(fd);
  for (int i = 0; i < 7; ++i)
    EXPECT_EQ(backing_bytes(b("f" + std::to_string(i)), 1000 + i, i * MiB), pattern(1000 + i, i)) << i;
  mount_.reset();
}

TEST_F(FuseWindows, UnlinkingOneOfTwoLinksKeepsTheWrittenBytes) {
  const int fd = open(m("x").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "kept", 4), 4);
  ASSERT_EQ(link(m("x").c_str(), m("y").c_str()), 0);
  ASSERT_EQ(unlink(m("x").c_str()), 0);
  EXPECT_EQ(rig::read_file(b("y")), "kept");
  close(fd);
  EXPECT_EQ(rig::read_file(m("y")), "kept");
}

TEST_F(FuseWindows, TwoNamesOfOneFileShareOneWindow) {
  const auto [fa, fb] = open_two_names(m("h1"), m("h2"));
  ASSERT_GE(fa, 0);
  ASSERT_GE(fb, 0);
  ASSERT_EQ(pwrite(fa, "AAAA", 4, 0), 4);
  ASSERT_EQ(pwrite(fb, "BBBB", 4, 0), 4);
  EXPECT_EQ(pread_string(fa, 4, 0), "BBBB");
  EXPECT_EQ(pread_string(fb, 4, 0), "BBBB");
  EXPECT_EQ(rig::read_file(m("h1")), "BBBB");
  EXPECT_EQ(rig::read_file(m("h2")), "BBBB");
  ASSERT_EQ(fsync(fb), 0);
  ASSERT_EQ(fsync(fa), 0);
  EXPECT_EQ(rig::read_file(b("h1")), "BBBB");
  close(fa);
  close(fb);
  EXPECT_EQ(rig::read_file(b("h2")), "BBBB");
}

// Bytes written through each of two names, then one name renamed or
// unlinked: the file keeps both writes, whichever name reaches it.
TEST_F(FuseWindows, RenamingOrUnlinkingOneNameKeepsWhatTheOtherWrote) {
  const struct {
    const char* what;
    std::function<int(const std::string& first, const std::string& second)> change;
    const char* survivor;  // the name that reaches the file afterwards
  } cases[] = {
      {"unlink the first", [](const std::string& f, const std::string&) { return unlink(f.c_str()); }, "second"},
      {"unlink the second", [](const std::string&, const std::string& s) { return unlink(s.c_str()); }, "first"},
      {"rename the first", [&](const std::string& f, const std::string&) { return rename(f.c_str(), m("moved").c_str()); },
       "moved"},
      {"rename the second over the first",
       [](const std::string& f, const std::string& s) { return rename(s.c_str(), f.c_str()); }, "first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [fa, fb] = open_two_names(m("first"), m("second"));
    ASSERT_GE(fa, 0);
    ASSERT_GE(fb, 0);
    ASSERT_EQ(pwrite(fa, "1111", 4, 0), 4);
    ASSERT_EQ(pwrite(fb, "2222", 4, 4), 4);
    ASSERT_EQ(c.change(m("first"), m("second")), 0);
    ASSERT_EQ(pwrite(fa, "3", 1, 1), 1);
    EXPECT_EQ(pread_string(fb, 8, 0), "13112222");
    close(fa);
    close(fb);
    EXPECT_EQ(rig::read_file(b(c.survivor)), "13112222");
    for (const char* name : {"first", "second", "moved"}) unlink(m(name).c_str());
  }
}

// The kernel places an append at the size it keeps for the name written
// through, which may lag behind what another name's append made.
TEST_F(FuseWindows, AnAppendThroughAnyNameLandsAtTheFilesEnd) {
  const struct {
    const char* what;
    const char* first;   // name of the first append; "" for the handle create made
    const char* second;  // the same for the second
    int pause_ms;        // between the two appends
  } cases[] = {
      {"a, then b at once", "a", "b", 0},
      {"a, then b 0.3 s later", "a", "b", 300},
      {"b, then the handle create made on a", "b", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int created = open(m("a").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND, 0644);
    ASSERT_GE(created, 0);
    ASSERT_EQ(write(created, "AAAA", 4), 4);
    ASSERT_EQ(link(m("a").c_str(), m("b").c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(m("b").c_str(), &st), 0);
    auto append = [&](const char* name, const char* data) {
      const int fd = *name ? open(m(name).c_str(), O_WRONLY | O_APPEND) : created;
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(fd, data, 4), 4);
      ASSERT_EQ(fsync(fd), 0);
      if (fd != created) close(fd);
    };
    append(c.first, "BBBB");
    usleep(c.pause_ms * 1000);
    append(c.second, "CCCC");
    close(created);
    EXPECT_EQ(rig::read_file(m("a")), "AAAABBBBCCCC");
    EXPECT_EQ(rig::read_file(b("b")), "AAAABBBBCCCC");
    unlink(m("a").c_str());
    unlink(m("b").c_str());
  }
}

// The kernel keeps attributes and pages per name. A handle that create made
// reads through its name's page cache, and sizes come from its name's
// attributes: a change through another name must reach both once it
// returned, wherever the first name went meanwhile.
void changes_through_another_name(const std::string& mounted) {
  auto at = [&](const std::string& rel) { return mounted + "/" + rel; };
  const struct {
    const char* what;
    std::function<int()> move_first;  // done to the first name after the link
    const char* first;                // where the first name is then; "" when gone
    std::function<int(int)> change;   // through a handle on the second name
    std::string expected;
  } cases[] = {
      {"a longer write, synced", [] { return 0; }, "d/a",
       [](int fd) { return pwrite(fd, "NEW-CONTENT", 11, 0) == 11 ? fsync(fd) : -1; }, "NEW-CONTENT"},
      {"an overwrite in place, not synced", [] { return 0; }, "d/a",
       [](int fd) { return pwrite(fd, "NEW", 3, 0) == 3 ? 0 : -1; }, "NEW-bytes"},
      {"a truncation", [] { return 0; }, "d/a", [](int fd) { return ftruncate(fd, 3); }, "old"},
      {"a write after the first name was renamed", [&] { return rename(at("d/a").c_str(), at("d/c").c_str()); },
       "d/c", [](int fd) { return pwrite(fd, "NEW", 3, 0) == 3 ? 0 : -1; }, "NEW-bytes"},
      {"a write after the first name's directory was renamed",
       [&] { return rename(at("d").c_str(), at("e").c_str()); }, "e/a",
       [](int fd) { return pwrite(fd, "NEW", 3, 0) == 3 ? 0 : -1; }, "NEW-bytes"},
      {"a write after the first name was unlinked", [&] { return unlink(at("d/a").c_str()); }, "",
       [](int fd) { return pwrite(fd, "NEW", 3, 0) == 3 ? 0 : -1; }, "NEW-bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(mkdir(at("d").c_str(), 0755), 0);
    const int first = open(at("d/a").c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(first, 0);
    ASSERT_EQ(write(first, "old-bytes", 9), 9);
    // The first name's page cache and attributes now hold the old file.
    EXPECT_EQ(pread_string(first, 64, 0), "old-bytes");
    struct stat st;
    ASSERT_EQ(fstat(first, &st), 0);
    ASSERT_EQ(link(at("d/a").c_str(), at("b").c_str()), 0);
    const int second = open(at("b").c_str(), O_RDWR);
    ASSERT_GE(second, 0);
    ASSERT_EQ(c.move_first(), 0);
    ASSERT_EQ(c.change(second), 0);
    const off_t size = static_cast<off_t>(c.expected.size());
    EXPECT_EQ(pread_string(first, 64, 0), c.expected);
    ASSERT_EQ(fstat(first, &st), 0);
    EXPECT_EQ(st.st_size, size);
    if (*c.first) {
      ASSERT_EQ(stat(at(c.first).c_str(), &st), 0);
      EXPECT_EQ(st.st_size, size);
    }
    void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, first, 0);
    ASSERT_NE(map, MAP_FAILED);
    EXPECT_EQ(std::string(static_cast<const char*>(map), size), c.expected);
    munmap(map, size);
    close(first);
    close(second);
    for (const char* name : {"d/a", "d/c", "e/a", "b"}) unlink(at(name).c_str());
    rmdir(at("d").c_str());
    rmdir(at("e").c_str());
  }
}

TEST_F(FuseWindows, ReadsAndSizesThroughOneNameSeeChangesThroughAnother) {
  changes_through_another_name(mnt_.path);
}

TEST(FuseNames, ReadsAndSizesThroughOneNameSeeChangesThroughAnotherUnderThreadSanitizer) {
  REQUIRE_FUSE();
  REQUIRE_TSAN_PROGRAM();
  rig::TempDir backing("fuse-b"), mnt("fuse-m");
  fusetest::Mount mount(backing.path, mnt.path, 1, {}, "tarn_fuse_tsan");
  ASSERT_TRUE(mount.mounted()) << mount.err();
  changes_through_another_name(mnt.path);
  EXPECT_EQ(mount.stop(), 0) << mount.err();
  EXPECT_EQ(mount.err().find("Sanitizer"), std::string::npos) << mount.err();
}

// The names remembered for files with several names follow renames; moving
// their directory ever deeper must not grow them past the table's bound.
TEST(FuseNames, RenamesIntoDeeperDirectoriesKeepTheNamesWithinTheirBound) {
  REQUIRE_FUSE();
  rig::TempDir backing("fuse-b"), mnt("fuse-m");
  fusetest::Mount mount(backing.path, mnt.path, 1);
  ASSERT_TRUE(mount.mounted()) << mount.err();
  const std::string top = mnt.path + "/t";
  ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
  const int fd = open((top + "/f").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  constexpr int links = 3000;
  for (int i = 0; i < links; ++i) ASSERT_EQ(link((top + "/f").c_str(), (top + "/" + std::to_string(i)).c_str()), 0);
  const long long before = fusetest::resident_bytes(mount.pid());
  ASSERT_GT(before, 0);
  // Each round moves the top directory under a chain of 3 KiB: rewritten,
  // every remembered name would grow by that much (about 10 MB a round).
  const std::string step(250, 'd');
  std::string moved = "t";
  for (int round = 0; round < 8; ++round) {
    const std::string into = "c" + std::to_string(round);
    std::string chain = mnt.path + "/" + into;
    ASSERT_EQ(mkdir(chain.c_str(), 0755), 0);
    for (int depth = 0; depth < 12; ++depth) {
      chain += "/" + step;
      ASSERT_EQ(mkdir(chain.c_str(), 0755), 0) << depth;
    }
    ASSERT_EQ(rename((mnt.path + "/" + moved).c_str(), (chain + "/" + moved).c_str()), 0) << round;
    moved = into;
  }
  const long long grown = fusetest::peak_resident_bytes(mount.pid()) - before;
  EXPECT_LT(grown, 24 * MiB) << "the names grew with the renames";
  EXPECT_EQ(mount.stop(), 0) << mount.err();
}

// The tarn_fuse_seams program, whose write-outs a test can hold mid-way.
class FuseHeldWriteOut : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SEAMS();
    mount_ = std::make_unique<fusetest::Mount>(backing_.path, mnt_.path, 1, std::vector<std::string>{},
                                               "tarn_fuse_seams", "",
                                               fusetest::Launch{.environment = {"TARN_FUSE_SEAM_DIR=" + seams_.path}});
    ASSERT_TRUE(mount_->mounted()) << mount_->err();
  }
  void TearDown() override {
    if (mount_) {
      EXPECT_EQ(mount_->stop(), 0) << mount_->err();
    }
  }
  std::string m(const std::string& rel) const { return mnt_.path + "/" + rel; }
  std::string b(const std::string& rel) const { return backing_.path + "/" + rel; }
  std::string seam(const char* name) const { return seams_.path + "/" + name; }

  // The next write-out of more than one piece stops after its first.
  void hold_next_write_out() { rig::write_file(seam("hold"), ""); }
  // Waits until a write-out is held there.
  bool write_out_held() { return held(""); }
  // Waits until a request is held at the seam `point` ("" for a write-out).
  bool held(const std::string& point) {
    for (int i = 0; i < 2000; ++i) {
      if (unlink(seam(("held" + point).c_str()).c_str()) == 0) return true;
      usleep(5000);
    }
    return false;
  }

  rig::TempDir backing_{"fuse-b"}, mnt_{"fuse-m"}, seams_{"fuse-seam"};
  std::unique_ptr<fusetest::Mount> mount_;
};

// Every way a file is cut to nothing, through either of its two names,
// while the flush thread is held between two pieces of that file's window:
// no byte written before the truncation comes back after it.
TEST_F(FuseHeldWriteOut, ATruncationWaitsForTheWriteOutItMeets) {
  const struct {
    const char* what;
    std::function<int(const std::string& same, const std::string& other, int handle)> truncation;
  } cases[] = {
      {"open with O_TRUNC", [](const std::string& same, const std::string&,
                               int) { return close(open(same.c_str(), O_WRONLY | O_TRUNC)); }},
      {"open of the other name with O_TRUNC", [](const std::string&, const std::string& other,
                                                 int) { return close(open(other.c_str(), O_WRONLY | O_TRUNC)); }},
      {"truncate", [](const std::string& same, const std::string&, int) { return truncate(same.c_str(), 0); }},
      {"truncate of the other name",
       [](const std::string&, const std::string& other, int) { return truncate(other.c_str(), 0); }},
      {"ftruncate of another handle", [](const std::string&, const std::string&, int handle) { return ftruncate(handle, 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [fd, other] = open_two_names(m("f"), m("g"));
    ASSERT_GE(fd, 0);
    ASSERT_GE(other, 0);
    // Four pieces of write-out, the flush thread's: the hold comes after
    // the first.
    hold_next_write_out();
    const std::string data = pattern(65536, 9);
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    ASSERT_TRUE(write_out_held());
    auto truncated = std::async(std::launch::async, [&] { return c.truncation(m("f"), m("g"), other); });
    // Done at once where it does not wait for the write-out; then let it go.
    truncated.wait_for(std::chrono::milliseconds(500));
    rig::write_file(seam("go"), "");
    EXPECT_EQ(truncated.get(), 0);
    EXPECT_EQ(fusetest::file_size(m("f")), 0);
    close(fd);
    close(other);
    EXPECT_EQ(fusetest::file_size(b("f")), 0);
    unlink(m("f").c_str());
    unlink(m("g").c_str());
  }
}

// The size asked while a write-out ends: the request looks at the file on
// disk while its first piece is there, and at the window only once the
// write-out has ended (a truncate of the file holds the global mutex while
// it waits for the window). It still sees every written byte.
TEST_F(FuseHeldWriteOut, TheSizeAskedWhileAWriteOutEndsCountsEveryWrittenByte) {
  const int fd = open(m("f").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  hold_next_write_out();
  const std::string data = pattern(65536, 10);
  ASSERT_EQ(pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  ASSERT_TRUE(write_out_held());
  auto truncated = std::async(std::launch::async, [&] { return truncate(m("f").c_str(), 65536); });
  // No event shows the truncate waiting, nor the size request past its
  // look at the disk: each gets a moment. Were either late, the old
  // bytes would be seen all the same; the check would only be weaker.
  truncated.wait_for(std::chrono::milliseconds(300));
  // Asked of the file system itself, not of the kernel's cache.
  auto size = std::async(std::launch::async, [&] {
    struct statx stx;
    return statx(AT_FDCWD, m("f").c_str(), AT_STATX_FORCE_SYNC, STATX_SIZE, &stx) == 0
               ? static_cast<long long>(stx.stx_size)
               : -1LL;
  });
  size.wait_for(std::chrono::milliseconds(300));
  rig::write_file(seam("go"), "");
  EXPECT_EQ(truncated.get(), 0);
  EXPECT_EQ(size.get(), 65536);
  close(fd);
}

// An append through one name while a write-out through another ends: the
// append looks at the window before the write-out empties it and at the disk
// after the write-out filled it, and lands past every byte either held.
TEST_F(FuseHeldWriteOut, AnAppendMeetingAWriteOutThroughAnotherNameLandsPastItsBytes) {
  const int a = open(m("a").c_str(), O_RDWR | O_CREAT | O_EXCL | O_APPEND, 0644);
  ASSERT_GE(a, 0);
  ASSERT_EQ(link(m("a").c_str(), m("b").c_str()), 0);
  const int b_name = open(m("b").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(b_name, 0);
  // Four pieces in the window, written out by the fsync below.
  const std::string data = pattern(65536, 11);
  ASSERT_EQ(write(a, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  hold_next_write_out();
  auto synced = std::async(std::launch::async, [&] { return fsync(a); });
  ASSERT_TRUE(write_out_held());
  rig::write_file(seam("hold-append"), "");
  auto appended = std::async(std::launch::async, [&] { return write(b_name, "CCCC", 4); });
  ASSERT_TRUE(held("-append"));
  // The write-out ends and the window is emptied while the append is
  // between its two looks.
  rig::write_file(seam("go"), "");
  EXPECT_EQ(synced.get(), 0);
  rig::write_file(seam("go-append"), "");
  EXPECT_EQ(appended.get(), 4);
  close(a);
  close(b_name);
  EXPECT_TRUE(rig::read_file(b("a")) == data + "CCCC") << fusetest::file_size(b("a"));
}

// An append through one name chose its place and is about to land when a
// truncation through another name comes: the truncation waits for it, so
// the file ends as one order of the two or the other, never with a gap of
// zeros that neither order gives.
TEST_F(FuseHeldWriteOut, ATruncationThroughAnotherNameWaitsForAnAppendAboutToLand) {
  const struct {
    const char* what;
    std::function<int(const std::string& other, int other_handle)> truncation;
    std::set<std::string> orders;  // the file after append then truncation, and after the reverse
  } cases[] = {
      {"truncate", [](const std::string& other, int) { return truncate(other.c_str(), 2); }, {"AA", "AABBBB"}},
      {"ftruncate of a handle", [](const std::string&, int handle) { return ftruncate(handle, 2); }, {"AA", "AABBBB"}},
      {"open with O_TRUNC", [](const std::string& other,
                               int) { return close(open(other.c_str(), O_WRONLY | O_TRUNC)); }, {"", "BBBB"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int a = open(m("a").c_str(), O_RDWR | O_CREAT | O_EXCL | O_APPEND, 0644);
    ASSERT_GE(a, 0);
    ASSERT_EQ(write(a, "AAAA", 4), 4);
    ASSERT_EQ(link(m("a").c_str(), m("b").c_str()), 0);
    const int other = open(m("b").c_str(), O_WRONLY);
    ASSERT_GE(other, 0);
    rig::write_file(seam("hold-append-lands"), "");
    auto appended = std::async(std::launch::async, [&] { return write(a, "BBBB", 4); });
    ASSERT_TRUE(held("-append-lands"));
    auto truncated = std::async(std::launch::async, [&] { return c.truncation(m("b"), other); });
    // Done at once where it does not wait for the append; then let it go.
    truncated.wait_for(std::chrono::milliseconds(300));
    rig::write_file(seam("go-append-lands"), "");
    EXPECT_EQ(appended.get(), 4);
    EXPECT_EQ(truncated.get(), 0);
    close(a);
    close(other);
    const std::string content = rig::read_file(b("a"));
    EXPECT_EQ(c.orders.count(content), 1u) << fusetest::file_size(b("a")) << " bytes";
    EXPECT_EQ(rig::read_file(m("b")), content);
    unlink(m("a").c_str());
    unlink(m("b").c_str());
  }
}

TEST(FuseFullBacking, FsyncReportsTheFailedWriteOut) {
  REQUIRE_FUSE();
  rig::TempDir backing("fuse-b"), mnt("fuse-m");
  fusetest::Tmpfs tiny(backing.path, "1m");
  ASSERT_TRUE(tiny.ok());
  // A sparse file and an empty one, then the file system filled: writing
  // into the hole or past the end needs space that is no longer there.
  {
    const int fd = open((backing.path + "/sparse").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 512 * 1024), 0);
    close(fd);
    rig::write_file(backing.path + "/empty", "");
    const int fill = open((backing.path + "/fill").c_str(), O_WRONLY | O_CREAT, 0644);
    const std::string block(4096, 'f');
    while (write(fill, block.data(), block.size()) > 0) {
    }
    close(fill);
  }
  fusetest::Mount m(backing.path, mnt.path, 1);
  ASSERT_TRUE(m.mounted()) << m.err();
  // A write into a hole goes straight to the file: it fails at once.
  const int sparse = open(m.at("sparse").c_str(), O_RDWR);
  ASSERT_GE(sparse, 0);
  EXPECT_EQ(pwrite(sparse, "data", 4, 100 * 1024), -1);
  EXPECT_EQ(errno, ENOSPC);
  close(sparse);
  const int fd = open(m.at("empty").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(pwrite(fd, "data", 4, 0), 4);
  EXPECT_EQ(fsync(fd), -1);
  EXPECT_EQ(errno, ENOSPC);
  // Space comes back: the kept window then reaches the file.
  EXPECT_EQ(unlink(m.at("fill").c_str()), 0);
  EXPECT_EQ(fsync(fd), 0);
  close(fd);
  EXPECT_EQ(backing_bytes(backing.path + "/empty", 4, 0), "data");
  EXPECT_EQ(m.stop(), 0) << m.err();
}

TEST(FuseWindowCap, SixHundredFilesWrittenOnceKeepResidentMemoryWithinTheWindows) {
  REQUIRE_FUSE();
  rig::TempDir backing("fuse-b"), mnt("fuse-m");
  fusetest::Mount mount(backing.path, mnt.path, 1);
  ASSERT_TRUE(mount.mounted()) << mount.err();
  const std::string printed = "Max files: ";
  const size_t at = mount.out().find(printed);
  ASSERT_NE(at, std::string::npos) << mount.out();
  const long cap = std::atol(mount.out().c_str() + at + printed.size());
  ASSERT_GT(cap, 0);
  // The largest write that still goes to a window: without a cap every
  // file keeps half a mebibyte.
  constexpr size_t length = 524287;
  auto write_once = [&](const std::string& name, unsigned seed) {
    const int fd = open((mnt.path + "/" + name).c_str(), O_WRONLY | O_CREAT, 0644);
    const std::string data = pattern(length, seed);
    EXPECT_EQ(pwrite(fd, data.data(), length, 0), static_cast<ssize_t>(length)) << name;
    return fd;
  };
  // libfuse's own request buffers and threads first.
  for (int i = 0; i < 8; ++i) close(write_once("warm" + std::to_string(i), i));
  const long long before = fusetest::resident_bytes(mount.pid());
  ASSERT_GT(before, 0);
  std::vector<int> fds;
  for (int i = 0; i < 600; ++i) {
    fds.push_back(write_once("f" + std::to_string(i), i));
    ASSERT_GE(fds.back(), 0) << i;
  }
  const long long grown = fusetest::resident_bytes(mount.pid()) - before;
  EXPECT_LE(grown, (cap + 2) * 4 * MiB) << "resident memory grew by " << grown;
  for (int fd : fds) close(fd);
  for (int i = 0; i < 600; ++i)
    EXPECT_TRUE(rig::read_file(backing.path + "/f" + std::to_string(i)) == pattern(length, i)) << i;
  EXPECT_EQ(mount.stop(), 0) << mount.err();
}

}  // namespace
