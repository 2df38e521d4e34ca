#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace tarn {

// Parses JSON that comes from outside. Copying, printing and destroying a
// document recurse once per level, so a document nested deeper than
// `max_depth` arrays or objects is refused while it is read: the parser
// throws std::invalid_argument, as bad JSON throws nlohmann's parse_error.
nlohmann::json parse_json_limited(const std::string& text, int max_depth);

// The limit's check, for readers that follow the parser's events themselves:
// throws parse_json_limited's error when an array or object opens with
// `open` arrays and objects already open around it and open >= max_depth.
void check_json_depth(std::size_t open, int max_depth);

}  // namespace tarn
