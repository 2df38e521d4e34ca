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
#include "tests/support/fake_docker.h"
#include "tests/support/scratch.h"

namespace {

using tarn::json;

json load(const std::string& file) { return tarn::testing::data_json("bench/" + file); }

std::string strip(const std::string& s) { return s.rfind("sha256:", 0) == 0 ? s.substr(7) : s; }

// n instances from the captured 100, each copy with ids and names of its own.
std::vector<json> instances(size_t n) {
  static const json captured = load("containers_100.json");
  std::vector<json> out;
  for (size_t i = 0; i < n; ++i) {
    json o = captured.at(i % captured.size());
    char id[65];
    std::snprintf(id, sizeof id, "%012zx%052zx", 0xb000 + i, i);
    o["Id"] = id;
    o["Name"] = "/C." + std::to_string(500001 + i);
    out.push_back(std::move(o));
  }
  return out;
}

// Docker replayed: the listing and inspect of containers and images, each
// object answered with its compact text as docker would send it.
struct Replay {
  std::string listing;
  std::map<std::string, std::string> by_short_id;  // 12 hex digits -> object text

  explicit Replay(const std::vector<json>& containers) {
    for (const auto& c : containers) {
      std::string id = c["Id"].get<std::string>();
      listing += id.substr(0, 12) + " " + c["Name"].get<std::string>().substr(1) + "\n";
      by_short_id[id.substr(0, 12)] = c.dump();
    }
    for (const auto& im : load("images.json")) by_short_id[strip(im["Id"].get<std::string>()).substr(0, 12)] = im.dump();
  }

  tarn::ArgvRunner runner() {
    return [this](const std::vector<std::string>& a) {
      tarn::ExecOut r;
      r.status = 0;
      if (a.size() > 1 && a[1] == "container") {
        r.out = listing;
      } else if (a.size() > 2 && a[1] == "inspect") {
        r.out = "[";
        for (size_t i = 3; i < a.size(); ++i) {
          auto it = by_short_id.find(strip(a[i]).substr(0, 12));
          if (it == by_short_id.end()) {
            r.status = 1;
            r.err += "Error: No such object: " + a[i] + "\n";
            continue;
          }
          if (r.out.size() > 1) r.out += ",";
          r.out += it->second;
        }
        r.out += "]\n";
      } else {
        r.status = 127;
      }
      return r;
    };
  }
};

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
