// Everything the stand-in relies on of OpenAL Soft 1.19 beyond the OpenAL API: read from that
// version's behaviour or measured on it, and stated only here. CMake asks for 1.19, and every
// device the renderer opens checks AL_VERSION (al_device.cpp), since another version may keep
// the API and change any of these.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <string_view>

namespace aldsound::openal_1_19 {

// True for an AL_VERSION of 1.19 ("1.1 ALSOFT 1.19.1").
constexpr bool is_this_version(std::string_view al_version) {
  constexpr std::string_view kSoft = "ALSOFT ";
  const std::size_t at = al_version.find(kSoft);
  if (at == std::string_view::npos) return false;
  const std::string_view v = al_version.substr(at + kSoft.size());
  return v.starts_with("1.19") && (v.size() == 4 || v[4] == '.' || v[4] == ' ');
}
inline constexpr const char* kVersion = "1.19";

// Its stereo panner: a first-order decode to two speakers, near gain 1/2 + sin(b)/2 + k cos(b)
// and far gain 1/2 - sin(b)/2 + k cos(b), each held to 0..1, where b is the source's azimuth
// widened by 3/2 in front (so 60 degrees is one speaker only). al_spatial.cpp inverts it.
inline constexpr double kStereoK = 0.0552305643 * std::numbers::sqrt3;
inline constexpr double kStereoWidening = 1.5;
inline double stereo_near_gain(double b) {
  return 0.5 + 0.5 * std::sin(b) + kStereoK * std::cos(b);
}

// A source's pitch serves one thing (its own Doppler left off): the fixed-point step of its
// voice, recomputed at each update from pitch * (float(buffer rate) / float(device rate)) with
// 12 fraction bits, converted to an integer (rounded where SSE converts, truncated on other
// builds), at least 1 and at most 255 << 12.
inline constexpr double kStepOne = 1 << 12;
inline constexpr double kMaxStep = 255 * kStepOne;
// True when pitches a and b surely give the same step, however the build evaluates the float
// product and converts it: both are far from every integer and half between them, by a margin
// far wider than float rounding.
inline bool same_step(float a, float b, unsigned buffer_rate, unsigned device_rate) {
  const double ratio = static_cast<float>(buffer_rate) / static_cast<float>(device_rate);
  const double x = a * ratio * kStepOne, y = b * ratio * kStepOne;
  if (std::isnan(x) || std::isnan(y)) return false;  // not yet told
  const double margin = std::max(x, y) * 0x1p-18;
  const double lo = std::min(x, y) - margin, hi = std::max(x, y) + margin;
  if (!(lo >= 1) || !(hi < kMaxStep)) return false;
  return std::floor(2 * lo) == std::floor(2 * hi);
}

// AL_SOFTX_map_buffer: offered, but declared in none of its headers.
inline constexpr const char* kMapBufferExtension = "AL_SOFTX_map_buffer";
inline constexpr const char* kBufferStorage = "alBufferStorageSOFT";
inline constexpr const char* kMapBuffer = "alMapBufferSOFT";
inline constexpr const char* kUnmapBuffer = "alUnmapBufferSOFT";
inline constexpr unsigned kMapRead = 0x1;
inline constexpr unsigned kMapWrite = 0x2;
inline constexpr unsigned kMapPersistent = 0x4;

// The longest HRTF response it plays (measured: 1.19.1 plays 128 taps and crashes on anything
// longer).
inline constexpr unsigned kMaxHrtfTaps = 128;
// The only rates it has HRTF tables for.
inline constexpr unsigned kHrtfRates[] = {44100, 48000};
// It mixes in passes of this many frames, each smoothing gains and crossfading moving HRTF
// voices anew.
inline constexpr std::size_t kMixPassFrames = 2048;
// It pads its source reads to this many frames.
inline constexpr std::size_t kSourceReadPad = 24;

}  // namespace aldsound::openal_1_19
