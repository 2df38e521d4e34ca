// Cost of one instance diff on a large host: read a 4 MiB "ContainerList"
// message of 500 instances and derive the tasks against 500 current
// instances, when nothing changed (no task) and when every state changed (500
// starts). The daemon's own work only: no docker, the loggers silenced, the
// protection directory an empty one of the benchmark's own. Reading includes
// the text of container_list.json (made, not written). The "Document" runs
// read the message as a whole document, as the daemon reads other messages.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/json_limited.h"
#include "foundation/log.h"
#include "instances/list_message.h"
#include "instances/records.h"
#include "sync/diff_rules.h"
#include "tests/support/scratch.h"

namespace {

using tarn::json;

constexpr size_t kInstances = 500;
constexpr size_t kListBytes = 4 * 1024 * 1024;
constexpr int kMaxMessageDepth = 64;  // the daemon's limit

// The controller's list: 500 "args" instances whose environments fill 4 MiB.
std::string container_list() {
  json list = json::array();
  const size_t per = kListBytes / kInstances;
  for (size_t i = 0; i < kInstances; ++i) {
    json env = json::array();
    size_t bytes = 0;
    for (int k = 0; bytes < per - 300; ++k) {
      std::string key = "VAR_" + std::to_string(k);
      std::string value(64, static_cast<char>('a' + k % 26));
      bytes += key.size() + value.size() + 8;
      env.push_back(json::array({key, value}));
    }
    list.push_back({{"Name", "C." + std::to_string(700001 + i)},
                    {"Image", "127.0.0.1:5000/ostrid-test/busybox:1"},
                    {"State", {{"Status", "running"}}},
                    {"image_runtype", "ssh"},
                    {"SSHpubkey", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI" + std::to_string(i)},
                    {"forwarder", {{"host", "fwd.example"}, {"port", 40000 + static_cast<int>(i)}}},
                    {"env", env}});
  }
  return json{{"type", "ContainerList"}, {"msg", list}}.dump();
}

// The records and the file text, as the daemon reads a "ContainerList".
std::vector<tarn::Container> read_message(const std::string& text, std::string& printed) {
  auto list = tarn::read_container_list_message(text, kMaxMessageDepth);
  printed = std::move(list->printed);
  return tarn::keep_listed(std::move(list->read), list->failed);
}

// The same read as a document of the whole message.
std::vector<tarn::Container> read_document(const std::string& text, std::string& printed) {
  json doc = tarn::parse_json_limited(text, kMaxMessageDepth);
  printed = doc.at("msg").dump(4);
  return tarn::take_container_list(std::move(doc.at("msg")));
}

using reader_f = std::vector<tarn::Container> (*)(const std::string&, std::string&);

std::vector<tarn::Container> current_of(const std::vector<tarn::Container>& targets, const char* state) {
  std::vector<tarn::Container> cur = targets;
  for (auto& c : cur) {
    c.status_ = state;
    c.id_ = std::string(64, 'a');
  }
  return cur;
}

void run_diff(benchmark::State& state, reader_f read, const char* cur_state, size_t want_tasks) {
  for (const auto& l : get_deflog()->loggers) l->set_level(spdlog::level::off);
  rig::TempDir prot("benchdiff");
  tarn::set_protection_dir(prot.path);
  const std::string text = container_list();
  const auto proto = json::parse(text).at("msg").get<std::vector<tarn::Container>>();
  const auto current0 = current_of(proto, cur_state);
  // The rules print two progress lines per call: not to the report.
  std::fflush(stdout);
  const int saved = ::dup(1);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null_fd, 1);
  auto create = [](tarn::ContainerResult r, const tarn::Container&) { return r; };
  auto diag = [](const std::string& f) { return f; };
  // The daemon derives against its own listing in place; the fresh copy of
  // it that each round needs (and the end of the last one) is the
  // benchmark's, not the daemon's, work.
  std::vector<tarn::Container> current;
  for (auto _ : state) {
    state.PauseTiming();
    current = current0;
    state.ResumeTiming();
    std::string printed;
    auto targets = read(text, printed);
    auto tasks = tarn::diff_next_cmd_(targets, current, tarn::stream_factory_f(), create, diag,
                                      tarn::failure_reporter_f(), tarn::pre_start_hook_f());
    if (tasks.size() != want_tasks) state.SkipWithError("unexpected task count");
    benchmark::DoNotOptimize(tasks);
    benchmark::DoNotOptimize(printed);
  }
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(null_fd);
  state.counters["list_bytes"] = static_cast<double>(text.size());
}

void BM_DiffNothingChanged(benchmark::State& s) { run_diff(s, read_message, "running", 0); }
void BM_DiffAllChanged(benchmark::State& s) { run_diff(s, read_message, "exited", kInstances); }
void BM_DiffNothingChangedDocument(benchmark::State& s) { run_diff(s, read_document, "running", 0); }
void BM_DiffAllChangedDocument(benchmark::State& s) { run_diff(s, read_document, "exited", kInstances); }

BENCHMARK(BM_DiffNothingChanged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiffAllChanged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiffNothingChangedDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiffAllChangedDocument)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
