// The instance-list report and the periodic inspection end to end: a daemon
// on the rig's docker engine, linked to the controller stand-in, reporting
// instances of its own that the test makes; a VM runner whose start timed
// out posting its failure to the web stand-in; the keepalive after every
// inspect batch; and an engine that does not answer.
//
// Other tests use the same engine at the same time, so every assertion is
// about this test's own C.<n> names and images.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "daemon/Ostrid.h"
#include "foundation/quote.h"
#include "foundation/store.h"
#include "tests/daemon/link_fixture.h"
#include "tests/support/controller_standin.h"
#include "tests/support/docker_fixture.h"
#include "tests/support/path_front.h"
#include "tests/support/rig.h"
#include "tests/support/scratch.h"
#include "tests/support/web_standin.h"

namespace tarn {
namespace {

using json = nlohmann::json;
using standin::ControllerStandin;
using testing::DaemonDirs;

std::string sh_out(const std::string& cmd) {
  std::string out;
  EXPECT_EQ(rig::sh(cmd, &out), 0) << cmd;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

class ConList2Rig : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_RIG();
    img_ = rig::get("OSTRID_TEST_IMAGE");
    ASSERT_FALSE(img_.empty());
    dirs_ = std::make_unique<DaemonDirs>("conlist2_rig");
    // "live_vms" is a value-store key of the daemon's working directory.
    in_work_ = std::make_unique<rig::WorkingDir>(dirs_->work);
    ASSERT_TRUE(in_work_->ok());
    controller_ = std::make_unique<ControllerStandin>(ControllerStandin::Options{});
  }
  void TearDown() override {
    daemon_.reset();
    controller_.reset();
    in_work_.reset();
    dirs_.reset();
  }

  // A daemon linked to the controller stand-in in cleartext. Built after the
  // instances exist, it has listed them already.
  Ostrid& daemon() {
    auto c = dirs_->conf("127.0.0.1", controller_->plain_port());
    c["try_tls_first"] = "0";
    daemon_ = std::make_unique<Ostrid>(c, false, dirs_->seams());
    daemon_->phone_home();
    EXPECT_TRUE(daemon_->connected_);
    controller_->wait_lines(1, 20000, "metadata");
    return *daemon_;
  }

  void run(const std::string& cmd) { ASSERT_EQ(rig::sh(cmd + " >/dev/null"), 0) << cmd; }

  static void write_live_vms(const std::vector<std::string>& names) {
    ASSERT_TRUE(write_to_store("live_vms", names, serialize_string_array, deserialize_string_array).has_value());
  }

  // The report items of `names`, by name, from the last "ContainerList2".
  json last_report(size_t reports) {
    auto lines = controller_->wait_lines(reports, 30000, "ContainerList2");
    return lines.back().parsed().at("msg");
  }
  static json item(const json& report, const std::string& name) {
    for (const auto& i : report)
      if (i.at("Name") == "/" + name) return i;
    return nullptr;
  }

  // Lines sent so far, after a marker that proves every earlier send arrived.
  std::vector<standin::Line> lines_until_marker(const std::string& marker) {
    daemon_->sendmsg("marker", marker);
    controller_->wait_lines(1, 20000, "marker");
    return controller_->lines();
  }

  static size_t count(const std::vector<standin::Line>& lines, const std::string& type) {
    size_t n = 0;
    for (const auto& l : lines) n += l.type == type;
    return n;
  }

