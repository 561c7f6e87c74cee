// Test signals for the benchmarks: reproducible 16-bit mono PCM that is neither silence nor
// a pattern the copy could shortcut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

inline std::vector<std::uint8_t> noise_pcm(std::size_t bytes, std::uint32_t seed) {
  std::vector<std::uint8_t> v(bytes);
  std::uint32_t x = seed * 2654435761u + 12345u;
  for (std::size_t i = 0; i + 1 < bytes; i += 2) {
    x = x * 1664525u + 1013904223u;
    // Quiet noise (about -30 dBFS), so 64 of them mixed stay clear of clipping.
    const auto sample = static_cast<std::int16_t>(static_cast<std::int32_t>(x >> 16) / 32 - 1024);
    v[i] = static_cast<std::uint8_t>(sample & 0xFF);
    v[i + 1] = static_cast<std::uint8_t>((sample >> 8) & 0xFF);
  }
  return v;
}

}  // namespace bench
