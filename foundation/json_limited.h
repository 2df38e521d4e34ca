#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tarn {

// Parses JSON that comes from outside. Copying, printing and destroying a
// document recurse once per level, so a document nested deeper than
// `max_depth` arrays or objects is refused while it is read: the parser
// throws std::invalid_argument, as bad JSON throws nlohmann's parse_error.
nlohmann::json parse_json_limited(const std::string& text, int max_depth);

}  // namespace tarn
