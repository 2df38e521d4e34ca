// The GPU report ("nvidia_smi2"), the link report ("nvidia_smi_nvlink") and
// the bandwidth test ("bandwidthTest2") as the controller receives them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "daemon/Ostrid.h"
#include "reporting/gpu_report.h"
#include "tests/daemon/link_fixture.h"
#include "tests/support/scratch.h"

namespace tarn {
namespace {

using json = nlohmann::json;
using testing::DaemonDirs;
using testing::PeerLink;

// A GPU layer whose link items and bandwidth results the test sets.
class ReportGpu : public Device_smi {
 public:
  explicit ReportGpu(const conf_t& cfg) : Device_smi(cfg, "test/bandwidth") {}
  int init(OstridList&) override { return 2; }
  int get_num_gpus() override { return 2; }
  int make_gpu_smi_json() override { return 1; }
  int make_gpu_smi_link_info() override {
    ++refreshes;
    return 1;
  }
  int get_gpu_smi_link_info(std::vector<json>& out, bool& changed) override {
    out = items;
    changed = items_changed;
    return 1;
  }
  std::optional<std::vector<std::string>> device_args(const std::vector<int>&) override { return std::nullopt; }
  std::string assign_cont_gpus(std::vector<Container>&) override { return ""; }
  std::optional<json> bandwidth_test_json(int idx) override {
    ++bw_calls;
    if (bw_throws) throw std::runtime_error("bandwidth test failed");
    if (!bw_value) return std::nullopt;
    json v = *bw_value;
    v["gpu_idx"] = idx;
    return v;
  }

  std::vector<json> items;
  bool items_changed = false;
  int refreshes = 0;
  std::optional<json> bw_value;
  bool bw_throws = false;
  std::atomic<int> bw_calls{0};
};

// Lines the daemon sent, parsed; "type" and "msg" of each.
std::vector<json> sent(PeerLink& peer, int ms = 0) {
  std::vector<json> out;
  std::string all = peer.take(ms);
  size_t start = 0;
  while (start < all.size()) {
    size_t nl = all.find('\n', start);
    if (nl == std::string::npos) break;
    out.push_back(json::parse(all.substr(start, nl - start)));
    start = nl + 1;
  }
  return out;
}

struct ReportDaemon {
  explicit ReportDaemon(const std::string& tag) : d(tag), o(d.conf(), false, d.seams()), peer(o) {}
  void write_report(const std::string& text) { rig::write_file(d.work + "/nvidia_smi.json", text); }
  DaemonDirs d;
  Ostrid o;
  PeerLink peer;
};

TEST(GpuReportFile, TakesObjectsOnly) {
  std::set<int> idxs{9};
  std::map<int, float> util{{2, 55}}, temp, mem;
  json last = {{"old", 1}};
  GpuFigures f{idxs, util, temp, mem};
  for (const char* bad : {"", "{", "[1,2]", "\"text\"", "42", "null"}) {
    SCOPED_TRACE(bad);
    EXPECT_ANY_THROW(take_gpu_report(bad, last, f));
    EXPECT_EQ(last, (json{{"old", 1}}));
    EXPECT_EQ(idxs, std::set<int>{9});
  }
  take_gpu_report(R"({"uuid_idx_mapping":{"GPU-1":0},"inserts":[{"idx":0},{"idx":1}],
                     "gpu_util":{"0":10.5,"1":20},"gpu_temp":{"0":40,"x":7},"vmem_usage":{"1":3}})",
                  last, f);
  EXPECT_FALSE(last.contains("uuid_idx_mapping"));
  EXPECT_TRUE(last.contains("inserts"));
  EXPECT_EQ(idxs, (std::set<int>{0, 1}));
  EXPECT_FLOAT_EQ(util[0], 10.5f);
  EXPECT_FLOAT_EQ(util[1], 20.0f);
  EXPECT_FLOAT_EQ(util[2], 55.0f);  // not in this report: old value kept
  EXPECT_FLOAT_EQ(temp[0], 7.0f);   // "x" reads as GPU 0, after "0" in key order
  EXPECT_FLOAT_EQ(mem[1], 3.0f);
}

