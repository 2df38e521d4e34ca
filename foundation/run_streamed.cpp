#include "foundation/run_streamed.h"

#include <optional>
#include <stdexcept>

#include "foundation/subprocess.h"

namespace tarn {

StreamedRun run_streamed(const std::vector<std::string>& argv, const std::string& input,
                         const stream_fn& stream, std::chrono::milliseconds timeout,
                         const std::map<std::string, std::string>& env) {
  StreamedRun run;
  std::optional<SubprocessUnsafe> proc;
  try {
    proc.emplace(argv, input, timeout, env);
  } catch (const std::runtime_error& e) {
    run.last_stderr = e.what();
    return run;
  }
  auto pass_on = [&stream](const std::string& piece, double last) {
    return stream ? stream(piece, last) : true;
  };
  // A refused piece comes back once more at the end with the time 0; that
  // offer is not newer output and must not replace the last piece.
  std::string refused;
  auto keep_and_pass_on = [&](const std::string& piece, double last) {
    if (!(last == 0.0 && !refused.empty() && piece == refused)) run.last_stderr = piece;
    bool accepted = pass_on(piece, last);
    if (!accepted) refused = piece;
    return accepted;
  };
  try {
    auto code = proc->output(pass_on, keep_and_pass_on);
    run.status = code ? *code : proc->wait();
  } catch (...) {
    proc->terminate_process();
    throw;
  }
  return run;
}

}  // namespace tarn
