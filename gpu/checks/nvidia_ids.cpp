/*
 * Syntax checks for NVIDIA GPU names, with no I/O. It pulls "GPU-" tokens out of free text,
 * matches UUIDs and PCI bus ids against fixed layouts of hex groups through one shared matcher,
 * bounds GPU indices, and reads a stored newline-separated bus-id list that fails as a whole on
 * any bad line.
 */
#include "gpu/checks/nvidia_ids.h"

#include <boost/algorithm/string/trim.hpp>

namespace tarn {

namespace {

bool is_token_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool is_hex(char c) { return is_lower_hex(c) || (c >= 'A' && c <= 'F'); }

// True when `text` is groups of hex digits of the given lengths, each
// followed by `sep` except the last.
template <class IsDigit>
bool is_grouped(std::string_view text, std::initializer_list<size_t> lengths, const char* seps,
                IsDigit is_digit) {
  // `pos` walks the text and `i` counts groups. The separator before group i is seps[i-1], so seps
  // needs one character fewer than there are groups. E.g. "00000000:3B:00.0" with {8,2,2,1} and
  // "::." ends at pos 16, the full length.
  size_t pos = 0;
  size_t i = 0;
  for (size_t len : lengths) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != seps[i - 1]) return false;
      ++pos;
    }
    for (size_t k = 0; k < len; ++k, ++pos)
      if (pos >= text.size() || !is_digit(text[pos])) return false;
    ++i;
  }
  return pos == text.size();
}

}  // namespace

std::vector<std::string> parse_nvidia_list(const std::string& text) {
  static constexpr std::string_view prefix = "GPU-";
  std::vector<std::string> out;
  size_t pos = text.find(prefix);
  while (pos != std::string::npos) {
    size_t end = pos + prefix.size();
    while (end < text.size() && is_token_char(text[end])) ++end;
    out.push_back(text.substr(pos, end - pos));
    pos = text.find(prefix, end);
  }
  return out;
}

bool is_gpu_uuid(std::string_view text) {
  if (text.substr(0, 4) != "GPU-") return false;
  return is_grouped(text.substr(4), {8, 4, 4, 4, 12}, "----", is_lower_hex);
}

bool is_gpu_index(long long index) { return index >= 0 && index <= max_gpu_index; }

bool is_pci_bus_id(std::string_view text) { return is_grouped(text, {8, 2, 2, 1}, "::.", is_hex); }

std::optional<std::vector<std::string>> deserialize_bus_id_array(std::string text) {
  std::vector<std::string> ids;
  if (text.empty()) return ids;
  // Only one final line break is dropped, so text ending in two leaves an empty last line, which
  // fails the whole list.
  if (text.back() == '\n') text.pop_back();
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    boost::algorithm::trim(line);
    if (!is_pci_bus_id(line)) return std::nullopt;
    ids.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return ids;
}

}  // namespace tarn
