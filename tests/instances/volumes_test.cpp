/*
 * Checks how renter requests carried as environment keys (-v volumes, -n networks, -h host name)
 * become docker arguments, and which host paths may be bound. The Volumes fixture builds a private
 * mount root and mount table and points a VolumePolicy at them, so is_mount_tarn_fuse,
 * bind_source_refusal and extract_volumes_from_env are judged against known directories. Accepted
 * requests are erased from the env map, and refused ones stay with a reason that LogCapture reads
 * back. Other tests feed hand-written docker inspect JSON and a fake command runner to the helpers
 * that list bind sources, and parse GPU indexes and image names. Engine tests pass refused and
 * accepted requests together into a real docker create.
 */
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
using ::testing::Not;
using env_t = std::map<std::string, std::string>;

using rig::LogCapture;

// Keys come out in map order, which is sorted order.
std::vector<std::string> keys(const env_t& env) {
  std::vector<std::string> k;
  for (const auto& kv : env) k.push_back(kv.first);
  return k;
}

// Writes one byte, so a directory holding the file counts as non-empty.
void touch(const std::string& path) { std::ofstream(path) << "x"; }

// ---------------------------------------------------------------- mount points

TEST(MountPoints, Rules) {
  // A path piece of 256 characters passes and one of 257 fails.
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
  // Trailing slashes pass, but dot pieces, the bare root, relative paths, and any ',', '=', '-',
  // ':', space or newline fail.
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
    // Both paths lie in the test's own directory, so no test reads or writes the machine's real
    // mount root or table.
    policy.mounts_file = base + "/mounts";
    ::mkdir(policy.mnt_root.c_str(), 0755);
    empty = policy.mnt_root + "/empty";
    ::mkdir(empty.c_str(), 0755);
    full = policy.mnt_root + "/full";
    ::mkdir(full.c_str(), 0755);
    // The only file is hidden, so the directory must still count as non-empty.
    touch(full + "/.hidden");
    mounted = policy.mnt_root + "/mounted";
    ::mkdir(mounted.c_str(), 0755);
    outside_empty = base + "/outside";
    ::mkdir(outside_empty.c_str(), 0755);
    fuse = base + "/fuse dir";
    ::mkdir(fuse.c_str(), 0755);
    touch(fuse + "/data");
    // The table uses the /proc/mounts form, where a space in a path is written as \040. It lists
    // the host root as ext4, the "fuse dir" as a quota mount, and mounted as a fuse mount of
    // another type.
    std::ofstream(policy.mounts_file)
        << "/dev/sda1 / ext4 rw 0 0\n"
        << "tarn_fuse " << base << "/fuse\\040dir fuse.tarn_fuse rw,nosuid 0 0\n"
        << "other " << mounted << " fuse.other rw 0 0\n";
  }

  // Created with the fixture, so its path is ready before SetUp runs.
  rig::TempDir tmp{"vol"};
  std::string base, empty, full, mounted, outside_empty, fuse;
  tarn::VolumePolicy policy;
};

TEST_F(Volumes, NamedVolumes) {
  LogCapture log;
  // Named volumes: a third ":ro" field is refused. For V.3 the key ending ":/a" sorts first and
  // wins, and the ":/b" one stays with a duplicate warning. "/mnt/V.5" is taken as a volume name,
  // because V.5 stands between word boundaries.
  env_t env{{"-v V.12:/workspace", ""}, {"-v V.12:/data:ro", ""}, {"-v V.3:/a", ""},
            {"-v V.3:/b", ""}, {"-v V.4:/work space", ""}, {"-v /mnt/V.5:/x", ""},
            {"A", "1"}};
  auto got = tarn::extract_volumes_from_env(env, policy);
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"/mnt/V.5", "/x"}, {"V.12", "/workspace"}, {"V.3", "/a"}}));
  // Only the accepted keys leave the map, and the unrelated "A" entry is kept.
  EXPECT_EQ(keys(env),
            (std::vector<std::string>{"-v V.12:/data:ro", "-v V.3:/b", "-v V.4:/work space", "A"}));
  EXPECT_THAT(log.text(), HasSubstr("Duplicate volume mount: V.3 has mountpoints /a and /b"));
  EXPECT_THAT(log.text(), HasSubstr("Invalid container mount: /work space"));
  EXPECT_THAT(log.text(), HasSubstr("! volume request: -v V.12:/data:ro  3 "));
  EXPECT_THAT(log.text(), HasSubstr("! extract_volumes_from_env   erased volumes env"));
}

