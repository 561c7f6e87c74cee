// The Renderer: the public face of the core, its offline render() and the host's output
// callbacks.
#if !defined(_WIN32)
#include <dlfcn.h>
#endif

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "dsound/openal/al_core.h"
#include "dsound/openal/al_os.h"

namespace aldsound {

// Builds the core with its two COM objects, starts the output the mode calls for, and takes it all
// down again in the destructor. Live and Stream are started here; Offline has no output of its own
// and is pulled through render(). The getters that ask the core about its running state take its
// mutex, which is not recursive, so they must not be called with it held. The host's callbacks at
// the end lend out the same two objects with counted references.
Renderer::Renderer(const Options& asked) {
  Options options = asked;
  std::unique_ptr<detail::LiveOutput> out;
  const auto outside = [](unsigned rate) { return rate < kMinSampleRate || rate > kMaxSampleRate; };
  const auto refusal = [](unsigned rate) {
    return Error("aldsound: sample rate " + std::to_string(rate) + " Hz is outside " +
                 std::to_string(kMinSampleRate) + ".." + std::to_string(kMaxSampleRate));
  };
  if (options.mode == Mode::Live) {
    // The device first: unless a rate was asked for, the mix is made at the device's.
    if (options.sample_rate != 0 && outside(options.sample_rate))
      throw refusal(options.sample_rate);
    out = detail::open_live_output(options);
    if (options.sample_rate == 0) options.sample_rate = out->rate;
  }
  if (options.mode == Mode::Stream) options.layout = Layout::Stereo;
  // Tests the final rate, which may have come from the device. From here until the core takes over
  // the output, each failure has to close it by hand.
  if (outside(options.sample_rate)) {
    if (out) detail::close_live_output(*out);
    throw refusal(options.sample_rate);
  }
  try {
    core_ = std::make_shared<detail::Core>(options);
  } catch (...) {
    if (out) detail::close_live_output(*out);
    throw;
  }
  // Both objects share ownership of the core, while the core knows them by pointer. Their first
  // references belong to the renderer and must be released, or the objects and the core would
  // never go.
  core_->attach(new detail::DirectSoundObject(core_), new detail::PrimaryObject(core_));
  if (out || options.mode == Mode::Stream) {
    std::unique_lock lock(core_->mutex());
    try {
      if (out)
        core_->start_live(std::move(out));
      else
        core_->start_stream();
    } catch (...) {
      // The destructor does not run when a constructor throws, so the renderer's two references
      // are dropped here. The lock goes first, as in the destructor, where the releases also come
      // after it.
      lock.unlock();
      core_->direct_sound()->Release();
      core_->primary()->Release();
      throw;
    }
  }
}

Renderer::~Renderer() {
  detail::DirectSoundObject* direct_sound;
  detail::PrimaryObject* primary;
  {
    std::unique_lock lock(core_->mutex());
    core_->stop_live(lock);
    core_->stop_stream(lock);
    // Read after the outputs have stopped. Either may be null, hence the tests below.
    direct_sound = core_->direct_sound();
    primary = core_->primary();
    const U32 ds_refs = direct_sound ? direct_sound->refs : 0;
    const U32 primary_refs = primary ? primary->refs : 0;
    const std::size_t buffers = core_->buffers().size();
    // One reference to each object is the renderer's own, so a count of 3 is reported as 2 extra.
    if (ds_refs > 1 || primary_refs > 1 || buffers > 0) {
      std::fprintf(stderr,
                   "aldsound: renderer destroyed while still referenced: IDirectSound %u "
                   "extra, primary buffer %u extra, %zu secondary buffer(s); they now fail "
                   "every call and stay safe to release\n",
                   ds_refs > 0 ? ds_refs - 1 : 0, primary_refs > 0 ? primary_refs - 1 : 0, buffers);
      for (const detail::BufferObject* b : core_->buffers())
        std::fprintf(stderr, "aldsound:   buffer %p, %u bytes, %u reference(s)\n",
                     static_cast<const void*>(b), b->bytes, b->refs);
    }
    // Closed before the renderer's references go, so that objects still held by others find a
    // closed core.
    core_->close();
  }
  // The renderer's own references; leaked ones keep their object (and the core) alive.
  if (direct_sound) direct_sound->Release();
  if (primary) primary->Release();
}

ds::IDirectSound* Renderer::direct_sound() { return core_->direct_sound(); }
ds::IDirectSoundBuffer* Renderer::primary() { return core_->primary(); }

Layout Renderer::layout() const {
  std::lock_guard lock(core_->mutex());
  return core_->layout();
}

// Takes the mutex through layout(); code that already holds it must ask the core instead, as
// render() does.
int Renderer::channels() const { return channel_count(layout()); }
unsigned Renderer::sample_rate() const { return core_->options().sample_rate; }
Mode Renderer::mode() const { return core_->options().mode; }

bool Renderer::hrtf_available() const {
  std::lock_guard lock(core_->mutex());
  // Asked for first and kept in a variable, so that both sets are tried; a plain && would skip the
  // second when the first fails.
  const bool light = core_->ensure_hrtf(detail::HrtfSet::Light);
  return core_->ensure_hrtf(detail::HrtfSet::Full) && light;
}

std::string Renderer::hrtf_data_set(const ds::GUID& algorithm) const {
  // An algorithm other than the two HRTF ones gives "", as does a set that cannot be made ready.
  if (!(algorithm == ds::DS3DALG_HRTF_LIGHT) && !(algorithm == ds::DS3DALG_HRTF_FULL)) return {};
  const detail::HrtfSet set =
      algorithm == ds::DS3DALG_HRTF_LIGHT ? detail::HrtfSet::Light : detail::HrtfSet::Full;
  std::lock_guard lock(core_->mutex());
  if (!core_->ensure_hrtf(set)) return {};
  return core_->hrtf_in_use(set);
}

LiveRates Renderer::live_rates() const {
  std::lock_guard lock(core_->mutex());
  return core_->live_rates();
}

unsigned Renderer::stream_lead_ms() const {
  std::lock_guard lock(core_->mutex());
  return core_->stream_lead_ms();
}

unsigned Renderer::hrtf_rate() const { return detail::hrtf_rate_for(core_->options().sample_rate); }

int Renderer::devices_mixed() const {
  std::lock_guard lock(core_->mutex());
  return core_->devices_mixed();
}

#if defined(_WIN32)

std::string hrtf_data_folder() {
  // Beside the DLL that holds this code (kvrdx7_render.dll, beside the module).
  const std::string file = os::code_file();
  return file.empty() ? file : (std::filesystem::path(file).parent_path() / "hrtf").string();
}

#else

std::string hrtf_data_folder() {
  // Beside the file that holds this code: the build puts the sets in bin/hrtf with every
  // program and library, and an installation in the module's folder, lib/kvr32/hrtf, beside
  // k3dplay (which holds this code) and one folder below libkvr32_openal.so (which does for
  // an application).
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&hrtf_data_folder), &info) || !info.dli_fname) return {};
  // For a program started through PATH the loader knows only the name it was started by.
  const bool bare_name = std::string_view(info.dli_fname).find('/') == std::string_view::npos;
  // With an error code, a path that cannot be resolved gives "" instead of an exception. Resolving
  // also follows symbolic links, so the folder is sought beside the real file.
  std::error_code error;
  const std::filesystem::path file =
      std::filesystem::canonical(bare_name ? "/proc/self/exe" : info.dli_fname, error);
  if (error) return {};
  const std::filesystem::path beside = file.parent_path() / "hrtf";
  const std::filesystem::path below = file.parent_path() / "kvr32" / "hrtf";
  // For /opt/x/libkvr32_openal.so the choices are /opt/x/hrtf and /opt/x/kvr32/hrtf. The second
  // wins only if the first is missing and it exists; with neither, the first is returned, so the
  // result may name a folder that is not there.
  return (!std::filesystem::is_directory(beside, error) &&
                  std::filesystem::is_directory(below, error)
              ? below
              : beside)
      .string();
}

#endif

bool Renderer::maps_buffers() const {
  std::lock_guard lock(core_->mutex());
  return static_cast<bool>(core_->map_api());
}

namespace {

// Both render()s: offline only, and the lock is held for the whole request.
std::unique_lock<std::mutex> begin_render(detail::Core& core, std::size_t frames) {
  if (core.options().mode != Mode::Offline)
    throw std::logic_error("aldsound: render() is for offline renderers");
  std::unique_lock lock(core.mutex());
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
  const auto channels = static_cast<std::size_t>(core_->channels());
  // Holds one chunk at most, whatever the request. Two and a half chunks take three passes, the
  // last converting just its own n * channels samples and leaving the older ones behind them
  // alone.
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

// On -1 the outputs are left untouched. On success the caller owns one reference to each object
// and gives them back through close_output.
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
  // Either pointer may be null. The renderer's own references are not touched here, so the objects
  // outlive the call while it exists.
  if (primary) primary->Release();
  if (direct_sound) direct_sound->Release();
}

}  // namespace aldsound
