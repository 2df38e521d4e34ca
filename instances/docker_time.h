// Docker's texts that the instance-list report turns into numbers: the start
// time of a container and the size of its disk quota.
//
// Pure functions without shared mutable state; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarn {

// Seconds since the epoch of a time as docker writes it (RFC 3339, e.g.
// "2024-01-02T03:04:05.123456789Z", or with a "+hh:mm" offset), cut down to
// the whole second. No value, and a warning, for any other text and for a
// time before the epoch (docker's "0001-01-01T00:00:00Z" of a container that
// never ran). Runs no program, so it holds in a process that ignores SIGCHLD.
std::optional<int64_t> parse_docker_time(std::string text);

// Gigabytes of a size text such as "10G", "1.5T", "750M" or "1K": the number
// at its start times the multiplier of its last character (T, G, M, K; any
// other gives 0), over 1e9, as a float.
float humanstr_to_float(const std::string& text);

// The disk quota in bytes of docker's "StorageOpt" "size" text: the float of
// humanstr_to_float times 1e9, truncated. 0 for "", "0", and for a value that
// is no finite, representable number of bytes.
uint64_t disk_quota_bytes(const std::string& size_text);

// Whether a VM runner started at `started` (seconds since the epoch) has
// waited too long at `now` for its guest to come up: strictly more than
// vm_start_timeout_s.
constexpr double vm_start_timeout_s = 2400;
bool vm_start_timed_out(int64_t started, double now);

}  // namespace tarn