struct HostCase {
  std::string what;
  // The key is built after the fixture's paths are filled in.
  std::string key;        // the request key, after expansion
  std::string accepted;   // resolved source when accepted, "" when refused
};

TEST_F(Volumes, HostDirectoriesOnlyFromTheMountRootOrQuotaMounts) {
  // Symlinks under the root point to the host root, to a directory outside the root, and to a
  // quota mount. One symlink outside the root points back to an empty directory under it.
  ASSERT_EQ(::symlink("/", (policy.mnt_root + "/to-root").c_str()), 0);
  ASSERT_EQ(::symlink(outside_empty.c_str(), (policy.mnt_root + "/to-outside").c_str()), 0);
  ASSERT_EQ(::symlink(empty.c_str(), (base + "/to-empty").c_str()), 0);
  ASSERT_EQ(::symlink(fuse.c_str(), (policy.mnt_root + "/to-fuse").c_str()), 0);
  ::mkdir((policy.mnt_root + "/a,b").c_str(), 0755);
  ::mkdir((policy.mnt_root + "/a=b").c_str(), 0755);
  ::mkdir((policy.mnt_root + "/deep").c_str(), 0755);
  ::mkdir((policy.mnt_root + "/deep/er").c_str(), 0755);
  ::mkdir((policy.mnt_root + "/deep/q").c_str(), 0755);
  ::mkdir((fuse + "/inner").c_str(), 0755);
  ASSERT_EQ(::symlink("/", (policy.mnt_root + "/deep/to-root").c_str()), 0);
  ASSERT_EQ(::symlink(empty.c_str(), (policy.mnt_root + "/deep/to-empty").c_str()), 0);
  // Adds a quota mount nested in a subdirectory of the root, and one nested inside the first quota
  // mount, to show that nesting is refused.
  std::ofstream(policy.mounts_file, std::ios::app)
      << "tarn_fuse " << policy.mnt_root << "/deep/q fuse.tarn_fuse rw 0 0\n"
      << "tarn_fuse " << base << "/fuse\\040dir/inner fuse.tarn_fuse rw 0 0\n";
  touch(policy.mnt_root + "/file");

  const std::vector<HostCase> cases = {
      {"empty dir under the root", "-v " + empty + ":/data", empty},
      // An instance binding mnt/deep could swap "er" for a link before a start.
      {"empty dir inside a directory under the root", "-v " + policy.mnt_root + "/deep/er:/data", ""},
      {"link inside a directory under the root to the host root", "-v " + empty + "/../deep/to-root:/x", ""},
      {"link inside a directory under the root to a directory under it", "-v " + policy.mnt_root + "/deep/to-empty:/x",
       empty},
      {"quota mount inside a directory under the root", "-v " + policy.mnt_root + "/deep/q:/x", ""},
      {"quota mount inside another quota mount", "-v " + fuse + "/inner:/x", ""},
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
      {"mount of another fuse type", "-v " + mounted + ":/x", ""},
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
  // An accepted request yields its resolved source and empties the map. A refused one yields
  // nothing and leaves its key in place.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    env_t env{{c.key, ""}};
    auto got = tarn::extract_volumes_from_env(env, policy);
    if (c.accepted.empty()) {
      // The streamed message reads the first source, but gtest only evaluates it when the
      // expectation fails, which is when got is not empty.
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
  // A refused host directory is logged as an invalid volume name with its path.
  EXPECT_THAT(log.text(), HasSubstr("Invalid volume name: " + full));
  EXPECT_THAT(log.text(), HasSubstr("Invalid container mount: /\n"));
  // The emptiness check is logged with the path before its result.
  EXPECT_THAT(log.text(), HasSubstr("checking if mountpoint " + full + " is empty directory..."));
}

// A renter's request text reaches the log escaped: a line end in it never
// starts a log line of its own.
TEST_F(Volumes, RefusedNamesWithLineEndsAreLoggedEscaped) {
  LogCapture log;
  env_t env{{"-v " + full + "\nP1  forged:/x", ""},
            {"-v V.12\nP1  forged:/data", ""},
            {"-v V.12:/data\rP1  forged", ""},
            {"-n u-17-abc\nP1  forged", ""}};
  // The network extraction runs over the same map, so its refusal of the "-n" key is logged too.
  tarn::extract_volumes_from_env(env, policy);
  tarn::extract_networks_from_env(env);
  EXPECT_THAT(log.text(), Not(HasSubstr("\nP1  forged")));
  EXPECT_THAT(log.text(), Not(HasSubstr("\rP1  forged")));
  // A newline in a request reaches the log as the four characters \x0a.
  EXPECT_THAT(log.text(), HasSubstr("Invalid volume name: " + full + "\\x0aP1  forged"));
  EXPECT_THAT(log.text(), HasSubstr("Invalid network name: u-17-abc\\x0aP1  forged"));
}

TEST_F(Volumes, LaterHostRequestForOneSourceReplacesTheMountPoint) {
  env_t env{{"-v " + empty + ":/a", ""}, {"-v " + empty + ":/b", ""}};
  auto got = tarn::extract_volumes_from_env(env, policy);
  // For host directories a later request for the same source replaces the mount point: /b wins
  // over /a. For named volumes the first request wins.
  EXPECT_EQ(got, (std::map<std::string, std::string>{{empty, "/b"}}));
  EXPECT_TRUE(env.empty());
}

TEST_F(Volumes, QuotaMountTest) {
  EXPECT_TRUE(tarn::is_mount_tarn_fuse(fuse, policy));
  // An empty directory directly under the root also counts, not only a listed quota mount.
  EXPECT_TRUE(tarn::is_mount_tarn_fuse(empty, policy));
  EXPECT_FALSE(tarn::is_mount_tarn_fuse(full, policy));
  EXPECT_FALSE(tarn::is_mount_tarn_fuse(mounted, policy));
  EXPECT_FALSE(tarn::is_mount_tarn_fuse(outside_empty, policy));
  // The root itself, the host root and directories outside the root never count.
  EXPECT_FALSE(tarn::is_mount_tarn_fuse(policy.mnt_root, policy));
  EXPECT_FALSE(tarn::is_mount_tarn_fuse("/", policy));
  // An unreadable mount table leaves only the empty-directory test.
  tarn::VolumePolicy no_table = policy;
  no_table.mounts_file = base + "/missing";
  // Without a readable table the listed quota mount no longer counts, while the empty directory
  // still does.
  EXPECT_FALSE(tarn::is_mount_tarn_fuse(fuse, no_table));
  EXPECT_TRUE(tarn::is_mount_tarn_fuse(empty, no_table));
  // The real table of this machine lists no quota mount at /.
  EXPECT_FALSE(tarn::is_mount_tarn_fuse("/"));
}

// Docker resolves a bind source again at every start: what passed at
// creation is checked again, without the emptiness a fresh one needs.
TEST_F(Volumes, BindSourcesCheckedAgainBeforeAStart) {
  const std::string x = policy.mnt_root + "/x";
  ::mkdir(x.c_str(), 0755);
  ::mkdir((x + "/e").c_str(), 0755);
  ASSERT_EQ(::symlink("/", (x + "/to-root").c_str()), 0);
  // Under the root, "swapped" is a link to a directory outside it, standing for a directory
  // replaced by a link after creation.
  ASSERT_EQ(::symlink(outside_empty.c_str(), (policy.mnt_root + "/swapped").c_str()), 0);
  const struct {
    std::string what;
    std::string source;
    std::string why;  // "" when it may be bound
  } cases[] = {
      {"directory under the root, used", full, ""},
      {"directory under the root, fresh", empty, ""},
      {"quota mount", fuse, ""},
      {"directory inside one an instance binds", x + "/e", "it lies inside " + x + ", which an instance may bind"},
      {"link swapped in to the host root", x + "/to-root", "it is not its own resolved path (/)"},
      {"directory under the root swapped for a link", policy.mnt_root + "/swapped",
       "it is not its own resolved path (" + outside_empty + ")"},
      {"the host root", "/", "it is a mount point (ext4), not a quota mount"},
      {"the root itself", policy.mnt_root,
       "it is neither a quota mount nor a directory directly under " + policy.mnt_root},
      {"directory elsewhere", outside_empty,
       "it is neither a quota mount nor a directory directly under " + policy.mnt_root},
      {"plain file under the root", policy.mnt_root + "/file0", "it is not a directory"},
      {"gone", policy.mnt_root + "/gone", "it does not resolve"},
      {"a dot piece", policy.mnt_root + "/./x", "it is not its own resolved path (" + x + ")"},
  };
  touch(policy.mnt_root + "/file0");
  // With creating false, emptiness is not required, but every path must still be its own resolved
  // path and directly under the root or a quota mount.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto why = tarn::bind_source_refusal(c.source, policy, false);
    EXPECT_EQ(why.value_or(""), c.why);
  }
  // A fresh one must be empty; a quota mount that went from the table is no
  // longer one.
  EXPECT_EQ(tarn::bind_source_refusal(full, policy, true).value_or(""), "it is not empty");
  tarn::VolumePolicy unmounted = policy;
  unmounted.mounts_file = base + "/missing";
  // A quota mount no longer in the table is refused at a start too.
  EXPECT_TRUE(tarn::bind_source_refusal(fuse, unmounted, false).has_value());
}

// The entry of a VM instance under the mount root is where its disk is
// mounted for copies, and a mount made at a source since its creation
// carries someone else's files: neither is bound, at creation or at a start.
// A quota mount counts only while it is the topmost mount at its point.
TEST_F(Volumes, InstanceEntriesAndMountPointsAreNeverBound) {
  // "C.123" has the form of an instance name and is refused. "C.12x" does not have that form and
  // passes.
  const std::string entry = policy.mnt_root + "/C.123", like = policy.mnt_root + "/C.12x";
  const std::string stacked = base + "/stacked";
  for (const auto& d : {entry, like, stacked}) ::mkdir(d.c_str(), 0755);
  // The tmpfs line follows the quota mount at the same point, so only the later, topmost mount
  // counts.
  std::ofstream(policy.mounts_file, std::ios::app) << "tarn_fuse " << stacked << " fuse.tarn_fuse rw 0 0\n"
                                                   << "tmpfs " << stacked << " tmpfs rw 0 0\n";
  const struct {
    std::string what, source, why;  // why: "" when it may be bound
  } cases[] = {
      {"an instance's entry", entry, "it is the entry of instance C.123, where its disk is mounted"},
      {"a name only like an instance's", like, ""},
      {"a mount of another type", mounted, "it is a mount point (fuse.other), not a quota mount"},
      {"a quota mount", fuse, ""},
      {"a quota mount with another mounted over it", stacked, "it is a mount point (tmpfs), not a quota mount"},
  };
  for (const auto& c : cases)
    for (bool creating : {true, false}) {
      SCOPED_TRACE(c.what + (creating ? " at creation" : " at a start"));
      EXPECT_EQ(tarn::bind_source_refusal(c.source, policy, creating).value_or(""), c.why);
    }
}

// At creation a directory under the mount root that another instance binds
// (docker's listing, asked only for such a directory) is refused like a
// non-empty one; a start does not ask.
TEST_F(Volumes, DirectoryAnotherInstanceBindsIsRefusedAtCreation) {
  int asked = 0;
  std::optional<std::set<std::string>> taken = std::set<std::string>{empty};
  tarn::VolumePolicy p = policy;
  p.others_bind = [&] {
    ++asked;
    return taken;
  };
  // At creation the empty directory is found in the listing. A start never asks.
  EXPECT_EQ(tarn::bind_source_refusal(empty, p, true).value_or(""), "another instance binds it");
  EXPECT_FALSE(tarn::bind_source_refusal(empty, p, false));
  EXPECT_FALSE(tarn::bind_source_refusal(fuse, p, true));
  EXPECT_TRUE(tarn::bind_source_refusal(full, p, true));
  // The quota mount and the non-empty directory are settled without the listing, so only the first
  // call asked.
  EXPECT_EQ(asked, 1) << "asked for what is no free directory under the root";
  taken = std::set<std::string>{fuse, full};
  EXPECT_FALSE(tarn::bind_source_refusal(empty, p, true));
  // An empty optional stands for a failed listing, and at creation it refuses rather than passes.
  taken.reset();
  EXPECT_EQ(tarn::bind_source_refusal(empty, p, true).value_or(""),
            "the directories other instances bind could not be read");

  LogCapture log;
  taken = std::set<std::string>{empty};
  env_t env{{"-v " + empty + ":/x", ""}};
  // extract_volumes_from_env uses the same callback, and the refused key stays in the map.
  EXPECT_TRUE(tarn::extract_volumes_from_env(env, p).empty());
  EXPECT_EQ(keys(env), std::vector<std::string>{"-v " + empty + ":/x"});
  EXPECT_THAT(log.text(), HasSubstr("Invalid volume name: " + empty + ": another instance binds it"));
}

// A mount root inside a quota mount: an instance binding that mount could
// rewrite every directory under the root, so none is bound.
TEST_F(Volumes, NothingBelowAQuotaMount) {
  tarn::VolumePolicy inside = policy;
  // The mount root now lies inside the quota mount "fuse dir".
  inside.mnt_root = fuse + "/mnt";
  ::mkdir(inside.mnt_root.c_str(), 0755);
  ::mkdir((inside.mnt_root + "/a").c_str(), 0755);
  EXPECT_EQ(tarn::bind_source_refusal(inside.mnt_root + "/a", inside, true).value_or(""),
            "it lies inside the quota mount " + fuse + ", which an instance may bind");
  // The quota mount itself may still be bound.
  EXPECT_FALSE(tarn::bind_source_refusal(fuse, inside, true).has_value());
}

TEST(BindSources, FromDockersInspectOutput) {
  const auto j = nlohmann::json::parse(R"({
    "Mounts": [
      {"Type": "bind", "Source": "/srv/a", "Destination": "/a"},
      {"Type": "volume", "Name": "V.1", "Source": "/var/lib/docker/volumes/V.1/_data", "Destination": "/v"},
      {"Type": "tmpfs", "Source": "", "Destination": "/t"}
    ],
    "HostConfig": {
      "Binds": ["V.2:/w", "/srv/b:/b:ro", "/srv/a:/again"],
      "Mounts": [{"Type": "bind", "Source": "/srv/c", "Target": "/c"}, {"Type": "volume", "Source": "V.3"}]
    }})");
  // Bind sources come from Mounts, HostConfig.Binds and HostConfig.Mounts. Named volumes are
  // skipped, ":ro" is cut from the bind, and /srv/a, seen twice, is listed once.
  EXPECT_THAT(tarn::bind_sources(j), ElementsAre("/srv/a", "/srv/b", "/srv/c"));
  // Null arrays give an empty result.
  EXPECT_TRUE(tarn::bind_sources(nlohmann::json::parse(R"({"Mounts": null, "HostConfig": {"Binds": null}})")).empty());
  // An entry without "Type" throws the json exception rather than being skipped.
  EXPECT_THROW(tarn::bind_sources(nlohmann::json::parse(R"({"Mounts": [{"Source": "/x"}]})")), nlohmann::json::exception);
}

