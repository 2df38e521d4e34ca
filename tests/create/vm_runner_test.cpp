#include "create/vm_runner.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using V = std::vector<std::string>;

TEST(VmRunnerArgs, PartExample) {
  tarn::Container c;
  c.name_ = "C.600";
  c.base_image_ = "docker.io/tarnix/kvm:latest";
  c.storage_size_ = 100;
  std::map<std::string, std::string> env{
      {"A", "1"}, {"-v V.2:/data", "1"}, {"-n u-1-x", ""}, {"-h", "box-1"}, {"-v x:y", "z"}};
  tarn::VmRunnerInput in;
  in.image_id = "sha256:" + std::string(64, 'e');
  in.device_args = {"--gpus", "device=0"};
  in.port_labels = {"--label", "ostrid.vm.port.40022=22/tcp"};
  in.runner_ports = {"--tcp=40022:22"};
  in.frac = 0.25;
  in.mem_mb = 65536;
  in.cpus = 32;
  in.log_dir = "/var/lib/tarnix_ostrid/data/C.600";
  const V want{"docker", "create", "--gpus", "device=0", "--label", "tarn.vm.wait_ssh=y", "--label",
               "tarn.vm.is_vm=y", "--label", "tarn.vm.memory_reservation=14745", "--label",
               "ostrid.vm.port.40022=22/tcp", "-v", "/var/run/libvirt/libvirt-sock:/var/run/libvirt/libvirt-sock",
               "-v", "/root/images_volume", "-v", "/var/lib/docker/volumes:/root/volumes_mount", "-v",
               "/var/lib/tarnix_ostrid/data/C.600:/root/logs_mount", "--device", "/dev/kvm", "--init", "--name",
               "C.600", "--env", "-h", "--env", "-n u-1-x", "--env", "-v V.2:/data", "--env", "A",
               "--stop-timeout=-1", "--label", "ostrid.image=docker.io/tarnix/kvm:latest", "--pull=never", in.image_id,
               "--env", "-h=box-1", "--env", "-n u-1-x=", "--env", "-v V.2:/data=1", "--env", "A=1",
               "--img-dir=/root/images/", "--img-mount=/root/images_volume/",
               "--volumes-mount=/root/volumes_mount/", "--docker-volumes-dir=/var/lib/docker/volumes/",
               "--tcp=40022:22", "--drive", "file=ubuntu.img,type=qcow2,device=disk,resize=100", "--mem", "13107",
               "--cpus", "7", "--label", "C.600", "--ssh-user", "root", "--onstart", "/root/onstart.sh"};
  auto call = tarn::vm_create_call(c, env, in);
  EXPECT_EQ(call.argv, want);
  // The runner container's own copy has its values beside the arguments; the
  // runner program's copy after the image is its interface and keeps them.
  // Both carry the request keys of what the runner attaches (a volume, a
  // network, the host name); a key of another shape ("-v x:y") would be an
  // option of the runner's: neither copy carries it.
  EXPECT_EQ(call.env,
            (std::map<std::string, std::string>{{"A", "1"}, {"-v V.2:/data", "1"}, {"-n u-1-x", ""}, {"-h", "box-1"}}));
  EXPECT_EQ(call.input, "");
}

// What the runner's entry program reads after the image: the "--env" values.
V runner_env(const V& argv, const std::string& image_id) {
  V out;
  auto it = std::find(argv.begin(), argv.end(), image_id);
  for (; it != argv.end(); ++it)
    if (*it == "--env" && it + 1 != argv.end()) out.push_back(*++it);
  return out;
}

