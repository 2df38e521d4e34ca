// The NVIDIA VM layer against real libvirt (its test driver: domains from a
// node file, no hypervisor), a scripted guest agent per domain, the
// nvidia-smi and text-to-JSON stand-ins and docker in memory.
#include "gpu/nvidia_vm_smi.h"
#include "gpu/nvidia_vm_report.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "foundation/fileutil.h"
#include "foundation/store.h"
#include "tests/gpu/guest_agent_standin.h"
#include "tests/gpu/host_fixture.h"
#include "tests/gpu/nvidia_fixture.h"
#include "tests/support/fake_docker.h"
#include "tests/support/log_capture.h"

namespace tarn::testing {
namespace {

using gpu_test::base64;
using gpu_test::GuestAgentStandin;
using gpu_test::guest_smi_xml;

// Drives the VM GPU layer through whole report passes and through its count, readiness, index and
// init calls. Domains come from a node file read through libvirt's test URI, a scripted agent
// answers for each domain, and an in-memory docker holds running instances that claim GPUs through
// NVIDIA_VISIBLE_DEVICES. Each test writes the domains and the store's UUID-to-index mapping,
// builds a layer with vm_layer, then starts a pass and waits on passes_finished, because a pass
// runs on a worker and make_gpu_smi_json returns before it ends. Results are read back from
// nvidia_smi.json, the store's live_vms and uuid-idx-mapping entries, and the captured log.
const std::string UV1 = "GPU-11111111-2222-3333-4444-555555555555";
const std::string UV2 = "GPU-66666666-7777-8888-9999-000000000000";

// A running VM runner instance holding `devices`.
json vm_instance(int n, const std::string& devices, bool vm = true) {
  // Parsed once, the third entry of containers.json; each call edits a copy, so no instance leaks
  // into the next.
  static const json base = data_json("containers.json").at(2);
  json j = base;
  char id[13];
  // Twelve hex digits plus the terminator fill id[13]: n = 101 gives "000000000065", and the 52
  // 'd's make a 64-character Id.
  std::snprintf(id, sizeof id, "%012x", n);
  j["Id"] = id + std::string(52, 'd');
  // The tests pair domain C.<n> with the instance built from n, e.g. the domain C.101 with the
  // instance named "/C.101".
  j["Name"] = "/C." + std::to_string(n);
  j["State"]["Status"] = "running";
  j["Config"]["Env"] = json::array({"NVIDIA_VISIBLE_DEVICES=" + devices, "PATH=/usr/bin"});
  j["Config"]["Labels"] = json::object();
  if (vm) j["Config"]["Labels"]["tarn.vm.is_vm"] = "y";
  return j;
}

// libvirt lists domains in an order of its own.
std::vector<std::string> sorted(std::optional<std::vector<std::string>> v) {
  // A missing live_vms entry becomes the single marker "(none)", so a failed comparison prints it
  // instead of dereferencing an empty optional.
  if (!v) return {"(none)"};
  std::sort(v->begin(), v->end());
  return *v;
}

// Host nvidia-smi, store and docker set up per test; the layer is built only when a test calls
// vm_layer, after it has written its domains and mapping.
class VmLayer : public NvidiaFixture {
 protected:
  void SetUp() override {
    NvidiaFixture::SetUp();
    // The instances' image, without labels of its own.
    docker.images.push_back(
        {{"Id", vm_instance(1, "")["Image"]}, {"Config", {{"Labels", json::object()}}}});
    // Two host GPUs at temperatures 30 and 31; every merged report below starts with their "0" and
    // "1" entries.
    smi({{"gpus", {{{"uuid", kUuids[0]}, {"bus_id", "00000000:10:00.0"}, {"minor", 0}, {"temp", 30}},
                   {{"uuid", kUuids[1]}, {"bus_id", "00000000:21:00.0"}, {"minor", 1}, {"temp", 31}}}}});
  }

  // The int is each domain's libvirt state: the tests use 1 for running and 5 for shut off.
  void domains(const std::vector<std::pair<std::string, int>>& d) {
    rig::write_file(dir + "/node.xml", gpu_test::libvirt_node(d));
  }
  void store_mapping(const std::map<std::string, int>& m) {
    // An ASSERT inside a void helper returns only from the helper, so a failed write here does not
    // stop the calling test.
    ASSERT_TRUE(write_to_store("uuid-idx-mapping", m, serialize_uuid_idx_mapping, deserialize_uuid_idx_mapping)
                    .has_value());
  }

  std::shared_ptr<Nvidia_VM_smi> vm_layer(std::map<std::string, std::string> conf = {},
                                          const std::function<void(VmSeams&)>& tweak = {}) {
    conf["installpath"] = dir + "/";
    if (!conf.count("libvirt_uri")) conf["libvirt_uri"] = "test://" + dir + "/node.xml";
    VmSeams vm;
    vm.host = HostPaths{dir + "/host"};
    vm.agent = agent.fn();
    vm.docker = docker.runner();
    // A 1 ms poll keeps status queries from slowing the tests; check_limit is the layer's own
    // bound.
    vm.poll_ms = 1;
    vm.check_limit = std::chrono::milliseconds(10000);
    // Runs after the defaults, so a test can override any of them.
    if (tweak) tweak(vm);
    auto l = std::make_shared<Nvidia_VM_smi>(conf, fast_seams(dir), vm);
    const char* path = std::getenv("PATH");
    // The fixture's bin directory comes first, so nvidia-smi and the converter resolve to its
    // scripts.
    l->cmd_env_["PATH"] = bin + ":" + (path ? path : "/usr/bin:/bin");
    return l;
  }