// The volumes docker made for an image's VOLUME lines, not the named ones.
TEST(AnonymousVolumes, FromDockersInspectOutput) {
  const std::string hex(64, 'a');
  const auto j = nlohmann::json::parse(R"({"Mounts": [
      {"Type": "volume", "Name": ")" + hex + R"(", "Source": "/var/lib/docker/volumes/)" + hex + R"(/_data"},
      {"Type": "volume", "Name": "V.1", "Source": "/var/lib/docker/volumes/V.1/_data"},
      {"Type": "bind", "Source": "/srv/a"},
      {"Type": "tmpfs", "Source": ""}
    ]})");
  // Only the volume whose name is 64 hex characters counts as anonymous, and its host directory is
  // returned.
  EXPECT_THAT(tarn::anonymous_volume_dirs(j), ElementsAre("/var/lib/docker/volumes/" + hex + "/_data"));
  EXPECT_TRUE(tarn::anonymous_volume_dirs(nlohmann::json::parse(R"({"Mounts": null})")).empty());
  // A volume entry without Name or Source throws.
  EXPECT_THROW(tarn::anonymous_volume_dirs(nlohmann::json::parse(R"({"Mounts": [{"Type": "volume"}]})")),
               nlohmann::json::exception);
}

// The binds of every instance docker lists, as given and resolved; a
// listing that fails is no answer.
TEST(BoundByInstances, FromDockersListingAndInspection) {
  rig::TempDir dir("bound");
  ASSERT_EQ(::symlink(dir.path.c_str(), (dir.path + "/link").c_str()), 0);
  const std::string id1(64, '1'), id2(64, '2');
  bool fail_listing = false;
  // The fake runner answers "container" commands with a listing of "id name" lines, and inspect
  // commands with a single-element JSON array.
  tarn::ArgvRunner run = [&](const std::vector<std::string>& argv) {
    if (argv.at(1) == "container") {
      if (fail_listing) return tarn::ExecOut{1, "", "Cannot connect"};
      return tarn::ExecOut{0, id1 + " C.5\n" + id2 + " other\n", ""};
    }
    // Only containers whose listed name is an instance name, here C.5, may be inspected.
    EXPECT_EQ(argv.back(), id1) << "inspected what is no instance";
    return tarn::ExecOut{0, "[" + nlohmann::json{{"Id", id1}, {"Name", "/C.5"},
                                                 {"Mounts", {{{"Type", "bind"}, {"Source", dir.path + "/link"}}}}}
                                         .dump() + "]",
                         ""};
  };
  auto got = tarn::bound_by_instances(run);
  ASSERT_TRUE(got);
  // Both the source as docker reports it (the link) and its resolved path are returned.
  EXPECT_EQ(*got, (std::set<std::string>{dir.path + "/link", dir.path}));
  fail_listing = true;
  // A failed listing gives an empty optional, not an empty set.
  EXPECT_FALSE(tarn::bound_by_instances(run));
}

