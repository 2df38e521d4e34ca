// The instance-list report that OstridList::conList2 builds: docker's state
// of every listed instance, the VM start rule with "live_vms", the disk quota
// and the ports, and a failed listing. Docker is an in-memory stand-in that
// answers with inspect output captured on the rig (tests/instances/data).
#include "instances/OstridList.h"

#include <gtest/gtest.h>

#include <set>

#include "foundation/store.h"
#include "tests/support/docker_fixture.h"
#include "tests/support/fake_docker.h"
#include "tests/support/scratch.h"

namespace tarn {
namespace {

using rig::docker_time_ago;
using testing::data_json;
using testing::FakeDocker;

// Each test runs in a directory of its own: "live_vms" is a value-store key
// of the working directory.
class ConList2 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());

    // C.7001 running VM runner (its own labels, port label 47811 -> 22/tcp),
    // C.7002 created, C.7003 paused, C.7004 exited from an image whose own
    // labels claim a VM, C.7005 created.
    json all = data_json("containers.json");
    for (auto& c : all) {
      c["GraphDriver"]["Data"]["UpperDir"] = dir_.path() + "/layers" + c["Name"].get<std::string>();
      docker.containers.push_back(c);
    }
    for (const auto& im : data_json("images.json")) docker.images.push_back(im);
  }

  json& container(const std::string& name) {
    for (auto& c : docker.containers)
      if (c["Name"] == "/" + name) return c;
    throw std::runtime_error("no container " + name);
  }

  static void write_live_vms(const std::vector<std::string>& names) {
    ASSERT_TRUE(write_to_store("live_vms", names, serialize_string_array, deserialize_string_array).has_value());
  }

  static const json& item(const json& report, const std::string& name) {
    for (const auto& i : report)
      if (i.at("Name") == name) return i;
    throw std::runtime_error("no report item " + name);
  }

  json report() {
    OstridList list(docker.runner());
    return list.conList2();
  }

  rig::InTempDir dir_{"conlist2"};
  FakeDocker docker;
};

TEST_F(ConList2, ReportsEveryListedInstanceAsDockerHasIt) {
  // Listed by the name expression, but no instance name: never reported.
  json odd = container("C.7003");
  odd["Id"] = std::string(64, 'a');
  odd["Name"] = "/x-C.12";
  docker.containers.push_back(odd);
  json r = report();

  ASSERT_TRUE(r.is_array());
  ASSERT_EQ(r.size(), 5u);
  const char* names[] = {"/C.7001", "/C.7002", "/C.7003", "/C.7004", "/C.7005"};
  const char* statuses[] = {"running", "created", "paused", "exited", "created"};
  for (size_t i = 0; i < 5; ++i) {
    const json& it = r[i];
    const json& obj = docker.containers[i];  // listing order
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(it.at("Name"), names[i]);
    EXPECT_EQ(it.at("new_statuses"), statuses[i]);
    EXPECT_EQ(it.at("started_at_str"), obj["State"]["StartedAt"]);
    EXPECT_EQ(it.at("writeable_path"), dir_.path() + "/layers" + names[i]);
    EXPECT_EQ(it.at("timed_out"), false);
    EXPECT_EQ(it.at("disk_quota_bytes"), 0u);
    EXPECT_TRUE(it.at("disk_quota_bytes").is_number_unsigned());
    std::set<std::string> keys;
    for (const auto& [k, v] : it.items()) keys.insert(k);
    EXPECT_EQ(keys, (std::set<std::string>{"Name", "writeable_path", "new_statuses", "started_at_str", "timed_out",
                                           "disk_quota_bytes", "ports"}));
  }
  // The VM runner's port labels stand for its guest's ports.
  EXPECT_EQ(r[0].at("ports"), json::parse(R"({"22/tcp":[{"HostIp":"0.0.0.0","HostPort":"47811"},
                                                         {"HostIp":"::","HostPort":"47811"}]})"));
  // Every other instance reports docker's bindings.
  for (size_t i = 1; i < 5; ++i) EXPECT_EQ(r[i].at("ports"), docker.containers[i]["NetworkSettings"]["Ports"]);
}

