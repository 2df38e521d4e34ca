// The image's volumes held to the instance's size: the creation's refusal
// where they cannot be, and the volumes put into the writable layer's XFS
// project on a loop-mounted XFS. This kernel has no XFS quota: the project
// ids and inheritance flags are set and read for real, the limit command
// goes through the runner seam, and where a kernel mounts with prjquota the
// same test writes past the size.
#include "create/volume_quota.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "tests/support/rig.h"
#include "tests/support/scratch.h"

namespace {

using ::testing::HasSubstr;
using tarn::ExecOut;
using tarn::XfsQuotaSetup;

XfsQuotaSetup passing_setup(const std::string& root) {
  XfsQuotaSetup s;
  s.data_root = root;
  s.check_root = [](const std::string&) { return std::optional<std::string>(); };
  return s;
}

TEST(ImageVolumesRefusal, OnlyASizedInstanceOfAnImageWithVolumesWhereNoQuotaCanHoldThem) {
  rig::TempDir root("imgvol");
  ASSERT_EQ(::mkdir((root.path + "/volumes").c_str(), 0700), 0);
  const std::string many = R"({"/data":{},"/b\nP1  forged":{},"/c":{},"/d":{}})";
  struct Case {
    const char* what;
    int size;
    std::map<std::string, std::string> cfg;
    ExecOut docker;                    // docker image inspect's answer
    std::optional<std::string> quota;  // the data root's quota error
    bool asked;                        // whether docker is asked
    std::string refusal;               // "" for none
  } cases[] = {
      {"no size", 0, {}, {0, many, ""}, "no quota", false, ""},
      {"size limits off", 5, {{"skip_xfs", ""}}, {0, many, ""}, "no quota", false, ""},
      {"no volumes", 5, {}, {0, "null\n", ""}, "no quota", true, ""},
      {"volumes held", 5, {}, {0, many, ""}, std::nullopt, true, ""},
      {"volumes not held", 5, {}, {0, "{\"/data\":{}}\n", ""}, "no quota",
       true, "Error: the image declares volumes (/data) that cannot be held to the instance's size of 5 GB on this "
             "host: no quota"},
      {"many volumes, one with a line end", 7, {}, {0, many, ""}, "no quota", true,
       "Error: the image declares volumes (/b\\x0aP1  forged, /c, /d and 1 more) that cannot be held to the "
       "instance's size of 7 GB on this host: no quota"},
      {"docker does not answer", 5, {}, {1, "", "No such image"}, std::nullopt, true,
       "Error: cannot read the volumes that the image declares"},
      {"not docker's answer", 5, {}, {0, "[1]", ""}, std::nullopt, true,
       "Error: cannot read the volumes that the image declares"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    XfsQuotaSetup s = passing_setup(root.path);
    s.check_root = [&k](const std::string&) { return k.quota; };
    bool asked = false;
    tarn::ArgvRunner run = [&](const std::vector<std::string>& argv) {
      asked = true;
      EXPECT_EQ(argv, (std::vector<std::string>{"docker", "image", "inspect", "--format", "{{json .Config.Volumes}}",
                                                "--", "img:1"}));
      return k.docker;
    };
    auto got = tarn::image_volumes_refusal("C.5", "img:1", k.size, k.cfg, s, run);
    EXPECT_EQ(got.value_or(""), k.refusal);
    EXPECT_EQ(asked, k.asked);
  }
}

TEST(ImageVolumesRefusal, VolumesDirectoryOnTheDataRootsFileSystem) {
  rig::TempDir root("volroot");
  XfsQuotaSetup s = passing_setup(root.path);
  EXPECT_THAT(tarn::volumes_quota_error(s).value_or(""), HasSubstr("cannot examine " + root.path + "/volumes"));
  ASSERT_EQ(::mkdir((root.path + "/volumes").c_str(), 0700), 0);
  EXPECT_FALSE(tarn::volumes_quota_error(s));
  // The default check: this test directory is no XFS with project quota.
  s.check_root = nullptr;
  EXPECT_THAT(tarn::volumes_quota_error(s).value_or(""), HasSubstr("/volumes is not on an XFS file system"));
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  ASSERT_EQ(rig::sh("mount -t tmpfs -o size=1m ostrid-test " + root.path + "/volumes"), 0);
  s = passing_setup(root.path);
  EXPECT_EQ(tarn::volumes_quota_error(s).value_or(""),
            root.path + "/volumes is on another file system than " + root.path);
  rig::sh("umount " + root.path + "/volumes");
}

// ------------------------------------------------------------ a loop-mounted XFS

struct Attr {
  uint32_t projid = 0;
  bool inherit = false;
};
Attr attr_of(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  struct fsxattr fa {};
  Attr a;
  if (fd >= 0 && ::ioctl(fd, FS_IOC_FSGETXATTR, &fa) == 0)
    a = {fa.fsx_projid, (fa.fsx_xflags & FS_XFLAG_PROJINHERIT) != 0};
  if (fd >= 0) ::close(fd);
  return a;
}
// As docker's overlay2 driver marks a layer it holds to a size.
bool set_attr(const std::string& path, uint32_t id) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
  struct fsxattr fa {};
  bool ok = fd >= 0 && ::ioctl(fd, FS_IOC_FSGETXATTR, &fa) == 0;
  fa.fsx_projid = id;
  fa.fsx_xflags |= FS_XFLAG_PROJINHERIT;
  ok = ok && ::ioctl(fd, FS_IOC_FSSETXATTR, &fa) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

class LoopXfs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || rig::sh("command -v mkfs.xfs >/dev/null") != 0) {
      if (rig::required()) FAIL() << "needs root and xfsprogs (scripts/install-deps.sh)";
      GTEST_SKIP() << "needs root and xfsprogs";
    }
    img_ = dir_.path + "/xfs.img";
    mnt_ = dir_.path + "/mnt";
    ASSERT_EQ(rig::sh("truncate -s 300M " + img_ + " && mkfs.xfs -q " + img_ + " && mkdir " + mnt_), 0);
    with_quota_ = rig::sh("mount -o loop,prjquota " + img_ + " " + mnt_ + " 2>/dev/null") == 0;
    if (!with_quota_) {
      ASSERT_EQ(rig::sh("mount -o loop " + img_ + " " + mnt_), 0);
    }
    mounted_ = true;
    setup_.projects = dir_.path + "/projects";
    setup_.projid = dir_.path + "/projid";
    setup_.data_root = mnt_;
    setup_.xfs_quota = {"xfs_quota"};
    // Without quota in the kernel the data root cannot pass its own check,
    // and the limit cannot be set: both go through the seams. The project
    // set-up needs no quota and runs for real.
    if (!with_quota_) setup_.check_root = [](const std::string&) { return std::optional<std::string>(); };
    setup_.run = [this](const std::vector<std::string>& argv) {
      calls_.push_back(argv);
      const bool limit = argv.size() > 2 && argv[argv.size() - 2].rfind("limit ", 0) == 0;
      if (limit && !with_quota_) return ExecOut{0, "", ""};
      return tarn::run_argv_bounded(argv, std::chrono::seconds(60));
    };
    // An anonymous volume as docker leaves it after create: the image's
    // files copied in.
    vol_ = mnt_ + "/volumes/" + std::string(64, 'e') + "/_data";
    ASSERT_EQ(rig::sh("mkdir -p " + vol_ + "/sub/deeper && echo a > " + vol_ + "/top && echo b > " + vol_ +
                      "/sub/deeper/f && ln -s /etc/passwd " + vol_ + "/sub/link && mkfifo " + vol_ + "/sub/fifo"),
              0);
  }
  void TearDown() override {
    if (mounted_) rig::sh("umount " + mnt_);
  }

  // Every directory and regular file of the volume is in `id`, directories
  // with inheritance; a file made afterwards joins too.
  void expect_in_project(uint32_t id) {
    for (const std::string& d : {vol_, vol_ + "/sub", vol_ + "/sub/deeper"}) {
      EXPECT_EQ(attr_of(d).projid, id) << d;
      EXPECT_TRUE(attr_of(d).inherit) << d;
    }
    for (const std::string& f : {vol_ + "/top", vol_ + "/sub/deeper/f"}) EXPECT_EQ(attr_of(f).projid, id) << f;
    rig::write_file(vol_ + "/sub/deeper/later", "c");
    EXPECT_EQ(attr_of(vol_ + "/sub/deeper/later").projid, id);
  }

  // Where the kernel enforces the project, a write into the volume past the
  // size fails.
  void expect_enospc_past(int mib) {
    if (!with_quota_) return;
    int fd = ::open((vol_ + "/big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::string block(1 << 20, 'x');
    int err = 0;
    for (int i = 0; i < mib * 2 && !err; ++i)
      if (::write(fd, block.data(), block.size()) < 0) err = errno;
    if (!err && ::fsync(fd) != 0) err = errno;
    ::close(fd);
    EXPECT_EQ(err, ENOSPC);
  }

  rig::TempDir dir_{"volquota"};
  std::string img_, mnt_, vol_;
  bool with_quota_ = false, mounted_ = false;
  XfsQuotaSetup setup_;
  std::vector<std::vector<std::string>> calls_;
};

// Docker's own quota (--storage-opt size= on overlay2) marks the layer's
// directory with its project: the volume joins that project.
TEST_F(LoopXfs, VolumeJoinsTheProjectDockerGaveTheLayer) {
  const std::string layer = mnt_ + "/overlay2/abc";
  ASSERT_EQ(rig::sh("mkdir -p " + layer), 0);
  ASSERT_TRUE(set_attr(layer, 4242));
  ASSERT_EQ(rig::sh("mkdir " + layer + "/diff"), 0);
  if (with_quota_) {
    ASSERT_EQ(rig::sh("xfs_quota -x -c 'limit -p bhard=8m 4242' " + mnt_), 0);
  }
  EXPECT_EQ(tarn::hold_volumes_to_layer(layer + "/diff", {vol_}, setup_).value_or(""), "");
  expect_in_project(4242);
  EXPECT_EQ(attr_of(vol_ + "/sub/link").projid, 0u) << "a link was followed or changed";
  expect_enospc_past(8);
}

// The daemon's own quota (a layer that is no overlay2 one): the volume joins
// the project the start step registered for the instance.
TEST_F(LoopXfs, VolumeJoinsTheProjectTheDaemonSetsUp) {
  const std::string layer = mnt_ + "/layers/xyz/diff";
  ASSERT_EQ(rig::sh("mkdir -p " + layer), 0);
  ASSERT_TRUE(tarn::setup_xfs_project_quota("C.91", layer, "8m", setup_));
  auto id = tarn::project_id_of(rig::read_file(setup_.projid), "C.91");
  ASSERT_TRUE(id);
  ASSERT_EQ(attr_of(layer).projid, *id);
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[1][calls_[1].size() - 2], "limit -p bsoft=8m bhard=8m C.91");
  EXPECT_EQ(tarn::hold_volumes_to_layer(layer, {vol_}, setup_).value_or(""), "");
  expect_in_project(*id);
  expect_enospc_past(8);
}

