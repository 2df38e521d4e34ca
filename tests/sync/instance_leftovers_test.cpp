// What a gone instance left on the host: its steps' scratch and lock files
// and its creation attempts' directories go; those of instances still kept,
// an attempt whose process still runs, and every file that names no
// instance stay.
#include "sync/instance_leftovers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/scratch.h"
#include "tests/sync/async_support.h"

namespace tarn {
namespace {

TEST(InstanceLeftovers, TheFilesOfAGoneInstanceGoAndNothingElse) {
  rig::TempDir root("instance-leftovers");
  const InstanceFilePlaces at{root.path + "/diag", root.path + "/data", root.path + "/configs"};
  for (const auto* dir : {&at.diag_dir, &at.data_dir, &at.configs_dir}) ASSERT_EQ(::mkdir(dir->c_str(), 0700), 0);
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_TRUE(asynctest::await_ended(gone));
  const std::string running = std::to_string(::getpid()), ended = std::to_string(gone);

  struct Row {
    std::string path;
    bool removed;
  };
  const std::vector<Row> rows = {
      {at.diag_dir + "/start_lock_C.7", true},
      {at.diag_dir + "/launch_script_C.7", true},
      {at.diag_dir + "/forward_port_C.7", true},
      {at.diag_dir + "/forward_id_w_C.7", true},
      {at.diag_dir + "/forward_host_w_C.7", true},
      {at.diag_dir + "/forward_port_w_C.7", true},
      {at.data_dir + "/.C.7.unmount.lock", true},
      {at.configs_dir + "/C.7-" + ended + "-0badcafe/config.json", true},
      // Kept instances.
      {at.diag_dir + "/start_lock_C.8", false},
      {at.diag_dir + "/forward_port_w_C.8", false},
      {at.data_dir + "/.C.8.unmount.lock", false},
      {at.configs_dir + "/C.8-" + ended + "-0badcafe/config.json", false},
      {at.configs_dir + "/C.10-" + ended + "-0badcafe/config.json", false},
      // A name of which a kept one is a prefix, or that is no instance name.
      {at.diag_dir + "/start_lock_C.80", true},
      {at.configs_dir + "/C.1-" + ended + "-0badcafe/config.json", true},
      {at.diag_dir + "/start_lock_C.8x", false},
      {at.diag_dir + "/launch_script_", false},
      {at.diag_dir + "/other_C.7", false},
      {at.data_dir + "/.C.7.unmount", false},
      {at.data_dir + "/override_C.7", false},
      {at.configs_dir + "/config.json", false},
      // An attempt of a gone instance whose process still runs.
      {at.configs_dir + "/C.9-" + running + "-0badcafe/config.json", false},
  };
  for (const auto& r : rows) {
    const std::string dir = r.path.substr(0, r.path.rfind('/'));
    ::mkdir(dir.c_str(), 0700);
    rig::write_file(r.path, "x");
  }

  // An attempt's name on a link: the link goes, never what it points to.
  const std::string elsewhere = root.path + "/elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  rig::write_file(elsewhere + "/config.json", "x");
  const std::string link = at.configs_dir + "/C.7-" + ended + "-0badc0de";
  ASSERT_EQ(::symlink(elsewhere.c_str(), link.c_str()), 0);

  const auto removed = remove_instance_leftovers(at, {"C.8", "C.10"});
  struct stat st {};
  EXPECT_NE(::lstat(link.c_str(), &st), 0) << "the link stayed";
  EXPECT_EQ(::access((elsewhere + "/config.json").c_str(), F_OK), 0) << "the link was followed";
  for (const auto& r : rows) {
    EXPECT_EQ(::access(r.path.c_str(), F_OK) != 0, r.removed) << r.path;
    if (r.removed && r.path.starts_with(at.configs_dir)) {
      const std::string dir = r.path.substr(0, r.path.rfind('/'));
      EXPECT_NE(::access(dir.c_str(), F_OK), 0) << "the attempt directory stayed: " << dir;
      EXPECT_NE(std::find(removed.begin(), removed.end(), dir), removed.end()) << dir;
    } else if (r.removed) {
      EXPECT_NE(std::find(removed.begin(), removed.end(), r.path), removed.end()) << r.path;
    }
  }
  EXPECT_EQ(removed.size(), 11u);
  // Missing directories are no error.
  EXPECT_TRUE(remove_instance_leftovers({root.path + "/x", root.path + "/y", root.path + "/z"}, {}).empty());
}

}  // namespace
}  // namespace tarn
