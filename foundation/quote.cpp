/*
 * Turns any text without a NUL byte into one single-quoted POSIX shell word; each single quote
 * grows to four characters.
 */
#include "foundation/quote.h"

#include <stdexcept>

namespace tarn {

std::string shell_quote(std::string_view text) {
  if (text.find('\0') != std::string_view::npos)
    throw std::invalid_argument("shell_quote: text holds a NUL byte");
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

}  // namespace tarn
