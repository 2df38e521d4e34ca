#include "create/quota.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/rig.h"
#include "tests/support/scratch.h"

namespace {

using tarn::XfsQuotaSetup;

// Splits on newlines; text after the last newline is dropped, so an empty file gives no lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0, nl;
  while ((nl = text.find('\n', start)) != std::string::npos) {
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Project files of the test's own and the recording xfs_quota stand-in; the
// data root passes its check (this kernel has no XFS quota to offer one).
struct QuotaFixture {
  rig::TempDir dir{"quota"};
  XfsQuotaSetup setup;
  std::string record;
  // Draws count up from 41; the first draw becomes project id 42, as the tests below expect.
  uint32_t next_random = 41;

  QuotaFixture() {
    setup.projects = dir.path + "/projects";
    setup.projid = dir.path + "/projid";
    setup.data_root = dir.path + "/docker";
    setup.xfs_quota = {std::string(OSTRID_SOURCE_DIR) + "/tests/standins/xfs_quota_standin.sh"};
    setup.check_root = [](const std::string&) { return std::optional<std::string>(); };
    setup.random = [this] { return next_random++; };
    record = dir.path + "/xfs_quota.calls";
    ::setenv("XFS_QUOTA_RECORD", record.c_str(), 1);
    ::unsetenv("XFS_QUOTA_STATUS");
    ::unsetenv("XFS_QUOTA_TEXT");
  }
  ~QuotaFixture() {
    ::unsetenv("XFS_QUOTA_STATUS");
    ::unsetenv("XFS_QUOTA_TEXT");
  }
  std::string projects() const { return rig::read_file(setup.projects); }
  std::string projid() const { return rig::read_file(setup.projid); }
  // One entry per xfs_quota call, its arguments joined by blanks.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::string cur;
    for (const auto& l : lines(rig::read_file(record))) {
      if (l.empty()) {
        out.push_back(cur);
        cur.clear();
      } else {
        cur += (cur.empty() ? "" : " ") + l;
      }
    }
    return out;
  }
  std::string xq(const std::string& cmd) const {
    // The full expected argument list of one call: both project files, expert mode, the command,
    // then the data root.
    return "-D " + setup.projects + " -P " + setup.projid + " -x -c " + cmd + " " + setup.data_root;
  }
};

TEST(XfsProjectQuota, RegistersOnceAndSetsTheLimit) {
  QuotaFixture f;
  rig::LogCapture log;
  // The directory registered is the parent of the given path, and "50G" is passed on as "50g".
  EXPECT_TRUE(tarn::setup_xfs_project_quota("C.71", "/data/docker/overlay/abc/diff", "50G", f.setup));
  EXPECT_EQ(f.projects(), "42:/data/docker/overlay/abc\n");
  EXPECT_EQ(f.projid(), "C.71:42\n");
  EXPECT_EQ(f.calls(), (std::vector<std::string>{f.xq("project -s C.71"),
                                                 f.xq("limit -p bsoft=50g bhard=50g C.71")}));
  EXPECT_NE(log.text().find("XFS quota: setting up proj_id=42, name=C.71, path=/data/docker/overlay/abc, size=50g"),
            std::string::npos);
  EXPECT_NE(log.text().find("XFS quota: set successfully for C.71"), std::string::npos);

  // The second call registers nothing and runs nothing.
  rig::LogCapture again;
  // The second call finds the directory already registered, returns false, writes nothing and runs
  // no xfs_quota.
  EXPECT_FALSE(tarn::setup_xfs_project_quota("C.71", "/data/docker/overlay/abc/diff", "50G", f.setup));
  EXPECT_EQ(f.projects(), "42:/data/docker/overlay/abc\n");
  EXPECT_EQ(f.projid(), "C.71:42\n");
  EXPECT_EQ(f.calls().size(), 2u);
  EXPECT_NE(again.text().find("XFS quota: /data/docker/overlay/abc already in /etc/projects, skipping"),
            std::string::npos);
}

TEST(XfsProjectQuota, RecycledNameReusesItsIdForTheNewDirectory) {
  QuotaFixture f;
  rig::write_file(f.setup.projects, "777:/data/old\n9:/data/other\n");
  rig::write_file(f.setup.projid, "C.72:777\nC.9:9\n");
  // C.72 already holds id 777, so that id is reused: a new projects line maps 777 to the new
  // directory and projid is left untouched.
  EXPECT_TRUE(tarn::setup_xfs_project_quota("C.72", "/data/new/diff", "10g", f.setup));
  EXPECT_EQ(f.projects(), "777:/data/old\n9:/data/other\n777:/data/new\n");
  EXPECT_EQ(f.projid(), "C.72:777\nC.9:9\n");
  EXPECT_EQ(f.calls(), (std::vector<std::string>{f.xq("project -s C.72"),
                                                 f.xq("limit -p bsoft=10g bhard=10g C.72")}));
}

TEST(XfsProjectQuota, MatchesWholeLinesNotSubstrings) {
  QuotaFixture f;
  // "/data/a" is part of these lines but is not registered itself; the id
  // 42 the random source gives first is taken, so the next is used.
  rig::write_file(f.setup.projects, "42:/data/ab\n5:/data/a/b\n");
  rig::write_file(f.setup.projid, "C.1:42\nC.2:5\n");
  // A bare "1" with no unit letter is accepted as a size.
  EXPECT_TRUE(tarn::setup_xfs_project_quota("C.73", "/data/a/x", "1", f.setup));
  EXPECT_EQ(lines(f.projects()).back(), "43:/data/a");
  EXPECT_EQ(lines(f.projid()).back(), "C.73:43");
}

TEST(XfsProjectQuota, ProjectDirectory) {
  struct Case {
    const char* path;
    const char* dir;
  } cases[] = {{"/a/b/c", "/a/b"}, {"/a", "/a"}, {"/a/b/", "/a/b"}};
  for (const auto& c : cases) {
    QuotaFixture f;
    EXPECT_TRUE(tarn::setup_xfs_project_quota("C.74", c.path, "5G", f.setup)) << c.path;
    EXPECT_EQ(f.projects(), std::string("42:") + c.dir + "\n");
  }
}

TEST(XfsProjectQuota, RefusedInputRegistersNothing) {
  struct Case {
    const char* name;
    const char* path;
    const char* size;
    const char* why;
  } cases[] = {
      {"C.75", "/a/b", "50G;x", "rejected size 50G;x"},
      {"C.75", "/a/b", "", "rejected size"},
      {"C.75", "/a/b", "g", "rejected size"},
      {"C.75", "/a/b", "5gb", "rejected size"},
      {"C.75", "/a/b\n9:/etc/c", "5", "rejected directory"},
      {"C.75", "/a:b/c", "5", "rejected directory"},
      {"C.75", "rel/c", "5", "rejected directory"},
      {"C.75 x", "/a/b", "5", "rejected instance name"},
      {"../etc", "/a/b", "5", "rejected instance name"},
  };
  for (const auto& c : cases) {
    QuotaFixture f;
    rig::LogCapture log;
    EXPECT_FALSE(tarn::setup_xfs_project_quota(c.name, c.path, c.size, f.setup)) << c.size;
    EXPECT_NE(log.text().find(c.why), std::string::npos) << log.text();
    EXPECT_EQ(f.projects(), "");
    EXPECT_EQ(f.projid(), "");
    EXPECT_TRUE(f.calls().empty());
  }
}

TEST(XfsProjectQuota, FailingXfsQuotaIsAWarningWithItsText) {
  QuotaFixture f;
  ::setenv("XFS_QUOTA_STATUS", "1", 1);
  ::setenv("XFS_QUOTA_TEXT", "xfs_quota: cannot set limits: Function not implemented", 1);
  rig::LogCapture log;
  EXPECT_FALSE(tarn::setup_xfs_project_quota("C.76", "/d/x/diff", "5g", f.setup));
  EXPECT_NE(log.text().find("cannot set limits: Function not implemented"), std::string::npos);
  EXPECT_EQ(log.text().find("set successfully"), std::string::npos);
  // the failed project call stops before the limit
  EXPECT_EQ(f.calls(), std::vector<std::string>{f.xq("project -s C.76")});
}

TEST(XfsProjectQuota, DefaultProjectFilesKeepThePlainCommandLine) {
  QuotaFixture f;
  XfsQuotaSetup s = f.setup;
  s.projects = "/etc/projects";
  s.projid = "/etc/projid";
  std::vector<std::vector<std::string>> seen;
  // run replaces running xfs_quota and records each argv; here it must stay unused.
  s.run = [&](const std::vector<std::string>& argv) {
    seen.push_back(argv);
    return tarn::ExecOut{0, "", ""};
  };
  // Nothing is written to the real files: the check of the data root fails.
  s.check_root = [](const std::string& root) { return std::optional<std::string>(root + " is not XFS"); };
  rig::LogCapture log;
  EXPECT_FALSE(tarn::setup_xfs_project_quota("C.77", "/d/x/diff", "5g", s));
  EXPECT_TRUE(seen.empty());
  EXPECT_NE(log.text().find("is not XFS"), std::string::npos);
}

TEST(XfsProjectQuota, ParallelRegistrationsDoNotInterleave) {
  QuotaFixture f;
  // With no random source the system's random device is used, so ids differ from run to run and
  // only the file shapes are checked.
  f.setup.random = nullptr;  // the system's random device
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&f, i] {
      tarn::setup_xfs_project_quota("C.8" + std::to_string(i), "/d/" + std::to_string(i) + "/diff", "1g", f.setup);
    });
  for (auto& t : threads) t.join();
  auto pl = lines(f.projects());
  auto il = lines(f.projid());
  // Eight lines in each file, each name mapping to its own directory, shows that concurrent
  // registrations do not overwrite or interleave each other's lines.
  ASSERT_EQ(pl.size(), 8u);
  ASSERT_EQ(il.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    auto id = tarn::project_id_of(f.projid(), "C.8" + std::to_string(i));
    ASSERT_TRUE(id);
    EXPECT_NE(*id, 0u);
    EXPECT_NE(f.projects().find(std::to_string(*id) + ":/d/" + std::to_string(i) + "\n"), std::string::npos);
  }
}