TEST(GpuReport, SendsTheLastGoodReport) {
  ReportDaemon r("gpu_report");
  // Nothing read yet: the job fails and sends nothing.
  EXPECT_FALSE(r.o.send_nvidia_smi());
  EXPECT_TRUE(sent(r.peer).empty());

  r.write_report(R"({"uuid_idx_mapping":{"a":0},"inserts":[{"idx":0}],"gpu_util":{"0":1,"1":2,"2":3},"x":"y"})");
  EXPECT_TRUE(r.o.send_nvidia_smi());
  auto m = sent(r.peer, 5000);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0]["type"], "nvidia_smi2");
  EXPECT_EQ(m[0]["msg"], (json{{"inserts", {{{"idx", 0}}}}, {"gpu_util", {{"0", 1}, {"1", 2}, {"2", 3}}}, {"x", "y"}}));

  // A later report without GPU 2 keeps its old figure.
  r.write_report(R"({"inserts":[{"idx":0}],"gpu_util":{"0":5,"1":6}})");
  EXPECT_TRUE(r.o.send_nvidia_smi());
  EXPECT_FLOAT_EQ(r.o.gpu_util_[2], 3.0f);
  EXPECT_FLOAT_EQ(r.o.gpu_util_[0], 5.0f);
  const json good = sent(r.peer, 5000).at(0)["msg"];

  // Unreadable, torn and non-object files: the previous report again.
  for (const char* bad : {"", "{\"inserts\":[", "[1]", "7"}) {
    SCOPED_TRACE(bad);
    r.write_report(bad);
    EXPECT_TRUE(r.o.send_nvidia_smi());
    auto again = sent(r.peer, 5000);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0]["msg"], good);
  }
}

TEST(LinkReport, SendsChangedItemsInOrder) {
  ReportDaemon r("gpu_link");
  // No GPU layer: nothing asked, nothing sent.
  EXPECT_TRUE(r.o.nvidia_smi_nvlink());
  EXPECT_TRUE(sent(r.peer).empty());

  auto gpu = std::make_shared<ReportGpu>(r.o.conf_);
  r.o.gpu_ = gpu;
  gpu->items = {{{"idx", 0}, {"nvlink_bw", 25.5}, {"gpu_uuid", "GPU-a"}}, {{"idx", 1}, {"nvlink_bw", 50}}};
  gpu->items_changed = false;
  EXPECT_TRUE(r.o.nvidia_smi_nvlink());
  EXPECT_EQ(gpu->refreshes, 1);
  EXPECT_TRUE(sent(r.peer, 200).empty());

  gpu->items_changed = true;
  EXPECT_TRUE(r.o.nvidia_smi_nvlink());
  auto m = sent(r.peer, 5000);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0], (json{{"type", "nvidia_smi_nvlink"}, {"msg", gpu->items[0]}}));
  EXPECT_EQ(m[1]["msg"]["idx"], 1);

  // An item without "nvlink_bw" stops the pass there.
  gpu->items = {{{"idx", 0}, {"nvlink_bw", 1}}, {{"idx", 1}}, {{"idx", 2}, {"nvlink_bw", 3}}};
  EXPECT_TRUE(r.o.nvidia_smi_nvlink());
  m = sent(r.peer, 5000);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0]["msg"]["idx"], 0);
}

TEST(BandwidthReport, ValueNoneAndThrow) {
  ReportDaemon r("gpu_bw");
  EXPECT_TRUE(r.o.bandwidthTest2(0));  // no GPU layer: nothing at all
  auto gpu = std::make_shared<ReportGpu>(r.o.conf_);
  r.o.gpu_ = gpu;

  auto run_one = [&](int idx) {
    const int before = gpu->bw_calls.load();
    EXPECT_TRUE(r.o.bandwidthTest2(idx));
    for (int i = 0; i < 400 && gpu->bw_calls.load() == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The result comes back through the strand, run by the main loop's poll.
    std::vector<json> got;
    for (int i = 0; i < 30 && got.empty(); ++i) {
      r.o.io_service_.restart();
      r.o.io_service_.poll();
      got = sent(r.peer, 10);
    }
    return got;
  };

  gpu->bw_value = json{{"h2d", 12.5}};
  auto m = run_one(3);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0], (json{{"type", "bandwidthTest2"}, {"msg", {{"h2d", 12.5}, {"gpu_idx", 3}}}}));

  gpu->bw_value.reset();  // GPU in use
  EXPECT_TRUE(run_one(1).empty());

  gpu->bw_throws = true;
  EXPECT_TRUE(run_one(1).empty());
}

}  // namespace
}  // namespace tarn
