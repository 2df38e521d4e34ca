// Files put into an instance through one tar archive: the archive as GNU tar
// reads it (names, modes, root's ownership, contents), refused paths, and the
// copy into a created container, which "docker exec" cannot reach.
#include "instances/instance_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "instances/setup_scripts.h"
#include "tests/support/docker_fixture.h"
#include "tests/support/rig.h"
#include "tests/support/scratch.h"

namespace {

using ::testing::HasSubstr;

// "MODE OWNER/GROUP SIZE NAME" of every member, as GNU tar lists them.
std::vector<std::string> listing(const std::string& archive, const std::string& dir) {
  rig::write_file(dir + "/a.tar", archive);
  std::string out;
  EXPECT_EQ(rig::run({"tar", "--numeric-owner", "-tvf", dir + "/a.tar"}, &out), 0) << out;
  std::vector<std::string> rows;
  std::string line;
  for (char ch : out) {
    if (ch != '\n') {
      line += ch;
      continue;
    }
    // -rw------- 0/0 4 2026-12-14 04:00 etc/forward_key: keep mode, owner, size, name.
    std::vector<std::string> w;
    std::string cur;
    for (char x : line + " ") {
      if (x == ' ') {
        if (!cur.empty()) w.push_back(cur);
        cur.clear();
      } else {
        cur += x;
      }
    }
    rows.push_back(w.size() >= 6 ? w[0] + " " + w[1] + " " + w[2] + " " + w.back() : line);
    line.clear();
  }
  return rows;
}

TEST(InstanceFiles, ArchiveCarriesNamesModesRootOwnershipAndContents) {
  rig::TempDir dir("instance-files");
  const std::string big(1500, 'x');  // spans blocks
  const std::string archive = tarn::tar_archive({{"/etc/forward_key", "KEY\n", 0600},
                                                 {"/.launch", "echo hi\n", 0644},
                                                 {"/root/onstart.sh", "", 0600},
                                                 {"/a/b", big, 0755}});
  EXPECT_EQ(archive.size() % 512, 0u);
  EXPECT_EQ(listing(archive, dir.path),
            (std::vector<std::string>{"-rw------- 0/0 4 etc/forward_key", "-rw-r--r-- 0/0 8 .launch",
                                      "-rw------- 0/0 0 root/onstart.sh", "-rwxr-xr-x 0/0 1500 a/b"}));
  std::string out;
  ASSERT_EQ(rig::run({"tar", "-xOf", dir.path + "/a.tar", "a/b"}, &out), 0);
  EXPECT_EQ(out, big);
  ASSERT_EQ(rig::run({"tar", "-xOf", dir.path + "/a.tar", "etc/forward_key"}, &out), 0);
  EXPECT_EQ(out, "KEY\n");
  // An empty list is a valid, empty archive.
  EXPECT_EQ(tarn::tar_archive({}), std::string(1024, '\0'));
}

TEST(InstanceFiles, PathsOutsideThePlainFormAreRefused) {
  for (const std::string& p : std::vector<std::string>{"", "/", "etc/x", "/etc/../x", "/./x", "/etc//x", "/etc/x/", "/etc/x y",
                               "/etc/x;y", "/etc/$(x)", "/" + std::string(101, 'a')}) {
    EXPECT_THROW(tarn::tar_archive({{p, "v", 0600}}), std::invalid_argument) << p;
    EXPECT_FALSE(tarn::copy_into_instance("C.1", {{p, "v", 0600}})) << p;
  }
  EXPECT_NO_THROW(tarn::tar_archive({{"/" + std::string(100, 'a'), "v", 0600}}));
  // A bad instance name runs nothing.
  EXPECT_FALSE(tarn::copy_into_instance("C.1;true", {{"/etc/x", "v", 0600}}));
  EXPECT_FALSE(tarn::copy_into_instance("../C.1", {{"/etc/x", "v", 0600}}));
}

TEST(InstanceFiles, MergeReplacesByPathInPlace) {
  auto m = tarn::merged_files({{"/a", "1", 0600}, {"/b", "2", 0644}}, {{"/c", "3", 0600}, {"/a", "4", 0644}});
  std::vector<std::string> got;
  for (const auto& f : m) got.push_back(f.path + "=" + f.content + "/" + std::to_string(f.mode));
  EXPECT_EQ(got, (std::vector<std::string>{"/a=4/420", "/b=2/420", "/c=3/384"}));
}

TEST(InstanceFiles, ForwarderFilesArePrivate) {
  auto files = tarn::forwarder_files({"tunnel@fwd.example", 40123, "/jm/5678/x", "K"});
  ASSERT_EQ(files.size(), 4u);
  std::vector<std::string> paths;
  for (const auto& f : files) {
    paths.push_back(f.path + "=" + f.content);
    EXPECT_EQ(f.mode, 0600u) << f.path;
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/etc/forward_id=5678", "/etc/forward_host=tunnel@fwd.example",
                                             "/etc/forward_port=40123", "/etc/forward_key=K"}));
}

