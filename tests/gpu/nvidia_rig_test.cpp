// The NVIDIA host layer against the rig's docker engine: the nvidia-smi -L
// probe inside a running instance (a renter's program: bounded, held back
// after a hang), device arguments through the engine's stand-in "nvidia"
// runtime, and the bandwidth test's image by the id its pull fetched.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "foundation/store.h"
#include "gpu/Nvidia_smi.h"
#include "tests/create/create_support.h"
#include "tests/gpu/nvidia_fixture.h"
#include "tests/support/docker_fixture.h"
#include "tests/support/rig.h"

namespace tarn::testing {
namespace {

using namespace std::chrono_literals;

class NvidiaProbeRig : public NvidiaFixture {
 protected:
  void SetUp() override {
    NvidiaFixture::SetUp();
    ASSERT_TRUE(write_to_store("uuid-idx-mapping", std::map<std::string, int>{{kUuids[0], 0}, {kUuids[1], 1}},
                               serialize_uuid_idx_mapping, deserialize_uuid_idx_mapping));
  }

  // A running instance whose nvidia-smi is the given shell script.
  std::unique_ptr<rig::SleepingInstance> instance(const std::string& script) {
    auto inst = std::make_unique<rig::SleepingInstance>(rig::get("OSTRID_TEST_IMAGE"));
    const std::string file = dir + "/nvidia-smi.sh";
    rig::write_file(file, "#!/bin/sh\necho probe >> /tmp/probes\n" + script);
    ::chmod(file.c_str(), 0755);
    EXPECT_EQ(rig::run({"docker", "cp", file, inst->name + ":/bin/nvidia-smi"}), 0);
    return inst;
  }

  Container record_of(const rig::SleepingInstance& inst) {
    Container c;
    c.name_ = inst.name;
    std::string id;
    rig::run({"docker", "inspect", "-f", "{{.Id}}", inst.name}, &id);
    c.id_ = id.substr(0, id.find('\n'));
    c.status_ = "running";
    c.env_["NVIDIA_VISIBLE_DEVICES"] = "0,1";
    return c;
  }

  int probes(const rig::SleepingInstance& inst) {
    std::string out;
    rig::run({"docker", "exec", inst.name, "cat", "/tmp/probes"}, &out);
    int n = 0;
    for (char ch : out) n += ch == '\n';
    return n;
  }

  std::shared_ptr<Nvidia_smi> probing_layer() {
    auto l = layer();
    l->seams_.now = [this] { return clock; };
    return l;
  }

