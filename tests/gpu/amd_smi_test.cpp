/*
 * Tests the AMD GPU layer, AMD_smi, in two ways: against the real ROCm SMI library on a host
 * without AMD GPUs, and through the AmdLayer fixture against FakeRocmSmi, a scripted library that
 * the test and the layer share. Each fixture test builds a layer with make(), which loads the
 * fake's GPU list and points installpath at a scratch directory. It then checks device arguments,
 * index assignment, link sums or the JSON report that make_gpu_smi_json writes there. Because the
 * fake is shared, a test can change its script after construction and the layer reads the new
 * values.
 */
#include "gpu/amd_smi.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon/Ostrid.h"
#include "tests/gpu/fake_rocm_smi.h"
#include "tests/support/log_capture.h"
#include "tests/support/scratch.h"

namespace {

using amd_test::FakeGpu;
using amd_test::FakeRocmSmi;
using nlohmann::json;
using tarn::AMD_smi;

class AmdLayer : public ::testing::Test {
 protected:
  // Every fixture test writes into the scratch directory, so one that could not be made stops the
  // test before any layer is built.
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }

  // Replaces the fake's GPUs on each call, so a loop can reuse one fixture. The fake's call counts
  // are not reset.
  std::shared_ptr<AMD_smi> make(std::vector<FakeGpu> gpus, std::map<std::string, std::string> cfg = {}) {
    fake_->gpus = std::move(gpus);
    // The trailing slash matters: the layer joins installpath straight onto file names such as
    // nvidia_smi.json and rocm_info.json.
    if (!cfg.count("installpath")) cfg["installpath"] = dir_.path() + "/";
    return std::make_shared<AMD_smi>(cfg, fake_);
  }
  // Writes the report, expects status 1, and parses the file it left in the scratch directory.
  json report(AMD_smi& layer) {
    EXPECT_EQ(layer.make_gpu_smi_json(), 1);
    return json::parse(rig::read_file(dir_.path() + "/nvidia_smi.json"));
  }

  rig::InTempDir dir_{"amd"};
  // Shared with the layer, so changes made after make(), such as new links, are seen by later
  // queries.
  std::shared_ptr<FakeRocmSmi> fake_ = std::make_shared<FakeRocmSmi>();
};

// ---- the real library: this host has no AMD GPU ----

TEST(AmdRealLibrary, ChosenAmdFailsWithTheLibrarysInitError) {
  // Naming AMD explicitly makes the init failure escape as an exception instead of falling back to
  // other layers.
  tarn::conf_t amd{{"gpu_type", "amd"}};
  try {
    tarn::choose_gpu_layer(amd, tarn::GpuLayerFactories::builtin(), [] { return false; }, [] { return false; });
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Error initializing rocm-smi.");
  }
}

TEST(AmdRealLibrary, AutomaticDetectionFallsThroughToNoGpus) {
  // With no gpu_type, detection logs the AMD miss on stdout and ends with the general no-GPU
  // error.
  tarn::conf_t detect;
  ::testing::internal::CaptureStdout();
  try {
    tarn::choose_gpu_layer(detect, tarn::GpuLayerFactories::builtin(), [] { return false; }, [] { return false; });
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "No GPUs detected");
  }
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("no AMD gpus detected"), std::string::npos);
}

// A host without the library: the layer fails as on a host without AMD GPUs.
TEST(AmdRealLibrary, MissingLibraryFailsLikeAHostWithoutAmdGpus) {
  rig::LogCapture log;
  // Loading a library that does not exist returns null and logs the file name instead of throwing.
  EXPECT_EQ(tarn::RocmSmiApi::load("librocm_smi64.so.missing"), nullptr);
  EXPECT_NE(log.text().find("cannot load rocm-smi (librocm_smi64.so.missing)"), std::string::npos) << log.text();
  try {
    // A null API gives the same init error as a library whose init fails.
    AMD_smi layer({}, tarn::RocmSmiApi::load("librocm_smi64.so.missing"));
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Error initializing rocm-smi.");
  }
  // Debian's library loads, without the revision query of newer releases.
  EXPECT_NE(tarn::RocmSmiApi::real(), nullptr);
}

// ---- construction ----

TEST_F(AmdLayer, InitFailureThrowsTheFixedText) {
  // Only the status of init is scripted, and construction already turns it into the exception.
  fake_->init_status = RSMI_STATUS_INIT_ERROR;
  try {
    make({FakeGpu{}});
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Error initializing rocm-smi.");
  }
}

