// libFuzzer target over the controller message path (tests/fuzz/message_path.h).
//
//   fuzz_message_path -close_fd_mask=1 CORPUS_DIR tests/fuzz/corpus
//
// Its daemon lives in a fresh directory under $TMPDIR (or /tmp), removed at exit.
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "foundation/log.h"
#include "tests/fuzz/message_path.h"

namespace {

std::string g_dir;
std::unique_ptr<tarn::fuzz::MessagePath> g_path;

void remove_dir() {
  g_path.reset();
  std::error_code ec;
  if (!g_dir.empty()) std::filesystem::remove_all(g_dir, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/ostrid-fuzz.XXXXXX";
  if (!::mkdtemp(templ.data())) std::abort();
  g_dir = templ;
  // Every message, good or bad, logs lines of its own: at this rate they only
  // slow the search down.
  get_console()->set_level(spdlog::level::off);
  g_path = std::make_unique<tarn::fuzz::MessagePath>(g_dir);
  std::atexit(remove_dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  g_path->run(data, size);
  return 0;
}