  double clock = 1000;
};

TEST_F(NvidiaProbeRig, IndexesFromInsideTheInstance) {
  REQUIRE_RIG();
  auto inst = instance("echo 'GPU 0: X (UUID: " + kUuids[1] + ")'\necho 'GPU 1: X (UUID: " + kUuids[0] + ")'\n");
  std::vector<Container> cs{record_of(*inst)};
  probing_layer()->assign_cont_gpus(cs);
  EXPECT_EQ(cs[0].gpu_idxs_, (std::vector<int32_t>{1, 0}));
}

TEST_F(NvidiaProbeRig, FailingProbeKeepsTheEnvironment) {
  REQUIRE_RIG();
  auto inst = instance("echo 'GPU 0: X (UUID: " + kUuids[1] + ")'\nexit 1\n");
  std::vector<Container> cs{record_of(*inst)};
  probing_layer()->assign_cont_gpus(cs);
  EXPECT_EQ(cs[0].gpu_idxs_, (std::vector<int32_t>{0, 1}));
}

TEST_F(NvidiaProbeRig, HangingProbeIsBoundedAndHeldBack) {
  REQUIRE_RIG();
  auto inst = instance("sleep 120\n");
  auto l = probing_layer();
  std::vector<Container> cs{record_of(*inst)};
  auto t0 = std::chrono::steady_clock::now();
  l->assign_cont_gpus(cs);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 7s);
  EXPECT_EQ(cs[0].gpu_idxs_, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(probes(*inst), 1);

  // Within ten minutes the instance is not asked again.
  clock += 599;
  t0 = std::chrono::steady_clock::now();
  l->assign_cont_gpus(cs);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  EXPECT_EQ(cs[0].gpu_idxs_, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(probes(*inst), 1);

  // Afterwards it is.
  clock += 2;
  l->assign_cont_gpus(cs);
  EXPECT_EQ(probes(*inst), 2);
}

TEST_F(NvidiaProbeRig, MockModeProbesNothing) {
  REQUIRE_RIG();
  auto inst = instance("echo 'GPU 0: X (UUID: " + kUuids[1] + ")'\n");
  auto l = layer({{"mock_smi", ""}});
  std::vector<Container> cs{record_of(*inst)};
  l->assign_and_update_used_gpus(cs);
  EXPECT_EQ(cs[0].gpu_idxs_, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(l->used_gpus_copy(), (std::set<int>{0, 1}));
  EXPECT_EQ(probes(*inst), 0);
}

// What the rig's stand-in runtime recorded for a container, "" when nothing.
std::string runtime_record(const std::string& id) {
  std::ifstream in(rig::get("OSTRID_NVIDIA_RUNTIME_RECORD"));
  std::string line, found;
  while (std::getline(in, line))
    if (line.rfind(id + " ", 0) == 0) found = line.substr(id.size() + 1);
  return found;
}

// The rig's engine with its stand-in "nvidia" runtime, and two GPUs.
class NvidiaRuntimeRig : public NvidiaFixture {
 protected:
  void SetUp() override {
    NvidiaFixture::SetUp();
    REQUIRE_RIG();
    const std::string missing = rig::get("OSTRID_NVIDIA_RUNTIME_MISSING");
    if (!missing.empty()) GTEST_SKIP() << missing;
    ASSERT_TRUE(write_to_store("uuid-idx-mapping", std::map<std::string, int>{{kUuids[0], 0}, {kUuids[1], 1}},
                               serialize_uuid_idx_mapping, deserialize_uuid_idx_mapping));
  }
};

TEST_F(NvidiaRuntimeRig, DeviceArgumentsReachTheRuntime) {
  auto l = layer();
  for (bool cdi : {false, true}) {
    l->cdi_ = cdi;
    auto args = l->device_args({1, 0});
    ASSERT_TRUE(args);
    rig::DockerGuard guard;
    const std::string name = guard.instance_name();
    std::vector<std::string> create{"docker", "create", "--name", name};
    create.insert(create.end(), args->begin(), args->end());
    create.insert(create.end(), {rig::get("OSTRID_TEST_IMAGE"), "true"});
    std::string id;
    ASSERT_EQ(rig::run(create, &id), 0);
    id = id.substr(0, id.find('\n'));
    ASSERT_EQ(rig::run({"docker", "start", "-a", name}), 0);
    EXPECT_EQ(runtime_record(id), cdi ? "1,0" : kUuids[1] + "," + kUuids[0]);
  }
}

// The bandwidth test on the rig's engine. A local image holds the test
// image's name (as a renter's export to that name once could), the registry
// the image the host means: the test pulls the name and runs the image that
// pull fetched, by its id, never what the name held before.
class NvidiaBandwidthRig : public NvidiaRuntimeRig {};

std::string bandwidth_program(const std::string& d2d) {
  return "#!/bin/sh\n"
         "echo 'bandwidthTest-H2D-Pinned, Bandwidth = 12.5 GB/s, Size = 1073741824 Bytes, NumDevsUsed = 1'\n"
         "echo 'bandwidthTest-D2H-Pinned, Bandwidth = 13.2 GB/s, Size = 1073741824 Bytes, NumDevsUsed = 1'\n"
         "echo 'bandwidthTest-D2D, Bandwidth = " +
         d2d + " GB/s, Size = 1073741824 Bytes, NumDevsUsed = 1'\n";
}

TEST_F(NvidiaBandwidthRig, RunsTheImageItsPullFetchedByItsId) {
  rig::DockerGuard guard;
  const std::string ref = rig::get("OSTRID_REGISTRY") + "/ostrid-test/bandwidth-" +
                          std::to_string(rig::unique_instance_number()) + ":1";
  const std::string dockerfile = "FROM " + rig::get("OSTRID_TEST_IMAGE") + "\nCOPY bw /bw\nENTRYPOINT [\"/bw\"]\n";
  std::string why;
  ASSERT_TRUE(creat_test::push_image(guard, ref, dockerfile, {{"bw", bandwidth_program("320.0")}}, &why)) << why;
  {
    // The other image under the same name, here alone.
    rig::TempDir ctx("bandwidth-forged");
    rig::write_file(ctx.path + "/bw", bandwidth_program("999.0"));
    rig::write_file(ctx.path + "/Dockerfile", dockerfile + "LABEL ostrid.test.ref=forged-" + ref + "\n");
    std::string id;
    ASSERT_EQ(rig::sh("chmod 0755 " + ctx.path + "/bw && docker build -q -t " + ref + " " + ctx.path + " 2>&1", &id),
              0)
        << id;
    guard.image(rig::trimmed(id));
  }

  auto l = layer();
  l->bw_image_ = ref;
  // The host's docker configuration, logged in to the rig's registry.
  Container who;
  who.name_ = "C." + std::to_string(rig::unique_instance_number());
  who.image_login_ = creat_test::rig_login();
  DockerContext login(who, {});
  ASSERT_FALSE(login.dir().empty());
  l->cmd_env_["DOCKER_CONFIG"] = login.dir();

  auto r = l->bandwidth_test_json(1);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["gpu_idx"], 1);
  EXPECT_EQ((*r)["bw_dev_ram"], 320.0) << "the test ran the image the name held before the pull";
  std::string pulled;
  ASSERT_EQ(rig::run({"docker", "image", "inspect", "-f", "{{.Id}}", ref}, &pulled), 0);
  std::vector<json> runs;
  for (const auto& c : host_calls())
    if (c.at(1) == "run") runs.push_back(c);
  ASSERT_EQ(runs.size(), 1u);
  const auto& run = runs[0];
  const auto image = std::find(run.begin(), run.end(), "--pull=never");
  ASSERT_NE(image, run.end()) << run.dump();
  ASSERT_NE(image + 1, run.end());
  EXPECT_EQ(*(image + 1), rig::trimmed(pulled));
}

}  // namespace
}  // namespace tarn::testing
