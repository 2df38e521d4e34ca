/*
 * Validates instance, volume, network and image-reference names with hand-written grammar checks
 * over string_view, so no regex engine runs and nothing is allocated. The anonymous helpers each
 * match one piece of the image grammar. is_image_reference peels a reference from the right: first
 * an "@" digest, then a ":" tag after the last slash. What is left must be a slash-separated name,
 * optionally led by a registry host with a port.
 */
#include "foundation/names.h"

#include <cstddef>

namespace tarn {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z'); }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_digit(c) || is_alpha(c); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_word(char c) { return is_alnum(c) || c == '_'; }

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

bool prefixed_digits(std::string_view name, std::string_view prefix) {
  // Example: "C.42" passes; "C." fails the size test and "C.4a" the digit test.
  return name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix &&
         all_digits(name.substr(prefix.size()));
}

// [a-z0-9]+ ( ([._] | "__" | "-"+) [a-z0-9]+ )*
bool is_path_component(std::string_view s) {
  size_t i = 0;
  auto alnum_run = [&]() {
    size_t start = i;
    while (i < s.size() && is_lower_alnum(s[i])) ++i;
    return i > start;
  };
  // Each separator must be followed by a non-empty run, so a component starts and ends with a
  // letter or digit.
  if (!alnum_run()) return false;
  while (i < s.size()) {
    char c = s[i];
    if (c == '_') {
      ++i;
      // At most two underscores in a row: in "a___b" the third underscore meets an empty run and
      // fails.
      if (i < s.size() && s[i] == '_') ++i;
    } else if (c == '.') {
      ++i;
    } else if (c == '-') {
      while (i < s.size() && s[i] == '-') ++i;
    } else {
      return false;
    }
    if (!alnum_run()) return false;
  }
  return true;
}

// [a-zA-Z0-9] | [a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9]
bool is_domain_component(std::string_view s) {
  if (s.empty() || !is_alnum(s.front()) || !is_alnum(s.back())) return false;
  for (char c : s)
    if (!is_alnum(c) && c != '-') return false;
  return true;
}

// host [":" port], host a dotted name or a bracketed IPv6 address.
bool is_domain(std::string_view s) {
  std::string_view host = s;
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    // close < 2 rejects "[]". In "[::1]:5000", close is 4, the inner text is "::1" and the port is
    // "5000".
    if (close == std::string_view::npos || close < 2) return false;
    for (char c : s.substr(1, close - 1))
      if (!is_hex(c) && c != ':') return false;
    std::string_view rest = s.substr(close + 1);
    if (rest.empty()) return true;
    return rest.front() == ':' && all_digits(rest.substr(1));
  }
  size_t colon = s.find(':');
  if (colon != std::string_view::npos) {
    // The first colon splits host from port, so "a:b:c" fails. An empty port, as in "host:", fails
    // too, since all_digits refuses empty text.
    if (!all_digits(s.substr(colon + 1))) return false;
    host = s.substr(0, colon);
  }
  size_t at = 0;
  for (;;) {
    size_t dot = host.find('.', at);
    std::string_view part = host.substr(at, dot == std::string_view::npos ? dot : dot - at);
    // An empty piece, as in "a..b" or from a trailing dot, fails here.
    if (!is_domain_component(part)) return false;
    if (dot == std::string_view::npos) return true;
    at = dot + 1;
  }
}

// [A-Za-z0-9_][A-Za-z0-9_.-]{0,127}
bool is_tag(std::string_view s) {
  if (s.empty() || s.size() > 128 || !is_word(s.front())) return false;
  for (char c : s)
    if (!is_word(c) && c != '.' && c != '-') return false;
  return true;
}

// algorithm ":" hex{32,}; algorithm := [A-Za-z][A-Za-z0-9]* ([+._-] [A-Za-z][A-Za-z0-9]*)*
bool is_digest(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view algo = s.substr(0, colon);
  std::string_view hex = s.substr(colon + 1);
  // Example: "sha256:" followed by 64 hex digits passes.
  if (hex.size() < 32) return false;
  for (char c : hex)
    if (!is_hex(c)) return false;
  size_t i = 0;
  for (;;) {
    if (i >= algo.size() || !is_alpha(algo[i])) return false;
    while (i < algo.size() && is_alnum(algo[i])) ++i;
    if (i == algo.size()) return true;
    char sep = algo[i];
    // A separator must be followed by a letter, so a trailing separator fails at the loop's top.
    if (sep != '+' && sep != '.' && sep != '_' && sep != '-') return false;
    ++i;
  }
}

bool is_name(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  // Either every component is a path component, or the first is a registry
  // domain followed by at least one path component.
  bool all_path = true;
  bool rest_path = true;
  size_t at = 0;
  bool first = true;
  std::string_view head;
  for (;;) {
    size_t slash = name.find('/', at);
    std::string_view part = name.substr(at, slash == std::string_view::npos ? slash : slash - at);
    bool path = is_path_component(part);
    if (first) {
      head = part;
      all_path = path;
    } else {
      all_path = all_path && path;
      rest_path = rest_path && path;
    }
    first = false;
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  // "example.com" alone passes here as a single path component, because dots are allowed in one.
  if (all_path) return true;
  bool has_rest = head.size() < name.size();
  // Example: in "localhost:5000/app" the head fails as a path component because of its colon, but
  // it is a domain and "app" is a path component. A trailing slash leaves an empty last part,
  // which clears rest_path.
  return has_rest && rest_path && is_domain(head);
}

}  // namespace

bool is_instance_name(std::string_view name) { return prefixed_digits(name, "C."); }

bool is_volume_name(std::string_view name) { return prefixed_digits(name, "V."); }

bool is_network_name(std::string_view name) {
  // The form is "u-", one or more digits, "-", then at least one of [A-Za-z0-9_.-]. "u-12-a"
  // passes, while "u-12-" and "u--a" fail.
  if (name.substr(0, 2) != "u-") return false;
  size_t i = 2;
  size_t digits_start = i;
  while (i < name.size() && is_digit(name[i])) ++i;
  if (i == digits_start || i >= name.size() || name[i] != '-') return false;
  ++i;
  if (i >= name.size()) return false;
  for (; i < name.size(); ++i) {
    char c = name[i];
    if (!is_alnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

bool is_image_reference(std::string_view ref) {
  std::string_view rest = ref;
  // The first "@" splits; everything after it, colons included, must form a digest.
  size_t at = rest.find('@');
  if (at != std::string_view::npos) {
    if (!is_digest(rest.substr(at + 1))) return false;
    rest = rest.substr(0, at);
  }
  // A tag's colon comes after the last "/", which tells it from a port.
  size_t last_slash = rest.rfind('/');
  // In "localhost:5000/app:v1" the search starts after the last slash, so it finds the tag's colon
  // and leaves the port in the name.
  size_t colon = rest.find(':', last_slash == std::string_view::npos ? 0 : last_slash + 1);
  if (colon != std::string_view::npos) {
    if (!is_tag(rest.substr(colon + 1))) return false;
    rest = rest.substr(0, colon);
  }
  return is_name(rest);
}

}  // namespace tarn
