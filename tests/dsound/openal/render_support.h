// Helpers for the render tests: COM references, buffers filled with tones, and measurements
// of rendered audio (RMS level per channel, frequency by zero crossings).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dsound/openal/al_dsound.h"
#include "platform/dsound.h"

namespace rt {

// Owns one COM reference.
template <typename T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref&& o) noexcept {
    reset();
    p_ = o.p_;
    o.p_ = nullptr;
    return *this;
  }
  ~Ref() { reset(); }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  T* release() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  T** out() {
    reset();
    return &p_;
  }
  void** out_void() { return reinterpret_cast<void**>(out()); }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// Failure messages name a case instead of dumping its bytes. gtest finds it by the case's
// namespace, so a test file brings it in with `using rt::PrintTo;`.
template <class Case>
requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Names parameterised cases after their `name` field.
struct CaseName {
  template <typename Param>
  std::string operator()(const testing::TestParamInfo<Param>& info) const {
    return info.param.name;
  }
};

inline constexpr DWORD kBufferBytes = 32768;
inline constexpr DWORD kFlags3D = ds::DSBCAPS_CTRL3D | ds::DSBCAPS_CTRLVOLUME |
                                  ds::DSBCAPS_CTRLFREQUENCY | ds::DSBCAPS_GETCURRENTPOSITION2;

inline ds::WAVEFORMATEX pcm_mono(unsigned rate, int bits) {
  return ds::pcm_format(1, rate, static_cast<unsigned>(bits));
}
// Panned unless another algorithm is asked for.
inline ds::DSBUFFERDESC buffer_desc(DWORD flags, DWORD bytes, ds::WAVEFORMATEX* format,
                                    const ds::GUID& algorithm = ds::DS3DALG_NO_VIRTUALIZATION) {
  return ds::buffer_desc(flags, bytes, format, algorithm);
}

// Interleaved rendered audio.
struct Signal {
  std::vector<float> samples;
  int channels = 2;
  unsigned rate = 48000;

  std::size_t frames() const { return samples.size() / static_cast<std::size_t>(channels); }
  // RMS of one channel in dB relative to full scale (-300 for digital silence).
  double level_db(int channel) const;
  // Power summed over all channels, in dB.
  double total_db() const;
  // Fundamental of one channel from upward zero crossings, in Hz.
  double frequency(int channel) const;
  Signal frames_between(std::size_t first, std::size_t last) const;
};

// A renderer with its listener, and helpers to add looping tones.
class Scene {
 public:
  explicit Scene(const aldsound::Options& options = {});

  struct Voice {
    Ref<ds::IDirectSoundBuffer> buffer;
    Ref<ds::IDirectSound3DBuffer> b3d;
    double frequency = 0;  // of the tone actually written (whole cycles per buffer)
  };
  // A 32768-byte mono buffer holding a looping sine near `hz`, playing, not yet placed.
  Voice tone(double hz, const ds::GUID& algorithm = ds::DS3DALG_NO_VIRTUALIZATION,
             DWORD extra_flags = 0, unsigned rate = 48000, int bits = 16);

  Signal render(std::size_t frames);
  // Renders past parameter smoothing, then returns the next `frames`.
  Signal settle_and_measure(std::size_t frames = 9600);

  aldsound::Renderer renderer;
  Ref<ds::IDirectSound3DListener> listener;
};

// Writes a sine of whole cycles through Lock/Unlock; returns its frequency.
double fill_tone(ds::IDirectSoundBuffer* buffer, double hz, unsigned rate, int bits,
                 double amplitude = 0.5);
// Writes `frames` frames of sine (16-bit) at byte `offset` through Lock/Unlock.
void write_tone_at(ds::IDirectSoundBuffer* buffer, DWORD offset, DWORD bytes, double hz,
                   unsigned rate);

}  // namespace rt