TEST_F(AmdLayer, ListsEveryGpuWithItsRenderNodeAndCountsThem) {
  FakeGpu a, b;
  a.minor = 128;
  b.minor = 129;
  rig::LogCapture log;
  auto layer = make({a, b});
  ASSERT_EQ(layer->gpus().size(), 2u);
  // Each entry pairs the render minor with the GPU's index: GPU 1 with minor 129 gives (129, 1).
  EXPECT_EQ(layer->gpus()[1], std::make_pair(129, 1));
  EXPECT_NE(log.text().find("Added: gpu @ idx 1 and renderD 129"), std::string::npos);
  tarn::OstridList list([](const std::vector<std::string>&) { return tarn::ExecOut{0, "", ""}; });
  // init returns the GPU count and sets num_gpus_. The fake's init count of 1 shows ROCm SMI was
  // initialised only once in all.
  EXPECT_EQ(layer->init(list), 2);
  EXPECT_EQ(layer->num_gpus_, 2);
  EXPECT_EQ(fake_->calls["init"], 1);
}

// ---- device arguments ----

TEST_F(AmdLayer, DeviceArgsNameTheRenderNodesInTheGivenOrder) {
  FakeGpu a, b;
  a.minor = 128;
  b.minor = 130;
  auto layer = make({a, b});
  using V = std::vector<std::string>;
  // /dev/kfd always comes first, even for an empty list.
  EXPECT_EQ(layer->device_args({}), V({"--device=/dev/kfd"}));
  // Nodes follow the order of the indexes, so {1, 0} gives renderD130 before renderD128. A
  // repeated index repeats its node.
  EXPECT_EQ(layer->device_args({1, 0}), V({"--device=/dev/kfd", "--device=/dev/dri/renderD130",
                                            "--device=/dev/dri/renderD128"}));
  EXPECT_EQ(layer->device_args({1, 1}),
            V({"--device=/dev/kfd", "--device=/dev/dri/renderD130", "--device=/dev/dri/renderD130"}));
}

TEST_F(AmdLayer, DeviceArgsRefuseAnIndexOffTheListOrAnUnknownNode) {
  FakeGpu a, b;
  // GPU b gets no render minor, so its node is unknown.
  b.fails = {"minor"};
  rig::LogCapture log;
  auto layer = make({a, b});
  EXPECT_NE(log.text().find("Error response from rocm-smi: unable to gpu render node."), std::string::npos);
  // A GPU with no render node stays in gpus(); only the requests that name it fail.
  ASSERT_EQ(layer->gpus().size(), 2u);  // still listed
  EXPECT_FALSE(layer->device_args({2}).has_value());
  EXPECT_FALSE(layer->device_args({-1}).has_value());
  // One bad index refuses the whole list, even though index 0 alone works.
  EXPECT_FALSE(layer->device_args({0, 1}).has_value());
  EXPECT_TRUE(layer->device_args({0}).has_value());
  // The bandwidth test then does not run either.
  EXPECT_FALSE(layer->bandwidth_executable(1).has_value());
}

// ---- instance GPU indexes ----

