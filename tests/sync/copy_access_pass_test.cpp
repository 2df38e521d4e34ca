// The image pass and copy access: a daemon that has not read a target list in
// this run leaves the keys file, configurations and scripts as the last run
// left them; once a "ContainerList" is read, the pass rewrites them and takes
// away what an instance that is gone left.
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "create/rsync.h"
#include "daemon/Ostrid.h"
#include "daemon/dispatch.h"
#include "tests/create/rsync_records.h"
#include "tests/daemon/link_fixture.h"
#include "tests/support/creators.h"
#include "tests/support/log_capture.h"
#include "tests/support/rig.h"
#include "tests/support/scratch.h"

namespace tarn {
namespace {

using creat_test::current_record;
using creat_test::kEd1;
using creat_test::kEd2;
using creat_test::target_record;
using json = nlohmann::json;

// Every file below `dir` (relative name to content), links and modes included.
void snapshot(const std::string& dir, const std::string& rel, std::map<std::string, std::string>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (auto* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    if (::lstat((dir + "/" + n).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      snapshot(dir + "/" + n, rel + n + "/", out);
    else
      out[rel + n] = std::to_string(st.st_mode & 07777) + " " + std::to_string(st.st_ino) + " " +
                     rig::read_file(dir + "/" + n);
  }
  ::closedir(d);
}

std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  snapshot(dir, "", out);
  return out;
}

class CopyAccessPass : public ::testing::Test {
 protected:
  void TearDown() override { dispatch_seams() = DispatchSeams(); }
};

TEST_F(CopyAccessPass, LeftAsItIsUntilTheFirstContainerListThenRewritten) {
  testing::DaemonDirs d("copy_pass");
  const std::string keys = d.state + "/.ssh/authorized_keys", data = d.state + "/data/";
  ASSERT_EQ(::mkdir((d.state + "/.ssh").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
  const std::string w1 = d.dir + "/upper/C.1/diff", w2 = d.dir + "/upper/C.2/diff";
  // What the last run left: C.1 served with key 1, C.2 (gone since) with key 2.
  update_rsync({target_record("C.1", kEd1), target_record("C.2", kEd2)},
               {current_record("C.1", w1), current_record("C.2", w2)}, keys, data);
  const auto before = snapshot(d.state);
  ASSERT_NE(rig::read_file(keys), "");

  Ostrid o(d.conf(), false, d.seams());
  o.cur_conts_.conts = {current_record("C.1", w1)};
  const std::string images =
      json::array({{{"Id", "sha256:" + std::string(64, 'a')}, {"RepoTags", {"a/a:1"}}, {"Size", 1}}}).dump();
  rig::LogCapture log;
  EXPECT_TRUE(o.ImgList2(&images));
  EXPECT_EQ(o.cur_imgs_.size(), 1u);
  EXPECT_EQ(snapshot(d.state), before) << "copy access changed before any ContainerList";
  EXPECT_NE(log.text().find("no ContainerList read yet, copy access left as it is"), std::string::npos);

  dispatch_seams().diff_conts = [](Ostrid&) { return true; };
  o.handle_message(json{{"type", "ContainerList"},
                        {"msg", json::array({{{"Name", "C.1"}, {"Image", "ostrid-test/busybox:1"}, {"SSHpubkey", kEd1}}})}}
                       .dump());
  ASSERT_TRUE(o.targets_received_);
  EXPECT_TRUE(o.ImgList2(&images));
  const std::string script = data + rsync_key_id(*parse_public_key(kEd1)) + "_C.1_bwrap.sh";
  EXPECT_EQ(rig::read_file(keys), "command=\"sudo " + script + "\",restrict " + creat_test::key_part(kEd1) + "\n");
  // Nothing of the gone instance's copy access stays.
  std::vector<std::string> files;
  for (const auto& [name, text] : snapshot(data))
    if (is_copy_access_file(name)) files.push_back(name);
  const std::string id = rsync_key_id(*parse_public_key(kEd1));
  EXPECT_EQ(files, (std::vector<std::string>{id + "_C.1_bwrap.sh", id + "_C.1_rsync.conf", id + "_session.sh"}));
}


// The stubs (forced commands) of copy access in `data`, by instance name.
std::set<std::string> served_names(const std::string& data) {
  std::set<std::string> out;
  const std::string tail = "_bwrap.sh";
  for (const auto& [name, text] : snapshot(data))
    if (is_copy_access_file(name) && name.size() > 65 + tail.size() && name.ends_with(tail))
      out.insert(name.substr(65, name.size() - 65 - tail.size()));
  return out;
}

// The image pass rewrites copy access once a target list was read, and then
// only when what it is made of changed: the first time in a run (a keys
// file the last run left, whose instance is gone, is emptied even with no
// instance listed now), then when a key or an instance changed, never when
// nothing did. A container a creation labelled that never started is served
// only once its creation put /.launch in it (the one its target wants
// stopped too); one started is served whatever its label.
TEST_F(CopyAccessPass, ThePassRewritesWhenTheListingChangedAndServesFinishedContainersOnly) {
  testing::DaemonDirs d("copy_pass_changed");
  const std::string keys = d.state + "/.ssh/authorized_keys", data = d.state + "/data/";
  ASSERT_EQ(::mkdir((d.state + "/.ssh").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
  const std::string w = d.dir + "/upper/";
  for (const char* n : {"C.1", "C.2", "C.3", "C.4", "C.9"}) ASSERT_EQ(rig::sh("mkdir -p " + w + n + "/diff"), 0);
  update_rsync({target_record("C.9", kEd1)}, {current_record("C.9", w + "C.9/diff")}, keys, data);
  ASSERT_NE(rig::read_file(keys), "");

  Ostrid o(d.conf(), false, d.seams());
  const std::string images =
      json::array({{{"Id", "sha256:" + std::string(64, 'a')}, {"RepoTags", {"a/a:1"}}, {"Size", 1}}}).dump();
  dispatch_seams().diff_conts = [](Ostrid&) { return true; };
  auto send = [&](const json& list) {
    o.handle_message(json{{"type", "ContainerList"}, {"msg", list}}.dump());
    ASSERT_TRUE(o.targets_received_);
  };
  auto target = [](const std::string& name, const std::string& key, const std::string& state) {
    return json{{"Name", name}, {"Image", "ostrid-test/busybox:1"}, {"SSHpubkey", key}, {"State", {{"Status", state}}}};
  };
  auto pass = [&] {
    rig::LogCapture log;
    EXPECT_TRUE(o.ImgList2(&images));
    return log.text().find("append_rsync_keys") != std::string::npos;
  };

  // Nothing listed: the last run's keys go.
  send(json::array({target("C.1", kEd1, "running")}));
  EXPECT_TRUE(pass());
  EXPECT_EQ(rig::read_file(keys), "");
  EXPECT_FALSE(pass()) << "rewritten though nothing changed";

  // A creation's containers, never started: C.2 still made (its creation
  // runs: this process), C.3 finished, wanted stopped; C.4 started.
  const std::string runs = rig::creator_value(::getpid());
  auto made = [&](const std::string& name, const std::string& status) {
    Container c = current_record(name, w + name + "/diff");
    c.id_ = std::string(63, 'c') + name.back();
    c.status_ = status;
    c.labels_[kCreationLabel] = runs;
    return c;
  };
  rig::write_file(w + "C.3/diff/.launch", "echo launched\n");
  o.cur_conts_.conts = {current_record("C.1", w + "C.1/diff"), made("C.2", "created"), made("C.3", "created"),
                        made("C.4", "running")};
  send(json::array({target("C.1", kEd1, "running"), target("C.2", kEd1, "running"), target("C.3", kEd1, "stopped"),
                    target("C.4", kEd2, "running")}));
  EXPECT_TRUE(pass());
  EXPECT_EQ(served_names(data), (std::set<std::string>{"C.1", "C.3", "C.4"}));
  EXPECT_FALSE(pass());

  // C.2's creation puts /.launch in it: served from the next pass on.
  rig::write_file(w + "C.2/diff/.launch", "echo launched\n");
  EXPECT_TRUE(pass());
  EXPECT_EQ(served_names(data), (std::set<std::string>{"C.1", "C.2", "C.3", "C.4"}));
  EXPECT_FALSE(pass());

  // A key taken off C.4, and C.1 gone.
  o.cur_conts_.conts.erase(o.cur_conts_.conts.begin());
  send(json::array({target("C.2", kEd1, "running"), target("C.3", kEd1, "stopped"), target("C.4", "", "running")}));
  EXPECT_TRUE(pass());
  EXPECT_EQ(served_names(data), (std::set<std::string>{"C.2", "C.3"}));
  EXPECT_EQ(rig::read_file(keys).find(creat_test::key_part(kEd2)), std::string::npos);
  EXPECT_FALSE(pass());
}

}  // namespace
}  // namespace tarn
