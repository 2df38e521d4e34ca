/*
 * Bodies of the string helpers declared in strutil.h: delimiter splitting on a view, control-byte
 * escaping, trimming an incomplete UTF-8 tail, ASCII lower-casing and map defaults. The comma
 * joiners, the argument-list text and the line filter are defined in the global namespace.
 */
#include "foundation/strutil.h"

#include <cstdio>

namespace tarn {

namespace strdetail {

std::vector<std::string> split_view(const std::string& text, std::string_view delim) {
  std::vector<std::string> pieces;
  // An empty delimiter would match at every position, so the whole text comes back as one piece
  // instead.
  if (delim.empty()) {
    pieces.push_back(text);
    return pieces;
  }
  std::string_view rest(text);
  size_t at = 0;
  for (;;) {
    // The search resumes after the end of the last match, so matches never overlap: "aaa" split on
    // "aa" gives "" and "a".
    size_t hit = rest.find(delim, at);
    if (hit == std::string_view::npos) break;
    pieces.emplace_back(rest.substr(at, hit - at));
    at = hit + delim.size();
  }
  // The tail after the last match, or the whole text when nothing matched, is always appended, so
  // "a,b," split on "," gives "a", "b" and "".
  pieces.emplace_back(rest.substr(at));
  return pieces;
}

}  // namespace strdetail

std::set<char> set_(const std::string& s) { return std::set<char>(s.begin(), s.end()); }

std::string escape_controls(std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // The backslash is doubled, so a "\x0a" produced for a control byte cannot be mistaken for
    // input that already held a backslash followed by "x0a".
    if (b == '\\') {
      out += "\\\\";
    } else if (b < 0x20 || b == 0x7f) {
      out += "\\x";
      // High nibble first, lowercase: a newline (0x0a) becomes "\x0a".
      out += hex[b >> 4];
      out += hex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

std::size_t utf8_whole_prefix(std::string_view text) {
  // A character is at most four bytes: only the last three can start one
  // that is not complete yet.
  const std::size_t n = text.size();
  std::size_t start = n;
  while (start > 0 && n - start < 3 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) --start;
  // Empty text, or text made only of one to three continuation bytes, has no lead byte to look at
  // and is kept whole.
  if (start == 0) return n;
  const auto lead = static_cast<unsigned char>(text[start - 1]);
  // A last lead byte outside C2 to F4 (ASCII, a stray continuation byte or an invalid lead) gives
  // need 0, so nothing is held back.
  const std::size_t need = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                           : lead >= 0xF0 && lead <= 0xF4                               ? 4
                                                                                        : 0;
  const std::size_t have = n - (start - 1);
  return need > have ? start - 1 : n;
}

std::string string_to_lower(const std::string& s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void mapdefault(std::map<std::string, std::string>& m, const std::string& key,
                const std::string& value) {
  // emplace leaves the map unchanged when the key is present, which is what keeps an existing
  // entry.
  m.emplace(key, value);
}

}  // namespace tarn

namespace {
template <class It, class Fmt>
std::string join_comma(It begin, It end, Fmt fmt) {
  std::string out;
  for (It it = begin; it != end; ++it) {
    // A comma goes before every element but the first, so there is no trailing comma.
    if (it != begin) out += ',';
    out += fmt(*it);
  }
  return out;
}
std::string int_text(int v) {
  // Sixteen bytes hold any 32-bit int in decimal with its sign and NUL, such as "-2147483648".
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d", v);
  return buf;
}
}  // namespace

std::string to_string(const std::vector<std::string>& list) {
  return join_comma(list.begin(), list.end(), [](const std::string& s) { return s; });
}

std::string to_string(const std::set<int>& values) {
  return join_comma(values.begin(), values.end(), int_text);
}

std::string to_string(const std::vector<int>& values) {
  return join_comma(values.begin(), values.end(), int_text);
}

std::string to_string(const tarn::arglist& args) {
  std::string out;
  for (const auto& a : args) {
    out += a;
    out += ' ';
  }
  return out;
}

std::vector<std::string> filter_lines_containing(const std::string& text,
                                                 const std::vector<std::string>& needles) {
  std::vector<std::string> kept;
  // An empty text gives no lines at all, not one empty line.
  if (text.empty()) return kept;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    size_t end = nl == std::string::npos ? text.size() : nl;
    std::string_view line(text.data() + at, end - at);
    // With no needles every line is kept; an empty needle is found in every line, since find of ""
    // returns 0.
    bool hit = needles.empty();
    for (size_t i = 0; !hit && i < needles.size(); ++i)
      hit = line.find(needles[i]) != std::string_view::npos;
    if (hit) kept.emplace_back(line);
    // A text ending in "\n" adds no empty last line: "a\n" gives only "a".
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return kept;
}
