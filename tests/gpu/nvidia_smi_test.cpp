// The NVIDIA host layer against stand-ins: GPU count, NVLink figures, the
// UUID mapping and its checks, device arguments, GPU assignment, the report
// file, the bandwidth test and the layer mutex across fork.
#include "gpu/Nvidia_smi.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "foundation/store.h"
#include "gpu/amd_smi.h"
#include "tests/gpu/fake_rocm_smi.h"
#include "tests/gpu/nvidia_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/scratch.h"

namespace tarn::testing {
namespace {

using namespace std::chrono_literals;
using V = std::vector<std::string>;

// ---- GPU count --------------------------------------------------------------

class NvidiaCount : public NvidiaFixture {};

// Each case gives the text passed to get_num_gpus_from_smi_xml, the count it must return and
// whether the parse-failure message is printed. Text between the tags is read as a leading integer
// ("3 extra" gives 3). Empty text between the tags gives 0 with no message. A non-number, a
// missing or unclosed tag, or tags in the wrong order give 0 and print the message.
TEST_F(NvidiaCount, FromSmiXmlTable) {
  // mock_smi only keeps the layer from running nvidia-smi; the parsing function is called directly
  // with each case's text.
  auto l = layer({{"mock_smi", ""}});
  struct Case {
    std::string text;
    int n;
    bool message;
  } cases[] = {
      {"<nvidia_smi_log><attached_gpus>8</attached_gpus></nvidia_smi_log>", 8, false},
      {"<attached_gpus> 3 extra</attached_gpus>", 3, false},
      // Empty: no GPU, never -1 (which passed the choice's "not 0" test).
      {"<attached_gpus></attached_gpus>", 0, false},
      {"<attached_gpus>x</attached_gpus>", 0, true},
      {"", 0, true},
      {"<attached_gpus>4", 0, true},
      {"</attached_gpus><attached_gpus>", 0, true},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(l->get_num_gpus_from_smi_xml(c.text), c.n) << c.text;
    const bool printed = ::testing::internal::GetCapturedStdout().find("exception parsing nvidia-smi -x -q ") !=
                         std::string::npos;
    EXPECT_EQ(printed, c.message) << c.text;
  }
}

// skip_nv reports 1 GPU and mock_smi reports 2, and neither runs nvidia-smi. Without a mode, the
// count comes from one `nvidia-smi -x -q` run that answers with the three configured GPUs.
TEST_F(NvidiaCount, ModesAndStandIn) {
  EXPECT_EQ(layer({{"skip_nv", ""}})->get_num_gpus(), 1);
  EXPECT_EQ(layer({{"mock_smi", ""}})->get_num_gpus(), 2);
  EXPECT_TRUE(smi_calls().empty());

  // smi() writes the scenario the scripted nvidia-smi answers with; smi_calls() returns the
  // argument list of each run it recorded.
  smi({{"gpus", json::array({{{"uuid", kUuids[0]}}, {{"uuid", kUuids[1]}}, {{"uuid", kUuids[2]}}})}});
  EXPECT_EQ(layer()->get_num_gpus(), 3);
  ASSERT_EQ(smi_calls().size(), 1u);
  EXPECT_EQ(smi_calls()[0], json::array({"-x", "-q"}));
}

// A missing binary and a run that finds no devices both count as 0 GPUs, unlike a hang (next
// test), which must not be read as a count.
TEST_F(NvidiaCount, MissingOrFailingNvidiaSmiIsZero) {
  ::unlink((bin + "/nvidia-smi").c_str());
  ::testing::internal::CaptureStdout();
  // With the binary removed the count is 0; the captured stdout is dropped only to keep the test
  // output quiet.
  EXPECT_EQ(layer()->get_num_gpus(), 0);
  ::testing::internal::GetCapturedStdout();

  // The script is linked back in before the "nodevices" scenario, so this half exercises a run
  // that answers rather than a missing file.
  link(std::string(OSTRID_SOURCE_DIR) + "/tests/standins/nvidia_smi.py", "nvidia-smi");
  smi({{"mode", "nodevices"}});
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(layer()->get_num_gpus(), 0);
  ::testing::internal::GetCapturedStdout();
}

// A hung nvidia-smi must raise runtime_error with this exact message instead of returning a
// number.
TEST_F(NvidiaCount, HangingNvidiaSmiIsUnknownNotZero) {
  smi({{"mode", "hang"}});
  auto l = layer();
  auto t0 = std::chrono::steady_clock::now();
  try {
    l->get_num_gpus();
    FAIL() << "a hung nvidia-smi gave a count";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "nvidia-smi -x -q did not answer within 10 s: GPU count unknown");
  }
  // The 20 s bound checks that the call gives up near its own 10 s limit rather than waiting on
  // the hung process.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
}

// In CDI mode the count is the number of stored PCI bus ids: 3 here, although nvidia-smi lists one
// GPU and mock_smi alone would report 2.
TEST_F(NvidiaCount, CdiModeCountsStoredBusIds) {
  auto l = layer({{"mock_smi", ""}});
  write_to_store("pci_bus_ids", V{"00000000:10:00.0", "00000000:21:00.0", "00000000:31:00.0"},
                 serialize_string_array, deserialize_bus_id_array);
  l->cdi_ = true;
  smi({{"gpus", json::array({{{"uuid", kUuids[0]}}})}});
  EXPECT_EQ(l->get_num_gpus(), 3);
}

// ---- NVLink ------------------------------------------------------------------

TEST(ParseNvlink, Table) {
  // Each "GPU" line starts an entry whose uuid is "GPUID", whatever UUID text the line carries.
  // Each "Link n: x GB/s" line adds x, and "<inactive>" adds nothing, so GPU 1 has no speeds.
  auto links = parse_nvlink("GPU 0: A (UUID: GPU-a)\n\t Link 0: 25 GB/s\n\t Link 1: 25 GB/s\nGPU 1: B\n\t Link 0: <inactive>\n");
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].uuid, "GPUID");
  EXPECT_EQ(links[0].link_speeds, (V{"25", "25"}));
  EXPECT_TRUE(links[1].link_speeds.empty());

  // A link line before any GPU line is filed under key -1. "25.5x" and "1e999" become "0". The "7
  // GB/s extra" line adds nothing, so GPU 0 ends with two entries, not three.
  links = parse_nvlink("   Link 0:   25.5x   GB/s  \nGPU 0\n Link 0: 25.5x GB/s\n Link 1: 1e999 GB/s\n Link 2: 7 GB/s extra\n");
  EXPECT_EQ(links.at(-1).link_speeds, V{"0"});
  EXPECT_EQ(links.at(0).link_speeds, (V{"0", "0"}));
}

