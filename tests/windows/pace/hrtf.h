// What a head hears of a stretch of two-channel sound: the level difference between the ears,
// the delay of one ear against the other (cross-correlation), and each ear's level per octave
// band (Welch: Hann-windowed 2048-point spectra averaged).
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

#include "tests/dsound/openal/power_density.h"

namespace hrtf {

inline constexpr double kSilentDb = -200.0;
// Octave bands by their centres; those above the stretch's Nyquist frequency are left out.
inline constexpr double kBands[] = {250, 500, 1000, 2000, 4000, 8000, 16000};
inline constexpr std::size_t kBandCount = sizeof kBands / sizeof kBands[0];

struct Ears {
  std::vector<double> left, right;
  unsigned rate = 0;
};

struct Heard {
  double left_db = kSilentDb, right_db = kSilentDb;  // RMS, dB of full scale
  // Positive: the right ear hears it later than the left. Meaningless when an ear is silent.
  double right_lag_ms = 0;
  double correlation = 0;                                            // at that lag, normalised
  double bands_left[kBandCount] = {}, bands_right[kBandCount] = {};  // dB; kSilentDb above Nyquist
};

inline double db(double power) {
  return power > 1e-20 ? std::max(kSilentDb, 10.0 * std::log10(power)) : kSilentDb;
}

using rt::fft;

// Power per octave band, as dB of full scale (a full-scale sine in its band reads about -3).
inline void band_levels(const std::vector<double>& x, unsigned rate, double (&out)[kBandCount]) {
  constexpr std::size_t n = 2048;
  std::vector<double> power(n / 2 + 1, 0.0);
  std::size_t segments = 0;
  double window_power = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2 * 3.14159265358979323846 * static_cast<double>(i) / n);
    window_power += w * w;
  }
  for (std::size_t at = 0; at + n <= x.size(); at += n / 2, ++segments) {
    std::vector<std::complex<double>> a(n);
    for (std::size_t i = 0; i < n; ++i)
      a[i] = x[at + i] *
             (0.5 - 0.5 * std::cos(2 * 3.14159265358979323846 * static_cast<double>(i) / n));
    fft(a);
    for (std::size_t k = 0; k <= n / 2; ++k)
      power[k] += std::norm(a[k]) * (k == 0 || k == n / 2 ? 1 : 2);
  }
  for (std::size_t b = 0; b < kBandCount; ++b) {
    const double low = kBands[b] / std::sqrt(2.0), high = kBands[b] * std::sqrt(2.0);
    if (segments == 0 || high > rate / 2.0) {
      out[b] = kSilentDb;
      continue;
    }
    double sum = 0;
    for (std::size_t k = 0; k <= n / 2; ++k) {
      const double f = static_cast<double>(k) * rate / n;
      if (f >= low && f < high) sum += power[k];
    }
    out[b] = db(sum / (static_cast<double>(segments) * window_power * n));
  }
}

// The lag of b against a (samples, parabola-refined) where their correlation peaks, within
// +-range samples; `peak` gets the normalised correlation there.
inline double lag_of(const std::vector<double>& a, const std::vector<double>& b, int range,
                     double* peak) {
  const auto n = static_cast<int>(std::min(a.size(), b.size()));
  std::vector<double> c(static_cast<std::size_t>(2 * range + 1), 0.0);
  double ea = 0, eb = 0;
  for (int i = 0; i < n; ++i) {
    ea += a[static_cast<std::size_t>(i)] * a[static_cast<std::size_t>(i)];
    eb += b[static_cast<std::size_t>(i)] * b[static_cast<std::size_t>(i)];
  }
  int best = 0;
  for (int lag = -range; lag <= range; ++lag) {
    double s = 0;
    for (int i = std::max(0, -lag); i < n && i + lag < n; ++i)
      s += a[static_cast<std::size_t>(i)] * b[static_cast<std::size_t>(i + lag)];
    c[static_cast<std::size_t>(lag + range)] = s;
    if (s > c[static_cast<std::size_t>(best + range)]) best = lag;
  }
  if (peak)
    *peak = ea > 0 && eb > 0 ? c[static_cast<std::size_t>(best + range)] / std::sqrt(ea * eb) : 0;
  double refined = best;
  if (best > -range && best < range) {
    const double y0 = c[static_cast<std::size_t>(best + range - 1)],
                 y1 = c[static_cast<std::size_t>(best + range)],
                 y2 = c[static_cast<std::size_t>(best + range + 1)];
    const double d = y0 - 2 * y1 + y2;
    if (d < 0) refined += 0.5 * (y0 - y2) / d;
  }
  return refined;
}

inline Heard hear(const Ears& e) {
  Heard h;
  double l2 = 0, r2 = 0;
  for (double v : e.left) l2 += v * v;
  for (double v : e.right) r2 += v * v;
  const double n = static_cast<double>(std::max<std::size_t>(1, e.left.size()));
  h.left_db = db(l2 / n);
  h.right_db = db(r2 / n);
  const int range = static_cast<int>(std::lround(0.0015 * e.rate));
  h.right_lag_ms = lag_of(e.left, e.right, range, &h.correlation) * 1000.0 / e.rate;
  band_levels(e.left, e.rate, h.bands_left);
  band_levels(e.right, e.rate, h.bands_right);
  return h;
}

// The largest difference between two stretches' band levels (both ears), over the bands both
// have from `from_hz` up.
inline double largest_band_difference(const Heard& a, const Heard& b, double from_hz) {
  double most = 0;
  for (std::size_t i = 0; i < kBandCount; ++i) {
    if (kBands[i] < from_hz) continue;
    const double pairs[2][2] = {{a.bands_left[i], b.bands_left[i]},
                                {a.bands_right[i], b.bands_right[i]}};
    for (const auto& p : pairs)
      if (p[0] > kSilentDb && p[1] > kSilentDb) most = std::max(most, std::fabs(p[0] - p[1]));
  }
  return most;
}

}  // namespace hrtf
