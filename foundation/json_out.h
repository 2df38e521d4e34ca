// The text of every JSON body the system sends out (controller messages, web
// API requests, task updates). Such bodies carry outside bytes (command
// output, a registry's error text, a renter's files), and nlohmann's writer
// throws on a string that is not UTF-8: here such bytes become U+FFFD, so no
// byte can turn a report into an exception.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tarn {

// Compact (no blank or line break between tokens), members in byte order of
// their keys, non-ASCII characters as raw UTF-8, bytes that are not UTF-8
// replaced by U+FFFD. Never throws for a string's content.
std::string json_out(const nlohmann::json& value);

}  // namespace tarn
