/*
 * Unit tests of the creation plan's pure helpers, each checked on table-driven or single cases
 * without docker: the derived image name and run word, the VM runner image match and its registry,
 * the GPU list read from the environment and its refusal against the host's GPU count, the host
 * share of CPU and memory, the template id gate on recycle, and the merge of fetched secrets into
 * an instance. Each test builds its inputs inline and compares with fixed expected values, so a
 * changed rule shows up as a failed case.
 */
#include "create/Create_plan.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace {

// The image loses its case and its ':' and '@' become '_'; run types map jupyter_proxy to jupyter,
// ssh_direc to ssh, and both "args" and the empty run type to args.
TEST(CreatePlan, DerivedImageNameAndRunWord) {
  struct Case {
    const char* image;
    const char* runtype;
    const char* want;
  } cases[] = {
      {"ubuntu:22.04@sha256:abc", "jupyter_proxy", "ubuntu_22.04_sha256_abc/jupyter"},
      {"ubuntu:22.04@sha256:abc", "ssh_direc", "ubuntu_22.04_sha256_abc/ssh"},
      {"ubuntu:22.04@sha256:abc", "args", "ubuntu_22.04_sha256_abc/args"},
      {"ubuntu:22.04@sha256:abc", "", "ubuntu_22.04_sha256_abc/args"},
      {"Reg:5000/A/B:T", "ssh jupyter", "reg_5000/a/b_t/jupyter"},
  };
  // The run type is streamed into the failure message so the failing case can be told apart, since
  // all images but one are the same.
  for (const auto& c : cases) EXPECT_EQ(tarn::derived_image_name(c.image, c.runtype), c.want) << c.runtype;
}

TEST(CreatePlan, VmRunnerImage) {
  const std::string reg = "docker.io";
  EXPECT_TRUE(tarn::is_vm_runner_image("docker.io/tarnix/kvm:latest", reg));
  EXPECT_FALSE(tarn::is_vm_runner_image("docker.io/tarnix/kvm:a/b", reg));   // tag with "/"
  EXPECT_FALSE(tarn::is_vm_runner_image("tarnix/kvm:latest", reg));          // no registry host
  EXPECT_FALSE(tarn::is_vm_runner_image("docker.io/tarnix/kvm:a:b", reg));   // a second ":"
  EXPECT_FALSE(tarn::is_vm_runner_image("docker.io/tarnix/kvm", reg));
  // a registry with a port never matches the split at ":"
  EXPECT_FALSE(tarn::is_vm_runner_image("127.0.0.1:5000/tarnix/kvm:1", "127.0.0.1:5000"));
  EXPECT_TRUE(tarn::is_vm_runner_image("reg.example/tarnix/kvm:1", "reg.example"));
  // An empty settings map falls back to docker.io.
  EXPECT_EQ(tarn::vm_runner_registry({}), "docker.io");
  EXPECT_EQ(tarn::vm_runner_registry({{"vm_runner_registry", "reg.example"}}), "reg.example");
}

TEST(CreatePlan, GpuList) {
  std::map<std::string, std::string> env{{"NV_GPU", "0,1"}};
  // Besides returning the indexes, the call writes them back into the map as TARN_DEVICE_IDXS.
  EXPECT_EQ(tarn::take_gpu_list(env), (std::vector<int>{0, 1}));
  EXPECT_EQ(env, (std::map<std::string, std::string>{{"NV_GPU", "0,1"}, {"TARN_DEVICE_IDXS", "0,1"}}));

  std::map<std::string, std::string> none;
  // Neither a missing NV_GPU nor a list of GPU UUIDs yields indexes, and both throw.
  EXPECT_THROW(tarn::take_gpu_list(none), std::invalid_argument);

  std::map<std::string, std::string> uuids{{"NVIDIA_VISIBLE_DEVICES", "GPU-abc"}};
  EXPECT_THROW(tarn::take_gpu_list(uuids), std::invalid_argument);

  // The runner reads TARN_DEVICE_IDXS: it names what the checks saw, and an
  // entry another reader could take for another number is refused.
  std::map<std::string, std::string> spaced{{"NV_GPU", "1, 03"}};
  // "1, 03" is read as 1 and 3 and written back without spaces or leading zero.
  EXPECT_EQ(tarn::take_gpu_list(spaced), (std::vector<int>{1, 3}));
  EXPECT_EQ(spaced["TARN_DEVICE_IDXS"], "1,3");
  for (const char* list : {"0x1,1", "1x", "0,,1", "0,", "1.5"}) {
    std::map<std::string, std::string> env{{"NV_GPU", list}};
    EXPECT_THROW(tarn::take_gpu_list(env), std::invalid_argument) << list;
  }
}