// ---------------------------------------------------------------- names

TEST(VolumeNames, FoundBetweenWordBoundaries) {
  const struct {
    std::string text;
    bool named;
  } cases[] = {
      {"V.12", true},       {"/mnt/V.5", true},  {"a.V.3.x", true},  {"V.", false},
      {"xV.3", false},      {"V.3a", false},     {"V.3_", false},    {"VV.3", false},
      {"V.1V.2", false},    {"V.x V.7", true},   {"", false},        {std::string(120000, '1'), false},
      {"V." + std::string(120000, '1'), true},   {"V." + std::string(120000, '1') + "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tarn::is_volume_name(c.text), c.named) << c.text.substr(0, 20);
}

// A name far longer than any path once ended the creation child (a regular
// expression recursing once per character); now it is refused by length.
TEST_F(Volumes, LongSourceIsRefusedByLength) {
  // A source of exactly kMaxVolumeSource characters is accepted, and the 120002-character one is
  // refused.
  const std::string longest = "V." + std::string(tarn::kMaxVolumeSource - 2, '7');
  const std::string huge = "V." + std::string(120000, '1');
  env_t env{{"-v " + huge + ":/x", ""}, {"-v " + longest + ":/y", ""}};
  LogCapture log;
  auto got = tarn::extract_volumes_from_env(env, policy);
  EXPECT_EQ(got, (std::map<std::string, std::string>{{longest, "/y"}}));
  EXPECT_EQ(keys(env), std::vector<std::string>{"-v " + huge + ":/x"});
  // The log holds only the start of the name, "V.111", and its length.
  EXPECT_THAT(log.text(), HasSubstr("Invalid volume name: V.111"));
  EXPECT_THAT(log.text(), HasSubstr("(120002 characters): longer than 4096 characters"));
  // A log line under 20000 characters shows the 120002-character name was shortened.
  EXPECT_LT(log.text().size(), 20000u) << "the whole name reached the log";
}

// ---------------------------------------------------------------- networks

TEST(Networks, NameTable) {
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"u-17-abc", true},  {"u-2-B9", true},  {"u-17-", false},   {"u--abc", false},   {"u-17abc", false},
      {"xu-17-abc", false}, {"u-1-a_b", false}, {"u-1-a-b", false}, {"U-1-a", false},    {"", false},
      {"u-1-" + std::string(120000, 'a'), true}, {"u-" + std::string(120000, '1'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(tarn::is_network_name(c.name), c.valid) << c.name.substr(0, 20);
}

TEST(Networks, WholeNameMustMatchAndEveryRequestLeaves) {
  LogCapture log;
  env_t env{{"-n u-17-abc", ""},   {"-n u-17-", ""},        {"-n xu-17-abc", ""},
            {"-n u-17-abc;x", ""}, {"-n host", ""},         {"-n u-17-abc extra", ""},
            {"-n container:u-1-a", ""}, {"-n u-2-B9", ""},  {"A", "1"},
            // once the end of the creation child (a recursing expression)
            {"-n u-" + std::string(120000, '1'), ""}};
  // Every "-n" key is erased, valid or not. Valid names come out in key order, so "u-17-abc"
  // precedes "u-2-B9".
  auto got = tarn::extract_networks_from_env(env);
  EXPECT_THAT(got, ElementsAre("u-17-abc", "u-2-B9"));
  EXPECT_EQ(keys(env), std::vector<std::string>{"A"});
  // A refused name is logged followed by a line end.
  EXPECT_THAT(log.text(), HasSubstr("Invalid network name: u-17-\n"));
  EXPECT_THAT(log.text(), HasSubstr("Invalid network name: xu-17-abc\n"));
  EXPECT_THAT(log.text(), HasSubstr("! network request: -n host "));
  EXPECT_THAT(log.text(), HasSubstr("! extract_networks_from_env   erased networks env"));
  EXPECT_THAT(log.text(), HasSubstr("Invalid network name: u-111"));
  EXPECT_LT(log.text().size(), 20000u) << "the whole name reached the log";
}

// ---------------------------------------------------------------- host name

TEST(HostName, OnlyHostKeysCarryTheName) {
  const env_t env{{"-h", "a"}, {"-h x", "b"}, {"data-home", "/home"}, {"x-h", "c"}, {"-hx", "d"}};
  // Only "-h" and keys starting "-h " carry a host name. With both present, the value of "-h x" is
  // the one returned.
  EXPECT_THAT(tarn::extract_host_from_env(env), ElementsAre("--hostname", "b"));
  env_t e = env;
  // erase_host removes exactly the keys that could carry the name and keeps "-hx", "data-home" and
  // "x-h".
  tarn::erase_host(e);
  EXPECT_EQ(keys(e), (std::vector<std::string>{"-hx", "data-home", "x-h"}));
}

TEST(HostName, NoneOrEmptyGivesNoArguments) {
  LogCapture log;
  EXPECT_TRUE(tarn::extract_host_from_env({{"data-home", "/home"}}).empty());
  // An empty host name gives no arguments, not "--hostname" with an empty value.
  EXPECT_TRUE(tarn::extract_host_from_env({{"-h", ""}}).empty());
  EXPECT_THAT(log.text(), HasSubstr("! extract_host_from_env hostname  "));
}

// The renter's host name reaches the log escaped, as the volume and network
// requests do.
TEST(HostName, RenterTextIsLoggedEscaped) {
  LogCapture log;
  tarn::extract_host_from_env({{"-h", "box\nP1  forged\r\\"}});
  EXPECT_THAT(log.text(), Not(HasSubstr("\nP1  forged")));
  // A newline becomes \x0a, a carriage return \x0d, and a backslash is doubled.
  EXPECT_THAT(log.text(), HasSubstr("! extract_host_from_env hostname box\\x0aP1  forged\\x0d\\\\ "));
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
  // The mount table is empty, so no quota mount exists and only the empty directory under the root
  // can be approved.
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
    // Each refused request is paired with an approved one, so the created container must end up
    // with exactly that one bind.
    env_t env{{key, ""}, {"-v " + approved + ":/data", ""}};
    auto vols = tarn::extract_volumes_from_env(env, policy);
    // argv[3] is the container name from the guard, and the inspect call below uses it.
    std::vector<std::string> argv{"docker", "create", "--name", made.instance_name()};
    for (const auto& [src, dst] : vols) {
      // ASSERT stops the test at the first source other than the approved directory.
      ASSERT_EQ(src, approved);  // nothing but the approved dir comes out
      argv.push_back("--mount");
      // Accepted pairs go out in docker's --mount syntax, the form the refused keys try to inject
      // into with ",src=" and similar options.
      argv.push_back("type=bind,src=" + src + ",dst=" + dst);
    }
    argv.push_back(image);
    argv.push_back("true");
    ASSERT_EQ(run(argv), 0);
    std::string out;
    ASSERT_EQ(run({"docker", "inspect", argv[3]}, &out), 0);
    auto mounts = nlohmann::json::parse(out).at(0).at("Mounts");
    // docker's own report must show a single bind of the approved directory at /data, whatever the
    // refused key tried.
    ASSERT_EQ(mounts.size(), 1u);
    for (const auto& m : mounts) {
      EXPECT_EQ(m.at("Type"), "bind");
      EXPECT_EQ(m.at("Source"), approved);
      EXPECT_EQ(m.at("Destination"), "/data");
    }
  }
}

}  // namespace