class NvidiaLinks : public NvidiaFixture {
 protected:
  // changed is preset to true, so a call that never writes it shows as true; the mock test relies
  // on this.
  std::vector<json> read(Nvidia_smi& l, bool& changed) {
    std::vector<json> items;
    changed = true;
    EXPECT_EQ(l.get_gpu_smi_link_info(items, changed), 1);
    return items;
  }
};

// The cases run in order against one layer, so "changed" compares each text with the previous
// case's. nvidia_bw is the sum over a GPU's links: 25 + 25 gives 50 for idx 0. GPU 1, with only an
// inactive link, gets no item.
TEST_F(NvidiaLinks, ItemsAndChangeTable) {
  auto l = layer();
  struct Case {
    std::string text;
    std::vector<json> items;
    bool changed;
  } cases[] = {
      {"GPU 0: A\n Link 0: 25 GB/s\n Link 1: 25 GB/s\nGPU 1: B\n Link 0: <inactive>\n",
       {{{"gpu_uuid", "GPUID"}, {"idx", 0}, {"nvlink_bw", 50.0}}}, true},
      // The same text again: items again, no change.
      {"GPU 0: A\n Link 0: 25 GB/s\n Link 1: 25 GB/s\nGPU 1: B\n Link 0: <inactive>\n",
       {{{"gpu_uuid", "GPUID"}, {"idx", 0}, {"nvlink_bw", 50.0}}}, false},
      // Link lines before any GPU line, or no GPU at all: no item, and the
      // walk ends (it used to insert entries for ever).
      {" Link 0: 25 GB/s\nGPU 0: A\n Link 0: 5 GB/s\n", {{{"gpu_uuid", "GPUID"}, {"idx", 0}, {"nvlink_bw", 5.0}}}, true},
      {"No devices were found\n", {}, true},
      {" Link 0: 25 GB/s\n Link 1: 25 GB/s\n", {}, true},
      // Under nine characters never counts as a change.
      {"GPU 0: A", {}, false},
      {"GPU 0: A\n L 0: 0.005 GB/s\n L 1: 0.005 GB/s\n L 2: 0.005 GB/s\n",
       {{{"gpu_uuid", "GPUID"}, {"idx", 0}, {"nvlink_bw", 0.005f + 0.005f + 0.005f}}}, true},
      {"GPU 0: A\n L 0: 0.005 GB/s\n L 1: 0.005 GB/s\n", {}, true},
      {"GPU 0: A\n L 0: 25.5x GB/s\n", {}, true},
      {"GPU 0: A\nGPU 1: B\nGPU 2: C\n L 0: 1 GB/s\n", {{{"gpu_uuid", "GPUID"}, {"idx", 2}, {"nvlink_bw", 1.0}}}, true},
  };
  for (const auto& c : cases) {
    // get_gpu_smi_link_info reads this file, which make_gpu_smi_link_info normally writes.
    rig::write_file(dir + "/nvidia_smi_nvl.txt", c.text);
    bool changed = false;
    auto items = read(*l, changed);
    EXPECT_EQ(json(items), json(c.items)) << c.text;
    EXPECT_EQ(changed, c.changed) << c.text;
  }
  ::unlink((dir + "/nvidia_smi_nvl.txt").c_str());
  // Once the file is gone, the read gives no items and reports no change, even though the flag
  // came in as true.
  bool changed = true;
  EXPECT_TRUE(read(*l, changed).empty());
  EXPECT_FALSE(changed);
}

// In mock mode make_gpu_smi_link_info returns 1 without running nvidia-smi. The read ignores the
// file on disk and leaves changed as it was.
TEST_F(NvidiaLinks, MockModeTouchesNothing) {
  auto l = layer({{"mock_smi", ""}});
  rig::write_file(dir + "/nvidia_smi_nvl.txt", "GPU 0: A\n Link 0: 25 GB/s\n");
  std::vector<json> items;
  bool changed = true;
  EXPECT_EQ(l->make_gpu_smi_link_info(), 1);
  EXPECT_EQ(l->get_gpu_smi_link_info(items, changed), 1);
  EXPECT_TRUE(items.empty());
  EXPECT_TRUE(changed);
  EXPECT_TRUE(smi_calls().empty());
}

