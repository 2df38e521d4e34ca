#include "instances/volumes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "foundation/log.h"
#include "tests/support/docker_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/rig.h"
#include "tests/support/scratch.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using env_t = std::map<std::string, std::string>;

using rig::LogCapture;

std::vector<std::string> keys(const env_t& env) {
  std::vector<std::string> k;
  for (const auto& kv : env) k.push_back(kv.first);
  return k;
}

void touch(const std::string& path) { std::ofstream(path) << "x"; }

// ---------------------------------------------------------------- mount points

TEST(MountPoints, Rules) {
  const std::string piece256(256, 'a');
  std::string long4096 = "/";
  while (long4096.size() + 101 <= 4096) long4096 += std::string(100, 'b') + "/";
  long4096 += std::string(4096 - long4096.size(), 'c');
  ASSERT_EQ(long4096.size(), 4096u);
  const struct {
    std::string mount;
    bool valid;
  } cases[] = {
      {"/workspace", true},
      {"/data//", true},
      {"/a/B_9.x", true},
      {"/" + piece256, true},
      {"/" + piece256 + "a", false},
      {long4096, true},
      {long4096 + "d", false},
      {"/work space", false},
      {"/data/../etc", false},
      {"/data/.", false},
      {"/./data", false},
      {"data", false},
      {"", false},
      {"/", false},
      {"//", false},
      {"/x,src=/", false},
      {"/a=b", false},
      {"/a-b", false},
      {"/a:ro", false},
      {"/a\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mount.substr(0, 40));
    EXPECT_EQ(tarn::is_valid_mount(c.mount), c.valid);
  }
}

// ---------------------------------------------------------------- volumes

// A mount root of the test's own with an empty and a non-empty directory, a
// directory outside the root, and a mount table of its own.
class Volumes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp.path.empty());
    base = tmp.path;
    policy.mnt_root = base + "/mnt";
    policy.mounts_file = base + "/mounts";
    ::mkdir(policy.mnt_root.c_str(), 0755);
    empty = policy.mnt_root + "/empty";
    ::mkdir(empty.c_str(), 0755);
    full = policy.mnt_root + "/full";
    ::mkdir(full.c_str(), 0755);
    touch(full + "/.hidden");
    outside_empty = base + "/outside";
    ::mkdir(outside_empty.c_str(), 0755);
    fuse = base + "/fuse dir";
    ::mkdir(fuse.c_str(), 0755);
    touch(fuse + "/data");
    std::ofstream(policy.mounts_file)
        << "/dev/sda1 / ext4 rw 0 0\n"
        << "tarn_fuse " << base << "/fuse\\040dir fuse.tarn_fuse rw,nosuid 0 0\n"
        << "other " << full << " fuse.other rw 0 0\n";
  }

  rig::TempDir tmp{"vol"};
  std::string base, empty, full, outside_empty, fuse;
  tarn::VolumePolicy policy;
};

TEST_F(Volumes, NamedVolumes) {
  LogCapture log;
  env_t env{{"-v V.12:/workspace", ""}, {"-v V.12:/data:ro", ""}, {"-v V.3:/a", ""},
            {"-v V.3:/b", ""}, {"-v V.4:/work space", ""}, {"-v /mnt/V.5:/x", ""},
            {"A", "1"}};
  auto got = tarn::extract_volumes_from_env(env, policy);
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"/mnt/V.5", "/x"}, {"V.12", "/workspace"}, {"V.3", "/a"}}));
  EXPECT_EQ(keys(env),
            (std::vector<std::string>{"-v V.12:/data:ro", "-v V.3:/b", "-v V.4:/work space", "A"}));
  EXPECT_THAT(log.text(), HasSubstr("Duplicate volume mount: V.3 has mountpoints /a and /b"));
  EXPECT_THAT(log.text(), HasSubstr("Invalid container mount: /work space"));
  EXPECT_THAT(log.text(), HasSubstr("! volume request: -v V.12:/data:ro  3 "));
  EXPECT_THAT(log.text(), HasSubstr("! extract_volumes_from_env   erased volumes env"));
}