TEST_F(LoopXfs, VolumesThatCannotJoinAreRefused) {
  const std::string layer = mnt_ + "/overlay2/abc/diff", bare = mnt_ + "/overlay2/bare/diff";
  ASSERT_EQ(rig::sh("mkdir -p " + layer + " " + bare), 0);
  ASSERT_TRUE(set_attr(layer, 77));
  const std::string other = mnt_ + "/volumes/" + std::string(64, 'f') + "/_data";
  const std::string outside = mnt_ + "/elsewhere";
  ASSERT_EQ(rig::sh("mkdir -p " + other + " " + outside + " && mount -t tmpfs -o size=1m ostrid-test " + other), 0);
  struct Unmount {
    std::string p;
    ~Unmount() { rig::sh("umount " + p); }
  } unmount{other};
  XfsQuotaSetup no_quota = setup_;
  no_quota.check_root = [](const std::string& root) { return std::optional<std::string>(root + " has no quota"); };
  const struct {
    const char* what;
    std::string layer;
    std::string volume;
    const XfsQuotaSetup& setup;
    std::string why;
  } cases[] = {
      {"layer in no project", bare, vol_, setup_, "the writable layer is in no project"},
      {"volume on another file system", layer, other, setup_,
       "the volume " + other + " is on another file system than the writable layer"},
      {"volume outside docker's volumes", layer, outside, setup_, "the volume " + outside + " is not under " + mnt_ +
                                                                      "/volumes"},
      {"no project quota", layer, vol_, no_quota, mnt_ + " has no quota"},
      {"layer unknown", "", vol_, setup_, "cannot examine the writable layer: No such file or directory"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(tarn::hold_volumes_to_layer(k.layer, {k.volume}, k.setup).value_or(""), k.why);
    EXPECT_EQ(attr_of(vol_).projid, 0u);
  }
  // No volume: nothing to hold.
  EXPECT_FALSE(tarn::hold_volumes_to_layer(bare, {}, setup_));
}

// A tree far deeper than the descriptors a process may hold is walked with
// one directory open at a time.
TEST_F(LoopXfs, DeepTreeWithFewDescriptors) {
  std::string deep = vol_;
  for (int i = 0; i < 200; ++i) deep += "/d";
  ASSERT_EQ(rig::sh("mkdir -p " + deep + " && echo x > " + deep + "/f"), 0);
  const std::string layer = mnt_ + "/overlay2/abc/diff";
  ASSERT_EQ(rig::sh("mkdir -p " + layer), 0);
  ASSERT_TRUE(set_attr(layer, 99));
  pid_t pid = ::fork();
  if (pid == 0) {
    struct rlimit few {64, 64};
    ::setrlimit(RLIMIT_NOFILE, &few);
    ::_exit(tarn::hold_volumes_to_layer(layer, {vol_}, setup_) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(attr_of(deep + "/f").projid, 99u);
  EXPECT_TRUE(attr_of(deep).inherit);
}

// A renter who exchanges a file of the tree for a FIFO or a device node
// between the walk's look and its open (here every file, just before its
// open, in turn for a FIFO and for a node of the null device) never has the
// walk open either: it opens the file it looked at, or nothing. Every open
// of a special file shows in inotify; the looks (O_PATH) do not.
TEST_F(LoopXfs, ExchangedFilesAreNeverOpenedAsFifoOrDevice) {
  ASSERT_EQ(rig::sh("mkdir -p " + vol_ + "/x/y && for i in 1 2 3; do echo $i > " + vol_ + "/x/f$i; echo $i > " +
                    vol_ + "/x/y/g$i; done"),
            0);
  const std::string layer = mnt_ + "/overlay2/abc/diff";
  ASSERT_EQ(rig::sh("mkdir -p " + layer), 0);
  ASSERT_TRUE(set_attr(layer, 4243));
  const int events = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(events, 0);
  std::set<int> special;  // watches of the FIFOs and nodes
  auto watch = [&](const std::string& path) {
    const int w = ::inotify_add_watch(events, path.c_str(), IN_OPEN | IN_DONT_FOLLOW);
    ASSERT_GE(w, 0) << path;
    special.insert(w);
  };
  watch(vol_ + "/sub/fifo");
  int exchanged = 0;
  std::vector<std::string> failures;
  auto exchange = [&](int dirfd, const std::string& name) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
    const std::string tmp = ".exchange" + std::to_string(exchanged);
    const int made = exchanged % 2 == 0 ? ::mkfifoat(dirfd, tmp.c_str(), 0600)
                                        : ::mknodat(dirfd, tmp.c_str(), S_IFCHR | 0600, ::makedev(1, 3));
    if (made != 0) {
      failures.push_back("cannot make " + tmp + ": " + std::strerror(errno));
      return;
    }
    watch("/proc/self/fd/" + std::to_string(dirfd) + "/" + tmp);
    if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0)
      failures.push_back("cannot put " + tmp + " over " + name + ": " + std::strerror(errno));
    ++exchanged;
  };
  const auto why = tarn::put_tree_in_project(vol_, 4243, exchange);
  EXPECT_TRUE(failures.empty()) << failures.front();
  // top, sub/deeper/f and the six files above
  EXPECT_EQ(exchanged, 8);
  std::vector<std::string> opened;
  alignas(struct inotify_event) char buf[4096];
  for (ssize_t n; (n = ::read(events, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      const auto* e = reinterpret_cast<const struct inotify_event*>(p);
      if ((e->mask & IN_OPEN) && special.count(e->wd)) opened.push_back("watch " + std::to_string(e->wd));
      p += sizeof(struct inotify_event) + e->len;
    }
  }
  ::close(events);
  EXPECT_TRUE(opened.empty()) << opened.size() << " opens of a FIFO or device node, the first: " << opened.front();
  // What was looked at is in the project; the walk went through whole.
  EXPECT_EQ(why.value_or(""), "");
  for (const std::string& d : {vol_, vol_ + "/x", vol_ + "/x/y", vol_ + "/sub/deeper"})
    EXPECT_EQ(attr_of(d).projid, 4243u) << d;
}

}  // namespace