// make_gpu_smi_link_info forks a child that runs nvidia-smi and rewrites the file; wait_child
// reaps it. The first run under the default scenario writes real link lines.
TEST_F(NvidiaLinks, RefreshReplacesTheTextOnlyOnSuccess) {
  auto l = layer();
  EXPECT_EQ(l->make_gpu_smi_link_info(), 1);
  EXPECT_EQ(wait_child(*l), 0);
  const std::string first = rig::read_file(dir + "/nvidia_smi_nvl.txt");
  EXPECT_NE(first.find("Link 0: 25 GB/s"), std::string::npos);

  // A hang and an exit with status 3 must both leave the first text in place, and the child still
  // exits 0 in both cases.
  for (json scen : {json{{"mode", "hang"}}, json{{"mode", "exit"}, {"exit_code", 3}, {"message", "boom"}}}) {
    smi(scen);
    EXPECT_EQ(l->make_gpu_smi_link_info(), 1);
    EXPECT_EQ(wait_child(*l), 0);
    EXPECT_EQ(rig::read_file(dir + "/nvidia_smi_nvl.txt"), first) << scen.dump();
  }
}

// ---- UUID mapping codec and lookups --------------------------------------------

TEST(UuidMappingCodec, RoundTripAndHostileEntries) {
  // Serialization is compact JSON in the map's sorted key order, which puts kUuids[1] before
  // kUuids[0]. Deserializing that text gives back the same map.
  std::map<std::string, int> m{{kUuids[1], 1}, {kUuids[0], 0}};
  auto text = serialize_uuid_idx_mapping(m);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"" + kUuids[1] + "\":1,\"" + kUuids[0] + "\":0}");
  EXPECT_EQ(deserialize_uuid_idx_mapping(*text), m);

  // deserialize_uuid_idx_mapping returns nullopt when nothing valid remains, and that includes an
  // empty object. Keys must pass its check: the shell-syntax key and the listed UUID-shaped key
  // are both refused. Values must be integers from 0 to 1023: 1023 passes, while 1024, -1, 2^31,
  // 1.5 and "0" are refused. In mixed input only the bad entries are dropped.
  struct Case {
    std::string text;
    std::optional<std::map<std::string, int>> want;
  } cases[] = {
      {"{}", std::nullopt},
      {"[]", std::nullopt},
      {"not json", std::nullopt},
      {"{\"" + kUuids[0] + "\":\"0\"}", std::nullopt},
      {"{\"GPU-$(reboot)\":0}", std::nullopt},
      {"{\"GPU-E1B9F8D5-C94E-D11C-53CC-16951D34F0E4\":0}", std::nullopt},
      {"{\"" + kUuids[0] + "\":2147483648}", std::nullopt},
      {"{\"" + kUuids[0] + "\":-1}", std::nullopt},
      {"{\"" + kUuids[0] + "\":1024}", std::nullopt},
      {"{\"" + kUuids[0] + "\":1.5}", std::nullopt},
      {"{\"" + kUuids[0] + "\":1023}", std::map<std::string, int>{{kUuids[0], 1023}}},
      // Bad entries go, good ones stay.
      {"{\"" + kUuids[0] + "\":0,\"GPU-x;rm -rf /\":1,\"" + kUuids[1] + "\":99999999999}",
       std::map<std::string, int>{{kUuids[0], 0}}},
  };
  for (const auto& c : cases) EXPECT_EQ(deserialize_uuid_idx_mapping(c.text), c.want) << c.text;
}

// get_bus_and_node_from_smi_json pairs each pci_bus_id with its minor number from
// pci_and_minor_no_info. An empty array gives an empty list, not nullopt. A missing key, an entry
// without minor_number, or a non-string bus id gives nullopt.
TEST(BusAndNode, Table) {
  auto pairs = get_bus_and_node_from_smi_json(json::parse(mock_gpu_report_text()));
  ASSERT_TRUE(pairs);
  EXPECT_EQ(*pairs, (std::vector<std::pair<std::string, int>>{{"00000000:10:00.0", 0}, {"00000000:21:00.0", 1}}));
  EXPECT_EQ(get_bus_and_node_from_smi_json(json{{"pci_and_minor_no_info", json::array()}}),
            (std::vector<std::pair<std::string, int>>{}));
  EXPECT_FALSE(get_bus_and_node_from_smi_json(json::object()));
  EXPECT_FALSE(get_bus_and_node_from_smi_json(json{{"pci_and_minor_no_info", {{{"pci_bus_id", "x"}}}}}));
  EXPECT_FALSE(get_bus_and_node_from_smi_json(json{{"pci_and_minor_no_info", {{{"pci_bus_id", 1}, {"minor_number", 0}}}}}));
}

class NvidiaIdentity : public NvidiaFixture {
 protected:
  void store_mapping(const std::map<std::string, int>& m) {
    // store_mapping goes through the checked serializer, unlike store_raw_mapping below.
    ASSERT_TRUE(write_to_store("uuid-idx-mapping", m, serialize_uuid_idx_mapping, deserialize_uuid_idx_mapping));
  }
  // The text is written as version v1 with HEAD pointing to it, bypassing the serializer, so
  // readers see unchecked stored text. The relative mkdir and symlink paths assume the working
  // directory is dir, as the absolute write path beside them shows.
  void store_raw_mapping(const std::string& text) {
    ::mkdir("uuid-idx-mapping", 0755);
    rig::write_file(dir + "/uuid-idx-mapping/v1", text);
    ::symlink("v1", "uuid-idx-mapping/HEAD");
  }
};

