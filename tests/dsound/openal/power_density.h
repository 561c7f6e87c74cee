// Power spectra of audio for measuring responses and images: Welch's average of Hann-windowed
// periodograms (half overlapping), read as mean power density over a band.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>
#include <utility>
#include <vector>

namespace rt {

// In-place radix-2 FFT; `a.size()` is a power of two.
inline void fft(std::vector<std::complex<double>>& a) {
  const std::size_t n = a.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const double angle = -2 * std::numbers::pi / static_cast<double>(len);
    const std::complex<double> step(std::cos(angle), std::sin(angle));
    for (std::size_t i = 0; i < n; i += len) {
      std::complex<double> w(1);
      for (std::size_t j = 0; j < len / 2; ++j, w *= step) {
        const std::complex<double> u = a[i + j], v = a[i + j + len / 2] * w;
        a[i + j] = u + v;
        a[i + j + len / 2] = u - v;
      }
    }
  }
}

class Spectrum {
 public:
  // One channel of interleaved samples (`stride` per frame) at `rate`; `n` is a power of two.
  Spectrum(const std::vector<float>& samples, std::size_t stride, std::size_t channel, double rate,
           std::size_t n = 4096)
      : rate_(rate), n_(n), power_(n / 2 + 1, 0.0) {
    const std::size_t frames = samples.size() / stride;
    std::vector<std::complex<double>> a(n);
    int segments = 0;
    for (std::size_t at = 0; at + n <= frames; at += n / 2, ++segments) {
      for (std::size_t i = 0; i < n; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) /
                                              static_cast<double>(n));
        a[i] = w * samples[(at + i) * stride + channel];
      }
      fft(a);
      for (std::size_t k = 0; k <= n / 2; ++k) power_[k] += std::norm(a[k]);
    }
    for (double& p : power_) p /= segments > 0 ? segments : 1;
  }

  // Mean power density between two frequencies, in dB (of an arbitrary but fixed reference,
  // the same for every Spectrum of the same `n`).
  double band_db(double from_hz, double to_hz) const {
    const auto bin = [&](double hz) { return hz * static_cast<double>(n_) / rate_; };
    double sum = 0;
    int bins = 0;
    for (auto k = static_cast<std::size_t>(std::ceil(bin(from_hz)));
         k < power_.size() && static_cast<double>(k) <= bin(to_hz); ++k, ++bins)
      sum += power_[k];
    return bins > 0 && sum > 0 ? 10 * std::log10(sum / bins) : -300.0;
  }

 private:
  double rate_;
  std::size_t n_;
  std::vector<double> power_;
};

}  // namespace rt
