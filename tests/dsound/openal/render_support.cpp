/*
 * Builds the sounds the render tests play and turns what comes back into numbers. A Scene pairs a
 * renderer with its listener: tone() creates a buffer, has fill_tone write a sine into it and
 * starts it looping. render() then pulls interleaved floats into a Signal, whose methods reduce
 * them to levels and frequencies.
 */
#include "tests/dsound/openal/render_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace rt {

// 10 * log10 of the mean square equals 20 * log10 of the RMS: a sine of amplitude 0.5 has a mean
// square of 0.125, about -9 dB. Silence and an empty signal give -300, since log10(0) is not
// finite.
double Signal::level_db(int channel) const {
  double sum = 0;
  const std::size_t n = frames();
  for (std::size_t i = 0; i < n; ++i) {
    const double v =
        samples[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(channel)];
    sum += v * v;
  }
  return sum > 0 && n > 0 ? 10 * std::log10(sum / static_cast<double>(n)) : -300.0;
}

// Divides by frames, not samples, so channel powers add: two channels at -9 dB each give -6 dB.
double Signal::total_db() const {
  double sum = 0;
  for (float v : samples) sum += static_cast<double>(v) * v;
  const std::size_t n = frames();
  return sum > 0 && n > 0 ? 10 * std::log10(sum / static_cast<double>(n)) : -300.0;
}

double Signal::frequency(int channel) const {
  const auto c = static_cast<std::size_t>(channels);
  const auto at = [&](std::size_t i) { return samples[i * c + static_cast<std::size_t>(channel)]; };
  double first = -1, last = -1;
  int crossings = 0;
  for (std::size_t i = 1; i < frames(); ++i) {
    const float a = at(i - 1), b = at(i);
    if (a < 0 && b >= 0) {
      // Interpolates where the line from a to b meets zero: a = -0.1 and b = 0.3 cross 0.25 of a
      // frame after i - 1.
      const double t = static_cast<double>(i - 1) + a / (a - b);
      if (first < 0) first = t;
      last = t;
      ++crossings;
    }
  }
  // n crossings enclose n - 1 periods, so a single crossing measures nothing.
  if (crossings < 2) return 0;
  return (crossings - 1) * rate / (last - first);
}

Signal Signal::frames_between(std::size_t first, std::size_t last) const {
  Signal s;
  s.channels = channels;
  s.rate = rate;
  const auto c = static_cast<std::size_t>(channels);
  s.samples.assign(samples.begin() + static_cast<std::ptrdiff_t>(first * c),
                   samples.begin() + static_cast<std::ptrdiff_t>(last * c));
  return s;
}

double fill_tone(ds::IDirectSoundBuffer* buffer, double hz, unsigned rate, int bits,
                 double amplitude) {
  void* p1 = nullptr;
  void* p2 = nullptr;
  DWORD n1 = 0, n2 = 0;
  EXPECT_EQ(buffer->Lock(0, 0, &p1, &n1, &p2, &n2, 0x2 /* entire buffer */), ds::DS_OK);
  const std::size_t frames = n1 / static_cast<std::size_t>(bits / 8);
  // Whole cycles let the loop join without a step: 1000 Hz at 48000 over 16384 frames is 341.33
  // cycles, rounded to 341, which sounds at 999.02 Hz.
  const double cycles = std::max(1.0, std::round(hz * static_cast<double>(frames) / rate));
  for (std::size_t i = 0; i < frames; ++i) {
    const double v = amplitude * std::sin(2 * std::numbers::pi * cycles * static_cast<double>(i) /
                                          static_cast<double>(frames));
    if (bits == 16)
      static_cast<std::int16_t*>(p1)[i] = static_cast<std::int16_t>(std::lround(v * 32767));
    else
      static_cast<std::uint8_t*>(p1)[i] = static_cast<std::uint8_t>(std::lround(128 + v * 127));
  }
  EXPECT_EQ(buffer->Unlock(p1, n1, p2, n2), ds::DS_OK);
  return cycles * rate / static_cast<double>(frames);
}

void write_tone_at(ds::IDirectSoundBuffer* buffer, DWORD offset, DWORD bytes, double hz,
                   unsigned rate) {
  void* p[2] = {nullptr, nullptr};
  DWORD n[2] = {0, 0};
  ASSERT_EQ(buffer->Lock(offset, bytes, &p[0], &n[0], &p[1], &n[1], 0), ds::DS_OK);
  // k runs on from the first part into the second, so the sine stays continuous where the locked
  // range wraps round the buffer's end.
  std::size_t k = 0;
  for (int part = 0; part < 2; ++part) {
    auto* s = static_cast<std::int16_t*>(p[part]);
    for (DWORD i = 0; i < n[part] / 2; ++i, ++k)
      s[i] = static_cast<std::int16_t>(
          std::lround(16000 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(k) / rate)));
  }
  ASSERT_EQ(buffer->Unlock(p[0], n[0], p[1], n[1]), ds::DS_OK);
}

Scene::Scene(const aldsound::Options& options) : renderer(options) {
  EXPECT_EQ(renderer.primary()->QueryInterface(ds::IID_IDirectSound3DListener, listener.out_void()),
            ds::DS_OK);
}

Scene::Voice Scene::tone(double hz, const ds::GUID& algorithm, DWORD extra_flags, unsigned rate,
                         int bits) {
  Voice v;
  ds::WAVEFORMATEX format = rt::pcm_mono(rate, bits);
  const ds::DSBUFFERDESC desc =
      rt::buffer_desc(kFlags3D | extra_flags, kBufferBytes, &format, algorithm);
  const HRESULT hr = renderer.direct_sound()->CreateSoundBuffer(&desc, v.buffer.out(), nullptr);
  EXPECT_FALSE(ds::failed(hr));
  // EXPECT_FALSE does not leave the function, so this return keeps the calls below off a buffer
  // that was not created.
  if (ds::failed(hr)) return v;
  EXPECT_EQ(v.buffer->QueryInterface(ds::IID_IDirectSound3DBuffer, v.b3d.out_void()), ds::DS_OK);
  v.frequency = fill_tone(v.buffer.get(), hz, rate, bits);
  EXPECT_EQ(v.buffer->Play(0, 0, ds::DSBPLAY_LOOPING), ds::DS_OK);
  return v;
}

Signal Scene::render(std::size_t frames) {
  Signal s;
  s.channels = renderer.channels();
  s.rate = renderer.sample_rate();
  s.samples.resize(frames * static_cast<std::size_t>(s.channels));
  renderer.render(s.samples.data(), frames);
  return s;
}

Signal Scene::settle_and_measure(std::size_t frames) {
  // Discards 50 ms at 48000 Hz.
  render(2400);
  return render(frames);
}

}  // namespace rt
