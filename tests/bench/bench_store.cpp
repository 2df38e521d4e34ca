// Cost of the value store's write/read cycle. The daemon writes its discovery
// keys on every connection attempt and the GPU keys on every GPU report, most
// of the time with an unchanged value, so the unchanged write matters as much
// as the changing one.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "foundation/store.h"
#include "tests/support/scratch.h"

namespace {

std::optional<std::string> ser_u64(const unsigned long& v) { return std::to_string(v); }
std::optional<unsigned long> parse_u64(const std::string& s) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoul(s);
}

// Each benchmark body runs in a fresh working directory, removed afterwards.
struct InTempDir : rig::InTempDir {
  InTempDir() : rig::InTempDir("bench-store") {}
};

std::vector<std::string> bus_ids(int n, int salt) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back("0000:" + std::to_string(10 + i + salt) + ":00.0");
  return v;
}

// A changed number, as discovery writes it (with removal of the old file),
// then the read the daemon constructor makes.
void BM_WriteReadChangedNumber(benchmark::State& state) {
  InTempDir tmp;
  if (!tmp.ok()) return state.SkipWithError("no temporary directory");
  unsigned long v = 8;
  for (auto _ : state) {
    ++v;
    auto w = tarn::write_to_store("get_controller_delay", v, ser_u64, parse_u64, std::nullopt, true);
    auto r = tarn::read_from_store("get_controller_delay", parse_u64);
    if (w != std::optional<bool>(true) || r != std::optional<unsigned long>(v))
      return state.SkipWithError("store cycle failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_WriteReadChangedNumber);

// The common case: the value is already current, so the write only reads.
void BM_WriteUnchangedList(benchmark::State& state) {
  InTempDir tmp;
  if (!tmp.ok()) return state.SkipWithError("no temporary directory");
  const auto ids = bus_ids(static_cast<int>(state.range(0)), 0);
  tarn::write_to_store("pci_bus_ids", ids, tarn::serialize_string_array, tarn::deserialize_string_array,
                       std::nullopt, false);
  for (auto _ : state) {
    auto w = tarn::write_to_store("pci_bus_ids", ids, tarn::serialize_string_array, tarn::deserialize_string_array,
                                  std::nullopt, false);
    if (w != std::optional<bool>(false)) return state.SkipWithError("unchanged write wrote");
    benchmark::DoNotOptimize(w);
  }
}
BENCHMARK(BM_WriteUnchangedList)->Arg(8)->Arg(64);

// A list that alternates between two values, as a changing VM list would.
void BM_WriteReadChangedList(benchmark::State& state) {
  InTempDir tmp;
  if (!tmp.ok()) return state.SkipWithError("no temporary directory");
  const int n = static_cast<int>(state.range(0));
  const std::vector<std::vector<std::string>> values{bus_ids(n, 0), bus_ids(n, 1)};
  size_t i = 0;
  for (auto _ : state) {
    const auto& v = values[++i % 2];
    auto w = tarn::write_to_store("live_vms", v, tarn::serialize_string_array, tarn::deserialize_string_array,
                                  std::nullopt, true);
    auto r = tarn::read_from_store("live_vms", tarn::deserialize_string_array);
    if (w != std::optional<bool>(true) || !r || *r != v) return state.SkipWithError("store cycle failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_WriteReadChangedList)->Arg(8)->Arg(64);

void BM_ReadList(benchmark::State& state) {
  InTempDir tmp;
  if (!tmp.ok()) return state.SkipWithError("no temporary directory");
  const auto ids = bus_ids(static_cast<int>(state.range(0)), 0);
  tarn::write_to_store("live_vms", ids, tarn::serialize_string_array, tarn::deserialize_string_array,
                       std::nullopt, false);
  for (auto _ : state) {
    auto r = tarn::read_from_store("live_vms", tarn::deserialize_string_array);
    if (!r) return state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ReadList)->Arg(8)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