// With no stored mapping and no report file, the lookup gives nullopt. With indexes 0 and 2
// stored, a repeated index is repeated in the output. Index 1, inside the range but unknown, gives
// "". Index 3, beyond the largest, and -1 give nullopt.
TEST_F(NvidiaIdentity, MapIdxsToUuids) {
  {
    auto l = layer();
    EXPECT_FALSE(l->map_idxs_to_uuids({0}));  // nothing known anywhere
  }
  store_mapping({{kUuids[0], 0}, {kUuids[2], 2}});
  auto l = layer();
  EXPECT_EQ(l->map_idxs_to_uuids({0, 0}), (V{kUuids[0], kUuids[0]}));
  EXPECT_EQ(l->map_idxs_to_uuids({1}), V{""});
  EXPECT_EQ(l->map_idxs_to_uuids({}), V{});
  EXPECT_FALSE(l->map_idxs_to_uuids({3}));
  EXPECT_FALSE(l->map_idxs_to_uuids({-1}));
}

// Both UUIDs claim index 0; the one later in sorted key order is kept.
TEST_F(NvidiaIdentity, TwoUuidsOnOneIndexLaterWins) {
  store_mapping({{kUuids[0], 0}, {kUuids[1], 0}});
  EXPECT_EQ(layer()->map_idxs_to_uuids({0}), V{kUuids[0]});  // "GPU-e..." sorts after "GPU-1..."
}

// Both stored entries fail the check (a bad key and 2147483648), so no mapping is left. Both the
// lookup and device_args then give nullopt.
TEST_F(NvidiaIdentity, HostileStoredMappingNeverReachesTheArguments) {
  store_raw_mapping("{\"GPU-$(reboot)\":0,\"" + kUuids[1] + "\":2147483648}");
  auto l = layer();
  EXPECT_FALSE(l->map_idxs_to_uuids({0}));
  EXPECT_FALSE(l->device_args({0}));
}

// Without a stored mapping, the mapping comes from the report file's uuid_idx_mapping.
TEST_F(NvidiaIdentity, MappingFromTheReportFile) {
  auto l = layer();
  rig::write_file(kGpuReportFile, mock_gpu_report_text());
  EXPECT_EQ(l->get_uuid_idx_mapping(), (std::map<std::string, int>{{kUuids[0], 0}, {kUuids[1], 1}}));
  // A rewrite in progress: one stray character at the end is forgiven.
  rig::write_file(kGpuReportFile, mock_gpu_report_text() + "x");
  EXPECT_EQ(l->get_uuid_idx_mapping(), (std::map<std::string, int>{{kUuids[0], 0}, {kUuids[1], 1}}));
  // A report cut to 40 characters is more than one stray character, so no mapping is read.
  rig::write_file(kGpuReportFile, mock_gpu_report_text().substr(0, 40));
  EXPECT_FALSE(l->get_uuid_idx_mapping());
  // Entries that fail the key or range check (5000 > 1023) leave no mapping.
  rig::write_file(kGpuReportFile, "{\"uuid_idx_mapping\":{\"GPU-AAAA\":0,\"" + kUuids[2] + "\":5000}}");
  EXPECT_FALSE(l->get_uuid_idx_mapping());
  // A stored mapping wins over the file; {} counts as none stored.
  store_raw_mapping("{}");
  rig::write_file(kGpuReportFile, mock_gpu_report_text());
  EXPECT_EQ(l->get_uuid_idx_mapping()->size(), 2u);
}

// freeze_uuid_idx_mapping stores only entries that pass the check, so "GPU-nothex" is dropped and
// kUuids[0] keeps index 0. A later freeze with a different GPU set still returns true but leaves
// the first stored mapping unchanged.
TEST_F(NvidiaIdentity, FreezeStoresOnlyCheckedEntriesAndNeverReplaces) {
  smi({{"gpus", json::array({{{"uuid", kUuids[0]}, {"bus_id", "00000000:10:00.0"}},
                             {{"uuid", "GPU-nothex"}, {"bus_id", "00000000:21:00.0"}}})}});
  auto l = layer();
  EXPECT_TRUE(l->freeze_uuid_idx_mapping());
  EXPECT_EQ(read_from_store("uuid-idx-mapping", deserialize_uuid_idx_mapping),
            (std::map<std::string, int>{{kUuids[0], 0}}));
  smi({{"gpus", json::array({{{"uuid", kUuids[1]}}})}});
  EXPECT_TRUE(layer()->freeze_uuid_idx_mapping());
  EXPECT_EQ(read_from_store("uuid-idx-mapping", deserialize_uuid_idx_mapping),
            (std::map<std::string, int>{{kUuids[0], 0}}));
}

// With nothing stored, even an empty index list gives nullopt. Once two ids are stored, index 1
// gives the second id, and 2 or -1 give nullopt.
TEST_F(NvidiaIdentity, MapIdxsToPciBusIds) {
  auto l = layer();
  EXPECT_FALSE(l->map_idxs_to_pci_bus_ids({}));
  write_to_store("pci_bus_ids", V{"00000000:10:00.0", "00000000:21:00.0"}, serialize_string_array,
                 deserialize_bus_id_array);
  EXPECT_EQ(l->map_idxs_to_pci_bus_ids({1}), V{"00000000:21:00.0"});
  EXPECT_EQ(l->map_idxs_to_pci_bus_ids({}), V{});
  EXPECT_FALSE(l->map_idxs_to_pci_bus_ids({2}));
  EXPECT_FALSE(l->map_idxs_to_pci_bus_ids({-1}));
}

