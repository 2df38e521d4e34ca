// Cost of the NVIDIA layer's share of a diff pass and of its NVLink figures.
// assign_and_update_used_gpus runs on the main thread at every diff (1.1 s
// apart): 100 and 500 instance records on an 8-GPU host, the mock report in
// place and the UUID mapping frozen in the value store, records naming their
// GPUs by UUID as docker lists them. get_gpu_smi_link_info reads an 8-GPU,
// 18-link `nvidia-smi nvlink -s` text. Log output is silenced.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "foundation/store.h"
#include "gpu/Nvidia_smi.h"
#include "tests/support/scratch.h"

namespace {

using tarn::Container;

void quiet() {
  for (const auto& l : get_deflog()->loggers) l->set_level(spdlog::level::off);
}

std::string uuid(int i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "GPU-%08x-0000-1111-2222-%012x", 0xa0b0c0d0 + i, i);
  return buf;
}

// Records of a busy host: three in four running, one or two GPUs each.
std::vector<Container> records(int n) {
  std::vector<Container> out;
  for (int i = 0; i < n; ++i) {
    Container c;
    c.name_ = "C." + std::to_string(700000 + i);
    c.status_ = i % 4 == 3 ? "exited" : "running";
    std::string v = uuid(i % 8);
    if (i % 3 == 0) v += "," + uuid((i + 1) % 8);
    c.env_["NVIDIA_VISIBLE_DEVICES"] = v;
    out.push_back(std::move(c));
  }
  return out;
}

void BM_AssignAndUpdateUsedGpus(benchmark::State& state) {
  quiet();
  rig::InTempDir dir("bench-gpu");
  if (!dir.ok()) return state.SkipWithError("no temporary directory");
  rig::write_file(tarn::kGpuReportFile, tarn::mock_gpu_report_text());
  std::map<std::string, int> mapping;
  for (int i = 0; i < 8; ++i) mapping[uuid(i)] = i;
  if (!tarn::write_to_store("uuid-idx-mapping", mapping, tarn::serialize_uuid_idx_mapping,
                            tarn::deserialize_uuid_idx_mapping))
    return state.SkipWithError("mapping not stored");
  const std::map<std::string, std::string> conf{{"mock_smi", ""}, {"installpath", dir.path() + "/"}};
  tarn::Nvidia_smi layer(conf);
  const auto base = records(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto conts = base;  // the diff hands over a fresh list each pass
    state.ResumeTiming();
    layer.assign_and_update_used_gpus(conts);
    benchmark::DoNotOptimize(conts.data());
  }
  if (layer.used_gpus_copy().size() != 8) state.SkipWithError("GPUs not assigned");
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AssignAndUpdateUsedGpus)->Arg(100)->Arg(500)->Unit(benchmark::kMicrosecond);

void BM_NvlinkInfo(benchmark::State& state) {
  quiet();
  rig::InTempDir dir("bench-nvlink");
  if (!dir.ok()) return state.SkipWithError("no temporary directory");
  std::string text;
  for (int g = 0; g < 8; ++g) {
    text += "GPU " + std::to_string(g) + ": NVIDIA H100 80GB HBM3 (UUID: " + uuid(g) + ")\n";
    for (int l = 0; l < 18; ++l) text += "\t Link " + std::to_string(l) + ": 26.562 GB/s\n";
  }
  rig::write_file("nvidia_smi_nvl.txt", text);
  const std::map<std::string, std::string> conf{{"installpath", dir.path() + "/"}};
  tarn::Nvidia_smi layer(conf);
  for (auto _ : state) {
    std::vector<nlohmann::json> items;
    bool changed = false;
    layer.get_gpu_smi_link_info(items, changed);
    if (items.size() != 8) return state.SkipWithError("links not read");
    benchmark::DoNotOptimize(items.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_NvlinkInfo)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
