// The daemon's start-up with GPU layers that could stall or end it: VMs whose
// guest agents never answer (libvirt's test driver, the scripted guest
// agent), and an AMD GPU whose PCIe rate is of no known generation (the
// scripted ROCm SMI library). Each daemon runs start-up and one loop pass in
// a forked child, as `ostrid` does after `docker info` (its own priority,
// SIGCHLD ignored, its layer's threads), linked in cleartext to the
// controller stand-in; the test watches what the stand-in receives.
//
// Also: the `ostrid` program links neither libvirt nor ROCm SMI.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "daemon/Ostrid.h"
#include "gpu/amd_smi.h"
#include "gpu/nvidia_vm_smi.h"
#include "tests/daemon/link_fixture.h"
#include "tests/gpu/fake_rocm_smi.h"
#include "tests/gpu/guest_agent_standin.h"
#include "tests/support/controller_standin.h"
#include "tests/support/rig.h"
#include "tests/support/scratch.h"

namespace tarn {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using standin::ControllerStandin;
using testing::DaemonDirs;

// Start-up of one daemon in a forked child; its console output goes to a file.
class GpuStartupRig : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_RIG();
    dirs_ = std::make_unique<DaemonDirs>("gpu_startup_rig");
    controller_ = std::make_unique<ControllerStandin>(ControllerStandin::Options{});
    dirs_->install_report_script();
  }
  void TearDown() override {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    if (group_ > 0) ::kill(-group_, SIGKILL);  // what the daemon forked
    for (const auto& name : instances_) rig::sh("docker rm -f " + name + " >/dev/null 2>&1");
    controller_.reset();
    dirs_.reset();
  }

  // A daemon of this GPU layer, without skip_nv, one loop pass long.
  conf_t conf(const conf_t& extra) const {
    auto c = dirs_->conf("127.0.0.1", controller_->plain_port());
    c.erase("skip_nv");
    c["try_tls_first"] = "0";
    c["max_iters"] = "0";
    for (const auto& [k, v] : extra) c[k] = v;
    return c;
  }

  // Forks the daemon: construction, phone_home and run_loop in its working
  // directory (where the GPU layer keeps its files). Exit status: run_loop's,
  // 3 when an exception escaped (main would log it as fatal).
  void start(const conf_t& c, const GpuLayerFactories& layers) {
    auto s = dirs_->seams();
    s.gpu = layers;
    s.iommu_ok = [] { return true; };
    out_ = dirs_->dir + "/out.log";
    started_ = std::chrono::steady_clock::now();
    child_ = ::fork();
    ASSERT_GE(child_, 0);
    if (child_ > 0) {
      ::setpgid(child_, child_);
      group_ = child_;
    }
    if (child_ == 0) {
      ::setpgid(0, 0);
      int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      int status = 3;
      try {
        if (::chdir(dirs_->work.c_str()) != 0) ::_exit(4);
        Ostrid daemon(c, false, s);
        ::signal(SIGCHLD, SIG_IGN);
        daemon.phone_home();
        status = daemon.run_loop();
      } catch (const std::exception& e) {
        std::printf("FATAL:\n%s\n", e.what());
      } catch (...) {
        std::printf("FATAL unknown exception!\n");
      }
      std::fflush(stdout);
      ::_exit(status);
    }
  }

  // Seconds from the start to the first line of `type` (within `limit`).
  double seconds_to(const std::string& type, std::chrono::seconds limit) {
    controller_->wait_lines(1, static_cast<int>(std::chrono::milliseconds(limit).count()), type);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  }

  // The child's exit status once it ended within `limit`, else -1.
  int wait_exit(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      if (::waitpid(child_, &st, WNOHANG) == child_) {
        child_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }

  std::string output() const { return rig::read_file(out_); }
  std::string diag() const {
    const std::string s = output();
    return "\n--- daemon output (tail) ---\n" + (s.size() > 6000 ? s.substr(s.size() - 6000) : s);
  }

  // A running instance of this test on the engine: a daemon that sees none
  // would record the boot-order bus ids and count GPUs in CDI mode, without
  // asking any guest.
  void run_instance() {
    const std::string name = "C." + std::to_string(930000000000LL + ::getpid() % 100000 * 100);
    instances_.push_back(name);
    ASSERT_EQ(rig::sh("docker run -d --name " + name + " --network none " + rig::get("OSTRID_TEST_IMAGE") +
                      " sleep 600 >/dev/null"),
              0);
  }

  std::unique_ptr<DaemonDirs> dirs_;
  std::unique_ptr<ControllerStandin> controller_;
  std::vector<std::string> instances_;
  std::string out_;
  pid_t child_ = -1;
  pid_t group_ = -1;
  std::chrono::steady_clock::time_point started_;
};

