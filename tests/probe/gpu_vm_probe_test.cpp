// gpu_vm_probe as a program: its exit status and what it prints. Cases that
// reach fuser run in a fresh mount and PID namespace with a tmpfs /dev, in
// which /dev/nvidia0 is a plain character node (c 1 3: a real nvidia node
// cannot be opened without the driver) that a sleep may hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/bounded_run.h"
#include "tests/gpu/host_fixture.h"

namespace {

using gpu_test::HostFixture;
using gpu_test::NvidiaSmiStandin;

const std::string probe_path = std::string(OSTRID_BINARY_DIR) + "/gpu_vm_probe";
const std::string uuid0 = "GPU-0123abcd-0123-4567-89ab-0123456789ab";
const char* passing_modules =
    "nvidia_uvm 1 0 - Live 0x0\nnvidia 2 1 nvidia_uvm, Live 0x0\nsnd 3 4 - Live 0x0\n";

class Probe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.ok());
    ::setenv("OSTRID_PROBE_ROOT", host_.path().c_str(), 1);
    host_.set_modules(passing_modules);
    host_.set_modeset("N\n");
    smi_.set_gpus({NvidiaSmiStandin::gpu(uuid0, "00000000:3B:00.0", 0)});
    host_.add_pci("0000:3b:00.0", "0x10de", "0x030000", "nvidia", "7");
  }
  void TearDown() override { ::unsetenv("OSTRID_PROBE_ROOT"); }

  // Runs the probe on the host itself (cases that stop before fuser); its
  // standard output, and with `both` its standard error too.
  tarn::BoundedResult run(std::vector<std::string> args = {}, bool both = false) {
    args.insert(args.begin(), probe_path);
    tarn::BoundedOptions how;
    how.limit = std::chrono::seconds(60);
    how.merge_stderr = both;
    return tarn::run_bounded(args, how);
  }
  // Runs it in the namespace; `hold` starts a sleep holding /dev/nvidia0.
  tarn::BoundedResult run_isolated(bool hold) {
    std::string script =
        "mount -t tmpfs tmpfs /dev && mknod -m 666 /dev/null c 1 3 && mknod -m 666 /dev/nvidia0 c 1 3 || exit 99\n";
    // The node is open before the probe starts: the child inherits fd 3 at the fork.
    if (hold) script += "exec 3</dev/nvidia0\nsleep 60 <&3 &\nexec 3<&-\n";
    script += "exec \"$0\"\n";
    tarn::BoundedOptions how;
    how.limit = std::chrono::seconds(60);
    how.merge_stderr = false;
    return tarn::run_bounded({"unshare", "-m", "-p", "-f", "--mount-proc", "sh", "-c", script, probe_path}, how);
  }

  HostFixture host_;
  NvidiaSmiStandin smi_{host_.path() + "/bin"};
};

// Nothing on either stream: not the failed start of a missing nvidia-smi,
// not what a failing one prints.
TEST_F(Probe, NoNvidiaSmiExitsOneSilently) {
  smi_.remove();
  auto r = run({}, true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "");
}

TEST_F(Probe, FailingNvidiaSmiListExitsOneSilently) {
  smi_.answer("-L", "NVIDIA-SMI has failed\n", 9);
  auto r = run({}, true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "");
}

TEST_F(Probe, NoProcModulesWarnsAndExitsOne) {
  host_.set_modules(nullptr);
  auto r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("VM Nvidia use count error: cannot open /proc/modules"), std::string::npos) << r.output;
}

TEST_F(Probe, ModesetOnStopsBeforeAnyGpuQuery) {
  host_.set_modeset("Y\n");
  auto r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("nvidia_drm.modeset is enabled."), std::string::npos) << r.output;
  EXPECT_EQ(smi_.calls(), std::vector<std::string>({"-L"}));  // no -i call
}

TEST_F(Probe, UnknownReferenceCountIsAFailureNotACrash) {
  host_.set_modules("nvidia 2 1 vfoo, Live 0x0\nvfoo 1 - - Live 0x0\n");
  auto r = run();
  EXPECT_EQ(r.status, 1);  // an exit status, not a signal
  EXPECT_NE(r.output.find("module 'vfoo' in use"), std::string::npos) << r.output;
}

TEST_F(Probe, NoGpuListedDependsOnModulesAndModesetAlone) {
  smi_.set_gpus({});
  auto r = run();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "");
}

TEST_F(Probe, ArgumentsChangeNothing) {
  smi_.set_gpus({});
  EXPECT_EQ(run({"--help", "x=1"}).status, 0);
  host_.set_modeset("Y\n");
  EXPECT_EQ(run({"--force"}).status, 1);
}

TEST_F(Probe, FreeGpuPassesSilently) {
  auto r = run_isolated(false);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
}

TEST_F(Probe, HeldGpuFailsNamingTheHolder) {
  auto r = run_isolated(true);
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("VM Nvidia use count failure: /dev/nvidia0 in use by"), std::string::npos) << r.output;
}

TEST_F(Probe, ForeignDeviceInTheGpusGroupFails) {
  host_.add_pci("0000:3c:00.0", "0x8086", "0x020000", "ixgbe", "7");
  auto r = run_isolated(false);
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("holds device 0000:3c:00.0 bound to driver ixgbe"), std::string::npos) << r.output;
}

TEST_F(Probe, HangingNvidiaSmiFailsAtItsBound) {
  smi_.hang("-L");
  auto r = run();
  EXPECT_EQ(r.status, 1);
}

}  // namespace
