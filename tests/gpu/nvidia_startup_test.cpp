// Start-up of the NVIDIA host layer: the test mode, the CDI switch of
// docker's "nvidia" runtime with its failures, and the unknown GPU count.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "daemon/Ostrid.h"
#include "foundation/store.h"
#include "gpu/Nvidia_smi.h"
#include "tests/gpu/nvidia_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/rig.h"

namespace tarn::testing {
namespace {

using V = std::vector<std::string>;

// The original daemon.json has an unrelated runtime and a log driver; the switch must keep both,
// and the backup must equal this text.
const char* const kOriginal = "{\"log-driver\":\"json-file\",\"runtimes\":{\"other\":{\"path\":\"/usr/bin/other\"}}}";

class NvidiaStartup : public NvidiaFixture {
 protected:
  void SetUp() override {
    NvidiaFixture::SetUp();
    // The shim and the config live in the test directory; reset() gives them their starting
    // contents.
    shim = dir + "/ostrid_docker_shim";
    config = dir + "/etc-docker-daemon.json";
    reset();
  }

  // Back to a host that has never switched: original daemon.json, a good
  // shim, nothing stored, no calls recorded.
  void reset() {
    // Backups, temp files, call logs and stored ids and mapping are removed so each case starts as
    // a host that never switched. The shim is rewritten with mode 0755, and docker info lists only
    // runc.
    for (const char* f : {"daemon.json.backup", "tmp_daemon.json", "bin/host_tools_calls.log", "bin/nvidia_smi_calls.log"})
      ::unlink((dir + "/" + f).c_str());
    rig::sh("rm -rf '" + dir + "/pci_bus_ids' '" + dir + "/uuid-idx-mapping'");
    rig::write_file(shim, "#!/bin/sh\nexec runc \"$@\"\n");
    ::chmod(shim.c_str(), 0755);
    rig::write_file(config, kOriginal);
    host({{"systemctl", "ok"}, {"docker_config", config}, {"docker_info", {{"Runtimes", {{"runc", {{"path", "runc"}}}}}}}});
  }

  static OstridList list_of(std::vector<Container> cs) {
    // The list's command callback answers every call with status 0 and no output; only conts
    // matters to init.
    OstridList l([](const std::vector<std::string>&) { return ExecOut{0, "", ""}; });
    l.conts = std::move(cs);
    return l;
  }
  static Container running(const std::string& name) {
    Container c;
    c.name_ = name;
    c.status_ = "running";
    return c;
  }

  // One start: a fresh layer's init; the CDI flag and the log.
  struct Start {
    // -1 marks a start whose init has not returned a count.
    int count = -1;
    bool cdi = false;
    std::string log;
  };
  // A fresh layer runs init on the given conf and containers. The log is captured for checks, and
  // stdout is captured only to be discarded.
  Start start(std::map<std::string, std::string> conf = {}, std::vector<Container> conts = {}) {
    auto l = layer(std::move(conf));
    auto list = list_of(std::move(conts));
    Start s;
    rig::LogCapture logs;
    ::testing::internal::CaptureStdout();
    s.count = l->init(list);
    ::testing::internal::GetCapturedStdout();
    s.cdi = l->cdi_;
    s.log = logs.text();
    return s;
  }

  json config_json() const { return json::parse(rig::read_file(config)); }
  std::string backup() const { return rig::read_file(dir + "/daemon.json.backup"); }
  void store_ids_and_mapping() {
    write_to_store("pci_bus_ids", V{"00000000:10:00.0", "00000000:21:00.0"}, serialize_string_array,
                   deserialize_bus_id_array);
    write_to_store("uuid-idx-mapping", std::map<std::string, int>{{kUuids[0], 0}, {kUuids[1], 1}},
                   serialize_uuid_idx_mapping, deserialize_uuid_idx_mapping);
  }

