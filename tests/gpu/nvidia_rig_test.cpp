// The NVIDIA host layer against the rig's docker engine: the nvidia-smi -L
// probe inside a running instance (a renter's program: bounded, held back
// after a hang), and device arguments through the engine's stand-in
// "nvidia" runtime.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "foundation/store.h"
#include "gpu/Nvidia_smi.h"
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

class NvidiaRuntimeRig : public NvidiaFixture {};

TEST_F(NvidiaRuntimeRig, DeviceArgumentsReachTheRuntime) {
  REQUIRE_RIG();
  const std::string missing = rig::get("OSTRID_NVIDIA_RUNTIME_MISSING");
  if (!missing.empty()) GTEST_SKIP() << missing;
  ASSERT_TRUE(write_to_store("uuid-idx-mapping", std::map<std::string, int>{{kUuids[0], 0}, {kUuids[1], 1}},
                             serialize_uuid_idx_mapping, deserialize_uuid_idx_mapping));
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

}  // namespace
}  // namespace tarn::testing