TEST_F(ConList2, NoInstancesGiveAnEmptyArray) {
  docker.containers.clear();
  EXPECT_EQ(report(), json::array());
}

TEST_F(ConList2, WithoutLiveVmsEveryVmRunnerKeepsDockersStatus) {
  container("C.7001")["State"]["StartedAt"] = docker_time_ago(100000);
  json r = report();
  EXPECT_EQ(item(r, "/C.7001").at("new_statuses"), "running");
  EXPECT_EQ(item(r, "/C.7001").at("timed_out"), false);
}

TEST_F(ConList2, RunningVmRunnerThatIsNotLiveYetIsReportedCreated) {
  struct Case {
    std::string started;
    bool timed_out;
  };
  const Case cases[] = {
      {docker_time_ago(60), false},
      {docker_time_ago(2300), false},
      {docker_time_ago(2500), true},
      {docker_time_ago(100000), true},
      {"0001-01-01T00:00:00Z", false},  // no start time that can be read
      {"garbage", false},
  };
  write_live_vms({"C.1", "C.70011"});  // other guests are up, not this one
  for (const auto& c : cases) {
    SCOPED_TRACE(c.started);
    container("C.7001")["State"]["StartedAt"] = c.started;
    json r = report();
    const json& vm = item(r, "/C.7001");
    EXPECT_EQ(vm.at("new_statuses"), "created");
    EXPECT_EQ(vm.at("timed_out"), c.timed_out);
    EXPECT_EQ(vm.at("started_at_str"), c.started);
    // The rule touches only the running VM runner.
    EXPECT_EQ(item(r, "/C.7003").at("new_statuses"), "paused");
    EXPECT_EQ(item(r, "/C.7004").at("new_statuses"), "exited");
  }
}

TEST_F(ConList2, LiveVmRunnerKeepsRunning) {
  container("C.7001")["State"]["StartedAt"] = docker_time_ago(100000);
  write_live_vms({"C.7001"});
  json r = report();
  EXPECT_EQ(item(r, "/C.7001").at("new_statuses"), "running");
  EXPECT_EQ(item(r, "/C.7001").at("timed_out"), false);
}

TEST_F(ConList2, EmptyLiveVmsListMeansNoGuestIsUp) {
  write_live_vms({});
  EXPECT_EQ(item(report(), "/C.7001").at("new_statuses"), "created");
}

TEST_F(ConList2, StoppedVmRunnerKeepsDockersStatus) {
  json& vm = container("C.7001");
  vm["State"]["Status"] = "exited";
  vm["State"]["StartedAt"] = docker_time_ago(100000);
  write_live_vms({});
  json r = report();
  EXPECT_EQ(item(r, "/C.7001").at("new_statuses"), "exited");
  EXPECT_EQ(item(r, "/C.7001").at("timed_out"), false);
}

// A renter's image may carry the daemon's VM labels; its container is still
// an ordinary instance: docker's status, its real port bindings, its quota.
TEST_F(ConList2, ImageLabelsMakeNoVmRunner) {
  // An image id of this test's own: image labels are cached per process.
  const std::string image_id = "sha256:" + std::string(60, 'e') + "7004";
  for (auto& im : docker.images)
    if (im["RepoTags"] == json::array({"ostrid-records/ports:1"})) {
      im["Id"] = image_id;
      im["Config"]["Labels"]["ostrid.vm.port.40000"] = "22/tcp";
    }
  json& c = container("C.7004");
  c["Image"] = image_id;
  c["Config"]["Labels"] = {{"tarn.vm.is_vm", "y"}, {"ostrid.vm.port.40000", "22/tcp"}};
  c["State"]["Status"] = "running";
  c["State"]["StartedAt"] = docker_time_ago(100000);
  c["HostConfig"]["StorageOpt"] = {{"size", "10G"}};
  c["NetworkSettings"]["Ports"] = json::parse(R"({"8080/tcp":[{"HostIp":"0.0.0.0","HostPort":"41000"}]})");
  write_live_vms({});

  json r = report();
  const json& it = item(r, "/C.7004");
  EXPECT_EQ(it.at("new_statuses"), "running");
  EXPECT_EQ(it.at("timed_out"), false);
  EXPECT_EQ(it.at("ports"), c["NetworkSettings"]["Ports"]);
  EXPECT_EQ(it.at("disk_quota_bytes"), 10000000000u);
}