// A renter's names the container's environment refuses reach the runner
// neither: not as an entry of their own, not as an option, not as a second
// TARN_DEVICE_IDXS after the daemon's.
TEST(VmRunnerArgs, RunnerGetsOnlyWhatTheContainerEnvironmentTook) {
  struct Case {
    std::string name, value;
  } cases[] = {
      {"A\nB", "v"},
      {"A\nTARN_DEVICE_IDXS", "0,1,2"},
      {"TARN_DEVICE_IDXS=0,1,2", "x"},
      {"--drive=file=/dev/sda,type=raw", "x"},
      {"--cdrom", "/dev/sr0"},
      {"-v x:y", "z"},
      {"-v V.1:/data:ro", "z"},
      {"-n u-1-", "z"},
      {"-h x", "z"},
      {"-p 8080:8080/tcp", "z"},
      {"", "empty"},
      {std::string("N\0X", 3), "nul"},
      {"PATH", "two\nlines"},  // a name docker reads, with a value its env file cannot carry
      {"HOME", "/root\r"},
  };
  tarn::Container c;
  c.name_ = "C.603";
  c.base_image_ = "docker.io/tarnix/kvm:latest";
  tarn::VmRunnerInput in;
  in.image_id = "sha256:" + std::string(64, 'f');
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::PrintToString(k.name));
    const std::map<std::string, std::string> env{{k.name, k.value}, {"KEPT", "k"}, {"TARN_DEVICE_IDXS", "0"}};
    auto call = tarn::vm_create_call(c, env, in);
    EXPECT_EQ(runner_env(call.argv, in.image_id), (V{"KEPT=k", "TARN_DEVICE_IDXS=0"}));
    // Before the image, the container's own environment: the same names.
    EXPECT_EQ(call.env, (std::map<std::string, std::string>{{"KEPT", "k"}, {"TARN_DEVICE_IDXS", "0"}}));
    EXPECT_EQ(call.input, "");
    if (!k.name.empty()) {
      for (const auto& a : call.argv) EXPECT_EQ(a.find(k.name), std::string::npos) << "argument " << a;
    }
    int device_idxs = 0;
    for (const auto& a : call.argv) device_idxs += a.find("TARN_DEVICE_IDXS") != std::string::npos;
    EXPECT_EQ(device_idxs, 2) << "the container's name and the runner's entry, once each";
  }
  // What the container takes through its env file reaches the runner too.
  auto call = tarn::vm_create_call(c, {{"PATH", "/opt/bin"}, {"KEPT", "k"}}, in);
  EXPECT_EQ(runner_env(call.argv, in.image_id), (V{"KEPT=k", "PATH=/opt/bin"}));
  EXPECT_EQ(call.input, "PATH=/opt/bin\n");
}

TEST(VmRunnerArgs, TinyShareAndNoStorage) {
  tarn::Container c;
  c.name_ = "C.601";
  tarn::VmRunnerInput in;
  in.frac = 1;
  in.cpus = 1;
  in.mem_mb = 1000;
  auto a = tarn::vm_create_call(c, {}, in).argv;
  auto at = [&](const std::string& k) { return *(std::find(a.begin(), a.end(), k) + 1); };
  EXPECT_EQ(at("--cpus"), "0");  // 0.96 truncated; kept
  EXPECT_EQ(at("--drive"), "file=ubuntu.img,type=qcow2,device=disk,resize=0");
}

TEST(VmRunnerArgs, EnvironmentDefaults) {
  tarn::Container c;
  c.name_ = "C.602";
  c.SSHpubkey_ = "ssh-rsa K";
  std::map<std::string, std::string> env{{"SSH_PUBLIC_KEY", "ssh-ed25519 E"}, {"CONTAINER_ID", "mine"}};
  tarn::vm_env_defaults(c, env, "key");
  EXPECT_EQ(env, (std::map<std::string, std::string>{{"SSH_PUBLIC_KEY", "ssh-ed25519 E"},
                                                     {"PUBLIC_KEY", "ssh-ed25519 E"},
                                                     {"CONTAINER_ID", "mine"},
                                                     {"CONTAINER_LABEL", "C.602"},
                                                     {"TARN_CONTAINERLABEL", "C.602"},
                                                     {"CONTAINER_API_KEY", "key"}}));
  std::map<std::string, std::string> bare;
  tarn::vm_env_defaults(c, bare, "key");
  EXPECT_EQ(bare.count("PUBLIC_KEY"), 0u);  // only a given SSH_PUBLIC_KEY is copied
  EXPECT_EQ(bare["SSH_PUBLIC_KEY"], "ssh-rsa K");
}

}  // namespace
