// String helpers shared by every subsystem: splitting on a whole-string
// delimiter, the comma joiners used in reports and log lines, and a few small
// string and map operations. All are stateless and reentrant.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarn {

// One command's argument vector, program first. A type of its own so that its
// text form (every argument followed by a blank) does not clash with the comma
// joiner of a plain list of strings.
struct arglist : std::vector<std::string> {
  using std::vector<std::string>::vector;
};

namespace strdetail {
inline std::string_view delim_view(const std::string& d) { return d; }
inline std::string_view delim_view(std::string_view d) { return d; }
inline std::string_view delim_view(const char& d) { return std::string_view(&d, 1); }
// A literal or a fixed char array: the bytes before its terminating NUL.
// (A bare const char* is deliberately not accepted: wrap it in a string.)
template <std::size_t N>
std::string_view delim_view(const char (&d)[N]) {
  return std::string_view(d, N > 0 && d[N - 1] == '\0' ? N - 1 : N);
}
std::vector<std::string> split_view(const std::string& text, std::string_view delim);
}  // namespace strdetail

// The single-character class of characters in `s`.
std::set<char> set_(const std::string& s);

// "key=value" of a map entry, for environment lists.
template <class Entry>
std::string convert_env_str(const Entry& entry) {
  return std::string(entry.first) + "=" + std::string(entry.second);
}

// Lower-cases A to Z only (the program keeps the classic "C" locale).
std::string string_to_lower(const std::string& s);

// Outside text for a log line: control bytes (below 0x20, DEL) and the
// backslash become "\xNN" and "\\", so no byte of it starts a line of its
// own; plain text stays as it is.
std::string escape_controls(std::string_view text);

// The length of `text` without a character it ends inside: a UTF-8 lead byte
// at the end with fewer continuation bytes after it than it announces. Where
// output is cut into pieces, the held-back bytes start the next piece, so no
// piece splits a character. Text that is not UTF-8 is left as it is.
std::size_t utf8_whole_prefix(std::string_view text);

// Sets m[key] = value only when the key is absent; an existing (even empty)
// entry stays.
void mapdefault(std::map<std::string, std::string>& m, const std::string& key,
                const std::string& value);

}  // namespace tarn

// Splits `text` at every occurrence of `delim` (a std::string, string_view,
// char, string literal or fixed char array such as the controller message
// delimiter), scanning left to right without overlap. Empty pieces stay, and
// the piece after the last delimiter is always appended, so the result has one
// element more than there are occurrences; the empty text gives one empty
// piece. The delimiter must not be empty.
template <class D>
std::vector<std::string> split(const std::string& text, const D& delim) {
  return tarn::strdetail::split_view(text, tarn::strdetail::delim_view(delim));
}

// Comma joiners; the empty input gives the empty text.
std::string to_string(const std::vector<std::string>& list);
std::string to_string(const std::set<int>& values);
std::string to_string(const std::vector<int>& values);
// Every argument followed by one blank (a trailing blank remains), for logs.
std::string to_string(const tarn::arglist& args);

// The lines of `text` (cut at "\n"; a last line without a newline counts) that
// contain at least one of `needles` literally and case-sensitively, in order.
// No needles, or an empty needle, lets every line through.
std::vector<std::string> filter_lines_containing(const std::string& text,
                                                 const std::vector<std::string>& needles);

namespace tarn {
// Keeps the joiners visible to unqualified calls inside namespace tarn even
// when tarn declares a to_string of its own.
using ::to_string;
}  // namespace tarn
