/*
 * Tests merge_vm_reports, which folds the host's nvidia-smi report and reports from guest VMs into
 * one report keyed by host GPU index. It also tests guest_report_fault and visible_device_count,
 * which screen and count its inputs. report_of builds reports in the converted nvidia-smi shape:
 * per-index metric objects with string keys, an inserts array with integer idx, a UUID-to-index
 * map and PCI bus and minor info. In UUID mode a UUID-to-index mapping numbers the GPUs. In CDI
 * mode a GPU's index is its position in a stored boot-order list of bus ids, and a VM's GPUs take
 * the indexes in its runner's visible-device string. Each merge returns the report, the mapping to
 * keep and the expected GPU total, which decides whether a host ERROR stays.
 */
#include "gpu/nvidia_vm_report.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/log_capture.h"

namespace {

using json = nlohmann::json;
using tarn::merge_vm_reports;
using tarn::VmMergeInput;

// Lower-case UUIDs that pass the UUID format check. As json object keys, U1 (GPU-1dcd…) sorts
// before U0 (GPU-e1b9…), which fixes the order of host inserts below.
const std::string U0 = "GPU-e1b9f8d5-c94e-d11c-53cc-16951d34f0e4";
const std::string U1 = "GPU-1dcd4781-c68a-b48d-e220-61f43d609a17";
const std::string U2 = "GPU-0a0b0c0d-0000-1111-2222-333344445555";
const std::string UV = "GPU-99999999-8888-7777-6666-555555555555";  // a GPU inside a VM
// Bus ids in nvidia-smi's eight-digit-domain form; CDI tests list BUS_A, BUS_B and BUS_C at stored
// positions 0, 1 and 2.
const std::string BUS_A = "00000000:10:00.0";
const std::string BUS_B = "00000000:21:00.0";
const std::string BUS_C = "00000000:3B:00.0";

struct Gpu {
  std::string uuid;
  // Empty for GPUs inside a VM, whose reports lose their PCI info.
  std::string bus;
  double temp;
};

// A report in the form the text-to-JSON script gives for nvidia-smi -x -q.
json report_of(const std::vector<Gpu>& gpus, const char* driver = "580.95.05") {
  // All six keys exist even for an empty list, so report_of({}) is a well-formed report with no
  // GPUs.
  json r = {{"gpu_temp", json::object()},
            {"gpu_util", json::object()},
            {"vmem_usage", json::object()},
            {"inserts", json::array()},
            {"uuid_idx_mapping", json::object()},
            {"pci_and_minor_no_info", json::array()}};
  // A null driver leaves driver_version absent, which vm_report and the version tests rely on.
  if (driver) r["driver_version"] = driver;
  // The i-th GPU appears under key "i" in each metric, under idx i in inserts and at index i in
  // the UUID map, so a report numbers its own GPUs by list position.
  for (size_t i = 0; i < gpus.size(); ++i) {
    const std::string k = std::to_string(i);
    r["gpu_temp"][k] = gpus[i].temp;
    r["gpu_util"][k] = 10.0 + static_cast<double>(i);
    r["vmem_usage"][k] = 0.5;
    r["inserts"].push_back({{"idx", i}, {"product_name", "NVIDIA GeForce GTX 1650 SUPER"}, {"cur_temp", gpus[i].temp}});
    r["uuid_idx_mapping"][gpus[i].uuid] = i;
    r["pci_and_minor_no_info"].push_back({{"pci_bus_id", gpus[i].bus}, {"minor_number", i}});
  }
  return r;
}

// Guest reports carry no PCI info and no driver version, and they name their VM in container_id,
// which the merge checks against the running VMs.
json vm_report(const std::string& name, const std::vector<Gpu>& gpus) {
  json r = report_of(gpus, nullptr);
  r.erase("pci_and_minor_no_info");
  r["container_id"] = name;
  return r;
}

// Collects the idx of each insert in array order, so tests can check both the indexes and the
// order of the merged inserts.
std::vector<int> insert_idxs(const json& report) {
  std::vector<int> out;
  if (report["inserts"].is_array())
    for (const auto& e : report["inserts"]) out.push_back(e["idx"].get<int>());
  return out;
}

// ---- the shape check of guest reports ----

TEST(GuestReportShape, Table) {
  // Passes on its own; each case changes one thing.
  const json good = vm_report("C.1", {{UV, "", 40}});
  struct Case {
    const char* name;
    json report;
    const char* fault;  // "" for none
  } cases[] = {
      {"a converted report", good, ""},
      {"no GPUs at all", json::object(), ""},
      {"not an object", json::array(), "not a JSON object"},
      {"a string metric", [&] { json r = good; r["gpu_temp"]["0"] = "hot"; return r; }(), "not a number"},
      {"a metric that is a list", [&] { json r = good; r["gpu_util"] = json::array({1}); return r; }(),
       "gpu_util is not an object"},
      {"inserts not an array", [&] { json r = good; r["inserts"] = json::object(); return r; }(),
       "inserts is not an array"},
      {"an insert that is a number", [&] { json r = good; r["inserts"].push_back(3); return r; }(),
       "not an object"},
      {"an insert without idx", [&] { json r = good; r["inserts"][0].erase("idx"); return r; }(), "no integer idx"},
      {"a text idx", [&] { json r = good; r["inserts"][0]["idx"] = "0"; return r; }(), "no integer idx"},
      {"a fractional idx", [&] { json r = good; r["inserts"][0]["idx"] = 0.5; return r; }(), "no integer idx"},
      {"a nested insert value", [&] { json r = good; r["inserts"][0]["product_name"] = json::object(); return r; }(),
       "nested value"},
      {"a 257-character name", [&] { json r = good; r["inserts"][0]["product_name"] = std::string(257, 'x'); return r; }(),
       "longer than 256"},
      {"a 256-character name", [&] { json r = good; r["inserts"][0]["product_name"] = std::string(256, 'x'); return r; }(),
       ""},
      {"a malformed UUID", [&] { json r = good; r["uuid_idx_mapping"] = {{"GPU-ABC", 0}}; return r; }(),
       "malformed GPU UUID"},
      {"a UUID with upper-case digits",
       [&] { json r = good; r["uuid_idx_mapping"] = {{"GPU-E1B9F8D5-C94E-D11C-53CC-16951D34F0E4", 0}}; return r; }(),
       "malformed GPU UUID"},
      {"an index past 1023", [&] { json r = good; r["uuid_idx_mapping"][UV] = 5000; return r; }(), "0..1023"},
      {"a negative index", [&] { json r = good; r["uuid_idx_mapping"][UV] = -1; return r; }(), "0..1023"},
      {"a long driver version", [&] { json r = good; r["driver_version"] = std::string(300, '9'); return r; }(),
       "driver_version"},
      {"a numeric cuda version", [&] { json r = good; r["cuda_version"] = 13; return r; }(), "cuda_version"},
  };
  // guest_report_fault gives "" for an acceptable report and otherwise a message, which is matched
  // by substring. The limits shown are 256 characters for a text value, an integer idx, indexes in
  // 0..1023 and lower-case UUIDs.
  for (const auto& c : cases) {
    const std::string fault = tarn::guest_report_fault(c.report);
    if (std::string(c.fault).empty())
      EXPECT_EQ(fault, "") << c.name;
    else
      EXPECT_NE(fault.find(c.fault), std::string::npos) << c.name << ": " << fault;
  }
}

TEST(GuestReportShape, VisibleDeviceCount) {
  // Entries are counted by commas, and an empty entry after a trailing comma counts, so "a,b,"
  // gives 3; only the empty string gives 0.
  EXPECT_EQ(tarn::visible_device_count(""), 0);
  EXPECT_EQ(tarn::visible_device_count("3"), 1);
  EXPECT_EQ(tarn::visible_device_count("2,5"), 2);
  EXPECT_EQ(tarn::visible_device_count(U0 + "," + U1 + ","), 3);
}

// ---- UUID mode ----

class UuidMerge : public ::testing::Test {
 protected:
  // The copy numbers the three host GPUs 0..2. The stored mapping is empty, so the copy alone
  // decides unless a test clears it.
  VmMergeInput input() {
    VmMergeInput in;
    in.tag = "t:";
    in.cdi = false;
    in.mapping_copy = {{U0, 0}, {U1, 1}, {U2, 2}};
    in.stored_mapping = [] { return std::optional<std::map<std::string, int>>(); };
    return in;
  }
};

TEST_F(UuidMerge, NoVmGivesTheHostRenumbered) {
  auto in = input();
  // Swapped indexes: U0 becomes host index 1 and U1 becomes index 0, so each temperature moves to
  // the other key.
  in.mapping_copy = {{U0, 1}, {U1, 0}};
  in.host = report_of({{U0, BUS_A, 30}, {U1, BUS_B, 31}});
  auto out = merge_vm_reports(in);
  EXPECT_EQ(out.report["gpu_temp"], json({{"1", 30.0}, {"0", 31.0}}));
  // In the order of the report's UUIDs.
  EXPECT_EQ(insert_idxs(out.report), (std::vector<int>{0, 1}));
  EXPECT_TRUE(out.report["vm_uuids"].is_null());
  // The UUID map and PCI info only serve numbering and are removed from the merged report.
  EXPECT_FALSE(out.report.contains("uuid_idx_mapping"));
  EXPECT_FALSE(out.report.contains("pci_and_minor_no_info"));
  EXPECT_EQ(out.report["driver_version"], "580.95.05");
  // The total equals the size of the mapping, here 2.
  EXPECT_EQ(out.expected_total, 2);
  ASSERT_TRUE(out.mapping.has_value());
  EXPECT_EQ(*out.mapping, (std::map<std::string, int>{{U0, 1}, {U1, 0}}));
}

TEST_F(UuidMerge, VmGpuKnownToTheMappingKeepsItsIndex) {
  auto in = input();
  // UV numbered 3 means the VM's index-0 entry reappears under "3".
  in.mapping_copy[UV] = 3;
  in.running_vms = {{"C.101", UV}};
  in.host = report_of({{U0, BUS_A, 30}});
  in.vms = {vm_report("C.101", {{UV, "", 55}})};
  auto out = merge_vm_reports(in);
  EXPECT_EQ(out.report["gpu_temp"]["3"], 55.0);
  EXPECT_EQ(out.report["gpu_temp"]["0"], 30.0);
  // VM inserts come first, then the host's.
  EXPECT_EQ(insert_idxs(out.report), (std::vector<int>{3, 0}));  // VMs first, then the host
  EXPECT_EQ(out.report["vm_uuids"], json({{"C.101", {UV}}}));
}

TEST_F(UuidMerge, NewHostGpuGetsTheLowestFreeIndexAgainAndAgain) {
  auto in = input();
  // Index 1 is free between 0 and 2, so the new host GPU U1 gets 1 and the total becomes 3.
  in.mapping_copy = {{U0, 0}, {U2, 2}};
  in.host = report_of({{U0, BUS_A, 30}, {U1, BUS_B, 31}});
  // The same input is merged twice and must give U1 index 1 both times.
  for (int pass = 0; pass < 2; ++pass) {
    auto out = merge_vm_reports(in);
    EXPECT_EQ(out.report["gpu_temp"], json({{"0", 30.0}, {"1", 31.0}})) << pass;
    ASSERT_TRUE(out.mapping.has_value());
    EXPECT_EQ(out.mapping->at(U1), 1) << pass;
    EXPECT_EQ(out.expected_total, 3);
  }
}

// A guest's report speaks only for the GPUs its VM runner holds, each under
// the index the host's mapping gives it; whatever else it says is left out
// (one line), the rest of its report is kept, and the mapping never grows
// from a guest.
TEST_F(UuidMerge, GuestSpeaksOnlyForTheGpusItsInstanceHolds) {
  const std::string UA = "GPU-aaaaaaaa-0000-0000-0000-000000000001";  // in C.101
  const std::string UB = "GPU-bbbbbbbb-0000-0000-0000-000000000002";  // in C.102
  const std::string MADE_UP = "GPU-12345678-9abc-def0-1234-56789abcdef0";
  const std::map<std::string, int> host_mapping{{U0, 0}, {U1, 1}, {UA, 2}, {UB, 3}};
  // A spoofed entry under another index, as a guest would hand it in.
  auto with_extra = [](json r, int idx, double temp) {
    r["gpu_temp"][std::to_string(idx)] = temp;
    r["inserts"].push_back({{"idx", idx}, {"product_name", "GPU lost"}, {"cur_temp", temp}});
    return r;
  };
  struct Case {
    const char* name;
    json report;  // of C.101
    std::string holds;  // its runner's NVIDIA_VISIBLE_DEVICES
    json temps;  // merged gpu_temp
    std::vector<int> idxs;  // merged inserts: VMs first, each in its UUIDs' order
    json vm_uuids;
    std::string says;  // "" for no warning
  } cases[] = {
      {"a correct report", vm_report("C.101", {{UA, "", 55}}), UA,
       {{"0", 30.0}, {"1", 31.0}, {"2", 55.0}, {"3", 66.0}}, {2, 3, 1, 0}, {{"C.101", {UA}}, {"C.102", {UB}}}, ""},
      {"another instance's UUID", vm_report("C.101", {{UB, "", 120}}), UA,
       {{"0", 30.0}, {"1", 31.0}, {"3", 66.0}}, {3, 1, 0}, {{"C.101", json::array()}, {"C.102", {UB}}},
       "left out 1 GPU(s) that are not its instance's host GPUs (" + UB + ")"},
      {"the host's own GPU", vm_report("C.101", {{U0, "", 120}}), UA,
       {{"0", 30.0}, {"1", 31.0}, {"3", 66.0}}, {3, 1, 0}, {{"C.101", json::array()}, {"C.102", {UB}}},
       "left out 1 GPU(s)"},
      {"a made-up UUID", vm_report("C.101", {{MADE_UP, "", 120}}), UA,
       {{"0", 30.0}, {"1", 31.0}, {"3", 66.0}}, {3, 1, 0}, {{"C.101", json::array()}, {"C.102", {UB}}},
       "left out 1 GPU(s)"},
      {"a held UUID the host does not number", vm_report("C.101", {{MADE_UP, "", 120}}), MADE_UP,
       {{"0", 30.0}, {"1", 31.0}, {"3", 66.0}}, {3, 1, 0}, {{"C.101", json::array()}, {"C.102", {UB}}},
       "left out 1 GPU(s)"},
      {"an entry under a foreign index", with_extra(vm_report("C.101", {{UA, "", 55}}), 1, 120), UA,
       {{"0", 30.0}, {"1", 31.0}, {"2", 55.0}, {"3", 66.0}}, {2, 3, 1, 0}, {{"C.101", {UA}}, {"C.102", {UB}}},
       "report of VM C.101: left out 2 entries under indexes of no GPU of its own"},
      {"its own GPU and another's", vm_report("C.101", {{UA, "", 55}, {UB, "", 120}}), UA,
       {{"0", 30.0}, {"1", 31.0}, {"2", 55.0}, {"3", 66.0}}, {2, 3, 1, 0}, {{"C.101", {UA}}, {"C.102", {UB}}},
       "left out 1 GPU(s)"},
      {"a VM that is no running VM instance", vm_report("C.109", {{UA, "", 120}}), UA,
       {{"0", 30.0}, {"1", 31.0}, {"3", 66.0}}, {3, 1, 0}, {{"C.102", {UB}}}, "report of VM C.109 dropped"},
  };
  // In every case the mapping equals host_mapping and the total is 4, so a guest never adds a UUID
  // to the mapping.
  for (const auto& c : cases) {
    auto in = input();
    in.mapping_copy = host_mapping;
    in.host = report_of({{U0, BUS_A, 30}, {U1, BUS_B, 31}});
    in.running_vms = {{"C.101", c.holds}, {"C.102", UB}};
    in.vms = {c.report, vm_report("C.102", {{UB, "", 66}})};
    rig::LogCapture log;
    auto out = merge_vm_reports(in);
    EXPECT_EQ(out.report["gpu_temp"], c.temps) << c.name;
    EXPECT_EQ(insert_idxs(out.report), c.idxs) << c.name;
    EXPECT_EQ(out.report["vm_uuids"], c.vm_uuids) << c.name;
    // The injected "GPU lost" insert never survives, whatever else the case keeps.
    for (const auto& e : out.report["inserts"]) EXPECT_NE(e.value("product_name", ""), "GPU lost") << c.name;
    ASSERT_TRUE(out.mapping.has_value());
    EXPECT_EQ(*out.mapping, host_mapping) << c.name;
    EXPECT_EQ(out.expected_total, 4) << c.name;
    if (c.says.empty())
      EXPECT_EQ(log.text().find("left out"), std::string::npos) << c.name << ": " << log.text();
    else
      EXPECT_NE(log.text().find(c.says), std::string::npos) << c.name << ": " << log.text();
    // One line per report and pass.
    const std::string text = log.text();
    // Counts every occurrence of the C.101 warning in this merge; one line at most is allowed.
    size_t lines = 0;
    for (size_t p = text.find("report of VM C.101: left out"); p != std::string::npos;
         p = text.find("report of VM C.101: left out", p + 1))
      ++lines;
    EXPECT_LE(lines, 1u) << c.name;
  }
}

// The copy is empty, so the stored mapping numbers the GPUs (U1 as 0, U0 as 1). With no stored
// mapping, the host report's own map numbers them by list order. With no host report either, there
// is no mapping and the total is 0.
TEST_F(UuidMerge, EmptyCopyFallsBackToTheStoreThenTheHostReport) {
  auto in = input();
  in.mapping_copy.clear();
  in.host = report_of({{U0, BUS_A, 30}, {U1, BUS_B, 31}});
  in.stored_mapping = [] { return std::optional<std::map<std::string, int>>({{U1, 0}, {U0, 1}}); };
  EXPECT_EQ(merge_vm_reports(in).report["gpu_temp"], json({{"1", 30.0}, {"0", 31.0}}));
  in.stored_mapping = [] { return std::optional<std::map<std::string, int>>(); };
  EXPECT_EQ(merge_vm_reports(in).report["gpu_temp"], json({{"0", 30.0}, {"1", 31.0}}));
  in.host = json();
  rig::LogCapture log;
  auto out = merge_vm_reports(in);
  EXPECT_NE(log.text().find("could not find valid uuid_idx_mapping"), std::string::npos);
  EXPECT_FALSE(out.mapping.has_value());
  EXPECT_EQ(out.expected_total, 0);
}

// A bad VM report is left out whole; the host and the other VMs still go in.
TEST_F(UuidMerge, HostileReportsDropOnlyThemselves) {
  // Forty UUIDs that pass the format check, generated from i+1 in eight hex digits. The VM holds
  // only UV, so all forty are left out.
  std::vector<Gpu> forty;
  for (int i = 0; i < 40; ++i) {
    char u[64];
    std::snprintf(u, sizeof u, "GPU-%08x-0000-0000-0000-000000000000", i + 1);
    forty.push_back({u, "", 20.0 + i});
  }
  json missing_key = vm_report("C.103", {{UV, "", 44}});
  // The UUID map still says index 0, but gpu_temp has no "0" key, so the report no longer agrees
  // with itself.
  missing_key["gpu_temp"].erase("0");
  json insert_without_idx = vm_report("C.104", {{UV, "", 44}});
  // Placed before the valid insert, so the report's first insert has no idx.
  insert_without_idx["inserts"].insert(insert_without_idx["inserts"].begin(), json{{"product_name", "x"}});
  struct Case {
    const char* name;
    json report;
    std::map<std::string, std::string> running_vms;
    const char* says;
  } cases[] = {
      {"40 UUIDs from a VM given 1 GPU", vm_report("C.102", forty), {{"C.102", UV}}, "left out 40 GPU(s)"},
      {"a VM that is no running VM instance", vm_report("C.109", {{UV, "", 44}}), {}, "it is no running VM instance"},
      {"a gpu_temp without its GPU's key", missing_key, {{"C.103", UV}}, "report of VM C.103 dropped"},
      {"an insert without idx", insert_without_idx, {{"C.104", UV}}, "report of VM C.104 dropped"},
  };
  const std::string good_vm_uuid = "GPU-77777777-7777-7777-7777-777777777777";
  for (const auto& c : cases) {
    auto in = input();
    // Together with the three GPUs from input(), this makes five mapped UUIDs, which gives the
    // mapping size and total of 5 checked below.
    in.mapping_copy[UV] = 4;
    in.mapping_copy[good_vm_uuid] = 3;
    in.running_vms = c.running_vms;
    in.running_vms["C.200"] = good_vm_uuid;
    in.host = report_of({{U0, BUS_A, 30}});
    in.vms = {c.report, vm_report("C.200", {{good_vm_uuid, "", 66}})};
    rig::LogCapture log;
    auto out = merge_vm_reports(in);
    EXPECT_NE(log.text().find(c.says), std::string::npos) << c.name << ": " << log.text();
    // The host, the good VM (its host index 3), nothing of the bad one.
    EXPECT_EQ(out.report["gpu_temp"], json({{"0", 30.0}, {"3", 66.0}})) << c.name;
    // The good VM's insert (3) comes before the host's (0); the bad report adds nothing.
    EXPECT_EQ(insert_idxs(out.report), (std::vector<int>{3, 0})) << c.name;
    EXPECT_EQ(out.report["vm_uuids"].value("C.200", json()), json({good_vm_uuid})) << c.name;
    ASSERT_TRUE(out.mapping.has_value());
    EXPECT_EQ(out.mapping->size(), 5u) << c.name;
    EXPECT_EQ(out.expected_total, 5) << c.name;
  }
}

TEST_F(UuidMerge, HostErrorStaysUnlessVmGpusAccountForEveryGpu) {
  struct Case {
    int mapping_size;
    int vm_gpus;
    bool error;
  } cases[] = {{4, 4, false}, {4, 3, true}, {4, 5, false}, {0, 0, true}};
  for (const auto& c : cases) {
    auto in = input();
    in.mapping_copy.clear();
    for (int i = 0; i < c.mapping_size; ++i) {
      char u[64];
      std::snprintf(u, sizeof u, "GPU-%08x-0000-0000-0000-000000000000", i + 1);
      in.mapping_copy[u] = i;
    }
    // A host report holding only an error, as when nvidia-smi finds no devices.
    in.host = {{"ERROR", "No devices were found"}};
    in.vm_gpus = c.vm_gpus;
    auto out = merge_vm_reports(in);
    EXPECT_EQ(out.report.contains("ERROR"), c.error) << c.mapping_size << " " << c.vm_gpus;
    if (c.error) {
      EXPECT_EQ(out.report["ERROR"], "No devices were found");
    }
  }
}

TEST_F(UuidMerge, VersionsFromTheHostThenTheOldFileThenTheVms) {
  auto in = input();
  in.running_vms = {{"C.101", UV}};
  json vm = vm_report("C.101", {{UV, "", 55}});
  vm["driver_version"] = "vm-driver";
  vm["cuda_version"] = "vm-cuda";
  in.vms = {vm};
  // The host has no driver version, so the old report's is used. The VM's cuda_version is used
  // because neither the host nor the old report has one.
  in.host = report_of({{U0, BUS_A, 30}}, nullptr);
  in.old_report = {{"driver_version", "old-driver"}};
  auto out = merge_vm_reports(in);
  EXPECT_EQ(out.report["driver_version"], "old-driver");
  EXPECT_EQ(out.report["cuda_version"], "vm-cuda");
  // A host value overrides the old report's.
  in.host["driver_version"] = "host-driver";
  EXPECT_EQ(merge_vm_reports(in).report["driver_version"], "host-driver");
  in.vms.clear();
  in.old_report = json();
  in.host.erase("driver_version");
  // With no source left the key is absent, not null.
  EXPECT_FALSE(merge_vm_reports(in).report.contains("driver_version"));
}

// ---- CDI mode ----

class CdiMerge : public ::testing::Test {
 protected:
  VmMergeInput input() {
    VmMergeInput in;
    in.tag = "t:";
    in.cdi = true;
    // The six bus ids at positions 0..5 are the host indexes and give a stored total of 6. The
    // stored mapping gives UV index 4 for UUIDs in a runner's visible devices.
    in.stored_bus_ids = std::vector<std::string>{BUS_A, BUS_B, BUS_C, "00000000:4C:00.0", "00000000:5D:00.0",
                                                 "00000000:6E:00.0"};
    in.stored_mapping = [] { return std::optional<std::map<std::string, int>>({{UV, 4}}); };
    return in;
  }
};

TEST_F(CdiMerge, HostGpusTakeTheirBootOrderPositions) {
  auto in = input();
  // U1 sits at BUS_C, position 2, and U0 at BUS_A, position 0. The inserts follow the host
  // report's order, 2 then 0.
  in.host = report_of({{U1, BUS_C, 31}, {U0, BUS_A, 30}});
  auto out = merge_vm_reports(in);
  EXPECT_EQ(out.report["gpu_temp"], json({{"2", 31.0}, {"0", 30.0}}));
  EXPECT_EQ(insert_idxs(out.report), (std::vector<int>{2, 0}));
  EXPECT_TRUE(out.report["vm_uuids"].is_null());
  // The total is the length of the stored list, and CDI mode returns no mapping.
  EXPECT_EQ(out.expected_total, 6);
  EXPECT_FALSE(out.mapping.has_value());
}

TEST_F(CdiMerge, HostBusIdMissingFromTheStoredListIsLeftOutNotNumberedZero) {
  auto in = input();
  // Bus 99 is not in the stored list, so that GPU is dropped; U0 at BUS_B keeps index 1.
  in.host = report_of({{U1, "00000000:99:00.0", 31}, {U0, BUS_B, 30}});
  rig::LogCapture log;
  auto out = merge_vm_reports(in);
  EXPECT_EQ(out.report["gpu_temp"], json({{"1", 30.0}}));
  EXPECT_EQ(insert_idxs(out.report), (std::vector<int>{1}));
  EXPECT_NE(log.text().find("00000000:99:00.0) is not among the stored boot-order bus ids"), std::string::npos);
}

TEST_F(CdiMerge, HostWithoutBusInfoOrStoredIdsIsNotMerged) {
  auto in = input();
  in.host = report_of({{U0, BUS_A, 30}});
  in.host["ERROR"] = "Unable to determine the device handle";
  // Without stored bus ids nothing is merged, and with a total of 0 the host ERROR stays.
  in.stored_bus_ids.reset();
  rig::LogCapture log;
  auto out = merge_vm_reports(in);
  EXPECT_NE(log.text().find("Initialized in CDI mode but pci_bus_ids are missing!"), std::string::npos);
  EXPECT_TRUE(out.report["gpu_temp"].is_null());
  EXPECT_EQ(out.expected_total, 0);  // not established: the host's error stays
  EXPECT_EQ(out.report["ERROR"], "Unable to determine the device handle");
  in = input();
  in.host = json();  // every GPU in use: not fetched
  auto out2 = merge_vm_reports(in);
  EXPECT_NE(log.text().find("does not contain PCI bus info"), std::string::npos);
  EXPECT_TRUE(out2.report["inserts"].is_null());
}

TEST_F(CdiMerge, HostIndexBeyondItsBusListDropsTheHostOnly) {
  auto in = input();
  in.host = report_of({{U0, BUS_A, 30}});
  // idx 7 is past the host's one-entry bus list, so the whole host part is dropped. The VM's GPU
  // still lands at index 2 from its runner's "2".
  in.host["inserts"].push_back({{"idx", 7}, {"product_name", "ghost"}});
  in.running = {{"C.101", "2"}};
  in.vms = {vm_report("C.101", {{UV, "", 55}})};
  rig::LogCapture log;
  auto out = merge_vm_reports(in);
  EXPECT_NE(log.text().find("host GPU data not merged"), std::string::npos);
  EXPECT_EQ(insert_idxs(out.report), (std::vector<int>{2}));
  EXPECT_EQ(out.report["gpu_temp"], json({{"2", 55.0}}));
}

TEST_F(CdiMerge, VmGpusTakeTheIndexesOfTheirRunner) {
  auto in = input();
  // The VM's indexes 0 and 1 take the runner's 2 and 5. Its third GPU, index 2, has no position,
  // so it is logged and dropped.
  in.running = {{"C.101", "2,5"}};
  in.vms = {vm_report("C.101", {{UV, "", 50}, {U2, "", 51}, {U1, "", 52}})};
  rig::LogCapture log;
  auto out = merge_vm_reports(in);
  EXPECT_EQ(out.report["gpu_temp"], json({{"2", 50.0}, {"5", 51.0}}));
  EXPECT_EQ(insert_idxs(out.report), (std::vector<int>{2, 5}));
  EXPECT_NE(log.text().find("nvidia_smi for VM C.101 has GPU index 2 but only has 2 assigned GPUs"),
            std::string::npos);
}

TEST_F(CdiMerge, UuidIdentifiersResolveThroughTheStoredMapping) {
  auto in = input();
  // UV resolves through the stored mapping to 4. The second UUID is unknown, so it is logged, and
  // the VM's second GPU has no index and is left out.
  in.running = {{"C.101", UV + ",GPU-00000000-0000-0000-0000-00000000dead"}};
  in.vms = {vm_report("C.101", {{UV, "", 50}, {U2, "", 51}})};
  rig::LogCapture log;
  auto out = merge_vm_reports(in);
  EXPECT_EQ(out.report["gpu_temp"], json({{"4", 50.0}}));
  EXPECT_NE(log.text().find("Unable to recognize GPU identifier GPU-00000000-0000-0000-0000-00000000dead for "
                            "NVIDIA_VISIBLE_DEVICES for VM C.101."),
            std::string::npos);
}

TEST_F(CdiMerge, UnknownDomainAndBadMetricKeyDropOnlyTheirReport) {
  auto in = input();
  in.running = {{"C.101", "1"}, {"C.102", "3"}};
  json bad = vm_report("C.102", {{UV, "", 50}});
  // A metric key that is no index makes C.102's report drop whole.
  bad["gpu_util"]["zero"] = 1.0;
  // C.999 has no runner, so it is only logged. C.101's single GPU takes its runner's index 1, next
  // to the host's 0.
  in.vms = {vm_report("C.999", {{UV, "", 40}}), bad, vm_report("C.101", {{U2, "", 41}})};
  in.host = report_of({{U0, BUS_A, 30}});
  rig::LogCapture log;
  auto out = merge_vm_reports(in);
  EXPECT_NE(log.text().find("got nvidia_smi for VM C.999, which does not seem to be a Tarn instance!"),
            std::string::npos);
  EXPECT_NE(log.text().find("report of VM C.102 dropped"), std::string::npos);
  EXPECT_EQ(out.report["gpu_temp"], json({{"0", 30.0}, {"1", 41.0}}));
  EXPECT_EQ(insert_idxs(out.report), (std::vector<int>{0, 1}));
}

TEST_F(CdiMerge, HostErrorAgainstTheStoredTotal) {
  struct Case {
    int vm_gpus;
    bool error;
  } cases[] = {{6, false}, {5, true}};
  for (const auto& c : cases) {
    auto in = input();
    // With no bus info the expected total stays the stored 6. VM GPUs of 6 remove the host ERROR;
    // 5 keep it.
    in.host = report_of({});  // bus information of no GPU: the total is the stored one
    in.host["ERROR"] = "No devices were found";
    in.vm_gpus = c.vm_gpus;
    auto out = merge_vm_reports(in);
    EXPECT_EQ(out.expected_total, 6);
    EXPECT_EQ(out.report.contains("ERROR"), c.error) << c.vm_gpus;
  }
}

}  // namespace
