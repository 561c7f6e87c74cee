// The core: the devices it opens (the panning one, an HRTF one per data set), buffer
// creation (the descriptor checked, then the AL objects made) and the renderer's end.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "dsound/openal/al_core.h"
#include "dsound/openal/hrtf_cache.h"

namespace aldsound::detail {

// Owns the OpenAL side of a renderer from start to end. Construction opens the panning device; an
// HRTF device opens only when a buffer first asks for its data set, and a set that fails leaves
// such buffers on the panning device. A creation request is checked, turned into a source and its
// storage on the chosen device, then registered, so that closing can free the AL objects of every
// live buffer before the devices. Nothing here takes the mutex: callers such as a buffer's Release
// hold it already.
Core::Core(const Options& opts)
    : options_(opts),
      speaker_config_(opts.speaker_config),
      active_layout_(opts.layout.value_or(layout_for_speaker_config(opts.speaker_config))),
      lead_frames_(opts.sample_rate / 100) {
  setup_openal_once();
  // Comes before any device is opened: a bad HRTF file throws here, and a constructor that throws
  // never reaches the destructor's close().
  choose_hrtf_sets();
  std::string why;
  if (!open_loopback(pan_, options_.sample_rate, active_layout_, nullptr, &why))
    throw Error("aldsound: " + why);
  push_listener(pan_);
  if (options_.map_buffers) {
    ContextScope scope(pan_.context);
    map_api_ = MapBufferApi::load();  // both devices share one library
  }
}

Core::~Core() { close(); }

// With no file given the names stay empty, and hrtf_set_for falls back to the built-in set for the
// rate.
void Core::choose_hrtf_sets() {
  if (options_.hrtf_file.empty()) return;
  const unsigned rate = hrtf_rate_for(options_.sample_rate);
  if (!usable_in_config(hrtf::cache_folder()))
    throw Error("aldsound: " + options_.hrtf_file + ": the HRTF cache folder \"" +
                hrtf::cache_folder() +
                "\" cannot be given to OpenAL Soft (unset, or it has one of , # $)");
  try {
    const hrtf::Prepared p = hrtf::prepare(options_.hrtf_file, rate);
    user_hrtf_[index(HrtfSet::Full)] = p.full;
    user_hrtf_[index(HrtfSet::Light)] = p.light;
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
}

std::string Core::hrtf_set_for(HrtfSet set, unsigned rate) const {
  const std::string& user = user_hrtf_[index(set)];
  return user.empty() ? hrtf_set_name(set, rate) : user;
}

Layout Core::wanted_layout() const {
  return options_.layout.value_or(layout_for_speaker_config(speaker_config_));
}

// Each set gets one attempt. After a failure, later calls return false at once, without a second
// message.
bool Core::ensure_hrtf(HrtfSet set) {
  AlDevice& device = hrtf_[index(set)];
  if (device) return true;
  bool& tried = hrtf_tried_[index(set)];
  if (tried || !open_) return false;
  // Set before the work, so that every failure below counts as the attempt.
  tried = true;
  const unsigned rate = hrtf_rate_for(options_.sample_rate);
  const std::string name = hrtf_set_for(set, rate);
  std::string why;
  bool ok = open_loopback(device, rate, Layout::Stereo, name.c_str(), &why);
  if (ok) {
    ALCint status = ALC_HRTF_DISABLED_SOFT;
    alcGetIntegerv(device.device, ALC_HRTF_STATUS_SOFT, 1, &status);
    const ALCchar* used = alcGetString(device.device, ALC_HRTF_SPECIFIER_SOFT);
    // Enabled HRTF is not enough: the set in use must also be the one asked for, or the buffers
    // would be heard through other data.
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

// A device at 48000 under a 44100 output gets a converter from 48000 to 44100; at equal rates none
// is made and the mix is used as it is.
bool Core::convert_to_output(AlDevice& d) {
  if (d.rate == options_.sample_rate) return true;
  try {
    d.converter = std::make_unique<RateConverter>(d.rate, options_.sample_rate, d.channels);
  } catch (const Error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return false;
  }
  return true;
}

// May run twice, first when the renderer goes and again from the destructor. Buffers are released
// before the devices because release_al needs their contexts. They stay registered until their own
// last Release.
void Core::close() {
  if (!open_) return;
  open_ = false;
  for (BufferObject* b : buffers_) release_al(*b);
  for (AlDevice& d : hrtf_) close_device(d);
  close_device(pan_);
}

void Core::attach(DirectSoundObject* direct_sound, PrimaryObject* primary) {
  direct_sound_ = direct_sound;
  primary_ = primary;
}

void Core::set_master_volume(LONG volume) {
  master_volume_ = volume;
  listener_unpushed_ = true;
}

// Offline, until the first render fixes the layout, this follows later changes of the speaker
// configuration.
Layout Core::layout() const {
  if (options_.mode == Mode::Offline && !layout_fixed_) return wanted_layout();
  return active_layout_;
}

std::string Core::hrtf_in_use(HrtfSet set) const {
  const AlDevice& device = hrtf_[index(set)];
  if (!device) return {};
  const ALCchar* name = alcGetString(device.device, ALC_HRTF_SPECIFIER_SOFT);
  return name ? name : "";
}

HRESULT Core::create_buffer(const ds::DSBUFFERDESC* desc, ds::IDirectSoundBuffer** out) {
  if (!out) return ds::DSERR_INVALIDPARAM;
  *out = nullptr;
  if (!desc) return ds::DSERR_INVALIDPARAM;
  if (!open_ || !primary_) return ds::DSERR_GENERIC;
  if (desc->dwFlags & ds::DSBCAPS_PRIMARYBUFFER) {
    if (desc->dwBufferBytes != 0 || desc->lpwfxFormat) return ds::DSERR_INVALIDPARAM;
    // Counted directly, since add_ref would lock the core's mutex, which is not recursive.
    primary_->refs++;
    *out = primary_;
    return ds::DS_OK;
  }
  BufferRequest request;
  const HRESULT checked = check_buffer(*desc, request);
  if (ds::failed(checked)) return checked;
  return make_buffer(request, out);
}

HRESULT Core::check_buffer(const ds::DSBUFFERDESC& desc, BufferRequest& request) const {
  // Must come first: the lines below read through lpwfxFormat.
  if (!ds3d::secondary_desc_ok(desc, &request.algorithm)) return ds::DSERR_INVALIDPARAM;
  // Its buffers are single AL sources of mono data: all the module makes.
  if (desc.lpwfxFormat->nChannels != 1) return ds::DSERR_INVALIDPARAM;
  request.flags = desc.dwFlags;
  request.bytes = desc.dwBufferBytes;
  request.format = *desc.lpwfxFormat;
  return ds::DS_OK;
}

HRESULT Core::make_buffer(const BufferRequest& request, ds::IDirectSoundBuffer** out) {
  const ds::WAVEFORMATEX& f = request.format;
  const bool wants_hrtf = ds3d::hrtf_algorithm(request.algorithm);
  const HrtfSet set = request.algorithm == ds::DS3DALG_HRTF_LIGHT ? HrtfSet::Light : HrtfSet::Full;
  const bool on_hrtf = wants_hrtf && ensure_hrtf(set);
  AlDevice& device = on_hrtf ? hrtf_[index(set)] : pan_;
  // The buffer shares ownership of the core, so the core outlives the renderer for as long as a
  // buffer is referenced.
  auto* b = new BufferObject(shared_from_this(), request.flags, f, request.bytes, on_hrtf);
  {
    ContextScope scope(device.context);
    // Clears an older error, which would otherwise be taken for a failure of the calls below.
    alGetError();
    alGenBuffers(1, &b->al_buffer);
    alGenSources(1, &b->al_source);
    const ALenum format = f.wBitsPerSample == 8 ? AL_FORMAT_MONO8 : AL_FORMAT_MONO16;
    bool made = alGetError() == AL_NO_ERROR;
    if (made && map_api_)
      b->mapped = map_storage(map_api_, b->al_buffer, format, b->bytes, f.nSamplesPerSec);
    // Mapped storage is silenced in place; otherwise a silent copy is uploaded, and Lock hands out
    // that copy later. Silence is 0x80 for 8-bit samples and 0 for 16-bit.
    if (b->mapped) {
      std::memset(b->mapped, b->silence, b->bytes);
    } else if (made) {
      b->copy = std::make_unique<LockCopy>(b->bytes, b->silence);
      alBufferData(b->al_buffer, format, b->copy->data(), static_cast<ALsizei>(b->bytes),
                   static_cast<ALsizei>(f.nSamplesPerSec));
    }
    // Attached only once the storage exists: OpenAL refuses new data for a buffer that a source
    // holds.
    if (made) alSourcei(b->al_source, AL_BUFFER, static_cast<ALint>(b->al_buffer));
    if (made && device.resampler >= 0)
      alSourcei(b->al_source, AL_SOURCE_RESAMPLER_SOFT, device.resampler);
    if (!made || alGetError() != AL_NO_ERROR) {
      // The source goes first, as OpenAL will not delete a buffer still attached to one. The
      // object is not registered yet, so a plain delete finishes the job.
      alDeleteSources(1, &b->al_source);
      if (b->mapped) map_api_.unmap(b->al_buffer);
      alDeleteBuffers(1, &b->al_buffer);
      delete b;
      return ds::DSERR_OUTOFMEMORY;
    }
  }
  b->device = &device;
  buffers_.push_back(b);
  push_source(*b);
  sources_changed();  // its distance mute is worked out with the others before the next block
  *out = b;
  // Still a success code: the buffer exists but is panned, because its HRTF set could not be used.
  return wants_hrtf && !on_hrtf ? ds::DS_NO_VIRTUALIZATION : ds::DS_OK;
}

// Frees a buffer's AL objects; the buffer itself stays, silent, and fails from then on.
void Core::release_al(BufferObject& b) {
  // A null device marks a buffer already released, so a last Release after close() frees nothing
  // twice.
  if (!b.device) return;
  ContextScope scope(b.device->context);
  alSourceStop(b.al_source);
  alDeleteSources(1, &b.al_source);
  if (b.mapped) map_api_.unmap(b.al_buffer);
  b.mapped = nullptr;
  alDeleteBuffers(1, &b.al_buffer);
  b.device = nullptr;
  b.playing = false;
}

// Runs under the mutex from the last Release, which deletes the object itself afterwards. The
// erase keeps the other buffers in creation order.
void Core::destroy_buffer(BufferObject* b) {
  buffers_.erase(std::remove(buffers_.begin(), buffers_.end(), b), buffers_.end());
  release_al(*b);
}

}  // namespace aldsound::detail
