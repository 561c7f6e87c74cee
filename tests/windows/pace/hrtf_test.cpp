// The ear measures k3d-hrtfcheck judges the capture by, on ears made to order: one ear a copy
// of the other, delayed and attenuated, and a band cut from one of them.
#include "hrtf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace {

constexpr unsigned kRate = 48000;

std::vector<double> noise(std::size_t n, std::uint32_t seed) {
  std::vector<double> v(n);
  for (double& x : v) {
    seed = seed * 1664525u + 1013904223u;
    x = (static_cast<double>(seed >> 8) / (1u << 24) * 2.0 - 1.0) * 0.25;
  }
  return v;
}

struct EarCase {
  int right_delay;    // samples; negative: the left ear later
  double right_gain;  // of the left ear's level
};

TEST(EarMeasures, DelayAndLevelBetweenTheEars) {
  const EarCase cases[] = {{0, 1.0}, {29, 0.316}, {-34, 0.1}, {-1, 1.0}, {72, 0.5}};
  for (const EarCase& c : cases) {
    const std::vector<double> src = noise(kRate / 2, 7);
    hrtf::Ears e;
    e.rate = kRate;
    e.left = src;
    e.right.assign(src.size(), 0.0);
    for (std::size_t i = 0; i < src.size(); ++i) {
      const auto from = static_cast<long>(i) - c.right_delay;
      if (from >= 0 && from < static_cast<long>(src.size()))
        e.right[i] = src[static_cast<std::size_t>(from)] * c.right_gain;
    }
    const hrtf::Heard h = hrtf::hear(e);
    EXPECT_NEAR(h.right_lag_ms, c.right_delay * 1000.0 / kRate, 0.005) << c.right_delay;
    EXPECT_NEAR(h.left_db - h.right_db, -20 * std::log10(c.right_gain), 0.2) << c.right_gain;
    EXPECT_GT(h.correlation, 0.95);
  }
}

TEST(EarMeasures, OctaveBandsTellAToneFromNoiseAndStayFlatOnNoise) {
  hrtf::Ears flat{noise(kRate, 3), noise(kRate, 5), kRate};
  const hrtf::Heard n = hrtf::hear(flat);
  // White noise: each octave holds twice the power of the one below (+3 dB), from 500 Hz on
  // (below, a band is too few bins of the 2048-point spectrum for its edges to fall right).
  for (std::size_t b = 2; b + 1 < hrtf::kBandCount; ++b)
    EXPECT_NEAR(n.bands_left[b] - n.bands_left[b - 1], 3.0, 0.6) << hrtf::kBands[b];
  EXPECT_LT(hrtf::largest_band_difference(n, n, 1000), 1e-9);

  hrtf::Ears tone{std::vector<double>(kRate), std::vector<double>(kRate), kRate};
  for (std::size_t i = 0; i < kRate; ++i)
    tone.left[i] = tone.right[i] = 0.5 * std::sin(2 * 3.14159265358979 * 4000.0 * i / kRate);
  const hrtf::Heard t = hrtf::hear(tone);
  const std::size_t at4k = 4;
  EXPECT_NEAR(t.bands_left[at4k], 20 * std::log10(0.5 / std::sqrt(2.0)), 0.5);
  EXPECT_LT(t.bands_left[at4k - 2], t.bands_left[at4k] - 60);
  EXPECT_GT(hrtf::largest_band_difference(t, n, 1000), 10);
  EXPECT_EQ(t.bands_left[hrtf::kBandCount - 1] > hrtf::kSilentDb,
            16000 * std::sqrt(2.0) <= kRate / 2)
      << "a band above Nyquist is left out";
}

}  // namespace
