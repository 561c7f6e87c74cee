// The COM objects: IDirectSound, the primary buffer with its listener, and secondary buffers
// with their 3D interface.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "dsound/openal/al_internal.h"

namespace aldsound::detail {
namespace {

// Holds the core mutex for a method; `open` is false once the renderer is gone.
struct Entry {
  std::unique_lock<std::mutex> lock;
  bool open;
};

Entry enter(Core& core) {
  std::unique_lock lock(core.mutex);
  const bool open = core.open;
  return Entry{std::move(lock), open};
}

bool finite(float v) { return std::isfinite(v); }
bool finite(float x, float y, float z) { return finite(x) && finite(y) && finite(z); }

ds::D3DVECTOR to_d3d(const Vec& v) { return {v.x, v.y, v.z}; }

// Drops one reference under the core mutex; the object is deleted by the caller when this
// returns 0. Over-release is reported rather than wrapped.
U32 drop(U32& refs, const char* what) {
  if (refs == 0) {
    std::fprintf(stderr, "aldsound: %s released more often than referenced\n", what);
    return 0;
  }
  return --refs;
}

}  // namespace

// ---- Secondary buffers ----------------------------------------------------------------------

BufferObject::BufferObject(std::shared_ptr<Core> owner, DWORD caps, const ds::WAVEFORMATEX& fmt,
                           DWORD size, bool on_hrtf)
    : core(std::move(owner)),
      flags(caps),
      format(fmt),
      bytes(size),
      hrtf(on_hrtf),
      data(size, fmt.wBitsPerSample == 8 ? 0x80 : 0x00),
      frequency(fmt.nSamplesPerSec) {}

HRESULT BufferObject::QueryInterface(ds::REFIID iid, void** out) {
  if (!out) return ds::DSERR_INVALIDPARAM;
  *out = nullptr;
  std::lock_guard lock(core->mutex);
  if (iid == ds::IID_IUnknown || iid == ds::IID_IDirectSoundBuffer) {
    *out = static_cast<ds::IDirectSoundBuffer*>(this);
  } else if (iid == ds::IID_IDirectSound3DBuffer && is3d()) {
    *out = static_cast<ds::IDirectSound3DBuffer*>(this);
  } else {
    return ds::E_NOINTERFACE;
  }
  ++refs;
  return ds::DS_OK;
}

U32 BufferObject::AddRef() {
  std::lock_guard lock(core->mutex);
  return ++refs;
}

U32 BufferObject::Release() {
  const std::shared_ptr<Core> keep = core;  // the mutex must outlive this object
  U32 left;
  {
    std::lock_guard lock(keep->mutex);
    const bool was_alive = refs > 0;
    left = drop(refs, "secondary buffer");
    if (!was_alive) return 0;
    if (left == 0) keep->destroy_buffer(this);
  }
  if (left == 0) delete this;
  return left;
}

void BufferObject::refresh_state() {
  if (!playing || !device) return;
  ContextScope scope(device->context);
  ALint state = AL_PLAYING;
  alGetSourcei(al_source, AL_SOURCE_STATE, &state);
  if (state == AL_STOPPED) {  // a one-shot play ran off the end
    playing = false;
    position = 0;
  }
}

DWORD BufferObject::play_cursor() {
  ContextScope scope(device->context);
  ALint offset = 0;
  alGetSourcei(al_source, AL_BYTE_OFFSET, &offset);
  auto p = static_cast<DWORD>(std::max<ALint>(offset, 0));
  if (p >= bytes) p %= bytes;
  return p - p % align();
}

HRESULT BufferObject::GetCaps(void*) { return ds::DSERR_UNSUPPORTED; }

HRESULT BufferObject::GetCurrentPosition(DWORD* play, DWORD* write) {
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  refresh_state();
  const DWORD p = playing ? play_cursor() : position;
  const DWORD w = playing ? static_cast<DWORD>((p + core->write_lead_bytes(*this)) % bytes) : p;
  if (play) *play = p;
  if (write) *write = w;
  return ds::DS_OK;
}

HRESULT BufferObject::GetFormat(ds::WAVEFORMATEX* out, DWORD size, DWORD* written) {
  if (!out && !written) return ds::DSERR_INVALIDPARAM;
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  if (!out) {
    *written = sizeof(ds::WAVEFORMATEX);
    return ds::DS_OK;
  }
  const DWORD n = std::min<DWORD>(size, sizeof(ds::WAVEFORMATEX));
  std::memcpy(out, &format, n);
  if (written) *written = n;
  return ds::DS_OK;
}

HRESULT BufferObject::GetVolume(LONG* out) {
  if (!out) return ds::DSERR_INVALIDPARAM;
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  if (!(flags & ds::DSBCAPS_CTRLVOLUME)) return ds::DSERR_CONTROLUNAVAIL;
  *out = volume;
  return ds::DS_OK;
}

HRESULT BufferObject::GetPan(LONG*) { return ds::DSERR_UNSUPPORTED; }

HRESULT BufferObject::GetFrequency(DWORD* out) {
  if (!out) return ds::DSERR_INVALIDPARAM;
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  if (!(flags & ds::DSBCAPS_CTRLFREQUENCY)) return ds::DSERR_CONTROLUNAVAIL;
  *out = frequency;
  return ds::DS_OK;
}

HRESULT BufferObject::GetStatus(DWORD* out) {
  if (!out) return ds::DSERR_INVALIDPARAM;
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  refresh_state();
  *out = playing ? (ds::DSBSTATUS_PLAYING | (looping ? ds::DSBSTATUS_LOOPING : 0)) : 0;
  return ds::DS_OK;
}

HRESULT BufferObject::Initialize(ds::IDirectSound*, const ds::DSBUFFERDESC*) {
  return ds::DSERR_UNSUPPORTED;
}

HRESULT BufferObject::Lock(DWORD offset, DWORD count, void** p1, DWORD* n1, void** p2, DWORD* n2,
                           DWORD lock_flags) {
  if (!p1 || !n1) return ds::DSERR_INVALIDPARAM;
  *p1 = nullptr;
  *n1 = 0;
  if (p2) *p2 = nullptr;
  if (n2) *n2 = 0;
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  if (lock_flags & kLockFromWriteCursor) {
    refresh_state();
    offset = playing ? static_cast<DWORD>((play_cursor() + core->write_lead_bytes(*this)) % bytes)
                     : position;
  }
  if (lock_flags & kLockEntireBuffer) count = bytes;
  if (offset >= bytes || count == 0 || count > bytes) return ds::DSERR_INVALIDPARAM;
  const DWORD first = std::min(count, bytes - offset);
  *p1 = data.data() + offset;
  *n1 = first;
  if (count > first && p2 && n2) {
    *p2 = data.data();
    *n2 = count - first;
  }
  return ds::DS_OK;
}

HRESULT BufferObject::Play(DWORD, DWORD, DWORD play_flags) {
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  refresh_state();
  looping = (play_flags & ds::DSBPLAY_LOOPING) != 0;
  ContextScope scope(device->context);
  alSourcei(al_source, AL_LOOPING, looping ? AL_TRUE : AL_FALSE);
  // OpenAL would restart a playing source from the top; DirectSound just keeps going.
  if (!playing) {
    alSourcei(al_source, AL_BYTE_OFFSET, static_cast<ALint>(position));
    alSourcePlay(al_source);
    playing = true;
  }
  return ds::DS_OK;
}

HRESULT BufferObject::SetCurrentPosition(DWORD pos) {
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  if (pos >= bytes) return ds::DSERR_INVALIDPARAM;
  pos -= pos % align();
  refresh_state();
  if (playing) {
    ContextScope scope(device->context);
    alSourcei(al_source, AL_BYTE_OFFSET, static_cast<ALint>(pos));
  } else {
    position = pos;
  }
  return ds::DS_OK;
}

HRESULT BufferObject::SetFormat(const ds::WAVEFORMATEX*) { return ds::DSERR_UNSUPPORTED; }

HRESULT BufferObject::SetVolume(LONG v) {
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  if (!(flags & ds::DSBCAPS_CTRLVOLUME)) return ds::DSERR_CONTROLUNAVAIL;
  if (v < ds::DSBVOLUME_MIN || v > ds::DSBVOLUME_MAX) return ds::DSERR_INVALIDPARAM;
  volume = v;
  core->push_source(*this);
  return ds::DS_OK;
}

HRESULT BufferObject::SetPan(LONG) { return ds::DSERR_UNSUPPORTED; }

HRESULT BufferObject::SetFrequency(DWORD f) {
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  if (!(flags & ds::DSBCAPS_CTRLFREQUENCY)) return ds::DSERR_CONTROLUNAVAIL;
  if (f == 0) f = format.nSamplesPerSec;  // DSBFREQUENCY_ORIGINAL
  if (f < 100 || f > 100000) return ds::DSERR_INVALIDPARAM;
  frequency = f;
  core->push_source(*this);
  return ds::DS_OK;
}

HRESULT BufferObject::Stop() {
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  refresh_state();
  if (playing) {
    // An OpenAL stop forgets the offset; DirectSound's Stop is a pause.
    position = play_cursor();
    ContextScope scope(device->context);
    alSourceStop(al_source);
    playing = false;
  }
  return ds::DS_OK;
}

HRESULT BufferObject::Unlock(void* p1, DWORD n1, void* p2, DWORD n2) {
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  const auto base = reinterpret_cast<std::uintptr_t>(data.data());
  struct Region {
    DWORD start, end;
  };
  Region regions[2];
  int count = 0;
  for (auto [p, n] : {std::pair{p1, n1}, std::pair{p2, n2}}) {
    if (!p || n == 0) continue;
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    if (at < base || at - base >= bytes || n > bytes - (at - base)) return ds::DSERR_INVALIDPARAM;
    const auto start = static_cast<DWORD>(at - base);
    // OpenAL takes whole sample frames.
    const DWORD a = align();
    regions[count++] = {start - start % a, std::min(bytes, (start + n + a - 1) / a * a)};
  }
  ContextScope scope(device->context);
  alGetError();  // the error state is sticky; report only what these uploads do
  const ALenum fmt = format.wBitsPerSample == 8 ? AL_FORMAT_MONO8 : AL_FORMAT_MONO16;
  for (int i = 0; i < count; ++i) {
    const Region& r = regions[i];
    alBufferSubDataSOFT(al_buffer, fmt, data.data() + r.start, static_cast<ALsizei>(r.start),
                        static_cast<ALsizei>(r.end - r.start));
  }
  return alGetError() == AL_NO_ERROR ? ds::DS_OK : ds::DSERR_GENERIC;
}

HRESULT BufferObject::Restore() {
  auto e = enter(*core);
  return e.open ? ds::DS_OK : ds::DSERR_GENERIC;
}

// ---- 3D buffer ------------------------------------------------------------------------------

template <typename Fn>
HRESULT BufferObject::set3d(DWORD apply, Fn&& change) {
  if (apply != ds::DS3D_IMMEDIATE && apply != ds::DS3D_DEFERRED) return ds::DSERR_INVALIDPARAM;
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  change(pending);
  if (apply == ds::DS3D_IMMEDIATE) {
    change(applied);
    core->push_source(*this);
  }
  return ds::DS_OK;
}

HRESULT BufferObject::GetAllParameters(void*) { return ds::DSERR_UNSUPPORTED; }
HRESULT BufferObject::SetAllParameters(const void*, DWORD) { return ds::DSERR_UNSUPPORTED; }

HRESULT BufferObject::GetConeAngles(DWORD* inside, DWORD* outside) {
  if (!inside || !outside) return ds::DSERR_INVALIDPARAM;
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  *inside = pending.inside_angle;
  *outside = pending.outside_angle;
  return ds::DS_OK;
}

HRESULT BufferObject::GetConeOrientation(ds::D3DVECTOR* out) {
  if (!out) return ds::DSERR_INVALIDPARAM;
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  *out = to_d3d(pending.cone_orientation);
  return ds::DS_OK;
}

HRESULT BufferObject::GetConeOutsideVolume(LONG* out) {
  if (!out) return ds::DSERR_INVALIDPARAM;
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  *out = pending.outside_volume;
  return ds::DS_OK;
}

HRESULT BufferObject::GetMaxDistance(float* out) {
  if (!out) return ds::DSERR_INVALIDPARAM;
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  *out = pending.max_distance;
  return ds::DS_OK;
}

HRESULT BufferObject::GetMinDistance(float* out) {
  if (!out) return ds::DSERR_INVALIDPARAM;
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  *out = pending.min_distance;
  return ds::DS_OK;
}

HRESULT BufferObject::GetMode(DWORD* out) {
  if (!out) return ds::DSERR_INVALIDPARAM;
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  *out = pending.mode;
  return ds::DS_OK;
}

HRESULT BufferObject::GetPosition(ds::D3DVECTOR* out) {
  if (!out) return ds::DSERR_INVALIDPARAM;
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  *out = to_d3d(pending.position);
  return ds::DS_OK;
}

HRESULT BufferObject::GetVelocity(ds::D3DVECTOR* out) {
  if (!out) return ds::DSERR_INVALIDPARAM;
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  *out = to_d3d(pending.velocity);
  return ds::DS_OK;
}

HRESULT BufferObject::SetConeAngles(DWORD inside, DWORD outside, DWORD apply) {
  if (inside > 360 || outside > 360 || inside > outside) return ds::DSERR_INVALIDPARAM;
  return set3d(apply, [&](SourceParams& p) {
    p.inside_angle = inside;
    p.outside_angle = outside;
  });
}

HRESULT BufferObject::SetConeOrientation(float x, float y, float z, DWORD apply) {
  if (!finite(x, y, z)) return ds::DSERR_INVALIDPARAM;
  return set3d(apply, [&](SourceParams& p) { p.cone_orientation = {x, y, z}; });
}

HRESULT BufferObject::SetConeOutsideVolume(LONG v, DWORD apply) {
  if (v < ds::DSBVOLUME_MIN || v > ds::DSBVOLUME_MAX) return ds::DSERR_INVALIDPARAM;
  return set3d(apply, [&](SourceParams& p) { p.outside_volume = v; });
}

HRESULT BufferObject::SetMaxDistance(float d, DWORD apply) {
  if (!finite(d) || d <= 0) return ds::DSERR_INVALIDPARAM;
  return set3d(apply, [&](SourceParams& p) { p.max_distance = d; });
}

HRESULT BufferObject::SetMinDistance(float d, DWORD apply) {
  if (!finite(d) || d <= 0) return ds::DSERR_INVALIDPARAM;
  return set3d(apply, [&](SourceParams& p) { p.min_distance = d; });
}

HRESULT BufferObject::SetMode(DWORD m, DWORD apply) {
  if (m > kMode3DDisable) return ds::DSERR_INVALIDPARAM;
  return set3d(apply, [&](SourceParams& p) { p.mode = m; });
}

HRESULT BufferObject::SetPosition(float x, float y, float z, DWORD apply) {
  if (!finite(x, y, z)) return ds::DSERR_INVALIDPARAM;
  return set3d(apply, [&](SourceParams& p) { p.position = {x, y, z}; });
}

HRESULT BufferObject::SetVelocity(float x, float y, float z, DWORD apply) {
  if (!finite(x, y, z)) return ds::DSERR_INVALIDPARAM;
  return set3d(apply, [&](SourceParams& p) { p.velocity = {x, y, z}; });
}

// ---- Primary buffer and listener ------------------------------------------------------------

PrimaryObject::PrimaryObject(std::shared_ptr<Core> owner) : core(std::move(owner)) {
  const unsigned rate = core->options.sample_rate;
  format = {ds::WAVE_FORMAT_PCM, 2, rate, rate * 4, 4, 16, 0};
}

HRESULT PrimaryObject::QueryInterface(ds::REFIID iid, void** out) {
  if (!out) return ds::DSERR_INVALIDPARAM;
  *out = nullptr;
  std::lock_guard lock(core->mutex);
  if (iid == ds::IID_IUnknown || iid == ds::IID_IDirectSoundBuffer) {
    *out = static_cast<ds::IDirectSoundBuffer*>(this);
  } else if (iid == ds::IID_IDirectSound3DListener) {
    *out = static_cast<ds::IDirectSound3DListener*>(this);
  } else {
    return ds::E_NOINTERFACE;
  }
  ++refs;
  return ds::DS_OK;
}

U32 PrimaryObject::AddRef() {
  std::lock_guard lock(core->mutex);
  return ++refs;
}

U32 PrimaryObject::Release() {
  const std::shared_ptr<Core> keep = core;
  U32 left;
  {
    std::lock_guard lock(keep->mutex);
    const bool was_alive = refs > 0;
    left = drop(refs, "primary buffer");
    if (!was_alive) return 0;
    if (left == 0) keep->primary = nullptr;
  }
  if (left == 0) delete this;
  return left;
}

HRESULT PrimaryObject::GetCaps(void*) { return ds::DSERR_UNSUPPORTED; }
HRESULT PrimaryObject::GetCurrentPosition(DWORD*, DWORD*) { return ds::DSERR_UNSUPPORTED; }

HRESULT PrimaryObject::GetFormat(ds::WAVEFORMATEX* out, DWORD size, DWORD* written) {
  if (!out && !written) return ds::DSERR_INVALIDPARAM;
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  if (!out) {
    *written = sizeof(ds::WAVEFORMATEX);
    return ds::DS_OK;
  }
  const DWORD n = std::min<DWORD>(size, sizeof(ds::WAVEFORMATEX));
  std::memcpy(out, &format, n);
  if (written) *written = n;
  return ds::DS_OK;
}

HRESULT PrimaryObject::GetVolume(LONG* out) {
  if (!out) return ds::DSERR_INVALIDPARAM;
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  *out = core->master_volume;
  return ds::DS_OK;
}

HRESULT PrimaryObject::GetPan(LONG*) { return ds::DSERR_UNSUPPORTED; }
HRESULT PrimaryObject::GetFrequency(DWORD*) { return ds::DSERR_UNSUPPORTED; }

HRESULT PrimaryObject::GetStatus(DWORD* out) {
  if (!out) return ds::DSERR_INVALIDPARAM;
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  *out = playing ? (ds::DSBSTATUS_PLAYING | ds::DSBSTATUS_LOOPING) : 0;
  return ds::DS_OK;
}

HRESULT PrimaryObject::Initialize(ds::IDirectSound*, const ds::DSBUFFERDESC*) {
  return ds::DSERR_UNSUPPORTED;
}

HRESULT PrimaryObject::Lock(DWORD, DWORD, void**, DWORD*, void**, DWORD*, DWORD) {
  return ds::DSERR_UNSUPPORTED;
}

HRESULT PrimaryObject::Play(DWORD, DWORD, DWORD play_flags) {
  if (!(play_flags & ds::DSBPLAY_LOOPING)) return ds::DSERR_INVALIDPARAM;
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  playing = true;  // the mixer runs regardless; this only shows in GetStatus
  return ds::DS_OK;
}

HRESULT PrimaryObject::SetCurrentPosition(DWORD) { return ds::DSERR_UNSUPPORTED; }

// The format is kept for GetFormat; the mix itself stays at the renderer's rate and layout.
HRESULT PrimaryObject::SetFormat(const ds::WAVEFORMATEX* f) {
  if (!f || f->wFormatTag != ds::WAVE_FORMAT_PCM || f->nChannels < 1 || f->nChannels > 8 ||
      (f->wBitsPerSample != 8 && f->wBitsPerSample != 16) ||
      f->nBlockAlign != f->nChannels * f->wBitsPerSample / 8 || f->nSamplesPerSec < 100 ||
      f->nSamplesPerSec > 200000)
    return ds::DSERR_INVALIDPARAM;
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  format = *f;
  format.cbSize = 0;
  return ds::DS_OK;
}

HRESULT PrimaryObject::SetVolume(LONG v) {
  if (v < ds::DSBVOLUME_MIN || v > ds::DSBVOLUME_MAX) return ds::DSERR_INVALIDPARAM;
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  core->master_volume = v;
  core->push_listener(core->pan);
  core->push_listener(core->hrtf);
  return ds::DS_OK;
}

HRESULT PrimaryObject::SetPan(LONG) { return ds::DSERR_UNSUPPORTED; }
HRESULT PrimaryObject::SetFrequency(DWORD) { return ds::DSERR_UNSUPPORTED; }

HRESULT PrimaryObject::Stop() {
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  playing = false;
  return ds::DS_OK;
}

HRESULT PrimaryObject::Unlock(void*, DWORD, void*, DWORD) { return ds::DSERR_UNSUPPORTED; }

HRESULT PrimaryObject::Restore() {
  auto e = enter(*core);
  return e.open ? ds::DS_OK : ds::DSERR_GENERIC;
}

template <typename Fn>
HRESULT PrimaryObject::set3d(DWORD apply, Fn&& change) {
  if (apply != ds::DS3D_IMMEDIATE && apply != ds::DS3D_DEFERRED) return ds::DSERR_INVALIDPARAM;
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  change(core->listener_pending);
  if (apply == ds::DS3D_IMMEDIATE) {
    change(core->listener_applied);
    core->push_listener_everywhere();
  }
  return ds::DS_OK;
}

HRESULT PrimaryObject::GetAllParameters(void*) { return ds::DSERR_UNSUPPORTED; }
HRESULT PrimaryObject::SetAllParameters(const void*, DWORD) { return ds::DSERR_UNSUPPORTED; }

HRESULT PrimaryObject::GetDistanceFactor(float* out) {
  if (!out) return ds::DSERR_INVALIDPARAM;
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  *out = core->listener_pending.distance_factor;
  return ds::DS_OK;
}

HRESULT PrimaryObject::GetDopplerFactor(float* out) {
  if (!out) return ds::DSERR_INVALIDPARAM;
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  *out = core->listener_pending.doppler;
  return ds::DS_OK;
}

HRESULT PrimaryObject::GetOrientation(ds::D3DVECTOR* front, ds::D3DVECTOR* top) {
  if (!front || !top) return ds::DSERR_INVALIDPARAM;
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  *front = to_d3d(core->listener_pending.front);
  *top = to_d3d(core->listener_pending.top);
  return ds::DS_OK;
}

HRESULT PrimaryObject::GetPosition(ds::D3DVECTOR* out) {
  if (!out) return ds::DSERR_INVALIDPARAM;
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  *out = to_d3d(core->listener_pending.position);
  return ds::DS_OK;
}

HRESULT PrimaryObject::GetRolloffFactor(float* out) {
  if (!out) return ds::DSERR_INVALIDPARAM;
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  *out = core->listener_pending.rolloff;
  return ds::DS_OK;
}

HRESULT PrimaryObject::GetVelocity(ds::D3DVECTOR* out) {
  if (!out) return ds::DSERR_INVALIDPARAM;
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  *out = to_d3d(core->listener_pending.velocity);
  return ds::DS_OK;
}

HRESULT PrimaryObject::SetDistanceFactor(float f, DWORD apply) {
  if (!finite(f) || f <= 0) return ds::DSERR_INVALIDPARAM;
  return set3d(apply, [&](ListenerParams& l) { l.distance_factor = f; });
}

HRESULT PrimaryObject::SetDopplerFactor(float f, DWORD apply) {
  if (!finite(f) || f < 0 || f > 10) return ds::DSERR_INVALIDPARAM;
  return set3d(apply, [&](ListenerParams& l) { l.doppler = f; });
}

HRESULT PrimaryObject::SetOrientation(float fx, float fy, float fz, float tx, float ty, float tz,
                                      DWORD apply) {
  if (!finite(fx, fy, fz) || !finite(tx, ty, tz)) return ds::DSERR_INVALIDPARAM;
  // Front and top must span a plane, or there is no left and right.
  const float cx = fy * tz - fz * ty, cy = fz * tx - fx * tz, cz = fx * ty - fy * tx;
  if (cx * cx + cy * cy + cz * cz <= 0) return ds::DSERR_INVALIDPARAM;
  return set3d(apply, [&](ListenerParams& l) {
    l.front = {fx, fy, fz};
    l.top = {tx, ty, tz};
  });
}

HRESULT PrimaryObject::SetPosition(float x, float y, float z, DWORD apply) {
  if (!finite(x, y, z)) return ds::DSERR_INVALIDPARAM;
  return set3d(apply, [&](ListenerParams& l) { l.position = {x, y, z}; });
}

HRESULT PrimaryObject::SetRolloffFactor(float f, DWORD apply) {
  if (!finite(f) || f < 0 || f > 10) return ds::DSERR_INVALIDPARAM;
  return set3d(apply, [&](ListenerParams& l) { l.rolloff = f; });
}

HRESULT PrimaryObject::SetVelocity(float x, float y, float z, DWORD apply) {
  if (!finite(x, y, z)) return ds::DSERR_INVALIDPARAM;
  return set3d(apply, [&](ListenerParams& l) { l.velocity = {x, y, z}; });
}

HRESULT PrimaryObject::CommitDeferredSettings() {
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  core->commit();
  return ds::DS_OK;
}

// ---- IDirectSound ---------------------------------------------------------------------------

DirectSoundObject::DirectSoundObject(std::shared_ptr<Core> owner) : core(std::move(owner)) {}

HRESULT DirectSoundObject::QueryInterface(ds::REFIID iid, void** out) {
  if (!out) return ds::DSERR_INVALIDPARAM;
  *out = nullptr;
  std::lock_guard lock(core->mutex);
  if (!(iid == ds::IID_IUnknown) && !(iid == ds::IID_IDirectSound)) return ds::E_NOINTERFACE;
  *out = static_cast<ds::IDirectSound*>(this);
  ++refs;
  return ds::DS_OK;
}

U32 DirectSoundObject::AddRef() {
  std::lock_guard lock(core->mutex);
  return ++refs;
}

U32 DirectSoundObject::Release() {
  const std::shared_ptr<Core> keep = core;
  U32 left;
  {
    std::lock_guard lock(keep->mutex);
    const bool was_alive = refs > 0;
    left = drop(refs, "IDirectSound");
    if (!was_alive) return 0;
    if (left == 0) keep->direct_sound = nullptr;
  }
  if (left == 0) delete this;
  return left;
}

HRESULT DirectSoundObject::CreateSoundBuffer(const ds::DSBUFFERDESC* desc,
                                             ds::IDirectSoundBuffer** out, ds::IUnknown* outer) {
  if (out) *out = nullptr;
  if (outer) return ds::DSERR_INVALIDPARAM;  // no aggregation
  auto e = enter(*core);
  if (!e.open || !core->primary) return ds::DSERR_GENERIC;
  return core->create_buffer(desc, out);
}

HRESULT DirectSoundObject::GetCaps(void*) { return ds::DSERR_UNSUPPORTED; }

HRESULT DirectSoundObject::DuplicateSoundBuffer(ds::IDirectSoundBuffer*, ds::IDirectSoundBuffer**) {
  return ds::DSERR_UNSUPPORTED;
}

HRESULT DirectSoundObject::SetCooperativeLevel(void*, DWORD level) {
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  if (level < 1 || level > 3) return ds::DSERR_INVALIDPARAM;  // NORMAL, PRIORITY, EXCLUSIVE
  core->cooperative_level = level;
  return ds::DS_OK;
}

HRESULT DirectSoundObject::Compact() {
  auto e = enter(*core);
  return e.open ? ds::DS_OK : ds::DSERR_GENERIC;
}

HRESULT DirectSoundObject::GetSpeakerConfig(DWORD* out) {
  if (!out) return ds::DSERR_INVALIDPARAM;
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  *out = core->speaker_config;
  return ds::DS_OK;
}

HRESULT DirectSoundObject::SetSpeakerConfig(DWORD config) {
  const DWORD layout = config & 0xFF;
  if (layout < ds::DSSPEAKER_HEADPHONE || layout > ds::DSSPEAKER_7POINT1 || (config >> 24) != 0)
    return ds::DSERR_INVALIDPARAM;
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  core->speaker_config = config;
  return ds::DS_OK;
}

HRESULT DirectSoundObject::Initialize(const ds::GUID*) { return ds::DSERR_UNSUPPORTED; }

}  // namespace aldsound::detail