// Outside CDI mode, the arguments are the nvidia runtime plus the comma-joined UUIDs in the order
// requested. If any index lacks a UUID, whether it is a gap like 2 or beyond the end like 4, the
// result is nullopt.
TEST_F(NvidiaIdentity, DeviceArgsTable) {
  store_mapping({{kUuids[0], 0}, {kUuids[1], 1}, {kUuids[2], 3}});
  auto l = layer();
  EXPECT_EQ(l->device_args({0, 1}),
            (V{"--runtime=nvidia", "--env", "NVIDIA_VISIBLE_DEVICES=" + kUuids[0] + "," + kUuids[1]}));
  // A gap: index 2 has no UUID; the instance must not get fewer GPUs.
  EXPECT_FALSE(l->device_args({1, 2}));
  EXPECT_FALSE(l->device_args({4}));
  // In mock mode the "--runtime=nvidia" argument is left out.
  EXPECT_EQ(layer({{"mock_smi", ""}})->device_args({3}), (V{"--env", "NVIDIA_VISIBLE_DEVICES=" + kUuids[2]}));
  l->cdi_ = true;
  // In CDI mode the indexes themselves are passed in the given order, and an empty list still
  // gives the arguments.
  EXPECT_EQ(l->device_args({}), (V{"--runtime=nvidia", "--env", "NVIDIA_VISIBLE_DEVICES="}));
  EXPECT_EQ(l->device_args({2, 0}), (V{"--runtime=nvidia", "--env", "NVIDIA_VISIBLE_DEVICES=2,0"}));
}

// ---- GPU assignment without probes -----------------------------------------------

Container record(const std::string& name, const std::string& status, std::optional<std::string> visible) {
  // NVIDIA_VISIBLE_DEVICES is set only when a value is given; nullopt leaves it absent, which
  // differs from an empty string.
  Container c;
  c.name_ = name;
  c.status_ = status;
  if (visible) c.env_["NVIDIA_VISIBLE_DEVICES"] = *visible;
  return c;
}

// Collects each container's gpu_idxs_ in order so a whole table can be compared at once.
std::vector<std::vector<int32_t>> idxs_of(const std::vector<Container>& cs) {
  std::vector<std::vector<int32_t>> out;
  for (const auto& c : cs) out.push_back(c.gpu_idxs_);
  return out;
}

// Status does not limit assignment: exited containers get indexes too. With no mapping, values are
// read as numbers, and a missing variable or a UUID gives {0}. The returned text is each name
// followed by its comma-joined indexes, each pair ending in a space.
TEST_F(NvidiaIdentity, AssignTable) {
  // No mapping at all: the values are read as numbers.
  {
    auto l = layer({{"mock_smi", ""}});
    std::vector<Container> cs{record("C.5", "running", "0,1"), record("C.7", "exited", "3"),
                              record("C.8", "exited", std::nullopt), record("C.9", "running", kUuids[0])};
    EXPECT_EQ(l->assign_cont_gpus(cs), "C.5 0,1 C.7 3 C.8 0 C.9 0 ");
    EXPECT_EQ(idxs_of(cs), (std::vector<std::vector<int32_t>>{{0, 1}, {3}, {0}, {0}}));
  }
  store_mapping({{kUuids[0], 0}, {kUuids[1], 1}, {kUuids[2], 2}});
  auto l = layer({{"mock_smi", ""}});
  // With a mapping, UUIDs map in the listed order (kUuids[1], kUuids[0] gives {1, 0}). An unknown
  // UUID or an empty value gives {0}, and a plain number is still read as a number.
  std::vector<Container> cs{record("C.1", "running", kUuids[1] + "," + kUuids[0]),
                            record("C.2", "exited", kUuids[2]),
                            record("C.3", "running", "GPU-E1B9F8D5-C94E-D11C-53CC-16951D34F0E4"),
                            record("C.4", "created", ""),
                            record("C.6", "running", "1")};
  l->assign_cont_gpus(cs);
  EXPECT_EQ(idxs_of(cs), (std::vector<std::vector<int32_t>>{{1, 0}, {2}, {0}, {0}, {1}}));
  // CDI mode: indexes kept as they stand.
  l->cdi_ = true;
  std::vector<Container> cdi{record("C.10", "running", "2,1")};
  l->assign_cont_gpus(cdi);
  EXPECT_EQ(cdi[0].gpu_idxs_, (std::vector<int32_t>{2, 1}));
}

// Containers labelled tarn.vm.is_vm take their indexes from the report's vm_uuids, not from the
// variable. C.20 maps to {2, 0}. C.21 drops its bad entries and keeps {1}. C.22, whose value is
// not a list, gets {0}. C.23, absent from vm_uuids, keeps its variable's 5.
TEST_F(NvidiaIdentity, AssignVmRunnersFromCheckedReportUuids) {
  store_mapping({{kUuids[0], 0}, {kUuids[1], 1}, {kUuids[2], 2}});
  json report = json::parse(mock_gpu_report_text());
  report["vm_uuids"] = {{"C.20", {kUuids[2], kUuids[0]}}, {"C.21", {"GPU-$(reboot)", 7, kUuids[1]}}, {"C.22", "x"}};
  rig::write_file(kGpuReportFile, report.dump());
  auto l = layer();
  std::vector<Container> cs;
  for (const char* n : {"C.20", "C.21", "C.22", "C.23"}) {
    cs.push_back(record(n, "running", "5"));
    cs.back().labels_["tarn.vm.is_vm"] = "y";
  }
  l->assign_cont_gpus(cs);
  EXPECT_EQ(idxs_of(cs), (std::vector<std::vector<int32_t>>{{2, 0}, {1}, {0}, {5}}));
}

