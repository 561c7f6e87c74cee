// The renderer: OpenAL devices, mixing of the panning and HRTF devices, listener state,
// deferred updates and the live pump.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include "dsound/openal/al_internal.h"
#include "dsound/openal/hrtf_cache.h"

namespace aldsound {

int channel_count(Layout layout) {
  switch (layout) {
    case Layout::Mono: return 1;
    case Layout::Stereo:
    case Layout::Headphones: return 2;
    case Layout::Quad: return 4;
    case Layout::Surround51: return 6;
    case Layout::Surround71: return 8;
  }
  return 2;
}

Layout layout_for_speaker_config(DWORD config) {
  switch (ds::speaker_layout(config)) {
    case ds::DSSPEAKER_HEADPHONE: return Layout::Headphones;
    case ds::DSSPEAKER_MONO: return Layout::Mono;
    case ds::DSSPEAKER_QUAD:
    case ds::DSSPEAKER_SURROUND: return Layout::Quad;
    case ds::DSSPEAKER_5POINT1: return Layout::Surround51;
    case ds::DSSPEAKER_7POINT1: return Layout::Surround71;
    default: return Layout::Stereo;
  }
}

namespace detail {
namespace {

// How a layout is spelled to OpenAL: the loopback device's channels and the live stream's
// 16-bit format.
struct AlLayout {
  ALCint channels;
  ALenum stream_format;
};

AlLayout al_layout(Layout layout) {
  switch (layout) {
    case Layout::Mono: return {ALC_MONO_SOFT, AL_FORMAT_MONO16};
    case Layout::Quad: return {ALC_QUAD_SOFT, AL_FORMAT_QUAD16};
    case Layout::Surround51: return {ALC_5POINT1_SOFT, AL_FORMAT_51CHN16};
    case Layout::Surround71: return {ALC_7POINT1_SOFT, AL_FORMAT_71CHN16};
    default: return {ALC_STEREO_SOFT, AL_FORMAT_STEREO16};
  }
}

ALCint alc_channels(Layout layout) { return al_layout(layout).channels; }

// Float output and no limiter: the devices are summed afterwards, so each must stay linear.
// `hrtf_id` is the data set's index, or -1 for HRTF off.
std::vector<ALCint> device_attributes(unsigned rate, ALCint channels, ALCint hrtf_id) {
  std::vector<ALCint> a = {ALC_FORMAT_CHANNELS_SOFT, channels, ALC_FORMAT_TYPE_SOFT,
                           ALC_FLOAT_SOFT, ALC_FREQUENCY, static_cast<ALCint>(rate),
                           ALC_HRTF_SOFT, hrtf_id >= 0 ? ALC_TRUE : ALC_FALSE,
                           ALC_OUTPUT_LIMITER_SOFT, ALC_FALSE};
  if (hrtf_id >= 0) a.insert(a.end(), {ALC_HRTF_ID_SOFT, hrtf_id});
  a.push_back(0);
  return a;
}

// OpenAL Soft reads its configuration once, at the process's first device, and looks for
// HRTF data sets at every device: in the working folder, the user's and the system's data
// folders and a user's `hrtf-paths`, where any set may shift the list or become the
// default. So before the first device ALSOFT_CONF names a file of our own, read after the
// user's files and so overriding them: `hrtf-paths` is only our folder (no trailing comma:
// none of the usual places) and the other HRTF keys are reset. Both are gone once read. Too
// late if OpenAL was used before the first renderer; ensure_hrtf then says the sets are
// missing.
std::once_flag g_openal_setup;

bool usable_in_config(const std::string& folder) {
  return !folder.empty() && folder.find_first_of(",#$\n\r") == std::string::npos;
}

void setup_openal() {
  const std::string folder = hrtf_data_folder();
  if (!usable_in_config(folder)) return;  // ensure_hrtf reports the missing sets
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/aldsound-XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd < 0) return;
  // The cache of users' converted sets is looked in too; its names never clash with ours.
  const std::string cache = hrtf::cache_folder();
  const std::string paths = usable_in_config(cache) ? folder + "," + cache : folder;
  const std::string text = "[general]\nhrtf-paths = " + paths +
                           "\ndefault-hrtf =\nhrtf-mode = full\nhrtf = auto\n";
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  const char* before = std::getenv("ALSOFT_CONF");
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  if (written) {
    setenv("ALSOFT_CONF", path.c_str(), 1);
    alcCloseDevice(alcLoopbackOpenDeviceSOFT(nullptr));  // OpenAL reads it here
    if (saved) setenv("ALSOFT_CONF", saved->c_str(), 1);
    else unsetenv("ALSOFT_CONF");
  }
  unlink(path.c_str());
}

void close_device(AlDevice& device) {
  if (device.context) {
    if (alcGetThreadContext() == device.context) alcSetThreadContext(nullptr);
    alcDestroyContext(device.context);
  }
  if (device.device) alcCloseDevice(device.device);
  device = AlDevice{};
}

// OpenAL Soft's default resampler is linear: a 22050 Hz source at 48000 Hz loses 2 to 5 dB
// between 6 and 9 kHz and leaves images less than 20 dB down. The 24-tap band-limited sinc
// keeps the band flat to 8 kHz and the images over 60 dB down, for about five times the
// mixing cost (a few percent of a core for 64 voices).
ALint resampler_of(std::initializer_list<const char*> names) {
  if (!alIsExtensionPresent("AL_SOFT_source_resampler")) return -1;
  const ALint count = alGetInteger(AL_NUM_RESAMPLERS_SOFT);
  for (const char* wanted : names) {
    for (ALint i = 0; i < count; ++i) {
      const ALchar* name = alGetStringiSOFT(AL_RESAMPLER_NAME_SOFT, i);
      if (name && std::strcmp(name, wanted) == 0) return i;
    }
  }
  return -1;
}

ALint best_resampler() { return resampler_of({"23rd order Sinc", "11th order Sinc"}); }

// `hrtf_set` names the HRTF data set to use, or is null for HRTF off.
bool open_loopback(AlDevice& out, unsigned rate, Layout layout, const char* hrtf_set,
                   std::string* why) {
  const ALCint channels = alc_channels(layout);
  ALCdevice* device = alcLoopbackOpenDeviceSOFT(nullptr);
  if (!device) {
    if (why) *why = "OpenAL Soft could not open a loopback device";
    return false;
  }
  if (!alcIsRenderFormatSupportedSOFT(device, static_cast<ALCsizei>(rate), channels,
                                      ALC_FLOAT_SOFT)) {
    alcCloseDevice(device);
    if (why) *why = "OpenAL Soft cannot render " + std::to_string(rate) + " Hz in that layout";
    return false;
  }
  ALCint hrtf_id = -1;
  if (hrtf_set) {
    // Asked for by index: the list is this device's, enumerated when it was opened.
    ALCint count = 0;
    alcGetIntegerv(device, ALC_NUM_HRTF_SPECIFIERS_SOFT, 1, &count);
    for (ALCint i = 0; i < count && hrtf_id < 0; ++i) {
      const ALCchar* name = alcGetStringiSOFT(device, ALC_HRTF_SPECIFIER_SOFT, i);
      if (name && std::strcmp(name, hrtf_set) == 0) hrtf_id = i;
    }
    if (hrtf_id < 0) {
      alcCloseDevice(device);
      if (why) *why = "OpenAL Soft has no HRTF data set named " + std::string(hrtf_set);
      return false;
    }
  }
  const auto attributes = device_attributes(rate, channels, hrtf_id);
  ALCcontext* context = alcCreateContext(device, attributes.data());
  if (!context) {
    alcCloseDevice(device);
    if (why) *why = "OpenAL Soft could not create a context on the loopback device";
    return false;
  }
  out.device = device;
  out.context = context;
  out.channels = channel_count(layout);
  out.rate = rate;
  ContextScope scope(context);
  out.resampler = best_resampler();
  return true;
}

// DirectSound is left-handed, OpenAL right-handed: z flips on the way in.
void source_vec(ALuint source, ALenum param, const Vec3& v) {
  alSource3f(source, param, v.x, v.y, -v.z);
}

float gain(const BufferObject& b) {
  return b.muted_at_distance ? 0.0f : static_cast<float>(volume_to_gain(b.volume) * b.gain3d);
}

// Frees a buffer's AL objects; the buffer itself stays, silent, and fails from then on.
void release_al(BufferObject& b) {
  if (!b.device) return;
  ContextScope scope(b.device->context);
  alSourceStop(b.al_source);
  alDeleteSources(1, &b.al_source);
  if (b.mapped) b.core->map_api.unmap(b.al_buffer);
  b.mapped = nullptr;
  alDeleteBuffers(1, &b.al_buffer);
  b.device = nullptr;
  b.playing = false;
}

// Storage that stays mapped for reading and writing while its source plays; null (and the
// buffer's data left alone) when OpenAL refuses.
std::uint8_t* map_storage(const MapBufferApi& api, ALuint buffer, ALenum format, DWORD bytes,
                          DWORD rate) {
  constexpr unsigned kAccess = kMapRead | kMapWrite | kMapPersistent;
  api.storage(buffer, format, nullptr, static_cast<ALsizei>(bytes), static_cast<ALsizei>(rate),
              kAccess);
  if (alGetError() != AL_NO_ERROR) return nullptr;
  void* p = api.map(buffer, 0, static_cast<ALsizei>(bytes), kAccess);
  if (alGetError() != AL_NO_ERROR) return nullptr;
  return static_cast<std::uint8_t*>(p);
}

}  // namespace

MapBufferApi MapBufferApi::load() {
  MapBufferApi api;
  if (!alIsExtensionPresent("AL_SOFTX_map_buffer")) return api;
  api.storage = reinterpret_cast<Storage>(alGetProcAddress("alBufferStorageSOFT"));
  api.map = reinterpret_cast<Map>(alGetProcAddress("alMapBufferSOFT"));
  api.unmap = reinterpret_cast<Unmap>(alGetProcAddress("alUnmapBufferSOFT"));
  return api ? api : MapBufferApi{};
}

std::string hrtf_set_name(HrtfSet set, unsigned rate) {
  return std::string(set == HrtfSet::Light ? "kvrdx7-light-" : "kvrdx7-full-") +
         std::to_string(rate);
}

float volume_to_gain(LONG hundredths_db) {
  if (hundredths_db <= ds::DSBVOLUME_MIN) return 0.0f;
  return static_cast<float>(std::pow(10.0, hundredths_db / 2000.0));
}

Core::Core(const Options& opts)
    : options(opts),
      speaker_config(opts.speaker_config),
      active_layout(opts.layout.value_or(layout_for_speaker_config(opts.speaker_config))),
      lead_frames(opts.sample_rate / 100) {
  std::call_once(g_openal_setup, setup_openal);
  choose_hrtf_sets();
  std::string why;
  if (!open_loopback(pan, options.sample_rate, active_layout, nullptr, &why))
    throw Error("aldsound: " + why);
  push_listener(pan);
  if (options.map_buffers) {
    ContextScope scope(pan.context);
    map_api = MapBufferApi::load();  // both devices share one library
  }
}

Core::~Core() { close(); }

Layout Core::wanted_layout() const {
  return options.layout.value_or(layout_for_speaker_config(speaker_config));
}

bool Core::ensure_hrtf(HrtfSet set) {
  AlDevice& device = hrtf[index(set)];
  if (device) return true;
  bool& tried = hrtf_tried[index(set)];
  if (tried || !open) return false;
  tried = true;
  // OpenAL Soft 1.19 has HRTF data for these rates only; other outputs get a converted mix.
  const unsigned rate = nearest_rate(options.sample_rate, {44100, 48000});
  const std::string name = hrtf_set_for(set, rate);
  std::string why;
  bool ok = open_loopback(device, rate, Layout::Stereo, name.c_str(), &why);
  if (ok) {
    ALCint status = ALC_HRTF_DISABLED_SOFT;
    alcGetIntegerv(device.device, ALC_HRTF_STATUS_SOFT, 1, &status);
    const ALCchar* used = alcGetString(device.device, ALC_HRTF_SPECIFIER_SOFT);
    ok = status == ALC_HRTF_ENABLED_SOFT && used && name == used;
    if (!ok) {
      why = "OpenAL Soft did not enable " + name;
      close_device(device);
    }
  }
  if (!ok) {
    std::fprintf(stderr,
                 "aldsound: %s (looked for %s.mhr in %s, made by the build; OpenAL must not be "
                 "used before the first renderer); %s HRTF buffers pan\n",
                 why.c_str(), name.c_str(), hrtf_data_folder().c_str(),
                 set == HrtfSet::Light ? "light" : "full");
    return false;
  }
  if (!convert_to_output(device)) {
    close_device(device);
    return false;
  }
  if (set == HrtfSet::Light) {
    // Light is the cheaper rendering: the 12-tap band-limited sinc costs its sources about
    // half of what the 24-tap one does, which alone would leave Light at 0.8 of Full's time.
    ContextScope scope(device.context);
    const ALint cheaper = resampler_of({"11th order Sinc"});
    if (cheaper >= 0) device.resampler = cheaper;
  }
  push_listener(device);
  return true;
}

void Core::choose_hrtf_sets() {
  if (options.hrtf_file.empty()) return;
  const unsigned rate = nearest_rate(options.sample_rate, {44100, 48000});
  if (!usable_in_config(hrtf::cache_folder()))
    throw Error("aldsound: " + options.hrtf_file + ": the HRTF cache folder \"" +
                hrtf::cache_folder() + "\" cannot be given to OpenAL Soft (unset, or it has one of , # $)");
  try {
    const hrtf::Prepared p = hrtf::prepare(options.hrtf_file, rate);
    user_hrtf[index(HrtfSet::Full)] = p.full;
    user_hrtf[index(HrtfSet::Light)] = p.light;
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
}

std::string Core::hrtf_set_for(HrtfSet set, unsigned rate) const {
  const std::string& user = user_hrtf[index(set)];
  return user.empty() ? hrtf_set_name(set, rate) : user;
}

std::array<AlDevice*, 1 + kHrtfSets> Core::devices() { return {&pan, &hrtf[0], &hrtf[1]}; }

bool Core::busy(const AlDevice& device) const {
  if (!device) return false;
  return std::any_of(buffers.begin(), buffers.end(),
                     [&](const BufferObject* b) { return b->device == &device && b->playing; });
}

bool Core::convert_to_output(AlDevice& d) {
  if (d.rate == options.sample_rate) return true;
  try {
    d.converter = std::make_unique<RateConverter>(d.rate, options.sample_rate, d.channels);
  } catch (const Error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return false;
  }
  return true;
}

void Core::render_device(AlDevice& d, float* out, std::size_t frames) {
  if (!d.converter) {
    alcRenderSamplesSOFT(d.device, out, static_cast<ALCsizei>(frames));
    return;
  }
  d.converter->pull(out, frames, [&d](float* in, std::size_t n) {
    alcRenderSamplesSOFT(d.device, in, static_cast<ALCsizei>(n));
  });
}

bool Core::drain_idle(AlDevice& d, float* out, std::size_t frames) {
  // The converter still holds the end of what the device last played: that comes out on
  // time, fed silence, before the device is left alone. Without it, it would come out when
  // the device plays again.
  const std::size_t drain = options.sample_rate / 10;
  if (!d.converter || d.idle_drained >= drain) return false;
  const auto channels = static_cast<std::size_t>(d.channels);
  // Up to the tenth of a second exactly, whatever the size of the render chunks.
  const std::size_t n = std::min(frames, drain - d.idle_drained);
  d.converter->pull(out, n,
                    [channels](float* in, std::size_t k) { std::fill_n(in, k * channels, 0.0f); });
  std::fill(out + n * channels, out + frames * channels, 0.0f);
  d.idle_drained += n;
  return true;
}

void Core::set_layout(Layout layout) {
  if (alc_channels(layout) != alc_channels(active_layout)) {
    const auto attributes = device_attributes(options.sample_rate, alc_channels(layout), -1);
    if (!alcResetDeviceSOFT(pan.device, attributes.data())) {
      std::fprintf(stderr, "aldsound: could not switch the output layout; keeping the old one\n");
      return;
    }
    pan.channels = channel_count(layout);
  }
  if (layout == active_layout) return;
  active_layout = layout;
  // Whether the stand-in pans a buffer itself depends on the layout.
  for (BufferObject* b : buffers) b->mark_unpushed(kPushAll);
}

void Core::push_listener(AlDevice& device) {
  if (!device) return;
  ContextScope scope(device.context);
  // OpenAL's listener stays at its origin: the stand-in places every source relative to the
  // listener itself and works out Doppler itself.
  alListenerf(AL_GAIN, volume_to_gain(master_volume));
  alDistanceModel(AL_INVERSE_DISTANCE_CLAMPED);
}

void Core::push_source(BufferObject& b) {
  if (!b.device) return;
  ContextScope scope(b.device->context);
  b.unpushed = kPushAll;
  push_source_here(b);
}

bool Core::pans_itself(const BufferObject& b) const {
  return !b.hrtf && (active_layout == Layout::Stereo || active_layout == Layout::Headphones);
}

void Core::push_source_here(BufferObject& b) {
  const unsigned what = b.unpushed;
  b.unpushed = 0;
  const ALuint s = b.al_source;
  const Buffer3DParams& p = b.applied;
  const auto rate = static_cast<double>(b.format.nSamplesPerSec);
  if (!b.is3d() || p.mode == ds::DS3DMODE_DISABLE) {
    if (!(what & kPushAll)) return;  // position and velocity do not matter to it
    b.gain3d = 1.0;
    b.doppler_shift = 1.0;
    alSourcef(s, AL_GAIN, gain(b));
    alSourcef(s, AL_PITCH, static_cast<float>(b.frequency / rate));
    // Heard from inside the head: no panning, attenuation or Doppler.
    alSourcei(s, AL_SOURCE_RELATIVE, AL_TRUE);
    alSource3f(s, AL_POSITION, 0, 0, 0);
    alSource3f(s, AL_VELOCITY, 0, 0, 0);
    alSource3f(s, AL_DIRECTION, 0, 0, 0);
    alSourcef(s, AL_ROLLOFF_FACTOR, 0);
    alSourcef(s, AL_DOPPLER_FACTOR, 0);
    alSourcef(s, AL_MAX_GAIN, 1);
    return;
  }
  // A placed buffer's gain, pitch and direction depend on both ends: whatever moved, all three
  // are worked out again. Doppler is always the stand-in's, so that it stays within
  // DirectSound's frequency range (OpenAL's is unbounded at the speed of sound).
  const ListenerParams& l = listener_applied;
  const Geometry g = geometry(p, l);
  const double heard = heard_frequency(b.frequency, p, l, g);
  b.doppler_shift = heard / b.frequency;
  if (pans_itself(b)) {
    const StereoPan placed = stereo_pan(g);
    b.gain3d = distance_gain(p, l.rolloff_factor, g.distance) * cone_gain(p, g) * placed.gain;
    if (what & kPushAll) {
      alSourcei(s, AL_SOURCE_RELATIVE, AL_TRUE);
      alSource3f(s, AL_VELOCITY, 0, 0, 0);
      alSource3f(s, AL_DIRECTION, 0, 0, 0);
      alSourcef(s, AL_ROLLOFF_FACTOR, 0);
      alSourcef(s, AL_DOPPLER_FACTOR, 0);
      // The pan's level makeup goes above 1 in the middle.
      alSourcef(s, AL_MAX_GAIN, 2);
    }
    alSource3f(s, AL_POSITION, placed.x, 0, -placed.z);
  } else {
    b.gain3d = 1.0;
    if (what & kPushAll) {
      alSourcei(s, AL_SOURCE_RELATIVE, AL_TRUE);
      alSource3f(s, AL_VELOCITY, 0, 0, 0);
      alSourcef(s, AL_CONE_INNER_ANGLE, static_cast<float>(p.cone_inside));
      alSourcef(s, AL_CONE_OUTER_ANGLE, static_cast<float>(p.cone_outside));
      alSourcef(s, AL_CONE_OUTER_GAIN, volume_to_gain(p.cone_outside_volume));
      alSourcef(s, AL_REFERENCE_DISTANCE, p.min_distance);
      alSourcef(s, AL_MAX_DISTANCE, p.max_distance);
      alSourcef(s, AL_ROLLOFF_FACTOR, l.rolloff_factor);
      alSourcef(s, AL_DOPPLER_FACTOR, 0);
      alSourcef(s, AL_MAX_GAIN, 1);
    }
    source_vec(s, AL_POSITION, listener_relative(p, g));
    source_vec(s, AL_DIRECTION, listener_relative_aim(p, g));
  }
  alSourcef(s, AL_GAIN, gain(b));
  alSourcef(s, AL_PITCH, static_cast<float>(heard / rate));
}

void Core::push_unpushed() {
  if (listener_unpushed) {
    listener_unpushed = false;
    for (AlDevice* d : devices()) push_listener(*d);
    const bool rolloff = listener_applied.rolloff_factor != pushed_rolloff;
    pushed_rolloff = listener_applied.rolloff_factor;
    // Every placed buffer's gain and pitch follow the listener.
    for (BufferObject* b : buffers) b->mark_unpushed(rolloff ? kPushAll : kPushPosition);
  }
  if (!sources_unpushed) return;
  sources_unpushed = false;
  for (AlDevice* d : devices()) {
    if (!*d) continue;
    std::optional<ContextScope> scope;  // one switch per device, and none if nothing changed
    for (BufferObject* b : buffers) {
      if (b->device != d || b->unpushed == 0) continue;
      if (!scope) {
        scope.emplace(d->context);
        alDeferUpdatesSOFT();  // one update per source however many properties it got
      }
      push_source_here(*b);
    }
    if (scope) alProcessUpdatesSOFT();
  }
}

void Core::refresh_cursors() {
  for (AlDevice* d : devices()) {
    if (!*d) continue;
    std::optional<ContextScope> scope;
    for (BufferObject* b : buffers) {
      if (b->device != d || !b->playing || b->cursor_epoch == render_epoch) continue;
      if (!scope) scope.emplace(d->context);
      b->read_cursor();
    }
  }
}

void Core::commit() {
  // Held settings of the listener and every buffer land in the same mix: all are pushed
  // together before the next render block.
  if (!(listener_applied == listener_pending)) {
    listener_applied = listener_pending;
    listener_unpushed = true;
  }
  for (BufferObject* b : buffers) {
    if (b->applied == b->pending) continue;
    b->applied = b->pending;
    b->mark_unpushed(kPushAll);
  }
  update_distance_mutes();
}

void Core::update_distance_mutes() {
  for (BufferObject* b : buffers) {
    if (!b->device || !b->is3d() || !(b->flags & ds::DSBCAPS_MUTE3DATMAXDISTANCE)) continue;
    const Buffer3DParams& p = b->applied;
    const bool muted = p.mode != ds::DS3DMODE_DISABLE &&
                       distance(p, listener_applied) > p.max_distance;
    if (muted != b->muted_at_distance) {
      b->muted_at_distance = muted;
      ContextScope scope(b->device->context);
      alSourcef(b->al_source, AL_GAIN, gain(*b));
    }
  }
}

void Core::render_locked(float* out, std::size_t frames) {
  const int channels = pan.channels;
  hrtf_scratch_.resize(kChunkFrames * 2);
  push_unpushed();
  // Nothing placed changes while the chunks render, so once per call is enough.
  update_distance_mutes();
  ++render_epoch;  // every cached cursor is behind from here on
  // A device with nothing playing would mix silence at its full fixed cost (an HRTF
  // device's ambisonic decode): it is left out until one of its buffers plays.
  const auto all = devices();
  std::array<bool, 1 + kHrtfSets> playing{};  // as devices() orders them
  for (std::size_t i = 0; i < all.size(); ++i) {
    playing[i] = busy(*all[i]);
    if (playing[i]) all[i]->idle_drained = 0;
  }
  devices_mixed = static_cast<int>(std::count(playing.begin(), playing.end(), true));
  while (frames > 0) {
    const std::size_t n = std::min(frames, kChunkFrames);
    // The devices that play advance by the same time, so their sources stay in step.
    if (playing[0])
      render_device(pan, out, n);
    else if (!drain_idle(pan, out, n))
      std::fill_n(out, n * static_cast<std::size_t>(channels), 0.0f);
    for (std::size_t d = 0; d < kHrtfSets; ++d) {
      if (playing[1 + d])
        render_device(hrtf[d], hrtf_scratch_.data(), n);
      else if (!drain_idle(hrtf[d], hrtf_scratch_.data(), n))
        continue;
      for (std::size_t i = 0; i < n; ++i) {
        const float l = hrtf_scratch_[2 * i];
        const float r = hrtf_scratch_[2 * i + 1];
        float* frame = out + i * static_cast<std::size_t>(channels);
        if (channels == 1) {
          frame[0] += 0.5f * (l + r);
        } else {
          frame[0] += l;
          frame[1] += r;
        }
      }
    }
    out += n * static_cast<std::size_t>(channels);
    frames -= n;
  }
}

void Core::begin_offline_render(std::size_t frames) {
  if (!layout_fixed) {
    set_layout(wanted_layout());
    layout_fixed = true;
  }
  lead_frames = std::max(lead_frames, frames);
}

std::size_t Core::write_lead_bytes(const BufferObject& b) const {
  const double step = b.frequency * b.doppler_shift / options.sample_rate;
  const auto frames = static_cast<std::size_t>(std::ceil(2.0 * step * lead_frames)) +
                      kResamplerLookAhead;
  const std::size_t cap = b.bytes - b.align();
  return std::min(frames * b.align(), cap);
}

void Core::start_live() {
  auto out = std::make_unique<LiveOutput>();
  const std::string& name = options.device;
  out->device = alcOpenDevice(name.empty() ? nullptr : name.c_str());
  if (!out->device && !name.empty())
    throw Error("aldsound: cannot open the output device \"" + name + "\"");
  if (!out->device)
    throw Error("aldsound: live mode needs an audio output, and OpenAL's default device "
                "could not be opened (no sound device?)");
  out->context = alcCreateContext(out->device, nullptr);
  if (!out->context) {
    alcCloseDevice(out->device);
    throw Error("aldsound: could not create a context on OpenAL's default device");
  }
  {
    ContextScope scope(out->context);
    alGenSources(1, &out->source);
    alSourcei(out->source, AL_SOURCE_RELATIVE, AL_TRUE);
    alSourcei(out->source, AL_DIRECT_CHANNELS_SOFT, AL_TRUE);
    out->buffers.resize(4);
    alGenBuffers(static_cast<ALsizei>(out->buffers.size()), out->buffers.data());
    out->idle = out->buffers;
  }
  out->block_frames = options.sample_rate / 50;  // 20 ms; four of them queued
  lead_frames = out->block_frames;
  out->layout = active_layout;
  live = std::move(out);
  live->thread = std::thread([this] {
    std::unique_lock lock(mutex);
    while (!live->stop) {
      pump_live();
      live->wake.wait_for(lock, std::chrono::milliseconds(5));
    }
  });
}

void Core::pump_live() {
  LiveOutput& out = *live;
  ContextScope scope(out.context);
  const Layout want = wanted_layout();
  if (want != active_layout) {
    set_layout(want);
  }
  if (out.layout != active_layout) {
    // Queued buffers must share a format: start the stream over in the new layout.
    alSourceStop(out.source);
    alSourcei(out.source, AL_BUFFER, 0);
    out.idle = out.buffers;
    out.layout = active_layout;
  }
  ALint processed = 0;
  alGetSourcei(out.source, AL_BUFFERS_PROCESSED, &processed);
  while (processed-- > 0) {
    ALuint done = 0;
    alSourceUnqueueBuffers(out.source, 1, &done);
    out.idle.push_back(done);
  }
  const auto channels = static_cast<std::size_t>(pan.channels);
  out.mix.resize(out.block_frames * channels);
  out.pcm.resize(out.mix.size());
  for (ALuint buffer : out.idle) {
    render_locked(out.mix.data(), out.block_frames);
    std::transform(out.mix.begin(), out.mix.end(), out.pcm.begin(), to_pcm16);
    alBufferData(buffer, al_layout(active_layout).stream_format, out.pcm.data(),
                 static_cast<ALsizei>(out.pcm.size() * sizeof(std::int16_t)),
                 static_cast<ALsizei>(options.sample_rate));
    alSourceQueueBuffers(out.source, 1, &buffer);
  }
  out.idle.clear();
  ALint state = AL_STOPPED;
  alGetSourcei(out.source, AL_SOURCE_STATE, &state);
  if (state != AL_PLAYING) alSourcePlay(out.source);
}

void Core::stop_live(std::unique_lock<std::mutex>& lock) {
  if (!live) return;
  live->stop = true;
  live->wake.notify_all();
  lock.unlock();
  if (live->thread.joinable()) live->thread.join();
  lock.lock();
  {
    ContextScope scope(live->context);
    alSourceStop(live->source);
    alSourcei(live->source, AL_BUFFER, 0);
    alDeleteSources(1, &live->source);
    alDeleteBuffers(static_cast<ALsizei>(live->buffers.size()), live->buffers.data());
  }
  if (alcGetThreadContext() == live->context) alcSetThreadContext(nullptr);
  alcDestroyContext(live->context);
  alcCloseDevice(live->device);
  live.reset();
}

void Core::close() {
  if (!open) return;
  open = false;
  for (BufferObject* b : buffers) release_al(*b);
  for (AlDevice& d : hrtf) close_device(d);
  close_device(pan);
}

HRESULT Core::create_buffer(const ds::DSBUFFERDESC* desc, ds::IDirectSoundBuffer** out) {
  if (!out) return ds::DSERR_INVALIDPARAM;
  *out = nullptr;
  if (!desc) return ds::DSERR_INVALIDPARAM;
  if (!open) return ds::DSERR_GENERIC;
  ds::GUID algorithm = ds::DS3DALG_DEFAULT;
  // The module sends the 32-bit Windows size on every build.
  if (desc->dwSize == sizeof(ds::DSBUFFERDESC) || desc->dwSize == ds::DSBUFFERDESC_BYTES) {
    algorithm = desc->guid3DAlgorithm;
  } else if (desc->dwSize != offsetof(ds::DSBUFFERDESC, guid3DAlgorithm)) {
    return ds::DSERR_INVALIDPARAM;  // older descriptors lack the algorithm
  }
  const DWORD flags = desc->dwFlags;
  if (flags & ds::DSBCAPS_PRIMARYBUFFER) {
    if (desc->dwBufferBytes != 0 || desc->lpwfxFormat) return ds::DSERR_INVALIDPARAM;
    primary->refs++;
    *out = primary;
    return ds::DS_OK;
  }
  const ds::WAVEFORMATEX* f = desc->lpwfxFormat;
  if (!f || f->wFormatTag != ds::WAVE_FORMAT_PCM || f->nChannels != 1) return ds::DSERR_INVALIDPARAM;
  if (f->wBitsPerSample != 8 && f->wBitsPerSample != 16) return ds::DSERR_INVALIDPARAM;
  if (f->nBlockAlign != f->wBitsPerSample / 8) return ds::DSERR_INVALIDPARAM;
  if (f->nSamplesPerSec < 100 || f->nSamplesPerSec > 100000) return ds::DSERR_INVALIDPARAM;
  if (f->nAvgBytesPerSec != f->nSamplesPerSec * f->nBlockAlign) return ds::DSERR_INVALIDPARAM;
  if (desc->dwBufferBytes < 4 || desc->dwBufferBytes > 0x0FFFFFFF ||
      desc->dwBufferBytes % f->nBlockAlign != 0)
    return ds::DSERR_INVALIDPARAM;
  const bool is3d = (flags & ds::DSBCAPS_CTRL3D) != 0;
  if (is3d && (flags & ds::DSBCAPS_CTRLPAN)) return ds::DSERR_INVALIDPARAM;
  const bool wants_hrtf =
      algorithm == ds::DS3DALG_HRTF_FULL || algorithm == ds::DS3DALG_HRTF_LIGHT;
  if (!wants_hrtf && !(algorithm == ds::DS3DALG_DEFAULT) &&
      !(algorithm == ds::DS3DALG_NO_VIRTUALIZATION))
    return ds::DSERR_INVALIDPARAM;
  if (!is3d && !(algorithm == ds::DS3DALG_DEFAULT)) return ds::DSERR_INVALIDPARAM;

  const HrtfSet set = algorithm == ds::DS3DALG_HRTF_LIGHT ? HrtfSet::Light : HrtfSet::Full;
  const bool on_hrtf = wants_hrtf && ensure_hrtf(set);
  AlDevice& device = on_hrtf ? hrtf[index(set)] : pan;
  auto* b = new BufferObject(shared_from_this(), flags, *f, desc->dwBufferBytes, on_hrtf);
  {
    ContextScope scope(device.context);
    alGetError();
    alGenBuffers(1, &b->al_buffer);
    alGenSources(1, &b->al_source);
    const ALenum format = f->wBitsPerSample == 8 ? AL_FORMAT_MONO8 : AL_FORMAT_MONO16;
    bool made = alGetError() == AL_NO_ERROR;
    if (made && map_api)
      b->mapped = map_storage(map_api, b->al_buffer, format, b->bytes, f->nSamplesPerSec);
    if (b->mapped) {
      std::memset(b->mapped, b->silence, b->bytes);
    } else if (made) {
      b->copy = std::make_unique<LockCopy>(b->bytes, b->silence);
      alBufferData(b->al_buffer, format, b->copy->data(), static_cast<ALsizei>(b->bytes),
                   static_cast<ALsizei>(f->nSamplesPerSec));
    }
    if (made) alSourcei(b->al_source, AL_BUFFER, static_cast<ALint>(b->al_buffer));
    if (made && device.resampler >= 0)
      alSourcei(b->al_source, AL_SOURCE_RESAMPLER_SOFT, device.resampler);
    if (!made || alGetError() != AL_NO_ERROR) {
      alDeleteSources(1, &b->al_source);
      if (b->mapped) map_api.unmap(b->al_buffer);
      alDeleteBuffers(1, &b->al_buffer);
      delete b;
      return ds::DSERR_OUTOFMEMORY;
    }
  }
  b->device = &device;
  buffers.push_back(b);
  push_source(*b);
  *out = b;
  return wants_hrtf && !on_hrtf ? ds::DS_NO_VIRTUALIZATION : ds::DS_OK;
}

void Core::destroy_buffer(BufferObject* b) {
  buffers.erase(std::remove(buffers.begin(), buffers.end(), b), buffers.end());
  release_al(*b);
}

}  // namespace detail

// ---- Renderer -------------------------------------------------------------------------------

Renderer::Renderer(const Options& options) {
  if (options.sample_rate < 8000 || options.sample_rate > 192000)
    throw Error("aldsound: sample rate " + std::to_string(options.sample_rate) +
                " Hz is outside 8000..192000");
  core_ = std::make_shared<detail::Core>(options);
  core_->direct_sound = new detail::DirectSoundObject(core_);
  core_->primary = new detail::PrimaryObject(core_);
  if (options.mode == Mode::Live) {
    std::unique_lock lock(core_->mutex);
    try {
      core_->start_live();
    } catch (...) {
      lock.unlock();
      core_->direct_sound->Release();
      core_->primary->Release();
      throw;
    }
  }
}

Renderer::~Renderer() {
  detail::DirectSoundObject* direct_sound;
  detail::PrimaryObject* primary;
  {
    std::unique_lock lock(core_->mutex);
    core_->stop_live(lock);
    direct_sound = core_->direct_sound;
    primary = core_->primary;
    const U32 ds_refs = direct_sound ? direct_sound->refs : 0;
    const U32 primary_refs = primary ? primary->refs : 0;
    const std::size_t buffers = core_->buffers.size();
    if (ds_refs > 1 || primary_refs > 1 || buffers > 0) {
      std::fprintf(stderr,
                   "aldsound: renderer destroyed while still referenced: IDirectSound %u "
                   "extra, primary buffer %u extra, %zu secondary buffer(s); they now fail "
                   "every call and stay safe to release\n",
                   ds_refs > 0 ? ds_refs - 1 : 0, primary_refs > 0 ? primary_refs - 1 : 0,
                   buffers);
      for (const detail::BufferObject* b : core_->buffers)
        std::fprintf(stderr, "aldsound:   buffer %p, %u bytes, %u reference(s)\n",
                     static_cast<const void*>(b), b->bytes, b->refs);
    }
    core_->close();
  }
  // The renderer's own references; leaked ones keep their object (and the core) alive.
  if (direct_sound) direct_sound->Release();
  if (primary) primary->Release();
}

ds::IDirectSound* Renderer::direct_sound() { return core_->direct_sound; }
ds::IDirectSoundBuffer* Renderer::primary() { return core_->primary; }

Layout Renderer::layout() const {
  std::lock_guard lock(core_->mutex);
  if (core_->options.mode == Mode::Offline && !core_->layout_fixed) return core_->wanted_layout();
  return core_->active_layout;
}

int Renderer::channels() const { return channel_count(layout()); }
unsigned Renderer::sample_rate() const { return core_->options.sample_rate; }
Mode Renderer::mode() const { return core_->options.mode; }

bool Renderer::hrtf_available() const {
  std::lock_guard lock(core_->mutex);
  const bool light = core_->ensure_hrtf(detail::HrtfSet::Light);
  return core_->ensure_hrtf(detail::HrtfSet::Full) && light;
}

std::string Renderer::hrtf_data_set(const ds::GUID& algorithm) const {
  if (!(algorithm == ds::DS3DALG_HRTF_LIGHT) && !(algorithm == ds::DS3DALG_HRTF_FULL)) return {};
  const detail::HrtfSet set =
      algorithm == ds::DS3DALG_HRTF_LIGHT ? detail::HrtfSet::Light : detail::HrtfSet::Full;
  std::lock_guard lock(core_->mutex);
  if (!core_->ensure_hrtf(set)) return {};
  const ALCchar* name =
      alcGetString(core_->hrtf[detail::index(set)].device, ALC_HRTF_SPECIFIER_SOFT);
  return name ? name : "";
}

int Renderer::devices_mixed() const {
  std::lock_guard lock(core_->mutex);
  return core_->devices_mixed;
}

std::string hrtf_data_folder() {
  // Beside the file that holds this code: the build puts the sets in bin/hrtf with every
  // program and library, and an installation in the module's folder, lib/kvr32/hrtf, beside
  // k3dplay (which holds this code) and one folder below libkvr32_openal.so (which does for
  // an application).
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&hrtf_data_folder), &info) || !info.dli_fname) return {};
  std::error_code error;
  const std::filesystem::path file = std::filesystem::canonical(info.dli_fname, error);
  if (error) return {};
  const std::filesystem::path beside = file.parent_path() / "hrtf";
  const std::filesystem::path below = file.parent_path() / "kvr32" / "hrtf";
  return (!std::filesystem::is_directory(beside, error) &&
          std::filesystem::is_directory(below, error)
              ? below
              : beside)
      .string();
}

