// The configuration file reader: key=value lines into one map of text to text.
// Knows no keys and gives no value a type.
#pragma once

#include <map>
#include <string>

namespace cfg {

using map_t = std::map<std::string, std::string>;

// Reads the file; a file that cannot be opened gives an empty map. Never logs.
map_t load(const std::string& path);

// Removes the characters of `chars` from `text`, but after the first double
// quote only double quotes can still be removed.
std::string strip(const std::string& text, const std::string& chars);

// Lays command-line arguments over a map: "key=value" sets key, a bare word
// sets itself to "true". The whole argument before the first "=" is the key.
void overlay_args(map_t& conf, int argc, const char* const* argv);

}  // namespace cfg