// used_gpus becomes the union of the running containers' indexes: 2 plus 0 and 1. C.3 is exited,
// so its 3 is left out. The set is also logged.
TEST_F(NvidiaIdentity, UsedGpusFromRunningRecords) {
  auto l = layer({{"mock_smi", ""}});
  std::vector<Container> cs{record("C.1", "running", "2"), record("C.2", "running", "0,1"),
                            record("C.3", "exited", "3")};
  rig::LogCapture logs;
  l->assign_and_update_used_gpus(cs);
  EXPECT_EQ(l->used_gpus_copy(), (std::set<int>{0, 1, 2}));
  EXPECT_TRUE(logs.text().find("assign_and_update_used_gpus() used_gpus: 0,1,2") != std::string::npos);

  // In skip_nv mode both used_gpus and the containers' indexes stay exactly as they were.
  auto skip = layer({{"skip_nv", ""}});
  skip->used_gpus = {7};
  std::vector<Container> untouched{record("C.1", "running", "2")};
  untouched[0].gpu_idxs_ = {9};
  skip->assign_and_update_used_gpus(untouched);
  EXPECT_EQ(skip->used_gpus, std::set<int>{7});
  EXPECT_EQ(untouched[0].gpu_idxs_, std::vector<int32_t>{9});
}

// ---- report file -----------------------------------------------------------------

class NvidiaReport : public NvidiaFixture {};

// The report is written by a forked child as one-line compact JSON equal to the mock report, with
// no nvidia-smi run. The umask is fixed so the 0644 check does not depend on the runner's umask.
TEST_F(NvidiaReport, MockReportWrittenCompactly) {
  auto l = layer({{"mock_smi", ""}});
  ::umask(022);
  EXPECT_EQ(l->make_gpu_smi_json(), 1);
  EXPECT_EQ(wait_child(*l), 0);
  const std::string text = rig::read_file(kGpuReportFile);
  EXPECT_EQ(text, json::parse(mock_gpu_report_text()).dump());
  EXPECT_EQ(text.find('\n'), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(kGpuReportFile, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  auto j = json::parse(text);
  EXPECT_EQ(j["uuid_idx_mapping"][kUuids[0]], 0);
  EXPECT_EQ(j["inserts"][1]["pci_width"], 4);
  EXPECT_TRUE(smi_calls().empty());
}

// The file is held under an open-file-description write lock. The writer child must keep running
// (WNOHANG gives 0) and the old text must stay intact for about 20 × 20 ms. It finishes and writes
// only after the unlock.
TEST_F(NvidiaReport, HeldLockKeepsTheOldReportWhole) {
  rig::write_file(kGpuReportFile, "{\"old\":1}");
  int fd = ::open(kGpuReportFile, O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  // An open-file-description lock: reading the file below closes other
  // descriptors of it, which would drop a classic process lock.
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lk), 0);
  auto l = layer({{"mock_smi", ""}});
  l->make_gpu_smi_json();
  int st = 0;
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(::waitpid(l->last_report_child_, &st, WNOHANG), 0) << "the writer did not wait for the lock";
    EXPECT_EQ(rig::read_file(kGpuReportFile), "{\"old\":1}");
    std::this_thread::sleep_for(20ms);
  }
  // Releasing the lock lets the waiting child write the new report, which the checks below
  // confirm.
  lk.l_type = F_UNLCK;
  ::fcntl(fd, F_OFD_SETLK, &lk);
  ::close(fd);
  EXPECT_EQ(wait_child(*l), 0);
  EXPECT_EQ(rig::read_file(kGpuReportFile), json::parse(mock_gpu_report_text()).dump());
}

// With the scripted nvidia-smi, the report built through the real path carries the two-GPU mapping
// and the PCI entries.
TEST_F(NvidiaReport, FromTheStandInThroughTheScript) {
  auto l = layer();
  l->make_gpu_smi_json();
  EXPECT_EQ(wait_child(*l), 0);
  auto j = json::parse(rig::read_file(kGpuReportFile));
  EXPECT_EQ(j["uuid_idx_mapping"], json({{kUuids[0], 0}, {kUuids[1], 1}}));
  EXPECT_EQ(j["pci_and_minor_no_info"][1]["pci_bus_id"], "00000000:21:00.0");
}

// A hang, or exit status 9 with no output, leaves the old report untouched. The child still exits
// 0.
TEST_F(NvidiaReport, HangingOrSilentNvidiaSmiLeavesTheFile) {
  rig::write_file(kGpuReportFile, "{\"old\":1}");
  for (json scen : {json{{"mode", "hang"}}, json{{"mode", "exit"}, {"exit_code", 9}}}) {
    smi(scen);
    auto l = layer();
    rig::LogCapture logs;
    l->make_gpu_smi_json();
    EXPECT_EQ(wait_child(*l), 0);
    EXPECT_EQ(rig::read_file(kGpuReportFile), "{\"old\":1}") << scen.dump();
  }
  // An error text of nvidia-smi reaches the report as "ERROR".
  smi({{"mode", "exit"}, {"exit_code", 9}, {"message", "NVIDIA-SMI has failed"}});
  // When the failure prints text, the report becomes an object whose only key is "ERROR" and whose
  // value is that text.
  auto l = layer();
  l->make_gpu_smi_json();
  EXPECT_EQ(wait_child(*l), 0);
  EXPECT_EQ(rig::read_file(kGpuReportFile), "{\"ERROR\":\"NVIDIA-SMI has failed\"}");
}

// With nvidia-smi hanging there is no JSON object to return, so the call throws. In mock mode it
// returns the mock report.
TEST_F(NvidiaReport, GetHostReportThrowsOnlyWithoutAJsonObject) {
  smi({{"mode", "hang"}});
  EXPECT_THROW(layer()->get_host_gpu_smi_json(), std::exception);
  EXPECT_EQ(layer({{"mock_smi", ""}})->get_host_gpu_smi_json(), json::parse(mock_gpu_report_text()));
}