// A setup-layer creation's one archive: its on-start script, the forwarder
// files (the port once, the forwarder's), and /.launch last, so a copy cut
// short never leaves the entry point's file without the others.
TEST(InstanceFiles, ACreationsArchiveEndsWithTheLaunchScript) {
  rig::TempDir dir("creation-files");
  tarn::Container c;
  c.name_ = "C.8810";
  c.image_runtype_ = "ssh";
  c.forwarder_ = {"tunnel@fwd.example", 40123, "/jm/5678/x", "K"};
  auto files = tarn::creation_files(
      c, "console.example", [&](const std::string& f) { return dir.path + "/" + f; },
      {{"/root/onstart.sh", "echo on\n", 0600}});
  ASSERT_TRUE(files.has_value());
  std::vector<std::string> names;
  for (const auto& row : listing(tarn::tar_archive(*files), dir.path)) names.push_back(row.substr(row.rfind(' ') + 1));
  EXPECT_EQ(names, (std::vector<std::string>{"root/onstart.sh", "etc/forward_port", "etc/forward_id",
                                             "etc/forward_host", "etc/forward_key", ".launch"}));
  EXPECT_EQ(files->back().content, tarn::compose_launch_script(c, "console.example"));
  EXPECT_EQ(files->at(1).content, "40123");
}

// What docker says of a file inside a container that never ran:
// "MODE OWNER/GROUP" and the content.
std::pair<std::string, std::string> read_back(const std::string& name, const std::string& path,
                                              const std::string& dir) {
  std::string out;
  rig::sh("docker cp " + name + ":" + path + " - > " + dir + "/out.tar", &out);
  std::string head;
  rig::run({"tar", "--numeric-owner", "-tvf", dir + "/out.tar"}, &head);
  std::string content;
  rig::sh("tar -xOf " + dir + "/out.tar", &content);
  return {head.substr(0, head.find(' ', head.find(' ') + 1)), content};
}

TEST(InstanceFilesRig, CopiesIntoACreatedContainerPrivateToRoot) {
  REQUIRE_RIG();
  rig::DockerGuard guard;
  rig::TempDir dir("instance-files-rig");
  const std::string name = guard.instance_name();
  ASSERT_EQ(rig::run({"docker", "create", "--name", name, rig::get("OSTRID_TEST_IMAGE"), "sleep", "600"}), 0);
  // The image's own file is replaced whole, its mode with it.
  ASSERT_TRUE(tarn::copy_into_instance(name, {{"/etc/forward_key", "old", 0644}}));
  ASSERT_TRUE(tarn::copy_into_instance(
      name, {{"/etc/forward_key", "-----BEGIN KEY-----\nsecret\n", 0600}, {"/.launch", "echo hi\n", 0644},
             {"/new/dir/file", "deep", 0600}}));
  EXPECT_EQ(read_back(name, "/etc/forward_key", dir.path),
            std::make_pair(std::string("-rw------- 0/0"), std::string("-----BEGIN KEY-----\nsecret\n")));
  EXPECT_EQ(read_back(name, "/.launch", dir.path), std::make_pair(std::string("-rw-r--r-- 0/0"), std::string("echo hi\n")));
  EXPECT_EQ(read_back(name, "/new/dir/file", dir.path).second, "deep");

  // An instance that does not exist: the failure is told.
  EXPECT_FALSE(tarn::copy_into_instance(guard.instance_name(), {{"/etc/x", "v", 0600}}));
}

}  // namespace
