// The 64-bit line id that copy access once keyed its files and grants by (the
// C++ library's string hash: MurmurHash64A, seed 0xc70f6907), and how a
// renter steers it: a key line whose comment is chosen offline so that its id
// equals another renter's line's. Every step of that hash can be undone, so
// two free 8-byte blocks at the end of the comment are enough: the first is
// drawn at random until the second, worked out backwards from the wanted
// result, is printable too (about 80,000 draws, a few milliseconds).
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>

namespace creat_test {

// The old id: what std::hash gives for the line.
inline std::uint64_t old_line_id(const std::string& line) { return std::hash<std::string>{}(line); }

// `key` ("TYPE BASE64") with a comment that gives the line the old id of
// `victim`.
inline std::string line_colliding_with(const std::string& key, const std::string& victim) {
  const std::uint64_t mul = 0xc6a4a7935bd1e995ULL;
  auto mix = [](std::uint64_t v) { return v ^ (v >> 47); };  // its own inverse
  std::uint64_t inv = mul;  // mul * inv == 1 (mod 2^64), by Newton's iteration
  for (int i = 0; i < 6; ++i) inv *= 2 - mul * inv;
  auto load = [](const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  };
  auto block = [&](std::uint64_t h, std::uint64_t d) { return (h ^ (mix(d * mul) * mul)) * mul; };

  std::string prefix = key + " ";
  while (prefix.size() % 8 != 0) prefix += 'x';
  // The state after the prefix, for a line 16 bytes longer (no partial block).
  std::uint64_t h = 0xc70f6907ULL ^ ((prefix.size() + 16) * mul);
  for (size_t i = 0; i < prefix.size(); i += 8) h = block(h, load(prefix.data() + i));
  // The state the last block must leave: the final mixing undone.
  const std::uint64_t want = mix(mix(old_line_id(victim)) * inv);

  static const char alnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  auto printable = [](const std::string& s) {
    for (char c : s)
      if (!std::strchr(alnum, c) || c == '\0') return false;
    return true;
  };
  std::mt19937_64 rng(27);
  for (;;) {
    std::string first(8, 'a');
    for (auto& c : first) c = alnum[rng() % 62];
    const std::uint64_t h1 = block(h, load(first.data()));
    // (h1 ^ mix(d * mul) * mul) * mul == want, solved for d.
    const std::uint64_t d = mix(((want * inv) ^ h1) * inv) * inv;
    std::string second(8, '\0');
    std::memcpy(second.data(), &d, 8);
    if (printable(second)) return prefix + first + second;
  }
}

}  // namespace creat_test