// ---- bandwidth test ------------------------------------------------------------

const std::string kBwImageId = "sha256:" + std::string(64, 'b');
// The pull answer carries this digest together with kBwImageId; the run must use the id, not the
// digest.
const std::string kBwDigest = "sha256:" + std::string(64, 'd');

class NvidiaBandwidth : public NvidiaFixture {
 protected:
  // Each bandwidth test starts with three CSV result lines for `docker run`, a pull that reports
  // kBwImageId, and a stored mapping for GPUs 0 and 1.
  void SetUp() override {
    NvidiaFixture::SetUp();
    host({{"run_output",
           "bandwidthTest-H2D-Pinned, Bandwidth = 12.5 GB/s, Size = 1073741824 Bytes, NumDevsUsed = 1\n"
           "bandwidthTest-D2H-Pinned, Bandwidth = 13.2 GB/s, Size = 1073741824 Bytes, NumDevsUsed = 1\n"
           "bandwidthTest-D2D, Bandwidth = 320.0 GB/s, Size = 1073741824 Bytes, NumDevsUsed = 1\n"},
          {"pull", {{"id", kBwImageId}, {"digest", kBwDigest}}}});
    ASSERT_TRUE(write_to_store("uuid-idx-mapping", std::map<std::string, int>{{kUuids[0], 0}, {kUuids[1], 1}},
                               serialize_uuid_idx_mapping, deserialize_uuid_idx_mapping));
  }

  // The docker calls of the stand-in whose first argument is `verb`.
  std::vector<json> docker_calls(const std::string& verb) const {
    std::vector<json> out;
    for (const auto& c : host_calls())
      if (c.at(0) == "docker" && c.size() > 1 && c.at(1) == verb) out.push_back(c);
    return out;
  }
};

// The test pulls its image, then runs the id of the image that pull fetched,
// never the name: docker would take whatever local image holds it.
TEST_F(NvidiaBandwidth, ArgumentVectorAndResult) {
  // There are three host calls: a pull by name, an image lookup ending with the name, and a run of
  // the pulled id with --pull=never. bw_dev_ram is the D2D figure, 320.0. bandwidth_executable is
  // a separate string that still names the image and ends with a space.
  auto l = layer();
  auto r = l->bandwidth_test_json(1);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["gpu_idx"], 1);
  EXPECT_EQ((*r)["bw_dev_ram"], 320.0);
  auto calls = host_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], json({"docker", "pull", "tarnix/test:bandwidth-test-nvidia"}));
  EXPECT_EQ(calls[1].at(1), "image");
  EXPECT_EQ(calls[1].back(), "tarnix/test:bandwidth-test-nvidia");
  EXPECT_EQ(calls[2], json({"docker", "run", "--rm", "--runtime=nvidia", "--env", "NVIDIA_VISIBLE_DEVICES=" + kUuids[1],
                            "--pull=never", kBwImageId, "--csv", "--device=1", "--memory=pinned",
                            "--mode=range", "--start=1073741824", "--end=1073741824", "--increment=1"}));
  EXPECT_EQ(l->bandwidth_executable(1), "docker run --rm --runtime=nvidia --env NVIDIA_VISIBLE_DEVICES=" + kUuids[1] +
                                            " tarnix/test:bandwidth-test-nvidia ");
}

// The AMD layer's test does the same with its own image.
TEST_F(NvidiaBandwidth, TheAmdLayerRunsThePulledIdOfItsImage) {
  // GPU 1 has minor number 129, which becomes /dev/dri/renderD129 in the run arguments. cmd_env_
  // is copied from an NVIDIA layer so the AMD layer finds the same scripted docker.
  auto fake = std::make_shared<amd_test::FakeRocmSmi>();
  fake->gpus.resize(2);
  fake->gpus[1].minor = 129;
  auto l = std::make_shared<AMD_smi>(std::map<std::string, std::string>{{"installpath", dir + "/"}}, fake);
  l->cmd_env_ = layer()->cmd_env_;
  auto r = l->bandwidth_test_json(1);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["gpu_idx"], 1);
  EXPECT_EQ(docker_calls("pull"), (std::vector<json>{json({"docker", "pull", "tarnix/test:bandwidth-test-amd"})}));
  EXPECT_EQ(docker_calls("run"),
            (std::vector<json>{json({"docker", "run", "--rm", "--device=/dev/kfd", "--device=/dev/dri/renderD129",
                                     "--pull=never", kBwImageId, "--csv", "--device=1", "--memory=pinned", "--mode=range",
                                     "--start=1073741824", "--end=1073741824", "--increment=1"})}));
}