struct HostCase {
  std::string what;
  std::string key;        // the request key, after expansion
  std::string accepted;   // resolved source when accepted, "" when refused
};

TEST_F(Volumes, HostDirectoriesOnlyFromTheMountRootOrQuotaMounts) {
  ASSERT_EQ(::symlink("/", (policy.mnt_root + "/to-root").c_str()), 0);
  ASSERT_EQ(::symlink(outside_empty.c_str(), (policy.mnt_root + "/to-outside").c_str()), 0);
  ASSERT_EQ(::symlink(empty.c_str(), (base + "/to-empty").c_str()), 0);
  ASSERT_EQ(::symlink(fuse.c_str(), (policy.mnt_root + "/to-fuse").c_str()), 0);
  ::mkdir((policy.mnt_root + "/a,b").c_str(), 0755);
  ::mkdir((policy.mnt_root + "/a=b").c_str(), 0755);
  ::mkdir((policy.mnt_root + "/deep").c_str(), 0755);
  ::mkdir((policy.mnt_root + "/deep/er").c_str(), 0755);
  touch(policy.mnt_root + "/file");

  const std::vector<HostCase> cases = {
      {"empty dir under the root", "-v " + empty + ":/data", empty},
      {"deeper empty dir", "-v " + policy.mnt_root + "/deep/er:/data", policy.mnt_root + "/deep/er"},
      {"symlink outside resolving to an empty dir under the root", "-v " + base + "/to-empty:/d",
       empty},
      {"quota mount listed in the mount table", "-v " + fuse + ":/d", fuse},
      {"symlink to a quota mount", "-v " + policy.mnt_root + "/to-fuse:/d", fuse},
      {"extra mount options in the mount point", "-v " + empty + ":/x,src=/", ""},
      {"host root", "-v /:/host", ""},
      {"host dir", "-v /etc:/x", ""},
      {"dot-dot out of the root", "-v " + policy.mnt_root + "/../../..:/x", ""},
      {"symlink to host root", "-v " + policy.mnt_root + "/to-root:/x", ""},
      {"symlink to an empty dir elsewhere", "-v " + policy.mnt_root + "/to-outside:/x", ""},
      {"empty dir outside the root", "-v " + outside_empty + ":/x", ""},
      {"the root itself", "-v " + policy.mnt_root + ":/x", ""},
      {"non-empty dir under the root", "-v " + full + ":/x", ""},
      {"mount of another fuse type", "-v " + full + ":/x", ""},
      {"plain file under the root", "-v " + policy.mnt_root + "/file:/x", ""},
      {"missing path", "-v " + policy.mnt_root + "/nope:/x", ""},
      {"comma in the directory name", "-v " + policy.mnt_root + "/a,b:/x", ""},
      {"equals sign in the directory name", "-v " + policy.mnt_root + "/a=b:/x", ""},
      {"invalid mount point for a host dir", "-v " + empty + ":/", ""},
      {"relative mount point for a host dir", "-v " + empty + ":x", ""},
      {"relative source", "-v mnt:/x", ""},
      {"name like a volume but not one", "-v xV.3:/x", ""},
      {"volume name with a suffix", "-v V.3a:/x", ""},
      {"volume name carrying options", "-v V.3,src=/:/x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    env_t env{{c.key, ""}};
    auto got = tarn::extract_volumes_from_env(env, policy);
    if (c.accepted.empty()) {
      EXPECT_TRUE(got.empty()) << got.begin()->first;
      EXPECT_EQ(keys(env), std::vector<std::string>{c.key});
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got.begin()->first, c.accepted);
      EXPECT_TRUE(env.empty());
    }
  }
}

TEST_F(Volumes, RefusalsAreLoggedByName) {
  LogCapture log;
  env_t env{{"-v " + full + ":/x", ""}, {"-v " + empty + ":/", ""}};
  EXPECT_TRUE(tarn::extract_volumes_from_env(env, policy).empty());
  EXPECT_THAT(log.text(), HasSubstr("Invalid volume name: " + full));
  EXPECT_THAT(log.text(), HasSubstr("Invalid container mount: /\n"));
  EXPECT_THAT(log.text(), HasSubstr("checking if mountpoint " + full + " is empty directory..."));
}