TEST(XfsProjectQuota, ProjectIdOf) {
  // Names must match whole ("C.1" is not "C.10"); ids of 0, non-numeric ids and ids above
  // 4294967295 give no value, while 4294967295 itself is accepted.
  const std::string text = "C.1:5\nC.10:7\nC.2:0\nC.3:x\nC.4:4294967296\nC.5:4294967295\n";
  EXPECT_EQ(tarn::project_id_of(text, "C.1"), 5u);
  EXPECT_EQ(tarn::project_id_of(text, "C.10"), 7u);
  EXPECT_FALSE(tarn::project_id_of(text, "C.2"));
  EXPECT_FALSE(tarn::project_id_of(text, "C.3"));
  EXPECT_FALSE(tarn::project_id_of(text, "C.4"));
  EXPECT_EQ(tarn::project_id_of(text, "C.5"), 4294967295u);
  EXPECT_FALSE(tarn::project_id_of(text, "C.6"));
}

TEST(XfsProjectQuota, WrapsTheLargestDrawToOne) {
  QuotaFixture f;
  // The largest possible draw becomes id 1, not 0.
  f.setup.random = [] { return 0xffffffffu; };
  EXPECT_TRUE(tarn::setup_xfs_project_quota("C.78", "/d/x/diff", "1", f.setup));
  EXPECT_EQ(f.projid(), "C.78:1\n");
}

