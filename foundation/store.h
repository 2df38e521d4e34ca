// Versioned value store: a few typed values kept on disk across restarts and
// handed between threads and processes.
//
// A key is a directory (relative to the working directory) holding one file per
// value ever written and a symbolic link HEAD naming the current one. A write
// makes a complete, read-back-checked value file first and then swaps HEAD with
// one rename, so a reader opens either the old or the new value, never a
// half-written one. No locks, no state in memory: any thread or process may call.
// The store knows no types: callers bring a serialiser (value -> optional text)
// and a parser (text -> optional value).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarn {

// The HEAD link of a key: `path` when it holds a value, else key + "/HEAD".
std::string get_head(const std::string& key, const std::optional<std::string>& path = std::nullopt);

namespace store_detail {

// The bytes of the file that `head` leads to; no value when it cannot be
// opened or read (no key, no link, a dangling link).
std::optional<std::string> read_head_text(const std::string& head);

// Everything of a write after the value is known to differ and is serialised:
// new value file, read-back through `read_back_matches`, HEAD swap, removal of
// the previous file. Exceptions of `read_back_matches` pass to the caller.
std::optional<bool> commit_value(const std::string& key, const std::string& text,
                                 const std::function<bool(const std::string&)>& read_back_matches,
                                 const std::optional<std::string>& path, bool remove_old);

struct deduce {};
template <class T, class Parser>
struct value_of {
  using type = T;
};
template <class Parser>
struct value_of<deduce, Parser> {
  using type = typename std::decay_t<std::invoke_result_t<Parser&, const std::string&>>::value_type;
};

}  // namespace store_detail

// Current value of `key`, or no value when there is none, it cannot be read,
// the parser rejects it, or anything throws. T defaults to what the parser gives.
template <class T = store_detail::deduce, class Parser>
std::optional<typename store_detail::value_of<T, Parser>::type> read_from_store(
    const std::string& key, Parser&& parser, const std::optional<std::string>& path = std::nullopt) {
  try {
    auto text = store_detail::read_head_text(get_head(key, path));
    if (!text) return std::nullopt;
    return parser(*text);
  } catch (...) {
    return std::nullopt;
  }
}

// Makes `value` the current value of `key`. Result: false when it already was
// (nothing written), true when a new value file was written, checked and made
// current, no value when a step failed. With `remove_old` the file HEAD named
// before is deleted after the swap. Exceptions of the serialiser or of the
// read-back parse reach the caller.
template <class T, class Serialiser, class Parser>
std::optional<bool> write_to_store(const std::string& key, const T& value, Serialiser&& serialiser,
                                   Parser&& parser, const std::optional<std::string>& path = std::nullopt,
                                   bool remove_old = false) {
  auto current = read_from_store(key, parser, path);
  if (current && *current == value) return false;

  std::optional<std::string> text = serialiser(value);
  if (!text) return std::nullopt;

  return store_detail::commit_value(
      key, *text,
      [&](const std::string& back) {
        auto parsed = parser(back);
        return parsed && *parsed == value;
      },
      path, remove_old);
}

// String-list codec: every element followed by "\n". Always holds a value.
std::optional<std::string> serialize_string_array(std::vector<std::string> list);

// One element per line, each trimmed of C-locale white space, empty lines
// kept; a last line without "\n" counts. Always holds a value.
std::optional<std::vector<std::string>> deserialize_string_array(std::string text);

}  // namespace tarn
