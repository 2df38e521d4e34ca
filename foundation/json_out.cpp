/*
 * Compact JSON text, with invalid UTF-8 bytes replaced instead of thrown.
 */
#include "foundation/json_out.h"

namespace tarn {

std::string json_out(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tarn