// One instance's GPU list names each of the host's GPUs at most once: a
// repeated index would hand one GPU twice and count it twice in the share.
TEST(CreatePlan, GpuListRefusal) {
  struct Case {
    std::vector<int> idxs;
    int host_gpus;
    std::optional<std::string> want;
  } cases[] = {
      {{0, 1, 2, 3}, 4, std::nullopt},
      {{3, 1}, 4, std::nullopt},
      {{0, 1, 2, 3, 0}, 4, "Error: GPU index 0 is named twice in the GPU list"},
      {{1, 1}, 4, "Error: GPU index 1 is named twice in the GPU list"},
      {{0, 4}, 4, "Error: GPU index 4 is not on this host (4 GPUs)"},
      {{-1}, 4, "Error: GPU index -1 is not on this host (4 GPUs)"},
      {{7}, 2, "Error: GPU index 7 is not on this host (2 GPUs)"},
      // A host without a GPU layer counts none and hands none out.
      {{0}, 0, std::nullopt},
      {{0, 0}, 0, "Error: GPU index 0 is named twice in the GPU list"},
      {{-2}, 0, "Error: GPU index -2 is not on this host (0 GPUs)"},
  };
  // SCOPED_TRACE tags each failure with the list and host count, because the table rows share one
  // assertion.
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::PrintToString(k.idxs) + " of " + std::to_string(k.host_gpus));
    EXPECT_EQ(tarn::gpu_list_refusal(k.idxs, k.host_gpus), k.want);
  }
}

TEST(CreatePlan, HostShare) {
  auto s = tarn::host_share(2, 8, 64ULL << 30);
  // Two GPUs of eight give a share of 2/8 = 0.25, and 16384 MiB is that quarter of 64 GiB (65536
  // MiB).
  EXPECT_DOUBLE_EQ(s.frac, 0.25);
  EXPECT_EQ(s.shm_base, 16384);
  EXPECT_EQ(s.reservation_mb, 15564);
  EXPECT_EQ(s.memory_mb, 31457);
  // Asking for 4 GPUs on a 2-GPU host caps the share at 1, and memory at 0.96 × 65536 truncated to
  // an int.
  auto capped = tarn::host_share(4, 2, 64ULL << 30);
  EXPECT_DOUBLE_EQ(capped.frac, 1);
  EXPECT_EQ(capped.memory_mb, static_cast<int>(0.96 * 65536));
  // A host that counts zero GPUs still gets a share of 1 rather than a division by zero.
  EXPECT_DOUBLE_EQ(tarn::host_share(1, 0, 1ULL << 30).frac, 1);
}

TEST(CreatePlan, TemplateGate) {
  // An empty template id or a matching one passes (no message); a mismatch or a missing env id
  // returns the delay message naming the instance.
  EXPECT_FALSE(tarn::template_gate("C.1", "", {}));
  EXPECT_FALSE(tarn::template_gate("C.1", "17", {{"template_id", "17"}}));
  EXPECT_EQ(tarn::template_gate("C.1", "17", {{"template_id", "18"}}),
            "!C.1 docker_Create template id mismatch on recycle. Got 17 Expected 18, delaying create");
  EXPECT_EQ(tarn::template_gate("C.1", "17", {}),
            "!C.1 docker_Create template id mismatch on recycle. No template id in env, delaying create");
}

TEST(CreatePlan, FetchedSecretsDoNotChooseGpus) {
  tarn::Container c;
  c.name_ = "C.3";
  c.image_login_ = "old";
  c.onstart_init_ = "old";
  std::map<std::string, std::string> env{{"NV_GPU", "0"}, {"A", "a"}};
  tarn::SecretsFetchData d{"-u x -p secretpw r:1", "",
                           {{"NVIDIA_VISIBLE_DEVICES", "0,1,2,3"}, {"NV_GPU", "5"}, {"TARN_DEVICE_IDXS", "7"},
                            {"A", "b"}, {"B", "hidden-value"}}};
  rig::LogCapture log;
  // The fetched env overrides A and adds B, but the three GPU-choosing keys are dropped so the
  // instance keeps NV_GPU 0.
  tarn::merge_secrets(c, env, d);
  EXPECT_EQ(c.image_login_, "-u x -p secretpw r:1");
  EXPECT_EQ(c.onstart_init_, "old");  // empty fetched onstart keeps the record's
  EXPECT_EQ(env, (std::map<std::string, std::string>{{"NV_GPU", "0"}, {"A", "b"}, {"B", "hidden-value"}}));
  // Each dropped key is named in the log, while the fetched GPU list and the login's password must
  // never appear there.
  for (const char* key : {"NVIDIA_VISIBLE_DEVICES", "NV_GPU", "TARN_DEVICE_IDXS"})
    EXPECT_NE(log.text().find(std::string("(") + key + ")"), std::string::npos) << key;
  EXPECT_EQ(log.text().find("0,1,2,3"), std::string::npos);
  EXPECT_EQ(log.text().find("secretpw"), std::string::npos);
}

}  // namespace
