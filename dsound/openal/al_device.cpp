// OpenAL Soft's devices: layouts, loopback devices with their context and resampler, the
// configuration that keeps OpenAL Soft to our HRTF data sets, mapped AL buffers.
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include "dsound/openal/al_device.h"
#include "dsound/openal/al_os.h"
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

ALint best_resampler() { return resampler_of({"23rd order Sinc", "11th order Sinc"}); }

}  // namespace

ALCint alc_channels(Layout layout) { return al_layout(layout).channels; }
ALenum stream_format(Layout layout) { return al_layout(layout).stream_format; }

std::vector<ALCint> device_attributes(unsigned rate, ALCint channels, ALCint hrtf_id) {
  std::vector<ALCint> a = {ALC_FORMAT_CHANNELS_SOFT,
                           channels,
                           ALC_FORMAT_TYPE_SOFT,
                           ALC_FLOAT_SOFT,
                           ALC_FREQUENCY,
                           static_cast<ALCint>(rate),
                           ALC_HRTF_SOFT,
                           hrtf_id >= 0 ? ALC_TRUE : ALC_FALSE,
                           ALC_OUTPUT_LIMITER_SOFT,
                           ALC_FALSE};
  if (hrtf_id >= 0) a.insert(a.end(), {ALC_HRTF_ID_SOFT, hrtf_id});
  a.push_back(0);
  return a;
}

// OpenAL Soft reads its configuration once, at the process's first device, and looks for
// HRTF data sets at every device: in the working folder, the user's and the system's data
// folders and a user's `hrtf-paths`, where any set may shift the list or become the
// default. So before the first device ALSOFT_CONF names a file of our own, read after the
// user's files and so overriding them: `hrtf-paths` is only our folder (no trailing comma:
// none of the usual places) and the other HRTF keys are reset. A file the user's own
// ALSOFT_CONF names comes first in ours, so its other settings (drivers, devices) still hold.
// Both are gone once read. Too late if OpenAL was used before the first renderer;
// ensure_hrtf then says the sets are missing.
namespace {

std::once_flag g_openal_setup;

}  // namespace

bool usable_in_config(const std::string& folder) {
  return !folder.empty() && folder.find_first_of(",#$\n\r") == std::string::npos;
}

namespace {

#if defined(_WIN32)

// The same on Windows, where OpenAL Soft reads ALSOFT_CONF from the C runtime's environment
// and takes UTF-8 paths; `hrtf-paths` entries are whole paths (a drive and a backslash), as
// code_file() gives them.
void setup_openal() {
  const std::string folder = os::to_utf8(hrtf_data_folder());
  if (!usable_in_config(folder)) return;
  const std::string path = os::temporary_file();
  if (path.empty()) return;
  const std::optional<std::string> saved = os::environment("ALSOFT_CONF");
  std::string text;
  if (saved && !saved->empty()) {
    std::ifstream user(*saved, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(user), std::istreambuf_iterator<char>());
    text += "\n";
  }
  const std::string cache = os::to_utf8(hrtf::cache_folder());
  const std::string paths = usable_in_config(cache) ? folder + "," + cache : folder;
  text += "[general]\nhrtf-paths = " + paths + "\ndefault-hrtf =\nhrtf-mode = full\nhrtf = auto\n";
  bool written = false;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    written = static_cast<bool>(out << text) && static_cast<bool>(out.flush());
  }
  if (written) {
    os::set_environment("ALSOFT_CONF", path.c_str());
    alcCloseDevice(alcLoopbackOpenDeviceSOFT(nullptr));  // OpenAL reads it here
    os::set_environment("ALSOFT_CONF", saved ? saved->c_str() : nullptr);
  }
  std::remove(path.c_str());
}

#else

void setup_openal() {
  const std::string folder = hrtf_data_folder();
  if (!usable_in_config(folder)) return;  // ensure_hrtf reports the missing sets
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/aldsound-XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd < 0) return;
  const char* before = std::getenv("ALSOFT_CONF");
  const std::optional<std::string> saved =
      before ? std::optional<std::string>(before) : std::nullopt;
  std::string text;
  if (saved) {
    std::ifstream user(*saved, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(user), std::istreambuf_iterator<char>());
    text += "\n";
  }
  // The cache of users' converted sets is looked in too; its names never clash with ours.
  const std::string cache = hrtf::cache_folder();
  const std::string paths = usable_in_config(cache) ? folder + "," + cache : folder;
  text += "[general]\nhrtf-paths = " + paths + "\ndefault-hrtf =\nhrtf-mode = full\nhrtf = auto\n";
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  if (written) {
    setenv("ALSOFT_CONF", path.c_str(), 1);
    alcCloseDevice(alcLoopbackOpenDeviceSOFT(nullptr));  // OpenAL reads it here
    if (saved)
      setenv("ALSOFT_CONF", saved->c_str(), 1);
    else
      unsetenv("ALSOFT_CONF");
  }
  unlink(path.c_str());
}

#endif

}  // namespace

void setup_openal_once() { std::call_once(g_openal_setup, setup_openal); }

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

namespace {
std::string al_version(ALCcontext* context) {
  ContextScope scope(context);
  const ALchar* version = alGetString(AL_VERSION);
  return version ? version : "";
}
}  // namespace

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
  // The pan and the limits relied on are this version's: another one would render otherwise.
  const std::string version = al_version(context);
  if (!openal_1_19::is_this_version(version)) {
    alcDestroyContext(context);
    alcCloseDevice(device);
    if (why)
      *why = "OpenAL Soft \"" + version + "\" is not the " + openal_1_19::kVersion +
             " this renderer is made for";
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

MapBufferApi MapBufferApi::load() {
  MapBufferApi api;
  if (!alIsExtensionPresent(openal_1_19::kMapBufferExtension)) return api;
  api.storage = reinterpret_cast<Storage>(alGetProcAddress(openal_1_19::kBufferStorage));
  api.map = reinterpret_cast<Map>(alGetProcAddress(openal_1_19::kMapBuffer));
  api.unmap = reinterpret_cast<Unmap>(alGetProcAddress(openal_1_19::kUnmapBuffer));
  return api ? api : MapBufferApi{};
}

std::string hrtf_set_name(HrtfSet set, unsigned rate) {
  return std::string(set == HrtfSet::Light ? "kvrdx7-light-" : "kvrdx7-full-") +
         std::to_string(rate);
}

float volume_to_gain(LONG hundredths_db) {
  if (hundredths_db <= ds::DSBVOLUME_MIN) return 0.0f;
  // Asked for every source every block, nearly always of the same volume: the last answer
  // is kept rather than a pow worked out again.
  thread_local LONG last = 0;
  thread_local float gain = 1.0f;
  if (hundredths_db != last) {
    gain = static_cast<float>(std::pow(10.0, hundredths_db / 2000.0));
    last = hundredths_db;
  }
  return gain;
}

}  // namespace detail
}  // namespace aldsound
