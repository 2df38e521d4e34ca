// The one shell quoting helper. Any outside value that must become part of a
// shell command goes through it (or is a checked name, foundation/names.h).
#pragma once

#include <string>
#include <string_view>

namespace tarn {

// `text` as one single-quoted POSIX shell word: the shell reads it back byte
// for byte, whatever it holds (blanks, ";", "$()", backticks, quotes,
// newlines, globs). Each single quote becomes '\''. The empty text gives ''.
// Quoting cannot stop a program from reading a leading "-" as an option: put
// "--" or "./" before such operands. Throws std::invalid_argument when the text
// holds a NUL byte, which no shell word can carry.
std::string shell_quote(std::string_view text);

}  // namespace tarn