// Three VMs whose agents start nvidia-smi and then never answer again: the
// start-up counts ask them side by side within one short deadline, so the
// link and the start-up reports come in their usual time.
TEST_F(GpuStartupRig, SilentGuestsDoNotHoldUpTheStartUp) {
  run_instance();
  rig::write_file(dirs_->dir + "/node.xml", gpu_test::libvirt_node({{"C.9101", 1}, {"C.9102", 1}, {"C.9103", 1}}));
  const std::string node = "test://" + dirs_->dir + "/node.xml";
  auto agent = std::make_shared<gpu_test::GuestAgentStandin>();
  GpuLayerFactories layers;
  layers.nvidia_vm = [agent, dir = dirs_->dir](const conf_t& c) -> std::shared_ptr<Device_smi> {
    for (const char* vm : {"C.9101", "C.9102", "C.9103"})
      agent->script(vm, {gpu_test::GuestAgentStandin::started(7), gpu_test::GuestAgentStandin::silent()});
    NvidiaSeams seams;
    seams.shim = dir + "/ostrid_docker_shim";
    seams.docker_config = dir + "/daemon.json";
    VmSeams vm;
    vm.agent = agent->fn();
    vm.poll_ms = 200;
    vm.count_guest_time = std::chrono::milliseconds(3000);
    vm.report_guest_time = std::chrono::milliseconds(3000);
    vm.report_pass_time = std::chrono::milliseconds(5000);
    return std::make_shared<Nvidia_VM_smi>(c, seams, vm);
  };
  start(conf({{"gpu_type", "nvidia_vm"}, {"mock_smi", ""}, {"libvirt_uri", node}}), layers);

  // Each silent VM would cost the counts minutes one after the other.
  EXPECT_LT(seconds_to("Identify", 20s), 20.0) << diag();
  EXPECT_LT(seconds_to("echo ready", 90s), 60.0) << diag();
  ASSERT_EQ(wait_exit(120s), 0) << diag();
  const std::string out = output();
  // The guests were asked (run, then status queries cut to the deadline),
  // and the second count found the time used up.
  EXPECT_NE(out.find("operation timed out after"), std::string::npos) << diag();
  EXPECT_NE(out.find("no time left to ask the guest"), std::string::npos) << diag();
  EXPECT_NE(out.find("init 1  ngpu: 2"), std::string::npos) << diag();
  EXPECT_EQ(out.find("FATAL"), std::string::npos) << diag();
}

// An AMD GPU whose highest PCIe rate is of no known generation: the start-up
// report carries a null "pci_gen" and the daemon runs on.
TEST_F(GpuStartupRig, UnknownPcieRateOfAnAmdGpuIsANullFieldAtStartUp) {
  GpuLayerFactories layers;
  layers.amd = [](const conf_t& c) -> std::shared_ptr<Device_smi> {
    auto rocm = std::make_shared<amd_test::FakeRocmSmi>();
    amd_test::FakeGpu gpu;
    gpu.rates = {{2500000000ull, 16}, {64000000000ull, 16}};
    rocm->gpus = {gpu};
    return std::make_shared<AMD_smi>(c, rocm);
  };
  start(conf({{"gpu_type", "amd"}}), layers);

  EXPECT_LT(seconds_to("echo ready", 90s), 60.0) << diag();
  ASSERT_EQ(wait_exit(120s), 0) << diag();
  // The stand-in may still be reading what the daemon sent before it ended.
  auto reports = controller_->wait_lines(1, 20000, "nvidia_smi2");
  const json r = reports.front().parsed()["msg"];
  ASSERT_EQ(r["inserts"].size(), 1u) << r.dump();
  EXPECT_TRUE(r["inserts"][0]["pci_gen"].is_null()) << r.dump();
  EXPECT_EQ(r["inserts"][0]["pci_width"], 16);
  EXPECT_EQ(r["gpu_arch"], "amd");
  EXPECT_EQ(output().find("FATAL"), std::string::npos) << diag();
}

// The daemon maps libvirt and ROCm SMI only when its GPU layer needs them.
TEST(OstridProgram, LinksNeitherLibvirtNorRocmSmi) {
  const std::string bin = std::string(OSTRID_BINARY_DIR) + "/ostrid";
  std::string out;
  ASSERT_EQ(rig::sh("readelf -d '" + bin + "'", &out), 0) << out;
  EXPECT_NE(out.find("(NEEDED)"), std::string::npos) << out;
  EXPECT_NE(out.find("libstdc++"), std::string::npos) << out;
  for (const char* lib : {"libvirt", "rocm"}) EXPECT_EQ(out.find(lib), std::string::npos) << lib << "\n" << out;
}

}  // namespace
}  // namespace tarn