TEST_F(ConList2, DiskQuotaFromStorageOptOfOrdinaryInstancesOnly) {
  struct Case {
    json size;
    uint64_t bytes;
  };
  const Case cases[] = {{"10G", 10000000000u}, {"512M", 512000024u}, {"1.5T", 1500000000000u},
                        {"0", 0},              {"10GB", 0},          {"", 0},
                        {json(5), 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size.dump());
    container("C.7003")["HostConfig"]["StorageOpt"] = {{"size", c.size}};
    container("C.7001")["HostConfig"]["StorageOpt"] = {{"size", "10G"}};  // a VM runner
    json r = report();
    EXPECT_EQ(item(r, "/C.7003").at("disk_quota_bytes"), c.bytes);
    EXPECT_EQ(item(r, "/C.7001").at("disk_quota_bytes"), 0u);
  }
  container("C.7003")["HostConfig"].erase("StorageOpt");
  EXPECT_EQ(item(report(), "/C.7003").at("disk_quota_bytes"), 0u);
}

TEST_F(ConList2, MissingPortsValueLeavesTheKeyOut) {
  container("C.7003")["NetworkSettings"].erase("Ports");
  json r = report();
  EXPECT_FALSE(item(r, "/C.7003").contains("ports"));
  EXPECT_TRUE(item(r, "/C.7002").contains("ports"));
}

// A listing that fails is no host without instances: no report, and the
// list keeps its last records. Docker listing them but inspecting none
// reports each as it was last seen.
TEST_F(ConList2, FailedListingRaisesAndKeepsTheList) {
  OstridList list(docker.runner());
  ASSERT_EQ(list.conts.size(), 5u);
  const std::string text = list.inspect_text;
  const json first = list.conList2();

  docker.ls_fails = true;
  EXPECT_THROW(list.conList2(), std::runtime_error);
  EXPECT_EQ(list.conts.size(), 5u);
  EXPECT_EQ(list.inspect_text, text);

  docker.ls_fails = false;
  docker.inspect_fails = true;
  container("C.7002")["State"]["Status"] = "running";
  EXPECT_EQ(list.conList2(), first);
  ASSERT_EQ(list.conts.size(), 5u);
  for (const auto& c : list.conts) EXPECT_TRUE(c.inspection_failed_) << c.name_;

  docker.inspect_fails = false;
  json r = list.conList2();
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(item(r, "/C.7002").at("new_statuses"), "running");
  for (const auto& c : list.conts) EXPECT_FALSE(c.inspection_failed_) << c.name_;
}

// An instance docker could not inspect while this list never read it is
// reported with what the listing says: its name, no state yet.
TEST_F(ConList2, AnInstanceNeverInspectedIsReportedByName) {
  docker.slow.insert(container("C.7003")["Id"].get<std::string>().substr(0, 12));  // as listed
  OstridList list(docker.runner());
  json r = list.conList2();
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[2].at("Name"), "/C.7003");
  EXPECT_EQ(r[2].at("new_statuses"), "");
  EXPECT_EQ(r[2].at("writeable_path"), "");
  EXPECT_FALSE(r[2].contains("ports"));
  EXPECT_EQ(item(r, "/C.7001").at("new_statuses"), "running");
  EXPECT_FALSE(list.images_known());
}

// Each report is a fresh listing: an instance that went away is gone.
TEST_F(ConList2, EveryReportListsAfresh) {
  OstridList list(docker.runner());
  docker.containers.erase(docker.containers.begin() + 1);
  json r = list.conList2();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(list.conts.size(), 4u);
  for (const auto& it : r) EXPECT_NE(it.at("Name"), "/C.7002");
}

}  // namespace
}  // namespace tarn