TEST(AmdFromString, ReadsPiecesLikeStrtol) {
  // Each piece between commas is read as strtol would: blanks and leading digits count, and
  // anything else gives 0. So "" gives {0}, "2," gives {2,0} and ",," gives {0,0,0}.
  struct Case {
    const char* text;
    std::vector<int> want;
  } cases[] = {
      {"", {0}}, {"0,1", {0, 1}}, {"2,", {2, 0}}, {"a,3", {0, 3}}, {" 4,5x", {4, 5}}, {",,", {0, 0, 0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tarn::from_string<std::vector<int>>(c.text, ","), c.want) << "'" << c.text << "'";
}

// Worked rule: TARN_DEVICE_IDXS wins over NVIDIA_VISIBLE_DEVICES ("0,1" over "3"). Without either
// variable, the container keeps the gpu_idxs_ it had.
TEST_F(AmdLayer, AssignTakesTarnDeviceIdxsFirstThenVisibleDevices) {
  auto layer = make({FakeGpu{}});
  std::vector<tarn::Container> conts(3);
  conts[0].name_ = "C.5";
  conts[0].env_ = {{"TARN_DEVICE_IDXS", "0,1"}, {"NVIDIA_VISIBLE_DEVICES", "3"}};
  conts[1].name_ = "C.7";
  conts[1].env_ = {{"NVIDIA_VISIBLE_DEVICES", "3"}};
  conts[2].name_ = "C.9";
  conts[2].gpu_idxs_ = {6};
  std::string summary = layer->assign_cont_gpus(conts);
  EXPECT_EQ(conts[0].gpu_idxs_, std::vector<int32_t>({0, 1}));
  EXPECT_EQ(conts[1].gpu_idxs_, std::vector<int32_t>({3}));
  EXPECT_EQ(conts[2].gpu_idxs_, std::vector<int32_t>({6}));  // unchanged
  // The summary lists each container as its name, then its indexes joined by commas, each entry
  // followed by a blank. An empty list gives "".
  EXPECT_EQ(summary, "C.5 0,1 C.7 3 C.9 6 ");
  std::vector<tarn::Container> none;
  EXPECT_EQ(layer->assign_cont_gpus(none), "");
}

// ---- link figures ----

TEST_F(AmdLayer, LinkSumsIncludeTheGpuItselfAndReportChangesOnly) {
  auto layer = make({FakeGpu{}, FakeGpu{}});
  // The sum for GPU 0 is 5 (itself) + 100 = 105. For GPU 1 it is 100, because its own pair fails
  // and adds nothing.
  fake_->links = {{{0, 0}, 5}, {{0, 1}, 100}, {{1, 0}, 100}};  // (1,1) fails: adds nothing
  // The stale entry shows that the output is replaced, not appended to.
  std::vector<json> out{json("stale")};
  bool changed = false;
  layer->get_gpu_smi_link_info(out, changed);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], json({{"idx", 0}, {"nvlink_bw", 105}}));
  EXPECT_EQ(out[1], json({{"idx", 1}, {"nvlink_bw", 100}}));
  EXPECT_TRUE(changed);
  // Same figures a second time, so changed becomes false.
  layer->get_gpu_smi_link_info(out, changed);
  EXPECT_FALSE(changed);
  // Adding (1,1) = 1 raises GPU 1's sum to 101 and sets changed again.
  fake_->links[{1, 1}] = 1;
  layer->get_gpu_smi_link_info(out, changed);
  EXPECT_TRUE(changed);
}

TEST_F(AmdLayer, NoGpuGivesNoLinksAndNoChange) {
  auto layer = make({});
  std::vector<json> out;
  // Starts true to show that the call clears it when there is nothing to report.
  bool changed = true;
  layer->get_gpu_smi_link_info(out, changed);
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(changed);
  EXPECT_TRUE(layer->enable_persistence_mode());
  EXPECT_EQ(layer->can_vm(), 1);
}

// ---- GPU report ----

TEST_F(AmdLayer, ReportOfOneGpu) {
  auto layer = make({FakeGpu{}});
  // Key "6.3" matches the driver version 6.3.6, so cuda_version becomes 6.2, printed with six
  // decimals.
  rig::write_file(dir_.path() + "/rocm_info.json", R"({"6.3": 6.2})");
  json r = report(*layer);
  ASSERT_EQ(r["inserts"].size(), 1u);
  const json& g = r["inserts"][0];
  EXPECT_EQ(g["idx"], 0);
  // Formed from the 16-bit id 0x738c and revision 1 as hex: "738c" then "0001".
  EXPECT_EQ(g["product_name"], "738c0001");
  // Memory is reported in MiB: 32 GiB total gives 32768, and 8 GiB used leaves 24576 free and a
  // share of 25.0.
  EXPECT_EQ(g["totalram"], 32768);
  EXPECT_EQ(g["freeram"], 32768 - 8192);
  EXPECT_EQ(g["display_active"], false);
  EXPECT_EQ(g["pci_gen"], 4);
  EXPECT_EQ(g["pci_width"], 16);
  // 1.7 GHz is the highest of the frequencies 500 MHz and 1700 MHz. Comparing as float matches the
  // precision the layer keeps.
  EXPECT_DOUBLE_EQ(g["gpu_maxclock"].get<double>(), static_cast<double>(1.7f));
  EXPECT_DOUBLE_EQ(g["gpu_curclock"].get<double>(), static_cast<double>(1.615f));
  // 150000000 microwatts gives 150 W, and 45000 millidegrees gives 45.0.
  EXPECT_DOUBLE_EQ(g["cur_power"].get<double>(), 150.0);
  EXPECT_DOUBLE_EQ(g["max_power"].get<double>(), 300.0);
  EXPECT_DOUBLE_EQ(g["cur_temp"].get<double>(), 45.0);
  EXPECT_EQ(g["max_temp"], 95);
  EXPECT_EQ(r["gpu_util"]["0"], 30);
  EXPECT_DOUBLE_EQ(r["gpu_temp"]["0"].get<double>(), 45.0);
  EXPECT_DOUBLE_EQ(r["vmem_usage"]["0"].get<double>(), 25.0);
  EXPECT_EQ(r["driver_version"], "6.3.6");
  EXPECT_EQ(r["cuda_version"], "6.200000");
  EXPECT_EQ(r["gpu_arch"], "amd");
  struct stat st;
  ASSERT_EQ(::stat((dir_.path() + "/nvidia_smi.json").c_str(), &st), 0);
  // The file is written with mode 0644 and without a trailing newline.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_NE(rig::read_file(dir_.path() + "/nvidia_smi.json").back(), '\n');
}

