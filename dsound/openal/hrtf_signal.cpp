// The conversion's signal steps: transforms, minimum phase, resampling, onsets, lags, bands.
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "dsound/openal/hrtf_parts.h"

namespace aldsound::hrtf::detail {

void fft(std::vector<Complex>& a, bool inverse) {
  const std::size_t n = a.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const double angle = 2 * kPi / static_cast<double>(len) * (inverse ? 1 : -1);
    const Complex step(std::cos(angle), std::sin(angle));
    for (std::size_t i = 0; i < n; i += len) {
      Complex w(1);
      for (std::size_t k = 0; k < len / 2; ++k) {
        const Complex u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= step;
      }
    }
  }
  if (inverse)
    for (Complex& x : a) x /= static_cast<double>(n);
}

// The response with the same magnitude whose energy comes first (folded real cepstrum).
std::vector<double> minimum_phase(const std::vector<double>& h) {
  std::vector<Complex> x(kFft);
  for (std::size_t i = 0; i < h.size() && i < kFft; ++i) x[i] = h[i];
  fft(x, false);
  double peak = 0;
  for (const Complex& v : x) peak = std::max(peak, std::abs(v));
  // A floor 100 dB down: a deep notch would otherwise dominate the cepstrum.
  const double floor = std::max(peak * 1e-5, 1e-300);
  for (Complex& v : x) v = std::log(std::max(std::abs(v), floor));
  fft(x, true);
  for (std::size_t i = 1; i < kFft / 2; ++i) x[i] *= 2.0;
  for (std::size_t i = kFft / 2 + 1; i < kFft; ++i) x[i] = 0;
  x[0] = x[0].real();
  x[kFft / 2] = x[kFft / 2].real();
  fft(x, false);
  for (Complex& v : x) v = std::exp(v);
  fft(x, true);
  // Past the input's own length it holds nothing of weight.
  std::vector<double> out(std::min(kFft / 2, std::max<std::size_t>(h.size(), 256)));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = x[i].real();
  return out;
}

std::vector<double> resampled(const std::vector<double>& in, unsigned from, unsigned to) {
  if (from == to) return in;
  // Zeros around the response so the converter's filter has room on both sides.
  constexpr std::size_t kPad = 64;
  std::vector<double> padded(kPad, 0.0);
  padded.insert(padded.end(), in.begin(), in.end());
  padded.insert(padded.end(), kPad, 0.0);
  std::vector<double> out(
      static_cast<std::size_t>(std::ceil(static_cast<double>(padded.size()) * to / from)) + 1);
  std::size_t done = 0;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, 0);
  const soxr_error_t error = soxr_oneshot(from, to, 1, padded.data(), padded.size(), nullptr,
                                          out.data(), out.size(), &done, &io, &q, nullptr);
  if (error) throw std::runtime_error(std::string("libsoxr: ") + error);
  out.resize(done);
  return out;
}

double energy(const std::vector<double>& h, std::size_t n) {
  double e = 0;
  for (std::size_t i = 0; i < h.size() && i < n; ++i) e += h[i] * h[i];
  return e;
}

// Where the response starts: its first sample a tenth of its peak or more.
std::size_t onset(const std::vector<double>& h) {
  double peak = 0;
  for (double v : h) peak = std::max(peak, std::abs(v));
  for (std::size_t i = 0; i < h.size(); ++i)
    if (std::abs(h[i]) >= 0.1 * peak) return i;
  return 0;
}

// The lag (samples, fractional) by which `b` follows `a`, at the peak of their
// cross-correlation within +-`range`, which is what a listener's ears compare.
double lag_of(const std::vector<double>& a, const std::vector<double>& b, int range) {
  const auto n = static_cast<int>(std::min(a.size(), b.size()));
  std::vector<double> c(static_cast<std::size_t>(2 * range + 1));
  const double* pa = a.data();
  const double* pb = b.data();
  for (int k = -range; k <= range; ++k) {
    double s = 0;
    for (int i = std::max(0, -k), end = std::min(n, n - k); i < end; ++i) s += pa[i] * pb[i + k];
    c[static_cast<std::size_t>(k + range)] = s;
  }
  const auto best = static_cast<int>(std::max_element(c.begin(), c.end()) - c.begin());
  double frac = 0;
  if (best > 0 && best < 2 * range) {
    const double l = c[static_cast<std::size_t>(best - 1)], m = c[static_cast<std::size_t>(best)],
                 r = c[static_cast<std::size_t>(best + 1)];
    const double d = l - 2 * m + r;
    if (d < 0) frac = 0.5 * (l - r) / d;
  }
  return best - range + frac;
}

// Octave-band levels (dB) from 250 Hz up to the highest octave below `top` Hz.
std::vector<double> band_levels(const std::vector<double>& h, std::size_t n, unsigned rate,
                                double top) {
  constexpr std::size_t kSize = 512;
  std::vector<Complex> x(kSize);
  for (std::size_t i = 0; i < n && i < h.size() && i < kSize; ++i) x[i] = h[i];
  fft(x, false);
  std::vector<double> levels;
  for (double centre = 250; centre * std::sqrt(2.0) <= top; centre *= 2) {
    double e = 1e-30;
    for (std::size_t k = 1; k < kSize / 2; ++k) {
      const double f = static_cast<double>(k) * rate / kSize;
      if (f >= centre / std::sqrt(2.0) && f < centre * std::sqrt(2.0)) e += std::norm(x[k]);
    }
    levels.push_back(10 * std::log10(e));
  }
  return levels;
}

std::string number(double v, int decimals) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  return b;
}

}  // namespace aldsound::hrtf::detail
