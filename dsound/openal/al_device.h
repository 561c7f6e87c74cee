// OpenAL Soft's devices as the renderer uses them: loopback devices for the panning and HRTF
// mixes, their rate converters, and the few AL extensions it needs.
#pragma once

#define AL_ALEXT_PROTOTYPES
#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "dsound/openal/al_dsound.h"
#include "dsound/openal/al_resample.h"
#include "dsound/openal/openal_1_19.h"

namespace aldsound::detail {

// Frames the resampler may read past its position (the 24-tap band-limited sinc reads 12;
// OpenAL Soft pads its source reads further).
inline constexpr std::size_t kResamplerLookAhead = openal_1_19::kSourceReadPad;
// Largest block mixed in one go; render() splits longer requests. OpenAL Soft mixes in passes
// of its own: smaller pieces would add passes that a plain render of the same block does not
// make.
inline constexpr std::size_t kChunkFrames = openal_1_19::kMixPassFrames;

// The HRTF data sets, each on a device of its own (HRTF is device-wide in OpenAL Soft).
enum class HrtfSet { Light, Full };
inline constexpr std::size_t kHrtfSets = 2;
inline std::size_t index(HrtfSet set) { return set == HrtfSet::Light ? 0 : 1; }
// OpenAL Soft has HRTF data for two rates only: an HRTF device runs at the nearer of the two
// to the output's rate, and its mix is converted when that differs.
inline unsigned hrtf_rate_for(unsigned output_rate) {
  return nearest_rate(output_rate, {openal_1_19::kHrtfRates[0], openal_1_19::kHrtfRates[1]});
}
// The name OpenAL Soft gives the set's file in the data folder ("kvrdx7-light-48000").
std::string hrtf_set_name(HrtfSet set, unsigned rate);

struct AlDevice {
  ALCdevice* device = nullptr;
  ALCcontext* context = nullptr;
  int channels = 0;
  ALint resampler = -1;  // AL_SOURCE_RESAMPLER_SOFT for its sources; -1: OpenAL's default
  unsigned rate = 0;
  // Set when the device runs at another rate than the output: its mix is converted.
  std::unique_ptr<RateConverter> converter;
  std::size_t idle_drained = 0;  // output frames of silence through the converter since idle
  explicit operator bool() const { return device != nullptr; }
};

// Makes an AL context current on this thread for a scope (thread-local, so renderers on
// other threads are not disturbed), restoring whatever was current before.
class ContextScope {
 public:
  explicit ContextScope(ALCcontext* context) : previous_(alcGetThreadContext()) {
    alcSetThreadContext(context);
  }
  ~ContextScope() { alcSetThreadContext(previous_); }
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  ALCcontext* previous_;
};

// AL_SOFTX_map_buffer (openal_1_19.h).
using openal_1_19::kMapPersistent;
using openal_1_19::kMapRead;
using openal_1_19::kMapWrite;

struct MapBufferApi {
  using Storage = void(AL_APIENTRY*)(ALuint buffer, ALenum format, const ALvoid* data, ALsizei size,
                                     ALsizei freq, unsigned flags);
  using Map = void*(AL_APIENTRY*)(ALuint buffer, ALsizei offset, ALsizei length, unsigned access);
  using Unmap = void(AL_APIENTRY*)(ALuint buffer);
  Storage storage = nullptr;
  Map map = nullptr;
  Unmap unmap = nullptr;
  explicit operator bool() const { return storage && map && unmap; }
  // Empty where the extension is missing; an AL context must be current.
  static MapBufferApi load();
};

// How a layout is spelled to OpenAL: the loopback device's channels and the live stream's
// 16-bit format.
ALCint alc_channels(Layout layout);
ALenum stream_format(Layout layout);
// Float output and no limiter: the devices are summed afterwards, so each must stay linear.
// `hrtf_id` is the data set's index, or -1 for HRTF off.
std::vector<ALCint> device_attributes(unsigned rate, ALCint channels, ALCint hrtf_id);
// Keeps OpenAL Soft to our HRTF data sets; once per process, before the first device.
void setup_openal_once();
// Whether a folder can stand in OpenAL Soft's `hrtf-paths` list.
bool usable_in_config(const std::string& folder);
// Opens a loopback device and its context at `rate` in `layout`; `hrtf_set` names the HRTF
// data set to use, or is null for HRTF off. False, with the reason in *why, when OpenAL
// cannot.
bool open_loopback(AlDevice& out, unsigned rate, Layout layout, const char* hrtf_set,
                   std::string* why);
void close_device(AlDevice& device);
// The first of these resamplers that OpenAL Soft has (the current context's), or -1.
ALint resampler_of(std::initializer_list<const char*> names);
// Storage that stays mapped for reading and writing while its source plays; null (and the
// buffer's data left alone) when OpenAL refuses.
std::uint8_t* map_storage(const MapBufferApi& api, ALuint buffer, ALenum format, DWORD bytes,
                          DWORD rate);

float volume_to_gain(LONG hundredths_db);

inline std::int16_t to_pcm16(float v) {
  return static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
}

}  // namespace aldsound::detail