TEST_F(AmdLayer, ReportWithoutGpus) {
  auto layer = make({});
  json r = report(*layer);
  // With no GPUs the per-GPU fields are null, and vmem_usage is left out entirely.
  EXPECT_TRUE(r["inserts"].is_null());
  EXPECT_TRUE(r["gpu_util"].is_null());
  EXPECT_TRUE(r["gpu_temp"].is_null());
  EXPECT_FALSE(r.contains("vmem_usage"));
  EXPECT_EQ(r["gpu_arch"], "amd");
  EXPECT_EQ(r["driver_version"], "6.3.6");
  // No rocm_info.json, so there is no figure to look up.
  EXPECT_EQ(r["cuda_version"], "0.000000");  // no rocm_info.json
}

// The generation follows the highest transfer rate, and among equal highest rates the last one
// also sets the width. 2.5/16 GT/s gives gen 4, width 8; two 8 GT/s entries give gen 3 and the
// last width, 4.
TEST_F(AmdLayer, PcieGenerationIsTheLastOfTheHighestRates) {
  struct Case {
    std::vector<std::pair<uint64_t, uint32_t>> rates;
    int gen;
    unsigned width;
  } cases[] = {
      {{{2500000000ull, 16}, {16000000000ull, 8}}, 4, 8},
      {{{5000000000ull, 4}}, 2, 4},
      {{{8000000000ull, 16}, {8000000000ull, 4}}, 3, 4},
      {{{32000000000ull, 16}, {2500000000ull, 1}}, 5, 16},
  };
  for (const auto& c : cases) {
    FakeGpu g;
    g.rates = c.rates;
    auto layer = make({g});
    json r = report(*layer);
    EXPECT_EQ(r["inserts"][0]["pci_gen"], c.gen);
    EXPECT_EQ(r["inserts"][0]["pci_width"], c.width);
  }
}

// A rate outside the table (PCIe 6 runs at 64 GT/s) or no rate at all is a
// null generation; the report is written all the same, the rest intact.
TEST_F(AmdLayer, UnknownOrMissingPcieRateIsANullField) {
  // A stale report is written first, so each case proves the file is overwritten whole.
  rig::write_file(dir_.path() + "/nvidia_smi.json", "{\"old\":1}");
  struct Case {
    std::vector<std::pair<uint64_t, uint32_t>> rates;
    json width;
  } cases[] = {
      {{{3000000000ull, 16}}, 16},
      {{{16000000000ull, 16}, {64000000000ull, 8}}, 8},
      {{}, nullptr},
  };
  for (const auto& c : cases) {
    FakeGpu g;
    g.rates = c.rates;
    // A second, default GPU shows that one bad rate leaves the other GPU's fields intact.
    auto layer = make({g, FakeGpu()});
    json r = report(*layer);
    ASSERT_EQ(r["inserts"].size(), 2u);
    EXPECT_TRUE(r["inserts"][0]["pci_gen"].is_null()) << r.dump();
    EXPECT_EQ(r["inserts"][0]["pci_width"], c.width) << r.dump();
    EXPECT_EQ(r["inserts"][0]["product_name"], "738c0001");
    EXPECT_EQ(r["inserts"][1]["pci_gen"], 4);
    EXPECT_FALSE(r.contains("old"));
  }
}