  std::string img_;
  std::unique_ptr<DaemonDirs> dirs_;
  std::unique_ptr<rig::WorkingDir> in_work_;
  std::unique_ptr<ControllerStandin> controller_;
  std::unique_ptr<Ostrid> daemon_;
};

TEST_F(ConList2Rig, ReportsRunningExitedPausedAndVmInstances) {
  rig::DockerGuard made;
  const std::string running = made.instance_name(), exited = made.instance_name(),
                    paused = made.instance_name(), vm = made.instance_name(), live_vm = made.instance_name();
  run("docker run -d --name " + running + " " + img_ + " sleep 600");
  run("docker run --name " + exited + " " + img_ + " true");
  run("docker run -d --name " + paused + " " + img_ + " sleep 600 && docker pause " + paused);
  run("docker run -d --name " + vm + " --label tarn.vm.is_vm=y --label ostrid.vm.port.45022=22/tcp " + img_ +
      " sleep 600");
  run("docker run -d --name " + live_vm + " --label tarn.vm.is_vm=y " + img_ + " sleep 600");
  write_live_vms({live_vm});

  Ostrid& o = daemon();
  o.conlist_version_ = 7;
  EXPECT_TRUE(o.SendConList2());
  json r = last_report(1);

  struct Want {
    std::string name, status;
  };
  for (const auto& w : std::vector<Want>{{running, "running"},
                                         {exited, "exited"},
                                         {paused, "paused"},
                                         {vm, "created"},  // its guest has not come up under libvirt
                                         {live_vm, "running"}}) {
    SCOPED_TRACE(w.name);
    json it = item(r, w.name);
    ASSERT_TRUE(it.is_object());
    EXPECT_EQ(it.at("new_statuses"), w.status);
    EXPECT_EQ(it.at("timed_out"), false);
    EXPECT_EQ(it.at("disk_quota_bytes"), 0u);
    EXPECT_EQ(it.at("started_at_str"), sh_out("docker inspect -f '{{.State.StartedAt}}' " + w.name));
    EXPECT_EQ(it.at("writeable_path"), sh_out("docker inspect -f '{{.GraphDriver.Data.UpperDir}}' " + w.name));
  }
  EXPECT_EQ(item(r, vm).at("ports"), json::parse(R"({"22/tcp":[{"HostIp":"0.0.0.0","HostPort":"45022"},
                                                              {"HostIp":"::","HostPort":"45022"}]})"));
  EXPECT_EQ(o.conlist_sent_version_, 7);
  bool listed = false;
  for (const auto& c : o.cur_conts_.conts) listed = listed || c.name_ == paused;
  EXPECT_TRUE(listed);
}

TEST_F(ConList2Rig, TimedOutVmRunnerIsReportedToTheWebApiAtEveryReport) {
  rig::DockerGuard made;
  const std::string stuck = made.instance_name(), fresh = made.instance_name();
  run("docker run -d --name " + stuck + " --label tarn.vm.is_vm=y " + img_ + " sleep 600");
  run("docker run -d --name " + fresh + " --label tarn.vm.is_vm=y " + img_ + " sleep 600");
  write_live_vms({});

  ::standin::WebStandin web(dirs_->dir);
  web.set_route("POST /api/v0/daemon/failure/", {{"status", 200}, {"body", json::object()}});

  Ostrid& o = daemon();
  o.webserver_base_ = web.base_url();
  // Docker as it is, except that the stuck runner started 3000 s ago.
  const std::string long_ago = rig::docker_time_ago(3000);
  o.cur_conts_ = OstridList([stuck, long_ago](const std::vector<std::string>& argv) {
    ExecOut r = run_docker_query(argv);
    // Also when docker failed part of a batch (another test's container
    // vanished): the objects it did print still go to the report.
    if (argv.size() > 1 && argv[1] == "inspect") {
      json j = json::parse(r.out, nullptr, false);
      if (j.is_array()) {
        for (auto& obj : j)
          if (obj.value("Name", "") == "/" + stuck) obj["State"]["StartedAt"] = long_ago;
        r.out = j.dump();
      }
    }
    return r;
  });

  EXPECT_TRUE(o.SendConList2());
  EXPECT_TRUE(o.SendConList2());

  json r = last_report(2);
  EXPECT_EQ(item(r, stuck).at("new_statuses"), "created");
  EXPECT_EQ(item(r, stuck).at("timed_out"), true);
  EXPECT_EQ(item(r, stuck).at("started_at_str"), long_ago);
  EXPECT_EQ(item(r, fresh).at("new_statuses"), "created");
  EXPECT_EQ(item(r, fresh).at("timed_out"), false);

  auto posts = web.requests("POST", "/api/v0/daemon/failure/");
  size_t for_stuck = 0;
  for (const auto& p : posts) {
    json body = json::parse(p.at("body").get<std::string>());
    EXPECT_NE(body.at("instance_uuid"), "/" + fresh);
    if (body.at("instance_uuid") != "/" + stuck) continue;
    ++for_stuck;
    EXPECT_EQ(body, json({{"error_msg", "VM startup timed out."},
                          {"failure_type", "CStartFailure"},
                          {"instance_uuid", "/" + stuck},
                          {"machine_api_key", o.machine_id_},
                          {"should_vm_deverify", false}}));
  }
  EXPECT_EQ(for_stuck, 2u);
  // The instance's output stream carried the message to the controller too.
  size_t outputs = 0;
  for (const auto& l : lines_until_marker("m"))
    if (l.type == "docker_output2") {
      json m = l.parsed().at("msg");
      outputs += m.at("container_name") == "/" + stuck && m.at("docker_msg") == "VM startup timed out.";
    }
  EXPECT_EQ(outputs, 2u);
}

