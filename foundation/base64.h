// The base64 alphabet of RFC 4648 (section 4), for the decoders of outside
// text (guest output, keys): each keeps its own rules for padding and bad
// input.
#pragma once

namespace tarn {

// The value 0..63 of a base64 digit, -1 for any other character ("=" too).
inline int base64_digit(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace tarn
