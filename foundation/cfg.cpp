/*
 * Reads a key=value file into one map, naming keys that follow a bracketed section line as
 * SECTION.key. Command-line arguments can then override entries.
 */
#include "foundation/cfg.h"

#include <fstream>

namespace cfg {

// After the first quote, only quotes can still be removed. For example, stripping spaces from a
// b"c d" gives ab"c d": the space inside the quotes stays.
std::string strip(const std::string& text, const std::string& chars) {
  std::string out;
  out.reserve(text.size());
  bool inner = false;
  for (char c : text) {
    bool in_set = chars.find(c) != std::string::npos;
    if (c == '"') {
      if (!in_set) out.push_back(c);
      inner = true;
      continue;
    }
    if (inner || !in_set) out.push_back(c);
  }
  return out;
}

map_t load(const std::string& path) {
  map_t out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  std::string prefix;
  std::string line;
  while (std::getline(in, line)) {
    // Spaces go first, while the quotes still mark where a quoted value begins; the second pass
    // then removes every quote.
    line = strip(line, " ");
    line = strip(line, "\"");
    if (line.empty()) continue;
    auto eq = line.find('=');
    if (eq != std::string::npos) {
      // A repeated key keeps its last value; keys before any section line get no prefix.
      out[prefix + line.substr(0, eq)] = line.substr(eq + 1);
    } else if (line.find('[') != std::string::npos) {
      prefix = strip(line, "[]") + ".";
    }
  }
  return out;
}

void overlay_args(map_t& conf, int argc, const char* const* argv) {
  // Index 0, the program name, is skipped.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i] ? argv[i] : "";
    auto eq = arg.find('=');
    if (eq == std::string::npos)
      conf[arg] = "true";
    else
      conf[arg.substr(0, eq)] = arg.substr(eq + 1);
  }
}

}  // namespace cfg
