// split on the controller message delimiter over one 4 MiB read: the worst
// case the message reader meets (its partial input is capped at 4 MiB).
#include <benchmark/benchmark.h>

#include <string>

#include "foundation/delimiter.h"
#include "foundation/strutil.h"

namespace {

// Controller-like JSON messages, each followed by the delimiter, up to 4 MiB.
std::string messages_text(size_t message_size) {
  const std::string delim(tarn::kMessageDelimiter);
  std::string body = "{\"type\":\"ContainerList\",\"msg\":[";
  while (body.size() + 2 < message_size) body += "{\"name\":\"C.1\"},";
  body += "1]}";
  std::string text;
  const size_t total = 4u << 20;
  while (text.size() + body.size() + delim.size() <= total) text += body + delim;
  text.append(total - text.size(), 'x');  // a partial message at the end
  return text;
}

void BM_SplitMessages(benchmark::State& state) {
  const std::string text = messages_text(static_cast<size_t>(state.range(0)));
  size_t pieces = 0;
  for (auto _ : state) {
    auto parts = split(text, tarn::kMessageDelimiter);
    pieces = parts.size();
    benchmark::DoNotOptimize(parts.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["pieces"] = static_cast<double>(pieces);
}
// From many small messages (keep-alives) to one large list per read.
BENCHMARK(BM_SplitMessages)->Arg(64)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// 4 MiB without any delimiter: a message that has not ended yet.
void BM_SplitNoDelimiter(benchmark::State& state) {
  const std::string text(4u << 20, 'x');
  for (auto _ : state) {
    auto parts = split(text, tarn::kMessageDelimiter);
    benchmark::DoNotOptimize(parts.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_SplitNoDelimiter)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