  std::string shim, config;
};

// In mock mode with no running instance, init turns CDI on and stores the bus ids and mapping of
// the two mock GPUs. It makes no host or nvidia-smi call and leaves daemon.json as it was.
TEST_F(NvidiaStartup, MockOnAnEmptyStoreTakesCdiModeWithoutDocker) {
  auto s = start({{"mock_smi", ""}});
  EXPECT_TRUE(s.cdi);
  EXPECT_EQ(s.count, 2);
  EXPECT_NE(s.log.find("Nvidia_smi::init: cdi=true"), std::string::npos);
  EXPECT_NE(s.log.find("Boot GPU PCI Bus IDs: 00000000:10:00.0,00000000:21:00.0"), std::string::npos);
  EXPECT_EQ(read_from_store("pci_bus_ids", deserialize_bus_id_array), (V{"00000000:10:00.0", "00000000:21:00.0"}));
  EXPECT_EQ(read_from_store("uuid-idx-mapping", deserialize_uuid_idx_mapping),
            (std::map<std::string, int>{{kUuids[0], 0}, {kUuids[1], 1}}));
  EXPECT_TRUE(host_calls().empty());
  EXPECT_TRUE(smi_calls().empty());
  EXPECT_EQ(rig::read_file(config), kOriginal);
}

// A running instance keeps CDI mode off, and no bus ids are stored.
TEST_F(NvidiaStartup, MockWithAnInstanceRunningTakesNoCdiMode) {
  auto s = start({{"mock_smi", ""}}, {running("C.1")});
  EXPECT_FALSE(s.cdi);
  EXPECT_EQ(s.count, 2);
  EXPECT_FALSE(read_from_store("pci_bus_ids", deserialize_bus_id_array));
  EXPECT_TRUE(host_calls().empty());
}

// The switch points the nvidia runtime at the shim and keeps the other keys. It backs up the
// original, moves the rewritten file into place through sudo mv, and restarts docker exactly once.
TEST_F(NvidiaStartup, SwitchRewritesTheConfigAndRestartsOnce) {
  auto s = start();
  EXPECT_TRUE(s.cdi) << s.log;
  EXPECT_EQ(s.count, 2);
  json conf = config_json();
  EXPECT_EQ(conf["runtimes"]["nvidia"]["path"], shim);
  EXPECT_EQ(conf["log-driver"], "json-file");
  EXPECT_EQ(conf["runtimes"]["other"]["path"], "/usr/bin/other");
  EXPECT_EQ(backup(), kOriginal);
  EXPECT_EQ(host_calls_of("systemctl"), 1);
  bool moved = false;
  for (const auto& c : host_calls())
    if (c == json({"sudo", "mv", "tmp_daemon.json", config})) moved = true;
  EXPECT_TRUE(moved);
  // The start-up steps ran bounded: persistence through sudo.
  bool pm = false;
  // Persistence mode is turned on through nvidia-smi -pm ENABLED during the same start.
  for (const auto& c : smi_calls())
    if (c == json({"-pm", "ENABLED"})) pm = true;
  EXPECT_TRUE(pm);
}

// The config is rewritten before the restart, so after a failed restart it already names the shim
// while CDI stays off. The second start must not back up that rewritten file over the original.
TEST_F(NvidiaStartup, FailedRestartThenSecondStartKeepsTheOriginalBackup) {
  host({{"systemctl", "fail"}, {"docker_config", config}, {"docker_info", {{"Runtimes", json::object()}}}});
  auto first = start();
  EXPECT_FALSE(first.cdi);
  EXPECT_NE(first.log.find("Error enabling CDI mode, proceeding without: sudo systemctl restart docker: exit status 1"),
            std::string::npos)
      << first.log;
  EXPECT_EQ(backup(), kOriginal);
  EXPECT_EQ(config_json()["runtimes"]["nvidia"]["path"], shim);

  host({{"systemctl", "ok"}, {"docker_config", config}, {"docker_info", {{"Runtimes", json::object()}}}});
  auto second = start();
  EXPECT_TRUE(second.cdi) << second.log;
  EXPECT_EQ(backup(), kOriginal);
}

// After reset, each case breaks one step and must log the general CDI error together with its own
// warning. Only the case silent after the restart gets as far as calling systemctl. A shim of mode
// 0775 or 0644 fails the same check.
TEST_F(NvidiaStartup, SwitchFailuresLeaveCdiModeOff) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string warning;
    int restarts;
  } cases[] = {
      {"engine silent after the restart",
       [&] { host({{"systemctl", "silent"}, {"docker_config", config}, {"docker_info", {{"Runtimes", json::object()}}}}); },
       "docker did not answer within 10 s after the restart", 1},
      {"docker info hangs",
       [&] { host({{"docker_info", "hang"}}); }, "docker info did not answer within 10 s", 0},
      {"shim missing", [&] { ::unlink(shim.c_str()); }, "runtime shim " + dir + "/ostrid_docker_shim is missing", 0},
      {"shim group-writable", [&] { ::chmod(shim.c_str(), 0775); }, "writable by root only", 0},
      {"shim not executable", [&] { ::chmod(shim.c_str(), 0644); }, "writable by root only", 0},
      {"daemon.json missing", [&] { ::unlink(config.c_str()); }, "parse error", 0},
      {"daemon.json not an object", [&] { rig::write_file(config, "[1]"); }, "is not a JSON object", 0},
  };
  for (const auto& c : cases) {
    reset();
    c.arrange();
    auto s = start();
    EXPECT_FALSE(s.cdi) << c.what;
    EXPECT_NE(s.log.find("Error enabling CDI mode, proceeding without: "), std::string::npos) << c.what << s.log;
    EXPECT_NE(s.log.find(c.warning), std::string::npos) << c.what << "\n" << s.log;
    EXPECT_EQ(host_calls_of("systemctl"), c.restarts) << c.what;
    if (std::string(c.what) == "daemon.json missing") {
      EXPECT_TRUE(rig::read_file(dir + "/daemon.json.backup").empty());
    }
  }
}

