// The end-of-message mark of the controller link: every JSON message from the
// controller is followed by these 17 bytes (16 printable characters and a
// newline). The controller uses the same constant, so it never changes.
// A compact JSON text holds no raw newline, so the mark cannot occur inside a
// message.
#pragma once

#include <string_view>

namespace tarn {

inline constexpr std::string_view kMessageDelimiter{"~~ostrid-frame~~\n", 17};
static_assert(kMessageDelimiter.size() == 17 && kMessageDelimiter.back() == '\n');

}  // namespace tarn