TEST_F(Volumes, LaterHostRequestForOneSourceReplacesTheMountPoint) {
  env_t env{{"-v " + empty + ":/a", ""}, {"-v " + empty + ":/b", ""}};
  auto got = tarn::extract_volumes_from_env(env, policy);
  EXPECT_EQ(got, (std::map<std::string, std::string>{{empty, "/b"}}));
  EXPECT_TRUE(env.empty());
}

TEST_F(Volumes, QuotaMountTest) {
  EXPECT_TRUE(tarn::is_mount_tarn_fuse(fuse, policy));
  EXPECT_TRUE(tarn::is_mount_tarn_fuse(empty, policy));
  EXPECT_FALSE(tarn::is_mount_tarn_fuse(full, policy));
  EXPECT_FALSE(tarn::is_mount_tarn_fuse(outside_empty, policy));
  EXPECT_FALSE(tarn::is_mount_tarn_fuse(policy.mnt_root, policy));
  EXPECT_FALSE(tarn::is_mount_tarn_fuse("/", policy));
  // An unreadable mount table leaves only the empty-directory test.
  tarn::VolumePolicy no_table = policy;
  no_table.mounts_file = base + "/missing";
  EXPECT_FALSE(tarn::is_mount_tarn_fuse(fuse, no_table));
  EXPECT_TRUE(tarn::is_mount_tarn_fuse(empty, no_table));
  // The real table of this machine lists no quota mount at /.
  EXPECT_FALSE(tarn::is_mount_tarn_fuse("/"));
}

// ---------------------------------------------------------------- networks

TEST(Networks, WholeNameMustMatchAndEveryRequestLeaves) {
  LogCapture log;
  env_t env{{"-n u-17-abc", ""},   {"-n u-17-", ""},        {"-n xu-17-abc", ""},
            {"-n u-17-abc;x", ""}, {"-n host", ""},         {"-n u-17-abc extra", ""},
            {"-n container:u-1-a", ""}, {"-n u-2-B9", ""},  {"A", "1"}};
  auto got = tarn::extract_networks_from_env(env);
  EXPECT_THAT(got, ElementsAre("u-17-abc", "u-2-B9"));
  EXPECT_EQ(keys(env), std::vector<std::string>{"A"});
  EXPECT_THAT(log.text(), HasSubstr("Invalid network name: u-17-\n"));
  EXPECT_THAT(log.text(), HasSubstr("Invalid network name: xu-17-abc\n"));
  EXPECT_THAT(log.text(), HasSubstr("! network request: -n host "));
  EXPECT_THAT(log.text(), HasSubstr("! extract_networks_from_env   erased networks env"));
}

// ---------------------------------------------------------------- host name

TEST(HostName, OnlyHostKeysCarryTheName) {
  const env_t env{{"-h", "a"}, {"-h x", "b"}, {"data-home", "/home"}, {"x-h", "c"}, {"-hx", "d"}};
  EXPECT_THAT(tarn::extract_host_from_env(env), ElementsAre("--hostname", "b"));
  env_t e = env;
  tarn::erase_host(e);
  EXPECT_EQ(keys(e), (std::vector<std::string>{"-hx", "data-home", "x-h"}));
}

TEST(HostName, NoneOrEmptyGivesNoArguments) {
  LogCapture log;
  EXPECT_TRUE(tarn::extract_host_from_env({{"data-home", "/home"}}).empty());
  EXPECT_TRUE(tarn::extract_host_from_env({{"-h", ""}}).empty());
  EXPECT_THAT(log.text(), HasSubstr("! extract_host_from_env hostname  "));
}

// ---------------------------------------------------------------- GPU indexes

