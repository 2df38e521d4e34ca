#include "create/vm_runner.h"

#include <gtest/gtest.h>

namespace {

using V = std::vector<std::string>;

TEST(VmRunnerArgs, PartExample) {
  tarn::Container c;
  c.name_ = "C.600";
  c.base_image_ = "docker.io/tarnix/kvm:latest";
  c.storage_size_ = 100;
  std::map<std::string, std::string> env{{"A", "1"}, {"-v x:y", "z"}};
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
               "C.600", "--env", "-v x:y", "--env", "A", "--stop-timeout=-1", "--label",
               "ostrid.image=docker.io/tarnix/kvm:latest", "--pull=never", in.image_id, "--env", "-v x:y=z", "--env", "A=1", "--img-dir=/root/images/", "--img-mount=/root/images_volume/",
               "--volumes-mount=/root/volumes_mount/", "--docker-volumes-dir=/var/lib/docker/volumes/",
               "--tcp=40022:22", "--drive", "file=ubuntu.img,type=qcow2,device=disk,resize=100", "--mem", "13107",
               "--cpus", "7", "--label", "C.600", "--ssh-user", "root", "--onstart", "/root/onstart.sh"};
  auto call = tarn::vm_create_call(c, env, in);
  EXPECT_EQ(call.argv, want);
  // The runner container's own copy has its values beside the arguments; the
  // runner program's copy after the image is its interface and keeps them.
  EXPECT_EQ(call.env, env);
  EXPECT_EQ(call.input, "");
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
