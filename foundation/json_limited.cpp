#include "foundation/json_limited.h"

#include <stdexcept>

namespace tarn {

nlohmann::json parse_json_limited(const std::string& text, int max_depth) {
  using json = nlohmann::json;
  return json::parse(text, [max_depth](int depth, json::parse_event_t event, json&) {
    if (depth >= max_depth &&
        (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start))
      throw std::invalid_argument("JSON nested deeper than " + std::to_string(max_depth) + " levels");
    return true;
  });
}

}  // namespace tarn
