// Bounded https transfers through curl, run as an argument vector (no shell):
// https only, redirects too, certificates checked against the system store
// (or CURL_CA_BUNDLE), connect and total time bounds. Addresses are checked
// first; bodies go on standard input, never on a command line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tarn {

// An https address without blanks or control characters (it becomes one
// argument of curl; its scheme keeps curl from reading it as an option).
bool acceptable_https_url(const std::string& url);

// The fixed part of every transfer's argument vector, before the address.
std::vector<std::string> curl_base_argv(int max_time_seconds);

// Downloads `url`; the body when curl succeeded (--fail: an HTTP error is a
// failure) within `max_time_seconds` and the body is at most `cap` bytes. No
// value otherwise; `why` tells why.
std::optional<std::string> https_get(const std::string& url, std::size_t cap, int max_time_seconds,
                                     std::string& why);

// PUT of `body` (content type as curl's -d gives it) to `url`, body on
// standard input; the answer is dropped. False when the address was refused
// or curl could not be run.
bool https_put(const std::string& url, const std::string& body, int max_time_seconds);

}  // namespace tarn
