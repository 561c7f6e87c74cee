// The primary buffer, and its IDirectSound3DListener that drives the listener of every
// device. The mix runs regardless of the primary's play state and format.
#include "dsound/openal/al_com.h"

namespace aldsound::detail {

using namespace com;

namespace {

// Answers the primary buffer's calls by passing them to the shared core, and turns down with
// DSERR_UNSUPPORTED those that have no meaning here. The object itself keeps just a reference
// count, the play flag and the last format set; master volume and listener settings live in the
// core. Listener setters go through set_listener, which enters the core, gives DSERR_GENERIC once
// it is closed, and otherwise returns the result of the change. Deferred changes wait for
// CommitDeferredSettings.
template <typename Set>
HRESULT set_listener(Core& core, Set&& set) {
  // Kept until the return, so whatever enter() holds is still held while the core changes its
  // listener.
  auto e = enter(core);
  if (!e.open) return ds::DSERR_GENERIC;
  return core.set_listener(set);
}

}  // namespace

// Starts as 16-bit stereo PCM at the renderer's rate. A frame is 2 channels of 2 bytes, so 4
// bytes; at 48000 Hz that makes 192000 bytes a second.
PrimaryObject::PrimaryObject(std::shared_ptr<Core> owner) : core(std::move(owner)) {
  const unsigned rate = core->options().sample_rate;
  format = {ds::WAVE_FORMAT_PCM, 2, rate, rate * 4, 4, 16, 0};
}

// Each interface is reached by its own cast, because the two bases may lie at different addresses
// within the object and a plain `this` would lose that. IUnknown shares the buffer's pointer, as
// COM wants one identity for an object however it is asked.
HRESULT PrimaryObject::QueryInterface(ds::REFIID iid, void** out) {
  return query(*core, refs, out, [&]() -> void* {
    if (iid == ds::IID_IUnknown || iid == ds::IID_IDirectSoundBuffer)
      return static_cast<ds::IDirectSoundBuffer*>(this);
    if (iid == ds::IID_IDirectSound3DListener)
      return static_cast<ds::IDirectSound3DListener*>(this);
    return nullptr;
  });
}

U32 PrimaryObject::AddRef() { return add_ref(*core, refs); }

// Hands release() two separate steps: making the core forget its pointer to this object, and
// deleting the object. The first keeps the core from holding a pointer to freed memory.
U32 PrimaryObject::Release() {
  return release(
      core, refs, "primary buffer", [](Core& c) { c.forget_primary(); }, [this] { delete this; });
}

HRESULT PrimaryObject::GetCaps(void*) { return ds::DSERR_UNSUPPORTED; }
HRESULT PrimaryObject::GetCurrentPosition(DWORD*, DWORD*) { return ds::DSERR_UNSUPPORTED; }

HRESULT PrimaryObject::GetFormat(ds::WAVEFORMATEX* out, DWORD size, DWORD* written) {
  return get_format(*core, format, out, size, written);
}

HRESULT PrimaryObject::GetVolume(LONG* out) {
  return read(*core, ds3d::outs_given(out), [&] { *out = core->master_volume(); });
}

HRESULT PrimaryObject::GetPan(LONG*) { return ds::DSERR_UNSUPPORTED; }
HRESULT PrimaryObject::GetFrequency(DWORD*) { return ds::DSERR_UNSUPPORTED; }

// Playing is reported together with looping, since Play refuses a call without the looping flag.
HRESULT PrimaryObject::GetStatus(DWORD* out) {
  return read(*core, ds3d::outs_given(out),
              [&] { *out = playing ? (ds::DSBSTATUS_PLAYING | ds::DSBSTATUS_LOOPING) : 0; });
}

HRESULT PrimaryObject::Initialize(ds::IDirectSound*, const ds::DSBUFFERDESC*) {
  return ds::DSERR_UNSUPPORTED;
}

HRESULT PrimaryObject::Lock(DWORD, DWORD, void**, DWORD*, void**, DWORD*, DWORD) {
  return ds::DSERR_UNSUPPORTED;
}

HRESULT PrimaryObject::Play(DWORD, DWORD, DWORD play_flags) {
  // Tested before the core is entered, so a call without the flag gets DSERR_INVALIDPARAM even
  // when the renderer is already closed.
  if (!(play_flags & ds::DSBPLAY_LOOPING)) return ds::DSERR_INVALIDPARAM;
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  playing = true;  // the mixer runs regardless; this only shows in GetStatus
  return ds::DS_OK;
}

HRESULT PrimaryObject::SetCurrentPosition(DWORD) { return ds::DSERR_UNSUPPORTED; }

// The format is kept for GetFormat; the mix itself stays at the renderer's rate and layout.
HRESULT PrimaryObject::SetFormat(const ds::WAVEFORMATEX* f) {
  if (!f || !ds3d::primary_format_ok(*f)) return ds::DSERR_INVALIDPARAM;
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  format = *f;
  // Just the structure is copied, not extra bytes that may follow it in the caller's memory, so
  // the kept format must not announce any.
  format.cbSize = 0;
  return ds::DS_OK;
}

// The level goes to the core's master volume, where GetVolume reads it back; no copy is kept here
// that could drift from it.
HRESULT PrimaryObject::SetVolume(LONG v) {
  if (!ds3d::volume_ok(v)) return ds::DSERR_INVALIDPARAM;
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  core->set_master_volume(v);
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

// There is no lost memory to bring back: the result just tells whether the core is still alive.
HRESULT PrimaryObject::Restore() { return alive(*core); }

HRESULT PrimaryObject::GetAllParameters(void*) { return ds::DSERR_UNSUPPORTED; }
HRESULT PrimaryObject::SetAllParameters(const void*, DWORD) { return ds::DSERR_UNSUPPORTED; }

HRESULT PrimaryObject::GetDistanceFactor(float* out) {
  return get(*core, out, core->listener().distance_factor);
}

HRESULT PrimaryObject::GetDopplerFactor(float* out) {
  return get(*core, out, core->listener().doppler_factor);
}

HRESULT PrimaryObject::GetOrientation(ds::D3DVECTOR* front, ds::D3DVECTOR* top) {
  return read(*core, ds3d::outs_given(front, top), [&] {
    *front = out_value(core->listener().front);
    *top = out_value(core->listener().top);
  });
}

HRESULT PrimaryObject::GetPosition(ds::D3DVECTOR* out) {
  return get(*core, out, core->listener().position);
}

HRESULT PrimaryObject::GetRolloffFactor(float* out) {
  return get(*core, out, core->listener().rolloff_factor);
}

HRESULT PrimaryObject::GetVelocity(ds::D3DVECTOR* out) {
  return get(*core, out, core->listener().velocity);
}

// This setter and those below only pack their arguments; the ds3d function decides whether the
// value is accepted and what `apply` means for it, and its result is what the caller gets.
HRESULT PrimaryObject::SetDistanceFactor(float f, DWORD apply) {
  return set_listener(*core, [&](auto& s) { return ds3d::set_distance_factor(s, f, apply); });
}

HRESULT PrimaryObject::SetDopplerFactor(float f, DWORD apply) {
  return set_listener(*core, [&](auto& s) { return ds3d::set_doppler_factor(s, f, apply); });
}

// Front and top parallel, or of no length, leave the renderer no left and right: it then
// takes the default orientation.
HRESULT PrimaryObject::SetOrientation(float fx, float fy, float fz, float tx, float ty, float tz,
                                      DWORD apply) {
  return set_listener(*core, [&](auto& s) {
    return ds3d::set_orientation(s, {fx, fy, fz}, {tx, ty, tz}, apply);
  });
}

// As for a buffer, any float is a place; out of float range every source is far from it.
HRESULT PrimaryObject::SetPosition(float x, float y, float z, DWORD apply) {
  return set_listener(*core, [&](auto& s) { return ds3d::set_position(s, {x, y, z}, apply); });
}

HRESULT PrimaryObject::SetRolloffFactor(float f, DWORD apply) {
  return set_listener(*core, [&](auto& s) { return ds3d::set_rolloff_factor(s, f, apply); });
}

HRESULT PrimaryObject::SetVelocity(float x, float y, float z, DWORD apply) {
  return set_listener(*core, [&](auto& s) { return ds3d::set_velocity(s, {x, y, z}, apply); });
}

// The commit is made on the core, not on this object, so it is not limited to settings made
// through this listener.
HRESULT PrimaryObject::CommitDeferredSettings() {
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  core->commit();
  return ds::DS_OK;
}

}  // namespace aldsound::detail