// With ids and a mapping stored, the switch would need a restart, which a running instance
// forbids. The config stays untouched.
TEST_F(NvidiaStartup, InstanceRunningMeansNoRestart) {
  store_ids_and_mapping();
  auto s = start({}, {running("C.1")});
  EXPECT_FALSE(s.cdi);
  EXPECT_NE(s.log.find("needs a docker restart, and instances are running"), std::string::npos) << s.log;
  EXPECT_EQ(host_calls_of("systemctl"), 0);
  EXPECT_EQ(rig::read_file(config), kOriginal);
}

// When docker info already lists the nvidia runtime at the shim, no restart or rewrite is needed,
// even with daemon.json missing. The only sudo call is the persistence command.
TEST_F(NvidiaStartup, ShimAlreadySetNeedsNoRestart) {
  ::unlink(config.c_str());
  host({{"docker_info", {{"Runtimes", {{"nvidia", {{"path", shim}}}}}}}});
  auto s = start();
  EXPECT_TRUE(s.cdi) << s.log;
  EXPECT_EQ(host_calls_of("systemctl"), 0);
  EXPECT_EQ(host_calls_of("sudo"), 1);  // only the persistence command
  EXPECT_TRUE(rig::read_file(dir + "/daemon.json.backup").empty());
}

TEST_F(NvidiaStartup, NoCdiWithoutBusIdsOrMapping) {
  // Instances run and nothing is stored: no bus ids, so no CDI mode and the
  // count comes from nvidia-smi.
  auto s = start({}, {running("C.1")});
  // With no stored bus ids, the count falls back to nvidia-smi, which reports 2.
  EXPECT_FALSE(s.cdi);
  EXPECT_EQ(s.count, 2);
  EXPECT_EQ(host_calls_of("systemctl"), 0);

  // An empty stored list: no CDI mode even with a frozen mapping.
  write_to_store("pci_bus_ids", V{}, serialize_string_array, deserialize_bus_id_array);
  write_to_store("uuid-idx-mapping", std::map<std::string, int>{{kUuids[0], 0}}, serialize_uuid_idx_mapping,
                 deserialize_uuid_idx_mapping);
  EXPECT_FALSE(start({}, {running("C.1")}).cdi);
}

// In skip_nv mode, init returns 1 and prints the skip message. It still logs the modprobe of
// nvidia-uvm but never runs the persistence command.
TEST_F(NvidiaStartup, SkipNvStillLoadsTheModuleStep) {
  auto l = layer({{"skip_nv", ""}});
  auto list = list_of({running("C.1")});
  rig::LogCapture logs;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(l->init(list), 1);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("skipping nvidia-smi test."), std::string::npos);
  EXPECT_NE(logs.text().find("/sbin/modprobe nvidia-uvm"), std::string::npos);
  EXPECT_EQ(logs.text().find("-pm ENABLED"), std::string::npos);
}

// A count that is unknown because nvidia-smi hangs must end choose_gpu_layer with the count error.
// The AMD factory is never called, and the AMD "not detected" text is never printed.
TEST_F(NvidiaStartup, HangingCountEndsTheChoiceWithoutTryingAmd) {
  smi({{"mode", "hang"}});
  bool amd_tried = false;
  GpuLayerFactories f;
  f.nvidia = [this](const conf_t& c) -> std::shared_ptr<Device_smi> {
    auto l = std::make_shared<Nvidia_smi>(c, fast_seams(dir));
    // bin is put first on PATH so this layer runs the scripted nvidia-smi set to hang.
    l->cmd_env_["PATH"] = bin + ":" + std::getenv("PATH");
    return l;
  };
  f.amd = [&](const conf_t&) -> std::shared_ptr<Device_smi> {
    amd_tried = true;
    throw std::runtime_error("no AMD GPU");
  };
  conf_t conf;
  ::testing::internal::CaptureStdout();
  try {
    choose_gpu_layer(conf, f, [] { return false; }, [] { return false; });
    ADD_FAILURE() << "the choice went on without a count";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "nvidia-smi -x -q did not answer within 10 s: GPU count unknown");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout().find("no AMD gpus detected"), std::string::npos);
  EXPECT_FALSE(amd_tried);
}

}  // namespace
}  // namespace tarn::testing