// ------------------------------------------------------------- real data roots

TEST(XfsDataRoot, Ext4RootGivesTheClearError) {
  rig::TempDir dir("quota-ext4");
  XfsQuotaSetup s;
  s.projects = dir.path + "/projects";
  s.projid = dir.path + "/projid";
  // No check_root is set here, so the real data-root check runs against the temporary directory.
  s.data_root = dir.path;
  auto err = tarn::data_root_quota_error(dir.path);
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("is not on an XFS file system"), std::string::npos);
  rig::LogCapture log;
  EXPECT_FALSE(tarn::setup_xfs_project_quota("C.79", dir.path + "/x/diff", "1g", s));
  // The check's error is logged together with the instance name, and neither project file gets a
  // line.
  EXPECT_NE(log.text().find("is not on an XFS file system: no quota for C.79"), std::string::npos);
  EXPECT_EQ(rig::read_file(s.projects), "");
  EXPECT_EQ(rig::read_file(s.projid), "");
}

TEST(XfsDataRoot, MissingRoot) {
  EXPECT_TRUE(tarn::data_root_quota_error("/nonexistent/ostrid/root"));
}

// A 300 MiB XFS image on a loop device. This kernel has no XFS quota, so the
// mount with prjquota fails and the mount without quota shows the error path;
// where a kernel mounts with prjquota the same test sets a real limit.
TEST(XfsDataRoot, LoopMountedXfs) {
  // Needs root for the loop mount and mkfs.xfs to build the image.
  if (::geteuid() != 0 || rig::sh("command -v mkfs.xfs >/dev/null") != 0) {
    if (rig::required()) FAIL() << "needs root and xfsprogs (scripts/install-deps.sh)";
    GTEST_SKIP() << "needs root and xfsprogs";
  }
  rig::TempDir dir("quota-xfs");
  const std::string img = dir.path + "/xfs.img", mnt = dir.path + "/mnt";
  ASSERT_EQ(rig::sh("truncate -s 300M " + img + " && mkfs.xfs -q " + img + " && mkdir " + mnt), 0);
  // Tries a mount with project quota first and falls back to a plain mount, whose missing quota
  // the test then expects to be reported.
  const bool with_quota = rig::sh("mount -o loop,prjquota " + img + " " + mnt + " 2>/dev/null") == 0;
  if (!with_quota) {
    ASSERT_EQ(rig::sh("mount -o loop " + img + " " + mnt), 0);
  }
  // Unmounts when the scope ends, also when an ASSERT returns early.
  struct Unmount {
    std::string p;
    ~Unmount() { rig::sh("umount " + p); }
  } unmount{mnt};

  XfsQuotaSetup s;
  s.projects = dir.path + "/projects";
  s.projid = dir.path + "/projid";
  s.data_root = mnt;
  s.xfs_quota = {"xfs_quota"};
  ASSERT_EQ(rig::sh("mkdir -p " + mnt + "/layer/diff"), 0);
  rig::LogCapture log;
  bool set = tarn::setup_xfs_project_quota("C.80", mnt + "/layer/diff", "8m", s);
  // On a plain mount setup must fail with "has no project quota" and leave both files empty.
  if (!with_quota) {
    EXPECT_FALSE(set);
    EXPECT_NE(log.text().find("has no project quota"), std::string::npos) << log.text();
    EXPECT_EQ(rig::read_file(s.projects), "");
    EXPECT_EQ(rig::read_file(s.projid), "");
    return;
  }
  ASSERT_TRUE(set) << log.text();
  // Past the limit the write fails with ENOSPC.
  int fd = ::open((mnt + "/layer/big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  std::string block(1 << 20, 'x');
  int err = 0;
  for (int i = 0; i < 16 && !err; ++i)
    if (::write(fd, block.data(), block.size()) < 0) err = errno;
  if (!err && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  EXPECT_EQ(err, ENOSPC);
}

}  // namespace
