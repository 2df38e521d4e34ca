// Command-runner helpers that drive the docker command line.
#pragma once

#include <string>

namespace tarn {

// Writes `content` to the local file `file` (created or truncated), then runs
// "docker cp FILE DESTINATION" through the quiet tarn::cexec; the output is
// dropped and the local file stays. `destination` is "C.<digits>:PATH": an
// instance name that fails tarn::is_instance_name is rejected with a warning,
// and then nothing is written or run. Both paths reach the shell through
// tarn::shell_quote. No result: neither step's outcome is looked at.
void docker_copy(const std::string& content, const std::string& file,
                 const std::string& destination);

}  // namespace tarn
