// A working directory and a bin directory of stand-ins for the NVIDIA host
// layer: nvidia-smi (tests/standins/nvidia_smi.py), sudo, systemctl and a
// docker wrapper (tests/standins/host_tools.py), each driven by a scenario
// file and recording its calls; otxt_tojson.py in the install directory.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gpu/Nvidia_smi.h"
#include "tests/support/scratch.h"

namespace tarn::testing {

using json = nlohmann::json;

inline const std::vector<std::string> kUuids = {"GPU-e1b9f8d5-c94e-d11c-53cc-16951d34f0e4",
                                                "GPU-1dcd4781-c68a-b48d-e220-61f43d609a17",
                                                "GPU-0a0b0c0d-0000-1111-2222-333344445555"};

// Seams with short limits, so a hanging stand-in costs a moment only.
inline NvidiaSeams fast_seams(const std::string& dir) {
  NvidiaSeams s;
  s.docker_config = dir + "/etc-docker-daemon.json";
  s.shim = dir + "/ostrid_docker_shim";
  // Generous for a loaded machine (a python stand-in may take seconds to
  // start), still far below the real limits.
  s.count_limit = std::chrono::milliseconds(10000);
  s.report_limit = std::chrono::milliseconds(10000);
  s.nvlink_limit = std::chrono::milliseconds(10000);
  s.init_limit = std::chrono::milliseconds(15000);
  s.docker_info_limit = std::chrono::milliseconds(10000);
  s.probe_limit = std::chrono::milliseconds(5000);
  return s;
}

class NvidiaFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    dir = dir_.path();
    bin = dir + "/bin";
    ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
    const std::string src = std::string(OSTRID_SOURCE_DIR) + "/tests/standins/";
    link(src + "nvidia_smi.py", "nvidia-smi");
    for (const char* tool : {"sudo", "systemctl", "docker"}) link(src + "host_tools.py", tool);
    rig::write_file(dir + "/otxt_tojson.py", rig::read_file(src + "otxt_tojson.py"));
    ::chmod((dir + "/otxt_tojson.py").c_str(), 0755);
  }

  void link(const std::string& target, const std::string& name) {
    ASSERT_EQ(::symlink(target.c_str(), (bin + "/" + name).c_str()), 0) << name;
  }

  void smi(const json& scenario) { rig::write_file(bin + "/nvidia_smi.json", scenario.dump()); }
  void host(const json& scenario) { rig::write_file(bin + "/host_tools.json", scenario.dump()); }

  static std::vector<json> lines_of(const std::string& text) {
    std::vector<json> out;
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      if (nl > start) out.push_back(json::parse(text.substr(start, nl - start)));
      start = nl + 1;
    }
    return out;
  }
  std::vector<json> smi_calls() const { return lines_of(rig::read_file(bin + "/nvidia_smi_calls.log")); }
  std::vector<json> host_calls() const { return lines_of(rig::read_file(bin + "/host_tools_calls.log")); }
  int host_calls_of(const std::string& tool) const {
    int n = 0;
    for (const auto& c : host_calls())
      if (c.at(0) == tool) ++n;
    return n;
  }

  std::shared_ptr<Nvidia_smi> layer(std::map<std::string, std::string> conf = {}) {
    conf["installpath"] = dir + "/";
    auto l = std::make_shared<Nvidia_smi>(conf, fast_seams(dir));
    const char* path = std::getenv("PATH");
    l->cmd_env_["PATH"] = bin + ":" + (path ? path : "/usr/bin:/bin");
    return l;
  }

  // Waits for the layer's last report child (tests do not ignore SIGCHLD).
  static int wait_child(const Nvidia_smi& l) {
    int st = 0;
    if (l.last_report_child_ <= 0 || ::waitpid(l.last_report_child_, &st, 0) < 0) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  rig::InTempDir dir_{"nvidia"};
  std::string dir;
  std::string bin;
};

}  // namespace tarn::testing
