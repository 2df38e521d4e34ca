// Cost of the instance-list report and of the inspection parse on a host
// with 100 and 500 instances. Docker is replayed from inspect output captured
// on the rig (tests/instances/data/bench/capture.sh: 100 instances in mixed
// states); the 500 are five renamed copies of those 100. The figures are the
// daemon's own work: listing parse, record reading, writable paths, labels,
// the VM start rule and the report, without docker's time and without log
// output (the loggers are silenced).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "foundation/store.h"
#include "instances/OstridList.h"
#include "tests/bench/docker_replay.h"
#include "tests/support/scratch.h"

namespace {

using tarn::json;
using tarn::bench::instances;
using tarn::bench::Replay;

// Runs the body in a fresh working directory that holds "live_vms", removed
// afterwards. Half of the VM runners are live.
class InTempDir {
 public:
  explicit InTempDir(const std::vector<json>& containers) {
    if (!dir_.ok()) return;
    std::vector<std::string> live;
    bool take = true;
    for (const auto& c : containers) {
      const json& labels = c["Config"]["Labels"];
      if (labels.is_object() && labels.value("tarn.vm.is_vm", "") == "y") {
        if (take) live.push_back(c["Name"].get<std::string>().substr(1));
        take = !take;
      }
    }
    ok_ = tarn::write_to_store("live_vms", live, tarn::serialize_string_array, tarn::deserialize_string_array)
              .has_value();
  }
  bool ok() const { return ok_; }

 private:
  rig::InTempDir dir_{"bench-conlist2"};
  bool ok_ = false;
};

void quiet() {
  for (const auto& l : get_deflog()->loggers) l->set_level(spdlog::level::off);
}

// The report as the strand handler makes it: a fresh listing, inspection in
// batches of ten, records and the report array.
void BM_ConList2(benchmark::State& state) {
  quiet();
  const auto containers = instances(static_cast<size_t>(state.range(0)));
  InTempDir tmp(containers);
  if (!tmp.ok()) return state.SkipWithError("no temporary directory");
  Replay docker(containers);
  tarn::OstridList list(docker.runner());
  if (list.conts.size() != containers.size()) return state.SkipWithError("replayed listing incomplete");
  for (auto _ : state) {
    json r = list.conList2();
    if (r.size() != containers.size()) return state.SkipWithError("report incomplete");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ConList2)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond);

// The inspection pass's share: the merged container inspect text parsed into
// the daemon's records (List with a text), keys carried from the last pass.
void BM_InspectParse(benchmark::State& state) {
  quiet();
  const auto containers = instances(static_cast<size_t>(state.range(0)));
  InTempDir tmp(containers);
  if (!tmp.ok()) return state.SkipWithError("no temporary directory");
  Replay docker(containers);
  const std::string text = json(containers).dump();
  tarn::OstridList list(docker.runner());
  for (auto _ : state) {
    if (!list.List(&text) || list.conts.size() != containers.size()) return state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(list.conts.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_InspectParse)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