  // Runs one report pass to its end.
  static bool run_pass(Nvidia_VM_smi& l) {
    // Counted before the call, so a pass that ends quickly is not missed.
    const int before = l.passes_finished();
    // 1 means the call returned; the pass itself is awaited below.
    EXPECT_EQ(l.make_gpu_smi_json(), 1);
    return wait_passes(l, before + 1);
  }
  // Polls every 5 ms for up to 60 s; false lets the caller fail with ASSERT instead of hanging.
  static bool wait_passes(const Nvidia_VM_smi& l, int n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (l.passes_finished() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // With exceptions off, a file that is not JSON parses to a discarded value, so callers check
  // is_object.
  json report_file() const { return json::parse(rig::read_file(dir + "/nvidia_smi.json"), nullptr, false); }
  static std::optional<std::vector<std::string>> live_vms() {
    return read_from_store("live_vms", deserialize_string_array);
  }

  GuestAgentStandin agent;
  FakeDocker docker;
};

// ---- the report pass ----

TEST_F(VmLayer, PassMergesTheHostAndEveryAnsweringGuest) {
  // UV1 is stored at index 2, so the guest's GPU appears as "2" next to the host's 0 and 1.
  store_mapping({{kUuids[0], 0}, {kUuids[1], 1}, {UV1, 2}});
  domains({{"C.101", 1}, {"C.102", 1}, {"C.103", 5}});
  docker.containers = {vm_instance(101, UV1), vm_instance(102, UV2)};
  agent.script("C.101", GuestAgentStandin::printing(guest_smi_xml({{UV1, 55}})));
  // No reply at all: the layer logs a value of -1 and leaves this VM's GPUs out.
  agent.script("C.102", {std::nullopt});  // its agent does not answer
  auto l = vm_layer();
  l->num_gpus_ = 4;
  rig::LogCapture log;
  ASSERT_TRUE(run_pass(*l));
  const json r = report_file();
  ASSERT_TRUE(r.is_object()) << rig::read_file(dir + "/nvidia_smi.json");
  // C.102's UV2 is absent because its agent was silent.
  EXPECT_EQ(r["gpu_temp"], json({{"0", 30.0}, {"1", 31.0}, {"2", 55.0}}));
  EXPECT_EQ(r["vm_uuids"], json({{"C.101", {UV1}}}));
  EXPECT_EQ(r["driver_version"], "580.95.05");
  // The merged file drops uuid_idx_mapping, unlike the host-only report written when the
  // hypervisor is unreachable.
  EXPECT_FALSE(r.contains("uuid_idx_mapping"));
  // Both running domains are live, the silent one too; the shut-off C.103 is not.
  EXPECT_EQ(sorted(live_vms()), (std::vector<std::string>{"C.101", "C.102"}));
  auto stored = read_from_store("uuid-idx-mapping", deserialize_uuid_idx_mapping);
  ASSERT_TRUE(stored.has_value());
  // The pass leaves UV1 at the index it was given.
  EXPECT_EQ(stored->at(UV1), 2);
  EXPECT_EQ(agent.calls("C.101"), 2);  // run, one status query
  EXPECT_EQ(agent.calls("C.103"), 0);  // shut off: not asked
  EXPECT_NE(log.text().find("could not read smi info from VM, got value: -1"), std::string::npos);
}

// No domains at all: live_vms is stored as an empty list, while an unreachable hypervisor leaves
// it absent.
TEST_F(VmLayer, NoRunningVmStoresAnEmptyLiveList) {
  store_mapping({{kUuids[0], 0}, {kUuids[1], 1}});
  domains({});
  auto l = vm_layer();
  l->num_gpus_ = 2;
  ASSERT_TRUE(run_pass(*l));
  const json r = report_file();
  EXPECT_EQ(r["gpu_temp"], json({{"0", 30.0}, {"1", 31.0}}));
  // No guest reported, so vm_uuids is null, not an empty object.
  EXPECT_TRUE(r["vm_uuids"].is_null());
  EXPECT_EQ(live_vms(), std::vector<std::string>{});
}

TEST_F(VmLayer, UnreachableHypervisorWritesTheHostReportAlone) {
  store_mapping({{kUuids[0], 0}, {kUuids[1], 1}});
  // A system URI the test machine cannot reach.
  auto l = vm_layer({{"libvirt_uri", "qemu:///system"}});
  l->num_gpus_ = 2;
  rig::LogCapture log;
  ASSERT_TRUE(run_pass(*l));
  EXPECT_NE(log.text().find("Could not connect to hypervisor!"), std::string::npos);
  const json r = report_file();
  EXPECT_TRUE(r.contains("uuid_idx_mapping"));  // the host report as it came
  // An unreachable hypervisor writes no live_vms entry.
  EXPECT_FALSE(live_vms().has_value());

  // Every GPU held by an instance: the host is not asked, the file says null.
  docker.containers = {vm_instance(105, kUuids[0] + "," + kUuids[1])};
  // A second pass on the same layer, now with the instance holding both host GPUs.
  ASSERT_TRUE(run_pass(*l));
  EXPECT_EQ(rig::read_file(dir + "/nvidia_smi.json"), "null");
}

// Guests that answer badly are left out; the others, the host, the file and
// live_vms are still written.
TEST_F(VmLayer, HostileGuestsAreLeftOut) {
  store_mapping({{kUuids[0], 0}, {kUuids[1], 1}, {UV1, 2}});
  // A reply exactly max_reply bytes long, the size limit on what the link accepts.
  const std::string huge_reply =
      GuestAgentStandin::exited(0, std::string(HypervisorLink::max_reply, 'A'));
  // Three bytes over the guest output limit, so C.203 is left out for its size.
  std::string big_output(kMaxGuestOutput + 3, 'x');
  domains({{"C.201", 1}, {"C.202", 1}, {"C.203", 1}, {"C.204", 1}, {"C.205", 1}, {"C.206", 1}, {"C.207", 1},
           {"vm-not-an-instance", 1}, {"C.210", 1}});
  docker.containers = {vm_instance(210, UV1)};
  // Each script lists the agent's replies in order: a start reply with pid 7, then what the status
  // query returns.
  agent.script("C.201", {GuestAgentStandin::started(7), huge_reply});
  agent.script("C.202", {GuestAgentStandin::started(7), GuestAgentStandin::exited(0, "not*base64")});
  agent.script("C.203", GuestAgentStandin::printing(big_output));
  // Never exits: the layer asks twenty more times and gives up, so this agent sees 21 calls, one
  // start and 20 status queries.
  agent.script("C.204", {GuestAgentStandin::started(7), GuestAgentStandin::running()});
  agent.script("C.205", {GuestAgentStandin::started(7), GuestAgentStandin::exited(9, base64("NVRM: GPU lost"))});
  agent.script("C.206", {"pid please"});
  // A start that returns pid 0 gets no status query; the agent counts only that one call.
  agent.script("C.207", {GuestAgentStandin::started(0)});
  // Not named C.<n>: rejected, and kept out of live_vms.
  agent.script("vm-not-an-instance", {std::nullopt});
  agent.script("C.210", GuestAgentStandin::printing(guest_smi_xml({{UV1, 77}})));
  auto l = vm_layer();
  l->num_gpus_ = 3;
  ::testing::internal::CaptureStdout();
  rig::LogCapture log;
  ASSERT_TRUE(run_pass(*l));
  const std::string printed = ::testing::internal::GetCapturedStdout();
  // The length of each guest output that was converted.
  EXPECT_NE(printed.find(std::to_string(guest_smi_xml({{UV1, 77}}).size()) + "\n"), std::string::npos);
  const std::string text = log.text();
  EXPECT_NE(text.find("VM C.202 left out: its output is not base64"), std::string::npos);
  EXPECT_NE(text.find("VM C.203 left out: its output of"), std::string::npos);
  EXPECT_NE(text.find("operation timed out after 20 retries"), std::string::npos);
  EXPECT_NE(text.find("received error output from VM: NVRM: GPU lost"), std::string::npos);
  EXPECT_NE(text.find("could not execute command on guest"), std::string::npos);
  EXPECT_NE(text.find("rejected instance name vm-not-an-instance"), std::string::npos);
  EXPECT_EQ(agent.calls("C.204"), 21);
  EXPECT_EQ(agent.calls("C.207"), 1);
  const json r = report_file();
  EXPECT_EQ(r["gpu_temp"], json({{"0", 30.0}, {"1", 31.0}, {"2", 77.0}}));
  EXPECT_EQ(r["vm_uuids"], json({{"C.210", {UV1}}}));
  auto live = live_vms();
  ASSERT_TRUE(live.has_value());
  // Nine domains less the rejected name; guests that were left out stay live.
  EXPECT_EQ(live->size(), 8u);
  EXPECT_EQ(std::count(live->begin(), live->end(), "vm-not-an-instance"), 0);
}

// Reports that convert to hostile JSON (the guest's nvidia-smi printed it):
// a conversion that passes the text through shows what reaches the merge.
TEST_F(VmLayer, HostileRowsDropOnlyTheirReport) {
  store_mapping({{kUuids[0], 0}, {kUuids[1], 1}, {UV1, 2}, {UV2, 3}});
  // This converter passes text that starts with '{' through unchanged and prints host.json for
  // anything else, so the guests' JSON reaches the merge as written.
  rig::write_file(dir + "/otxt_tojson.py",
                  "#!/usr/bin/python3\nimport sys\nd = sys.stdin.read()\n"
                  "sys.stdout.write(d if d.startswith('{') else open('" + dir + "/host.json').read())\n");
  // A host report with one GPU.
  json host = {{"gpu_temp", {{"0", 30}}}, {"gpu_util", {{"0", 1}}}, {"vmem_usage", {{"0", 0.1}}},
               {"inserts", {{{"idx", 0}}}}, {"uuid_idx_mapping", {{kUuids[0], 0}}}};
  rig::write_file(dir + "/host.json", host.dump());
  // Builds a guest report whose i-th UUID takes index i in every table; each temperature is set to
  // temp, which can be a non-number.
  auto report = [](const std::vector<std::string>& uuids, const json& temp) {
    json r = {{"gpu_temp", json::object()}, {"inserts", json::array()}, {"uuid_idx_mapping", json::object()}};
    for (size_t i = 0; i < uuids.size(); ++i) {
      r["gpu_temp"][std::to_string(i)] = temp;
      r["inserts"].push_back({{"idx", i}});
      r["uuid_idx_mapping"][uuids[i]] = i;
    }
    return r.dump();
  };
  // Forty UUIDs with no stored index: C.301 keeps its place in vm_uuids with no GPUs.
  std::vector<std::string> forty;
  for (int i = 0; i < 40; ++i) {
    char u[64];
    std::snprintf(u, sizeof u, "GPU-%08x-aaaa-bbbb-cccc-dddddddddddd", i);
    forty.push_back(u);
  }
  // Mapping and inserts name index 0, but gpu_temp lacks it, so the report is inconsistent.
  json missing = json::parse(report({UV2}, 50));
  missing["gpu_temp"].erase("0");
  domains({{"C.301", 1}, {"C.302", 1}, {"C.303", 1}, {"C.304", 1}, {"C.305", 1}});
  // "x" is accepted as a device list for the three instances whose reports are dropped anyway.
  docker.containers = {vm_instance(301, "x"), vm_instance(302, "x"), vm_instance(303, "x"), vm_instance(304, UV2),
                       vm_instance(305, UV1)};
  agent.script("C.301", GuestAgentStandin::printing(report(forty, 40)));
  agent.script("C.302", GuestAgentStandin::printing(report({"GPU-NOT-A-UUID"}, 40)));
  agent.script("C.303", GuestAgentStandin::printing(report({UV2}, "hot")));
  agent.script("C.304", GuestAgentStandin::printing(missing.dump()));
  agent.script("C.305", GuestAgentStandin::printing(report({UV1}, 66)));
  auto l = vm_layer();
  l->num_gpus_ = 4;
  rig::LogCapture log;
  ASSERT_TRUE(run_pass(*l));
  const std::string text = log.text();
  EXPECT_NE(text.find("report of VM C.301: left out 40 GPU(s)"), std::string::npos) << text;
  EXPECT_NE(text.find("report of VM C.302 dropped: uuid_idx_mapping names a malformed GPU UUID"), std::string::npos);
  EXPECT_NE(text.find("report of VM C.303 dropped: gpu_temp holds a value that is not a number"), std::string::npos);
  EXPECT_NE(text.find("report of VM C.304 dropped"), std::string::npos);
  const json r = report_file();
  // Integers, not doubles: the converted texts pass through unchanged. Only C.305's 66 joins the
  // host's 30.
  EXPECT_EQ(r["gpu_temp"], json({{"0", 30}, {"2", 66}}));
  EXPECT_EQ(r["vm_uuids"], json({{"C.301", json::array()}, {"C.305", {UV1}}}));
  auto stored = read_from_store("uuid-idx-mapping", deserialize_uuid_idx_mapping);
  ASSERT_TRUE(stored.has_value());
  // Still the four stored entries; no guest UUID is added.
  EXPECT_EQ(stored->size(), 4u);  // nothing of the guests'
  EXPECT_EQ(live_vms()->size(), 5u);
}

TEST_F(VmLayer, CdiPassNumbersVmGpusByTheirRunner) {
  // Bus ids 10 and 21 are the host's first two GPUs; 3B and 4C are indexes 2 and 3, left for
  // guests.
  ASSERT_TRUE(write_to_store("pci_bus_ids",
                             std::vector<std::string>{"00000000:10:00.0", "00000000:21:00.0", "00000000:3B:00.0",
                                                      "00000000:4C:00.0"},
                             serialize_string_array, deserialize_bus_id_array)
                  .has_value());
  domains({{"C.401", 1}, {"C.402", 1}});
  // The instance holds indexes 3 then 2, so the guest's first GPU, UV1 at 61, becomes "3" and UV2
  // at 62 becomes "2".
  docker.containers = {vm_instance(401, "3,2")};
  agent.script("C.401", GuestAgentStandin::printing(guest_smi_xml({{UV1, 61}, {UV2, 62}})));
  // C.402 has no instance, so its report is refused with a warning.
  agent.script("C.402", GuestAgentStandin::printing(guest_smi_xml({{UV1, 99}})));
  auto l = vm_layer();
  l->cdi_ = true;
  l->num_gpus_ = 4;
  rig::LogCapture log;
  ASSERT_TRUE(run_pass(*l));
  const json r = report_file();
  EXPECT_EQ(r["gpu_temp"], json({{"0", 30.0}, {"1", 31.0}, {"3", 61.0}, {"2", 62.0}}));
  // In CDI mode the file has no vm_uuids.
  EXPECT_TRUE(r["vm_uuids"].is_null());
  EXPECT_NE(log.text().find("got nvidia_smi for VM C.402, which does not seem to be a Tarn instance!"),
            std::string::npos);
  EXPECT_EQ(sorted(live_vms()), (std::vector<std::string>{"C.401", "C.402"}));
}

// ---- one pass at a time, and the layer's life ----

TEST_F(VmLayer, OnePassInFlightAndMakeReturnsWhileTheGuestStalls) {
  store_mapping({{kUuids[0], 0}, {kUuids[1], 1}, {UV1, 2}});
  domains({{"C.501", 1}});
  docker.containers = {vm_instance(501, UV1)};
  agent.script("C.501", GuestAgentStandin::printing(guest_smi_xml({{UV1, 50}})));
  // From here the agent stalls every call until release, so the pass stays in flight.
  agent.hold();
  auto l = vm_layer();
  l->num_gpus_ = 3;
  rig::LogCapture log;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(l->make_gpu_smi_json(), 1);
  ASSERT_TRUE(agent.wait_stalled(std::chrono::seconds(60)));
  // A second request while the first pass runs still returns 1 but starts nothing, as the log line
  // shows.
  EXPECT_EQ(l->make_gpu_smi_json(), 1);
  // Both calls return long before the stalled guest is released.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(50));
  EXPECT_TRUE(l->pass_running());
  agent.release();
  ASSERT_TRUE(wait_passes(*l, 1));
  // Two calls, the run and the status query of one pass, so the second request started no pass.
  EXPECT_EQ(agent.calls("C.501"), 2);  // one pass's run and status query
  EXPECT_NE(log.text().find("a report pass is still running; none started"), std::string::npos);
  // A later call starts the next pass.
  agent.script("C.501", GuestAgentStandin::printing(guest_smi_xml({{UV1, 51}})));
  ASSERT_TRUE(run_pass(*l));
  EXPECT_EQ(l->passes_finished(), 2);
  EXPECT_EQ(agent.calls("C.501"), 2);
  EXPECT_EQ(report_file()["gpu_temp"]["2"], 51.0);
}

TEST_F(VmLayer, LayerDroppedMidPassLivesUntilThePassEnds) {
  store_mapping({{kUuids[0], 0}, {kUuids[1], 1}, {UV1, 2}});
  domains({{"C.601", 1}});
  docker.containers = {vm_instance(601, UV1)};
  agent.script("C.601", GuestAgentStandin::printing(guest_smi_xml({{UV1, 50}})));
  agent.hold();
  auto l = vm_layer();
  l->num_gpus_ = 3;
  // Watches the layer's life without holding it.
  std::weak_ptr<Nvidia_VM_smi> weak = l;
  l->make_gpu_smi_json();
  ASSERT_TRUE(agent.wait_stalled(std::chrono::seconds(60)));
  // The test's last reference goes while the guest stalls; the running pass keeps the layer alive.
  l.reset();
  EXPECT_FALSE(weak.expired());
  agent.release();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waits up to 60 s for the pass to end and release it.
  while (!weak.expired() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(weak.expired());
  // The pass finished writing the report after its owner let go.
  EXPECT_EQ(report_file()["gpu_temp"]["2"], 50.0);
}

TEST_F(VmLayer, DestructionClosesTheLinkAndDetachesTheLastWorker) {
  domains({});
  auto l = vm_layer();
  ASSERT_TRUE(run_pass(*l));
  EXPECT_TRUE(l->link().connected());
  rig::LogCapture log;
  // The layer is destroyed with a finished worker; the log shows the thread was detached.
  l.reset();
  EXPECT_NE(log.text().find("Detaching thread at destruction..."), std::string::npos);
}

TEST_F(VmLayer, ChildForkedMidPassStillAnswers) {
  store_mapping({{kUuids[0], 0}, {kUuids[1], 1}, {UV1, 2}});
  domains({{"C.701", 1}});
  docker.containers = {vm_instance(701, UV1)};
  agent.script("C.701", GuestAgentStandin::printing(guest_smi_xml({{UV1, 50}})));
  agent.hold();
  // block_vm_create "t" makes can_vm answer 3.
  auto l = vm_layer({{"block_vm_create", "t"}});
  l->num_gpus_ = 3;
  l->make_gpu_smi_json();
  ASSERT_TRUE(agent.wait_stalled(std::chrono::seconds(60)));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The child is forked while the pass thread is stalled inside the agent; it must answer can_vm
  // and gpus_ready without waiting for that thread.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    // Expected "3y": the block's 3 and GPUs 1 and 0 ready.
    const std::string answer = std::to_string(l->can_vm()) + (l->gpus_ready({1, 0}, false) ? "y" : "n");
    (void)!::write(fds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  pollfd p{fds[0], POLLIN, 0};
  // At most 60 s; a child that has not written by then is killed so waitpid cannot hang.
  const int ready = ::poll(&p, 1, 60000);
  char buf[16] = {};
  const ssize_t n = ready > 0 ? ::read(fds[0], buf, sizeof buf - 1) : -1;
  ::close(fds[0]);
  if (ready <= 0) ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  agent.release();
  ASSERT_TRUE(wait_passes(*l, 1));
  // n is -1 or 0 when nothing came, giving an empty string and a failing comparison.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "3y");
}

// ---- count, readiness, index ----

TEST_F(VmLayer, CountAddsGuestGpusUpToWhatEachInstanceHolds) {
  domains({{"C.801", 1}, {"C.802", 1}, {"C.803", 1}, {"C.804", 1}});
  docker.containers = {vm_instance(801, UV1), vm_instance(802, UV2), vm_instance(803, UV1)};
  agent.script("C.801", GuestAgentStandin::printing(guest_smi_xml({{UV1, 50}})));
  agent.script("C.802", GuestAgentStandin::printing(guest_smi_xml({{UV2, 50}})));
  std::vector<std::pair<std::string, int>> many;
  for (int i = 0; i < 40; ++i) many.push_back({UV1, 40});
  agent.script("C.803", GuestAgentStandin::printing(guest_smi_xml(many)));   // holds 1
  agent.script("C.804", GuestAgentStandin::printing(guest_smi_xml({{UV1, 50}})));  // no instance
  auto l = vm_layer();
  rig::LogCapture log;
  // Host 2, plus 1 each for C.801, C.802 and C.803; C.803's 40 are cut to the one GPU its instance
  // holds, and C.804, with no instance, adds none.
  EXPECT_EQ(l->get_num_gpus(), 2 + 1 + 1 + 1);
  EXPECT_NE(log.text().find("VM C.803 reports 40 GPUs but its running VM instance holds 1"), std::string::npos);
  EXPECT_NE(log.text().find("found 5 nvidia gpus (including VMs)."), std::string::npos);
  std::map<std::string, int> six;
  for (int i = 0; i < 6; ++i) {
    char u[64];
    std::snprintf(u, sizeof u, "GPU-%08x-aaaa-bbbb-cccc-dddddddddddd", i);
    six[u] = i;
  }
  // With six UUIDs stored, the same layer counts 6, not the 5 its guests give.
  store_mapping(six);
  EXPECT_EQ(l->get_num_gpus(), 6);
}

TEST_F(VmLayer, CountWithSilentGuestsOrNoHypervisor) {
  domains({{"C.811", 1}});
  docker.containers = {vm_instance(811, UV1)};
  agent.script("C.811", {std::nullopt});
  // The silent guest adds nothing to the host's 2.
  EXPECT_EQ(vm_layer()->get_num_gpus(), 2);
  rig::LogCapture log;
  // An unreachable hypervisor also gives the host's 2, with its own log line.
  EXPECT_EQ(vm_layer({{"libvirt_uri", "qemu:///system"}})->get_num_gpus(), 2);
  EXPECT_NE(log.text().find("get_num_gpus: Could not connect to hypervisor!"), std::string::npos);
}

// The guests of every count share one deadline: side by side, each call cut
// to end by it, and nothing asked once it has passed.
TEST_F(VmLayer, CountGuestsShareOneDeadline) {
  domains({{"C.831", 1}, {"C.832", 1}, {"C.833", 1}});
  docker.containers = {vm_instance(831, UV1), vm_instance(832, UV2), vm_instance(833, kUuids[2])};
  // The start is answered, then the status query never is.
  agent.script("C.831", {GuestAgentStandin::started(7), GuestAgentStandin::silent()});  // nvidia-smi hangs
  agent.script("C.832", {GuestAgentStandin::silent()});                                 // no agent
  agent.script("C.833", GuestAgentStandin::printing(guest_smi_xml({{kUuids[2], 50}})));
  // Enough time that a guest's thread started late on a loaded machine still
  // finds room for a call while the others' first calls run.
  auto l = vm_layer({}, [](VmSeams& vm) { vm.count_guest_time = std::chrono::milliseconds(8000); });
  rig::LogCapture log;
  const auto t0 = std::chrono::steady_clock::now();
  // Host 2 plus C.833's one; the two silent guests add nothing.
  EXPECT_EQ(l->get_num_gpus(), 2 + 1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  // The silent guests were asked at the same time, not one after the other.
  EXPECT_GE(agent.max_in_flight(), 2);  // the two silent guests at once
  // A call gets at most half of what is left, in whole seconds: 4 s of 8,
  // less when the count's own work before the guests took its share.
  EXPECT_LE(agent.max_timeout(), 4);
  EXPECT_GE(agent.max_timeout(), 2);
  const int asked = agent.total_calls();
  // The start-up's second count finds the time used up.
  EXPECT_EQ(l->get_num_gpus(), 2);
  // No agent call was made by the second count.
  EXPECT_EQ(agent.total_calls(), asked);
  EXPECT_NE(log.text().find("no time left to ask the guest"), std::string::npos);
}

// A report pass asks its guests side by side, each VM bounded and the whole
// pass too; a silent VM is missing from that pass only.
TEST_F(VmLayer, PassGuestsAreBoundedPerVmAndPerPass) {
  using std::chrono::milliseconds;
  // One run per bound: each case sets a report guest time and a report pass time.
  struct Case {
    const char* name;
    milliseconds per_vm, per_pass;
    // 2500 ms halved is 1250 ms, or 1 whole second; 8000 ms halved is 4 s.
    int max_call;  // seconds: what is left of the bound, taken twice over
  } cases[] = {{"per VM", milliseconds(2500), milliseconds(60000), 1},
               // The pass's own work (docker, the host's report) comes first.
               {"per pass", milliseconds(40000), milliseconds(8000), 4}};
  // Domains, mapping, instances and scripts are rewritten for each case, and reset_peaks clears
  // the previous case's maxima.
  for (const auto& c : cases) {
    agent.reset_peaks();
    store_mapping({{kUuids[0], 0}, {kUuids[1], 1}, {UV1, 2}});
    domains({{"C.841", 1}, {"C.842", 1}, {"C.843", 1}, {"C.844", 1}});
    docker.containers = {vm_instance(841, UV2), vm_instance(842, UV2), vm_instance(843, UV2),
                         vm_instance(844, UV1)};
    for (const char* silent : {"C.841", "C.842", "C.843"})
      agent.script(silent, {GuestAgentStandin::started(7), GuestAgentStandin::silent()});
    agent.script("C.844", GuestAgentStandin::printing(guest_smi_xml({{UV1, 70}})));
    auto l = vm_layer({}, [&](VmSeams& vm) {
      vm.report_guest_time = c.per_vm;
      vm.report_pass_time = c.per_pass;
    });
    l->num_gpus_ = 3;
    rig::LogCapture log;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_pass(*l)) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20)) << c.name;
    EXPECT_GE(agent.max_timeout(), 1) << c.name;
    EXPECT_LE(agent.max_timeout(), c.max_call) << c.name;
    // The three silent guests were asked at the same time.
    EXPECT_GE(agent.max_in_flight(), 3) << c.name;
    EXPECT_EQ(report_file()["gpu_temp"], json({{"0", 30.0}, {"1", 31.0}, {"2", 70.0}})) << c.name;
    for (const char* silent : {"C.841", "C.842", "C.843"})
      EXPECT_NE(log.text().find(std::string("VM ") + silent + " gave no GPU report; its GPUs are missing from this pass"),
                std::string::npos)
          << c.name << " " << silent;
    // Silent guests are still live; only their GPUs are missing.
    EXPECT_EQ(sorted(live_vms()), (std::vector<std::string>{"C.841", "C.842", "C.843", "C.844"})) << c.name;
  }
}

// A host without libvirt: the layer's usual unreachable hypervisor.
TEST_F(VmLayer, WithoutLibvirtTheHypervisorIsUnreachable) {
  store_mapping({{kUuids[0], 0}, {kUuids[1], 1}});
  domains({{"C.851", 1}});
  agent.script("C.851", GuestAgentStandin::printing(guest_smi_xml({{UV1, 50}})));
  // A library name that does not load gives the same result as an unreachable hypervisor, and no
  // guest is asked.
  auto l = vm_layer({}, [](VmSeams& vm) { vm.libvirt_library = "libvirt-missing.so.0"; });
  l->num_gpus_ = 2;
  rig::LogCapture log;
  EXPECT_EQ(l->get_num_gpus(), 2);
  EXPECT_NE(log.text().find("get_num_gpus: Could not connect to hypervisor!"), std::string::npos);
  ASSERT_TRUE(run_pass(*l));
  EXPECT_NE(log.text().find("Could not connect to hypervisor!"), std::string::npos);
  EXPECT_NE(log.text().find("Unable to connect to qemu. VM functionality may be missing"), std::string::npos);
  EXPECT_TRUE(report_file().contains("uuid_idx_mapping"));  // the host report alone
  EXPECT_EQ(agent.total_calls(), 0);
}

TEST_F(VmLayer, CdiCountComesFromTheStoredBusIdsAlone) {
  std::vector<std::string> ids;
  // Eight bus ids, 00000000:10:00.0 to 00000000:17:00.0.
  for (int i = 0; i < 8; ++i) ids.push_back("00000000:1" + std::to_string(i) + ":00.0");
  ASSERT_TRUE(write_to_store("pci_bus_ids", ids, serialize_string_array, deserialize_bus_id_array).has_value());
  domains({{"C.821", 1}});
  auto l = vm_layer();
  l->cdi_ = true;
  // The count is the number of stored bus ids; no domain is asked, and the link is never opened.
  EXPECT_EQ(l->get_num_gpus(), 8);
  EXPECT_EQ(agent.total_calls(), 0);
  EXPECT_FALSE(l->link().connected());
}

TEST_F(VmLayer, CanVmAnswers) {
  const std::string host = dir + "/host";
  // The layer reads /proc and /sys under dir/host, where vm_layer points HostPaths.
  rig::sh("mkdir -p '" + host + "/proc' '" + host + "/sys/module/nvidia_drm/parameters'");
  auto modules = [&](const char* text) { rig::write_file(host + "/proc/modules", text); };
  auto modeset = [&](const char* v) { rig::write_file(host + "/sys/module/nvidia_drm/parameters/modeset", v); };
  // Both modules with use count 0.
  const char* idle = "nvidia 1000 0 - Live 0x0\nnvidia_uvm 100 0 - Live 0x0\n";
  // nvidia has a use count of 2 and the holders nvidia_uvm and foo.
  const char* held = "nvidia 1000 2 nvidia_uvm,foo, Live 0x0\nnvidia_uvm 100 1 - Live 0x0\nfoo 10 1 - Live 0x0\n";
  struct Case {
    const char* name;
    const char* block;  // nullptr: not set
    const char* modules;
    const char* modeset;
    int want;
    bool modeset_refused;  // the modeset check ran and refused
  } cases[] = {
      {"blocked", "t", nullptr, "Y\n", 3, false},
      {"ready", nullptr, idle, "N\n", 0, false},
      {"block \"true\" is no block", "true", idle, "N\n", 0, false},
      {"empty block is no block", "", idle, "N\n", 0, false},
      {"no /proc/modules", nullptr, nullptr, "Y\n", 2, false},
      {"modeset on", nullptr, idle, "Y\n", 2, true},
      {"a module in use: modeset not looked at", nullptr, held, "Y\n", 2, false},
  };
  for (const auto& c : cases) {
    ::unlink((host + "/proc/modules").c_str());
    if (c.modules) modules(c.modules);
    if (c.modeset) modeset(c.modeset);
    std::map<std::string, std::string> conf;
    if (c.block) conf["block_vm_create"] = c.block;
    rig::LogCapture log;
    EXPECT_EQ(vm_layer(conf)->can_vm(), c.want) << c.name;
    // Only the "modeset on" case reaches and fails the modeset check; a module in use returns 2
    // before it.
    EXPECT_EQ(log.text().find("nvidia_drm.modeset is enabled") != std::string::npos, c.modeset_refused) << c.name;
    if (!c.modules && c.want == 2) {
      EXPECT_NE(log.text().find("VM Nvidia use count error: cannot open /proc/modules"), std::string::npos);
    }
  }
}

TEST_F(VmLayer, GpusReadyListsEveryGpuOnTheHost) {
  // kUuids[2] is stored at index 2, but the host's nvidia-smi lists only two GPUs.
  store_mapping({{kUuids[0], 0}, {kUuids[1], 1}, {kUuids[2], 2}});
  auto l = vm_layer();
  EXPECT_TRUE(l->gpus_ready({1, 0}, false));
  rig::LogCapture log;
  EXPECT_FALSE(l->gpus_ready({0, 2}, false));
  EXPECT_NE(log.text().find("GPU: " + kUuids[2] + " has not been rebound; cannot launch VM"), std::string::npos);
  // Only the GPU that failed is named in the log.
  EXPECT_EQ(log.text().find("GPU: " + kUuids[0] + " has not"), std::string::npos);
  // Index 7 has no UUID in the mapping.
  EXPECT_FALSE(l->gpus_ready({7}, false));  // no identifier
  smi({{"mode", "exit"}, {"exit_code", 9}, {"message", "NVML not loaded"}});
  EXPECT_FALSE(l->gpus_ready({0}, false));
  // The exit code and message are logged side by side.
  EXPECT_NE(log.text().find("nvidia-smi -L non-zero return: 9NVML not loaded"), std::string::npos);
}

TEST_F(VmLayer, GpusReadyInCdiModeByBusId) {
  // Stored in the reverse of the host's order; readiness checks each id by membership, so both are
  // found.
  ASSERT_TRUE(write_to_store("pci_bus_ids", std::vector<std::string>{"00000000:21:00.0", "00000000:10:00.0"},
                             serialize_string_array, deserialize_bus_id_array)
                  .has_value());
  auto l = vm_layer();
  l->cdi_ = true;
  EXPECT_TRUE(l->gpus_ready({0, 1}, false));
  EXPECT_FALSE(l->gpus_ready({2}, false));
  // Only this query gets an answer, and it cannot be parsed.
  smi({{"commands", {{"--query-gpu=pci.bus_id --format=csv,noheader", {{"mode", "exit"}, {"exit_code", 0},
                                                                        {"message", "garbage\n"}}}}}});
  rig::LogCapture log;
  EXPECT_FALSE(l->gpus_ready({0}, false));
  EXPECT_NE(log.text().find("parse error on output: garbage"), std::string::npos);
}

// With check_procs the holders of the device node count: here nothing can
// tell them (no driver, no device node), so the GPU is not ready.
TEST_F(VmLayer, GpusReadyWithProcessesFailsClosedWhenTheyCannotBeChecked) {
  store_mapping({{kUuids[0], 0}, {kUuids[1], 1}});
  auto l = vm_layer();
  EXPECT_TRUE(l->gpus_ready({0}, false));
  // With the processes holding the device checked too, readiness fails when they cannot be read.
  EXPECT_FALSE(l->gpus_ready({0}, true));
}

TEST_F(VmLayer, RealIndexIsTheHostsLineOfTheMappedUuid) {
  store_mapping({{kUuids[0], 7}, {kUuids[1], 3}});
  auto l = vm_layer();
  EXPECT_EQ(l->get_real_gpu_index(3), 1);
  EXPECT_EQ(l->get_real_gpu_index(7), 0);
  rig::LogCapture log;
  // An index not in the mapping is returned unchanged, with a log line.
  EXPECT_EQ(l->get_real_gpu_index(5), 5);
  EXPECT_NE(log.text().find("gpu with mapped_index 5 could not be found in index mappings, returning mapped_index"),
            std::string::npos);
}

TEST_F(VmLayer, NoLinkFiguresEver) {
  auto l = vm_layer();
  std::vector<json> items{json{{"keep", 1}}};
  bool changed = true;
  // The make call returns 1 and the get call leaves the items unchanged and changed false.
  EXPECT_EQ(l->make_gpu_smi_link_info(), 1);
  l->get_gpu_smi_link_info(items, changed);
  EXPECT_FALSE(changed);
  EXPECT_EQ(items, std::vector<json>{json({{"keep", 1}})});
}

TEST_F(VmLayer, InitPreparesTheHostAndConnects) {
  domains({});
  // Reads the node file written just above.
  auto l = vm_layer({{"mock_smi", ""}});
  OstridList list(docker.runner());
  EXPECT_EQ(l->init(list), 2);
  EXPECT_TRUE(l->link().connected());
}

}  // namespace
}  // namespace tarn::testing
