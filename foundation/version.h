// The build's version text, carried by "Identify" and "metadata".
#pragma once

#include <string>

namespace tarn {

// "ostrid:<commit, 40 hex>:<YYYY-MM-DD HH:MM:SS>:<build time, unix seconds>".
// The date holds colons of its own: readers take the build time after the
// last ":".
std::string get_version();

}  // namespace tarn
