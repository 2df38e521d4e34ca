/*
 * Parses JSON, refusing nesting past a limit from inside nlohmann's parse callback.
 */
#include "foundation/json_limited.h"

#include <stdexcept>

namespace tarn {

void check_json_depth(std::size_t open, int max_depth) {
  // A negative limit counts as 0. With a limit of 2, the third "[" of "[[[]]]" has open 2 and
  // throws.
  if (open >= static_cast<std::size_t>(max_depth < 0 ? 0 : max_depth))
    throw std::invalid_argument("JSON nested deeper than " + std::to_string(max_depth) + " levels");
}

nlohmann::json parse_json_limited(const std::string& text, int max_depth) {
  using json = nlohmann::json;
  return json::parse(text, [max_depth](int depth, json::parse_event_t event, json&) {
    if (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start)
      check_json_depth(static_cast<std::size_t>(depth), max_depth);
    return true;
  });
}

}  // namespace tarn