// 11 images and 11 instances give two batches of each; the pass sends
// exactly one keepalive per batch that docker had to answer. One image also
// carries 20 more tags, which must not add batches. The engine is shared with
// tests that make and remove images and instances while this one runs, so
// the daemon's listings show it only this test's own, through a docker
// wrapper first on PATH.
TEST_F(ConList2Rig, InspectionPassSendsAKeepaliveAfterEveryBatch) {
  rig::DockerGuard made;
  const std::string tag = "ostrid-report-" + std::to_string(::getpid()) + "-" +
                          std::to_string(rig::unique_instance_number());
  std::vector<std::string> names;
  const std::string ids = dirs_->dir + "/view.ids", shown = dirs_->dir + "/view.names";
  for (int i = 0; i < 11; ++i) {
    names.push_back(made.instance_name());
    run("docker create --name " + names.back() + " " + img_ + " true");
    ASSERT_EQ(rig::sh("printf '%s\\n' " + names.back() + " >> '" + shown + "'"), 0);
    const std::string ref = tag + "-" + std::to_string(i) + ":1";
    made.image(ref);
    run("cd '" + dirs_->dir + "' && printf " + std::to_string(i) + " > f && tar -c f | docker import - " + ref);
    ASSERT_EQ(rig::sh("docker images -q " + ref + " >> '" + ids + "'"), 0);
  }
  for (int i = 0; i < 20; ++i) {
    const std::string ref = tag + "-0:extra" + std::to_string(i);
    made.image(ref);
    run("docker tag " + tag + "-0:1 " + ref);
  }
  const std::string bin = dirs_->dir + "/view";
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  rig::write_file(bin + "/docker",
                  "#!/bin/sh\n"
                  "real=" + shell_quote(sh_out("command -v docker")) + "\n"
                  "case \"$1 $2\" in\n"
                  "'images -q') keep=" + shell_quote(ids) + "; col=1 ;;\n"
                  "'container ls') keep=" + shell_quote(shown) + "; col=2 ;;\n"
                  "*) exec \"$real\" \"$@\" ;;\n"
                  "esac\n"
                  "out=$(\"$real\" \"$@\") || { status=$?; printf '%s\\n' \"$out\"; exit $status; }\n"
                  "printf '%s\\n' \"$out\" | awk -v col=$col 'NR == FNR { k[$1] = 1; next } ($col in k)' \"$keep\" -\n");
  ASSERT_EQ(::chmod((bin + "/docker").c_str(), 0755), 0);
  rig::PathFront view(bin);
  ASSERT_EQ(sh_out("docker images -q | sort -u | wc -l"), "11");
  ASSERT_EQ(sh_out("docker container ls -a --format '{{.ID}} {{.Names}}' | wc -l"), "11");

  Ostrid& o = daemon();
  EXPECT_TRUE(o.docker_inspect_and_update_all());

  auto lines = lines_until_marker("m");
  EXPECT_EQ(count(lines, "keepalive"), 4u);
  for (const auto& l : lines)
    if (l.type == "keepalive") {
      EXPECT_EQ(l.parsed().at("msg"), "");
    }
  EXPECT_EQ(count(lines, "ContainerList2"), 0u);

  for (const auto& n : names) {
    bool listed = false;
    for (const auto& c : o.cur_conts_.conts) listed = listed || c.name_ == n;
    EXPECT_TRUE(listed) << n;
  }
}

// An engine that does not answer is no host without instances: no report,
// no lists emptied, the version left unsent; once it answers again the
// report goes out.
TEST_F(ConList2Rig, UnreachableEngineSendsNoReportAndKeepsTheLists) {
  rig::DockerGuard made;
  const std::string name = made.instance_name();
  run("docker run -d --name " + name + " " + img_ + " sleep 600");

  Ostrid& o = daemon();
  auto has_name = [&] {
    for (const auto& c : o.cur_conts_.conts)
      if (c.name_ == name) return true;
    return false;
  };
  ASSERT_TRUE(has_name());
  const std::string text = o.cur_conts_.inspect_text;
  o.conlist_version_ = 4;

  {
    rig::NoEngine no_engine(dirs_->dir);
    EXPECT_TRUE(o.SendConList2());
    EXPECT_FALSE(o.docker_inspect_and_update_all());
  }

  auto lines = lines_until_marker("m");
  EXPECT_EQ(count(lines, "ContainerList2"), 0u);
  EXPECT_EQ(count(lines, "keepalive"), 0u);
  EXPECT_TRUE(has_name());
  EXPECT_EQ(o.cur_conts_.inspect_text, text);
  EXPECT_EQ(o.conlist_sent_version_, 0);

  EXPECT_TRUE(o.SendConList2());
  EXPECT_TRUE(item(last_report(1), name).is_object());
  EXPECT_EQ(o.conlist_sent_version_, 4);
}

}  // namespace
}  // namespace tarn