TEST_F(AmdLayer, NoClockFrequenciesGiveZeroClocks) {
  FakeGpu g;
  // An empty frequency list gives 0.0, while a failed clock query gives null.
  g.freqs.clear();
  auto layer = make({g});
  json r = report(*layer);
  EXPECT_EQ(r["inserts"][0]["gpu_maxclock"], 0.0);
  EXPECT_EQ(r["inserts"][0]["gpu_curclock"], 0.0);
}

// Total 0 gives a null share instead of a division by zero. totalram itself stays 0.
TEST_F(AmdLayer, ZeroTotalMemoryWritesANullShare) {
  FakeGpu g;
  g.total = 0;
  g.used = 0;
  auto layer = make({g});
  json r = report(*layer);
  EXPECT_TRUE(r["vmem_usage"]["0"].is_null());
  EXPECT_EQ(r["inserts"][0]["totalram"], 0);
}

// Each case fails one fake call and lists the fields that become null. The idx is still reported.
TEST_F(AmdLayer, FailedQueriesGiveNullFieldsNotGarbage) {
  struct Case {
    const char* call;
    std::vector<std::string> null_fields;  // in the insert, or "util"/"temp"/"vmem" of the report
  } cases[] = {
      {"id", {"product_name"}},
      {"revision", {"product_name"}},
      {"memory_total", {"totalram", "freeram", "vmem"}},
      {"memory_usage", {"freeram", "vmem"}},
      {"pci", {"pci_gen", "pci_width"}},
      {"clock", {"gpu_maxclock", "gpu_curclock"}},
      {"power", {"cur_power"}},
      {"cap", {"max_power"}},
      {"temp", {"cur_temp", "temp"}},
      {"busy", {"util"}},
  };
  for (const auto& c : cases) {
    FakeGpu g;
    g.fails = {c.call};
    auto layer = make({g});
    json r = report(*layer);
    const json& ins = r["inserts"][0];
    for (const auto& f : c.null_fields) {
      const json& v = f == "util"   ? r["gpu_util"]["0"]
                      : f == "temp" ? r["gpu_temp"]["0"]
                      : f == "vmem" ? r["vmem_usage"]["0"]
                                    : ins[f];
      EXPECT_TRUE(v.is_null()) << c.call << " " << f << " = " << v.dump();
    }
    EXPECT_EQ(ins["idx"], 0) << c.call;
  }
}

TEST_F(AmdLayer, DriverVersionCases) {
  // Each version's key is its text up to the second dot. "5" has no such key, "7.1" holds a
  // string, and "8.0" is absent, so each of these gives 0.000000.
  rig::write_file(dir_.path() + "/rocm_info.json", R"({"6.3": 6.2, "5": 9, "7.1": "x"})");
  struct Case {
    const char* version;
    bool fails;
    json driver;
    const char* cuda;
  } cases[] = {
      {"6.3.6", false, "6.3.6", "6.200000"},
      {"5", false, "5", "0.000000"},            // no "." : no key
      {"7.1.0", false, "7.1.0", "0.000000"},    // not a number
      {"8.0", false, "8.0", "0.000000"},        // key absent
      {"", true, nullptr, "0.000000"},          // query failed
      {"0123456789012345678901234567890123456789extra", false, "012345678901234567890123456789012345678", "0.000000"},
      // Bytes that are no UTF-8 are replaced, never a report that cannot be written.
      {"6.\xff.1", false, "6.\xef\xbf\xbd.1", "0.000000"},
  };
  for (const auto& c : cases) {
    fake_->version = c.version;
    fake_->version_fails = c.fails;
    auto layer = make({});
    json r = report(*layer);
    EXPECT_EQ(r["driver_version"], c.driver) << c.version;
    EXPECT_EQ(r["cuda_version"], c.cuda) << c.version;
  }
}

TEST_F(AmdLayer, MalformedRocmInfoGivesZero) {
  // Empty text, text that is not JSON, an array, and a null value all give 0.000000.
  for (const char* text : {"", "not json", "[1,2]", "{\"6.3\": null}"}) {
    rig::write_file(dir_.path() + "/rocm_info.json", text);
    auto layer = make({});
    EXPECT_EQ(report(*layer)["cuda_version"], "0.000000") << text;
  }
}

}  // namespace