// An image that cannot be pulled is no test: the failure goes to the caller
// (which logs it and sends nothing), and nothing runs by the name.
TEST_F(NvidiaBandwidth, ImageThatCannotBePulledRunsNoTest) {
  // The run output here would give figures, so an empty run list proves that no run happened after
  // the failed pull.
  host({{"run_output", "bandwidthTest-D2D, Bandwidth = 999.0 GB/s, Size = 1073741824 Bytes, NumDevsUsed = 1\n"},
        {"pull", "fail"}});
  try {
    layer()->bandwidth_test_json(1);
    FAIL() << "a test ran without its image";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("tarnix/test:bandwidth-test-nvidia could not be pulled"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(docker_calls("pull").size(), 1u);
  EXPECT_TRUE(docker_calls("run").empty());
}

// A GPU in used_gpus and an index with no UUID both give nullopt before any docker call.
TEST_F(NvidiaBandwidth, GpuInUseOrNoArgumentsRunsNothing) {
  auto l = layer();
  l->used_gpus = {1};
  EXPECT_FALSE(l->bandwidth_test_json(1));
  EXPECT_FALSE(l->bandwidth_test_json(5));  // no UUID for 5
  EXPECT_TRUE(host_calls().empty());
}

// The pull may take most of the test's bound. A GPU that the instance pass
// finds taken by a running instance meanwhile is not tested: its figures
// would be the shared GPU's, sent as the host's. A GPU still free is.
TEST_F(NvidiaBandwidth, GpuTakenDuringThePullIsNotTested) {
  // pull_until makes the scripted pull wait until the go file exists. The test thread sits in the
  // pull while a running instance is assigned. Only the instance on GPU 1, the tested index, must
  // stop the run; an instance on GPU 0 must not.
  struct Case {
    std::string started_on;  // the GPU of the instance that starts during the pull
    bool tested;
  } cases[] = {{kUuids[1], false}, {kUuids[0], true}};
  const std::string go = dir + "/pull-go";
  json scenario = json::parse(rig::read_file(bin + "/host_tools.json"));
  scenario["pull_until"] = go;
  host(scenario);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.started_on);
    ::unlink(go.c_str());
    ::unlink((bin + "/host_tools_calls.log").c_str());
    auto l = layer();
    std::optional<json> result;
    std::string failure;
    std::thread test([&] {
      try {
        result = l->bandwidth_test_json(1);
      } catch (const std::exception& e) {
        failure = e.what();
      }
    });
    bool pulling = false;
    // The loop polls the call log for up to 120 s until the pull shows up, so the instance is
    // assigned while the pull is still waiting.
    for (auto until = std::chrono::steady_clock::now() + 120s; !pulling && std::chrono::steady_clock::now() < until;) {
      try {
        pulling = !docker_calls("pull").empty();
      } catch (const std::exception&) {  // a line read while it was written
      }
      if (!pulling) std::this_thread::sleep_for(20ms);
    }
    Container c;
    c.name_ = "C.1";
    c.status_ = "running";
    c.env_["NVIDIA_VISIBLE_DEVICES"] = k.started_on;
    std::vector<Container> conts{c};
    // This updates used_gpus during the pull; releasing the go file next lets bandwidth_test_json
    // go on and see the change.
    l->assign_and_update_used_gpus(conts);
    rig::write_file(go, "");
    test.join();
    ASSERT_TRUE(pulling) << "the pull never started";
    EXPECT_EQ(failure, "");
    EXPECT_EQ(result.has_value(), k.tested);
    EXPECT_EQ(docker_calls("run").size(), k.tested ? 1u : 0u);
    if (result) {
      EXPECT_EQ((*result)["gpu_idx"], 1);
    }
  }
}

// HEAD now points to a version whose keys all fail the check, so no mapping remains and nothing
// runs.
TEST_F(NvidiaBandwidth, HostileStoredKeyRunsNothing) {
  ::unlink("uuid-idx-mapping/HEAD");
  ::symlink("hostile", "uuid-idx-mapping/HEAD");
  rig::write_file(dir + "/uuid-idx-mapping/hostile", "{\"GPU-x; reboot\":0,\"GPU-$(id)\":1}");
  EXPECT_FALSE(layer()->bandwidth_test_json(0));
  EXPECT_TRUE(host_calls().empty());
}

// In mock mode fixed figures come back for index 3 even though it is in used_gpus, and no docker
// call is made.
TEST_F(NvidiaBandwidth, MockFiguresEvenForAGpuInUse) {
  auto l = layer({{"mock_smi", ""}});
  l->used_gpus = {3};
  EXPECT_EQ(l->bandwidth_test_json(3),
            json({{"gpu_idx", 3}, {"bw_cpu_dev", 12.5}, {"bw_dev_cpu", 13.2}, {"bw_dev_ram", 320.0}}));
  EXPECT_TRUE(host_calls().empty());
}

// ---- shared state ---------------------------------------------------------------
// (rebuilds of used_gpus against a reading thread: nvidia_concurrency_test.cpp)

TEST_F(NvidiaBandwidth, ChildForkedWhileAnotherThreadHoldsTheMutexAnswers) {
  // The holder thread keeps layer_mutex_ until gate is unlocked, so the fork happens while another
  // thread holds it. The child's device_args must still answer. alarm(10) ends a stuck child, so
  // the parent's read gets 0 bytes instead of blocking.
  auto l = layer();
  std::mutex gate;
  gate.lock();
  std::atomic<bool> held{false};
  std::thread holder([&] {
    std::lock_guard<ForkSafeMutex> lock(l->layer_mutex_);
    held = true;
    std::lock_guard<std::mutex> wait(gate);
  });
  while (!held) std::this_thread::sleep_for(1ms);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(10);
    auto args = l->device_args({0});
    const char ok = args && args->back() == "NVIDIA_VISIBLE_DEVICES=" + kUuids[0] ? 'y' : 'n';
    (void)!::write(p[1], &ok, 1);
    ::_exit(0);
  }
  ::close(p[1]);
  char got = 0;
  // The answer must be exactly one byte; a child killed by the alarm closes the pipe without
  // writing.
  EXPECT_EQ(::read(p[0], &got, 1), 1);
  EXPECT_EQ(got, 'y');
  ::close(p[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // The gate opens only after the child is reaped, so the mutex stays held in the parent for the
  // child's whole life.
  gate.unlock();
  holder.join();
}

}  // namespace
}  // namespace tarn::testing