bool Renderer::maps_buffers() const {
  std::lock_guard lock(core_->mutex);
  return static_cast<bool>(core_->map_api);
}

namespace {

// Both render()s: offline only, and the lock is held for the whole request.
std::unique_lock<std::mutex> begin_render(detail::Core& core, std::size_t frames) {
  if (core.options.mode != Mode::Offline)
    throw std::logic_error("aldsound: render() is for offline renderers");
  std::unique_lock lock(core.mutex);
  core.begin_offline_render(frames);
  return lock;
}

}  // namespace

void Renderer::render(float* out, std::size_t frames) {
  const auto lock = begin_render(*core_, frames);
  core_->render_locked(out, frames);
}

void Renderer::render(std::int16_t* out, std::size_t frames) {
  const auto lock = begin_render(*core_, frames);
  const auto channels = static_cast<std::size_t>(core_->pan.channels);
  std::vector<float> mix(std::min(frames, detail::kChunkFrames) * channels);
  while (frames > 0) {
    const std::size_t n = std::min(frames, detail::kChunkFrames);
    core_->render_locked(mix.data(), n);
    std::transform(mix.begin(), mix.begin() + static_cast<std::ptrdiff_t>(n * channels), out,
                   detail::to_pcm16);
    out += n * channels;
    frames -= n;
  }
}

int open_output(void* user, ds::IDirectSound** direct_sound, ds::IDirectSoundBuffer** primary) {
  if (!user || !direct_sound || !primary) return -1;
  auto* renderer = static_cast<Renderer*>(user);
  *direct_sound = renderer->direct_sound();
  *primary = renderer->primary();
  (*direct_sound)->AddRef();
  (*primary)->AddRef();
  return 0;
}

void close_output(void*, ds::IDirectSound* direct_sound, ds::IDirectSoundBuffer* primary) {
  if (primary) primary->Release();
  if (direct_sound) direct_sound->Release();
}

}  // namespace aldsound