TEST(GpuIndexes, FromNvidiaVisibleDevices) {
  const struct {
    const char* value;  // nullptr: no entry
    std::set<int> want;
  } cases[] = {
      {"0,1", {0, 1}},
      {"", {0}},
      {nullptr, {0}},
      {"GPU-1b2c,GPU-3d4e", {0}},
      {" 2,3x,-1", {-1, 2, 3}},
      {"7", {7}},
  };
  for (const auto& c : cases) {
    tarn::Container k;
    if (c.value) k.env_["NVIDIA_VISIBLE_DEVICES"] = c.value;
    EXPECT_EQ(tarn::get_gpu_idxs(k), c.want) << (c.value ? c.value : "(absent)");
  }
}

TEST(ImageNames, CustomRegistry) {
  const struct {
    const char* name;
    bool custom;
  } cases[] = {
      {"127.0.0.1:5000/img", true}, {"registry:5000/a/b:tag", true}, {"ghcr.io/x/y", true},
      {"library/ubuntu", false},    {"ubuntu", false},               {"ubuntu:22.04", false},
      {"user/img:1.0", false},      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tarn::IsCustomDockerRepo(c.name), c.custom) << c.name;
}

// ---------------------------------------------------------------- real engine

using rig::run;

// Every hostile request goes through extraction and, where anything is left,
// through the arguments instance creation builds; the container docker makes
// may bind nothing but the approved empty directory.
TEST(VolumesRig, HostileRequestsNeverBindTheHostRootOrUnapprovedDirs) {
  REQUIRE_RIG();
  const std::string image = rig::get("OSTRID_TEST_IMAGE");
  ASSERT_FALSE(image.empty());
  rig::TempDir tmp("volrig");
  ASSERT_FALSE(tmp.path.empty());
  const std::string base = tmp.path;
  rig::DockerGuard made;
  tarn::VolumePolicy policy;
  policy.mnt_root = base + "/mnt";
  policy.mounts_file = base + "/mounts";
  std::ofstream(policy.mounts_file) << "";
  ::mkdir(policy.mnt_root.c_str(), 0755);
  const std::string approved = policy.mnt_root + "/empty";
  ::mkdir(approved.c_str(), 0755);
  ::mkdir((base + "/elsewhere").c_str(), 0755);
  ASSERT_EQ(::symlink("/", (policy.mnt_root + "/to-root").c_str()), 0);
  ASSERT_EQ(::symlink((base + "/elsewhere").c_str(), (policy.mnt_root + "/to-else").c_str()), 0);

  const std::vector<std::string> hostile = {
      "-v /mnt/empty:/x,src=/",
      "-v " + approved + ":/x,src=/",
      "-v " + approved + ":/x,source=/etc",
      "-v " + approved + ":/x,readonly=false",
      "-v /:/host",
      "-v /etc:/x",
      "-v " + policy.mnt_root + "/to-root:/x",
      "-v " + policy.mnt_root + "/to-else:/x",
      "-v " + policy.mnt_root + "/../..:/x",
      "-v " + base + "/elsewhere:/x",
      "-v V.1,src=/:/x",
      "-v " + approved + ":/",
      "-v " + approved + ":/proc/../x",
  };
  for (const auto& key : hostile) {
    SCOPED_TRACE(key);
    env_t env{{key, ""}, {"-v " + approved + ":/data", ""}};
    auto vols = tarn::extract_volumes_from_env(env, policy);
    std::vector<std::string> argv{"docker", "create", "--name", made.instance_name()};
    for (const auto& [src, dst] : vols) {
      ASSERT_EQ(src, approved);  // nothing but the approved dir comes out
      argv.push_back("--mount");
      argv.push_back("type=bind,src=" + src + ",dst=" + dst);
    }
    argv.push_back(image);
    argv.push_back("true");
    ASSERT_EQ(run(argv), 0);
    std::string out;
    ASSERT_EQ(run({"docker", "inspect", argv[3]}, &out), 0);
    auto mounts = nlohmann::json::parse(out).at(0).at("Mounts");
    ASSERT_EQ(mounts.size(), 1u);
    for (const auto& m : mounts) {
      EXPECT_EQ(m.at("Type"), "bind");
      EXPECT_EQ(m.at("Source"), approved);
      EXPECT_EQ(m.at("Destination"), "/data");
    }
  }
}

}  // namespace
