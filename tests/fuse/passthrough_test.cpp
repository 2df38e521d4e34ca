// Operations passed to the backing directory, the symbolic-link cases (no
// link followed on the host) and ownership of new entries.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "tests/fuse/fuse_fixture.h"

namespace {

class FusePassThrough : public fusetest::MountedTest {
 protected:
  void SetUp() override {
    chmod(backing_.path.c_str(), 0777);
    MountedTest::SetUp();
  }
  std::vector<std::string> fuse_args() const override { return {"-o", "allow_other"}; }
  // Runs a shell command as uid/gid 4321 through setpriv.
  int as_user(const std::string& command) const {
    return rig::sh("setpriv --reuid=4321 --regid=4321 --clear-groups sh -c '" + command + "' 2>/dev/null");
  }
};

TEST_F(FusePassThrough, DirectoriesLinksAndRenamesReachTheBackingTree) {
  ASSERT_EQ(mkdir(m("d").c_str(), 0750), 0);
  struct stat st;
  ASSERT_EQ(lstat(b("d").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0750u);  // umask 0: exactly the asked mode
  rig::write_file(m("d/f"), "data");
  EXPECT_EQ(rig::read_file(b("d/f")), "data");

  // Link targets are stored as given, absolute ones not mapped.
  for (const std::string target : {"/etc/passwd", "../d/f", "no/such"}) {
    const std::string name = "d/l" + std::to_string(target.size());
    ASSERT_EQ(symlink(target.c_str(), m(name).c_str()), 0);
    char text[256] = {};
    ASSERT_GT(readlink(b(name).c_str(), text, sizeof text - 1), 0);
    EXPECT_EQ(std::string(text), target);
    char through[256] = {};
    ASSERT_GT(readlink(m(name).c_str(), through, sizeof through - 1), 0);
    EXPECT_EQ(std::string(through), target);
  }
  ASSERT_EQ(link(m("d/f").c_str(), m("d/hard").c_str()), 0);
  ASSERT_EQ(lstat(b("d/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);

  rig::write_file(m("x"), "x");
  rig::write_file(m("y"), "y");
  EXPECT_EQ(renameat2(AT_FDCWD, m("x").c_str(), AT_FDCWD, m("y").c_str(), RENAME_NOREPLACE), -1);
  EXPECT_EQ(errno, EEXIST);
  ASSERT_EQ(renameat2(AT_FDCWD, m("x").c_str(), AT_FDCWD, m("y").c_str(), RENAME_EXCHANGE), 0);
  EXPECT_EQ(rig::read_file(b("x")), "y");
  EXPECT_EQ(rig::read_file(b("y")), "x");
  ASSERT_EQ(rename(m("x").c_str(), m("z").c_str()), 0);
  EXPECT_EQ(access(b("x").c_str(), F_OK), -1);
  EXPECT_EQ(rig::read_file(b("z")), "y");

  std::map<std::string, unsigned char> types;
  DIR* dir = opendir(m("d").c_str());
  ASSERT_NE(dir, nullptr);
  while (dirent* e = readdir(dir)) types[e->d_name] = e->d_type;
  closedir(dir);
  EXPECT_EQ(types["f"], DT_REG);
  EXPECT_EQ(types["l11"], DT_LNK);
  EXPECT_EQ(types["."], DT_DIR);
  EXPECT_EQ(types.size(), 7u);  // . .. f hard l11 l6 l7

  EXPECT_EQ(rmdir(m("d").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  ASSERT_EQ(mkdir(m("e").c_str(), 0700), 0);
  ASSERT_EQ(rmdir(m("e").c_str()), 0);
  EXPECT_EQ(access(b("e").c_str(), F_OK), -1);
}

// Renaming one name of a file onto another name of the same file does
// nothing and succeeds (POSIX), whichever of them is open: libfuse first
// gives an open target a hidden name (kept until its last close), which
// must not cost the other name.
TEST_F(FusePassThrough, RenamingANameOntoAnotherNameOfTheSameFileDoesNothing) {
  const struct {
    const char* what;
    bool source_open, target_open;
  } cases[] = {
      {"neither open", false, false},
      {"the target open", false, true},
      {"both open", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rig::write_file(m("a"), "same file");
    ASSERT_EQ(link(m("a").c_str(), m("b").c_str()), 0);
    const int source = c.source_open ? open(m("a").c_str(), O_RDONLY) : -1;
    const int target = c.target_open ? open(m("b").c_str(), O_RDWR) : -1;
    EXPECT_EQ(rename(m("a").c_str(), m("b").c_str()), 0) << strerror(errno);
    struct stat st, other;
    for (const char* name : {"a", "b"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(stat(m(name).c_str(), &st), 0);
      EXPECT_EQ(rig::read_file(m(name)), "same file");
    }
    EXPECT_EQ(lstat(b("a").c_str(), &st), 0);
    EXPECT_EQ(lstat(b("b").c_str(), &other), 0);
    EXPECT_EQ(st.st_ino, other.st_ino);
    if (target >= 0) {
      EXPECT_EQ(fstat(target, &st), 0);
      EXPECT_EQ(st.st_size, 9);
      EXPECT_EQ(pwrite(target, "SAME", 4, 0), 4);
      close(target);
      EXPECT_EQ(rig::read_file(m("a")), "SAME file");
    }
    if (source >= 0) close(source);
    // The names in the backing directory, hidden ones included.
    const auto names = [&] {
      std::vector<std::string> found;
      if (DIR* dir = opendir(b("").c_str())) {
        while (dirent* e = readdir(dir))
          if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) found.push_back(e->d_name);
        closedir(dir);
      }
      std::sort(found.begin(), found.end());
      return found;
    };
    const std::vector<std::string> both = {"a", "b"};
    // A release comes after the close returns.
    for (int i = 0; i < 100 && names() != both; ++i) usleep(20000);
    EXPECT_EQ(names(), both);
    EXPECT_EQ(lstat(b("a").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u);
    unlink(m("a").c_str());
    unlink(m("b").c_str());
  }
}

TEST_F(FusePassThrough, ModesOwnersTimesAndSeeksByHandleAndByPath) {
  rig::write_file(m("f"), std::string(10000, 'a'));
  struct stat st;
  ASSERT_EQ(chmod(m("f").c_str(), 0604), 0);
  ASSERT_EQ(lstat(b("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  ASSERT_EQ(chown(m("f").c_str(), 1001, 1002), 0);
  ASSERT_EQ(lstat(b("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1001u);
  EXPECT_EQ(st.st_gid, 1002u);

  const int fd = open(m("f").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fchmod(fd, 0640), 0);
  ASSERT_EQ(fchown(fd, 1003, 1004), 0);
  const timespec times[2] = {{1000000, 0}, {2000000, 0}};
  ASSERT_EQ(futimens(fd, times), 0);
  ASSERT_EQ(lstat(b("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 1003u);
  EXPECT_EQ(st.st_mtime, 2000000);
  EXPECT_EQ(lseek(fd, 0, SEEK_END), 10000);
  EXPECT_EQ(lseek(fd, 0, SEEK_DATA), 0);
  EXPECT_EQ(lseek(fd, 0, SEEK_HOLE), 10000);
  close(fd);

  const timespec later[2] = {{3000000, 0}, {4000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, m("f").c_str(), later, 0), 0);
  ASSERT_EQ(lstat(b("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 4000000);
}

TEST_F(FusePassThrough, NoSymbolicLinkIsFollowedToAHostFile) {
  // A host file outside the backing tree that root must never touch.
  const std::string host = outside_.path + "/secret";
  rig::write_file(host, "secret");
  chmod(host.c_str(), 0600);
  const timespec host_times[2] = {{5000, 0}, {5000, 0}};
  utimensat(AT_FDCWD, host.c_str(), host_times, 0);
  ASSERT_EQ(symlink(host.c_str(), m("link").c_str()), 0);

  // chown -h sends the link itself.
  ASSERT_EQ(lchown(m("link").c_str(), 1234, 1234), 0);
  struct stat st;
  ASSERT_EQ(lstat(b("link").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  ASSERT_EQ(stat(host.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);

  const timespec times[2] = {{7000, 0}, {7000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, m("link").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  ASSERT_EQ(lstat(b("link").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 7000);
  ASSERT_EQ(stat(host.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 5000);

  // A mode change of a link is refused, never passed on to the target.
  EXPECT_EQ(fchmodat(AT_FDCWD, m("link").c_str(), 0777, AT_SYMLINK_NOFOLLOW), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  ASSERT_EQ(stat(host.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(rig::read_file(host), "secret");
}

TEST_F(FusePassThrough, NewEntriesBelongToTheCaller) {
  const std::string host = outside_.path + "/target";
  rig::write_file(host, "t");
  ASSERT_EQ(as_user("mkdir " + m("own") + " && echo hi > " + m("own/file") + " && ln -s " + host + " " +
                    m("own/link") + " && mkdir " + m("own/sub")),
            0);
  for (const std::string rel : {"own", "own/file", "own/link", "own/sub"}) {
    struct stat st;
    ASSERT_EQ(lstat(b(rel).c_str(), &st), 0) << rel;
    EXPECT_EQ(st.st_uid, 4321u) << rel;
    EXPECT_EQ(st.st_gid, 4321u) << rel;
  }
  struct stat st;
  ASSERT_EQ(stat(host.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);  // the link's target stays root's
  EXPECT_EQ(rig::read_file(b("own/file")), "hi\n");
  // default_permissions: the kernel checks against the backing owners.
  ASSERT_EQ(mkdir(m("roots").c_str(), 0755), 0);
  EXPECT_NE(as_user("touch " + m("roots/x")), 0);
}

TEST_F(FusePassThrough, AMappedPathThatDoesNotFitIsRefusedNotShortened) {
  // Walked down by descriptors, so only the program's own mapping limits the
  // depth: the mkdir whose backing path crosses 4095 characters must fail
  // with ENAMETOOLONG, and nothing shorter may appear in its place.
  int dir = open(mnt_.path.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  size_t length = backing_.path.size();
  int error = 0;
  for (int i = 0; i < 40 && error == 0; ++i) {
    const std::string name(200, static_cast<char>('a' + i % 26));
    if (mkdirat(dir, name.c_str(), 0755) != 0) {
      error = errno;
      break;
    }
    length += 1 + name.size();
    const int next = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(dir);
    dir = next;
    ASSERT_GE(dir, 0);
  }
  close(dir);
  EXPECT_EQ(error, ENAMETOOLONG);
  EXPECT_LE(length, 4095u);
  EXPECT_GT(length + 201, 4095u);
}

}  // namespace
