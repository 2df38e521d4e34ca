// Masking of secrets in the command runners' log lines and printed commands.
//
// Two rules, applied to every command and output text a runner logs:
//  - every value registered with add_log_secret (the machine key, registry
//    passwords, tokens: register each as soon as it is known) is replaced by
//    "***" wherever it occurs;
//  - the value that follows the key name "machine_api_key" (after any quotes,
//    backslashes, blanks, ":" or "=") is replaced by "***", so a request body
//    is masked even before its key was registered.
// Only the logged copy is masked; the command itself runs unchanged.
//
// Thread-safe and fork-safe: readers take no lock (a child forked while
// another thread registers a secret can still log).
#pragma once

#include <string>
#include <string_view>

namespace tarn {

// Adds a value to mask. Values shorter than 4 characters are ignored, since
// masking them would garble ordinary text; registering twice is harmless.
void add_log_secret(std::string_view value);

// `text` with every secret replaced by "***".
std::string redact(std::string_view text);

}  // namespace tarn
