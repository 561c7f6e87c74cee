// IDirectSound3DBuffer: every setter checked and held as dsound/rules.h says; the getters
// report the latest value set.
#include "dsound/scripted/com.h"

namespace scripted::detail {

// ---- IDirectSound3DBuffer ----

#define B3D_GATE(method, args)                                         \
  Gate g(core_, Kind::Buffer3D, rec_->id, rec_->name3d, method, args); \
  if (!g.admit(&rec_->refs3d, nullptr)) return g.result();             \
  BufRec& r = *rec_

// The two interfaces of a buffer share one BufRec but are counted apart: refs3d here, refs for the
// buffer interface. A query raises the count of the interface it hands out, not of the one it was
// asked on.
SCR_METHOD(HRESULT) Buffer3DObject::QueryInterface(ds::REFIID iid, void** out) {
  // Cleared ahead of the gate, because the gate can end the call early and the caller must not be
  // left with a stale pointer then.
  if (out) *out = nullptr;
  // The macro returns from the method itself when the call is not admitted; otherwise it declares
  // g, which holds the core's mutex until the method ends, and r. It passes no lost flag, so the
  // 3D interface keeps answering while the buffer is lost.
  B3D_GATE("QueryInterface", iid_text(iid));
  if (!ds3d::outs_given(out)) return g.done(ds::DSERR_INVALIDPARAM);
  if (iid == ds::IID_IDirectSound3DBuffer) {
    ++r.refs3d;
    *out = static_cast<ds::IDirectSound3DBuffer*>(this);
    return g.done(ds::DS_OK, r.name3d);
  }
  // IUnknown gives the same pointer as a query on the buffer interface does, since COM callers
  // compare IUnknown pointers to tell whether two interfaces belong to one object.
  if (iid == ds::IID_IDirectSoundBuffer || iid == ds::IID_IUnknown) {
    // The buffer interface is the object's identity. If the module had released it, it
    // comes back to life here, as in DirectSound.
    ++r.refs;
    *out = static_cast<ds::IDirectSoundBuffer*>(&r.com);
    return g.done(ds::DS_OK, r.name);
  }
  g.scripted_result();
  return g.done(ds::E_NOINTERFACE);
}

SCR_METHOD(U32) Buffer3DObject::AddRef() {
  return add_ref(core_, rec_->refs3d, Kind::Buffer3D, rec_->id, rec_->name3d, false);
}

// Passes rec_ because either interface may be the last to go, and the helper silences the buffer
// only then.
SCR_METHOD(U32) Buffer3DObject::Release() {
  return release(core_, rec_->refs3d, Kind::Buffer3D, rec_->id, rec_->name3d, false, rec_);
}

// The temporary Gate lives to the end of the full expression, so the mutex is still held while
// unsupported() runs. admit() is not called, and the caller's structure is left untouched.
SCR_METHOD(HRESULT) Buffer3DObject::GetAllParameters(void*) {
  return Gate(core_, Kind::Buffer3D, rec_->id, rec_->name3d, "GetAllParameters", "").unsupported();
}

SCR_METHOD(HRESULT) Buffer3DObject::GetConeAngles(DWORD* inside, DWORD* outside) {
  B3D_GATE("GetConeAngles", "");
  // Both pointers go into one check before either is written, so a refused call leaves no
  // half-filled result.
  if (!ds3d::outs_given(inside, outside)) return g.done(ds::DSERR_INVALIDPARAM);
  *inside = r.settings.latest.cone_inside;
  *outside = r.settings.latest.cone_outside;
  return g.done(ds::DS_OK,
                fmt("%u, %u", r.settings.latest.cone_inside, r.settings.latest.cone_outside));
}

SCR_METHOD(HRESULT) Buffer3DObject::GetConeOrientation(ds::D3DVECTOR* orientation) {
  B3D_GATE("GetConeOrientation", "");
  if (!ds3d::outs_given(orientation)) return g.done(ds::DSERR_INVALIDPARAM);
  // The stored vector is copied once and serves both the caller's D3DVECTOR and the log text.
  const Vec3 v = r.settings.latest.cone_orientation;
  *orientation = d3d(v);
  return g.done(ds::DS_OK, vec_text(v.x, v.y, v.z));
}

SCR_METHOD(HRESULT) Buffer3DObject::GetConeOutsideVolume(LONG* volume) {
  B3D_GATE("GetConeOutsideVolume", "");
  if (!ds3d::outs_given(volume)) return g.done(ds::DSERR_INVALIDPARAM);
  *volume = r.settings.latest.cone_outside_volume;
  return g.done(ds::DS_OK, std::to_string(*volume));
}

SCR_METHOD(HRESULT) Buffer3DObject::GetMaxDistance(float* distance) {
  B3D_GATE("GetMaxDistance", "");
  if (!ds3d::outs_given(distance)) return g.done(ds::DSERR_INVALIDPARAM);
  *distance = r.settings.latest.max_distance;
  return g.done(ds::DS_OK, gtext(*distance));
}

SCR_METHOD(HRESULT) Buffer3DObject::GetMinDistance(float* distance) {
  B3D_GATE("GetMinDistance", "");
  if (!ds3d::outs_given(distance)) return g.done(ds::DSERR_INVALIDPARAM);
  *distance = r.settings.latest.min_distance;
  return g.done(ds::DS_OK, gtext(*distance));
}

SCR_METHOD(HRESULT) Buffer3DObject::GetMode(DWORD* mode) {
  B3D_GATE("GetMode", "");
  if (!ds3d::outs_given(mode)) return g.done(ds::DSERR_INVALIDPARAM);
  *mode = r.settings.latest.mode;
  return g.done(ds::DS_OK, std::to_string(*mode));
}

SCR_METHOD(HRESULT) Buffer3DObject::GetPosition(ds::D3DVECTOR* position) {
  B3D_GATE("GetPosition", "");
  if (!ds3d::outs_given(position)) return g.done(ds::DSERR_INVALIDPARAM);
  const Vec3 v = r.settings.latest.position;
  *position = d3d(v);
  return g.done(ds::DS_OK, vec_text(v.x, v.y, v.z));
}

SCR_METHOD(HRESULT) Buffer3DObject::GetVelocity(ds::D3DVECTOR* velocity) {
  B3D_GATE("GetVelocity", "");
  if (!ds3d::outs_given(velocity)) return g.done(ds::DSERR_INVALIDPARAM);
  const Vec3 v = r.settings.latest.velocity;
  *velocity = d3d(v);
  return g.done(ds::DS_OK, vec_text(v.x, v.y, v.z));
}

// Only the apply value goes into the log text; the structure is never read.
SCR_METHOD(HRESULT) Buffer3DObject::SetAllParameters(const void*, DWORD apply) {
  return Gate(core_, Kind::Buffer3D, rec_->id, rec_->name3d, "SetAllParameters", fmt("%u", apply))
      .unsupported();
}

// Like the other setters, this one leaves checking and storing to its ds3d function and passes on
// the resulting hr. The argument text is built before that check, so a refused call is logged with
// the values it asked for.
SCR_METHOD(HRESULT) Buffer3DObject::SetConeAngles(DWORD inside, DWORD outside, DWORD apply) {
  B3D_GATE("SetConeAngles", fmt("%u, %u, %u", inside, outside, apply));
  return g.done(ds3d::set_cone_angles(r.settings, inside, outside, apply).hr);
}

SCR_METHOD(HRESULT) Buffer3DObject::SetConeOrientation(float x, float y, float z, DWORD apply) {
  B3D_GATE("SetConeOrientation", vec_text(x, y, z) + fmt(", %u", apply));
  return g.done(ds3d::set_cone_orientation(r.settings, vec(x, y, z), apply).hr);
}

// The volume is signed, hence %d: -600 with apply 0 is logged as "-600, 0".
SCR_METHOD(HRESULT) Buffer3DObject::SetConeOutsideVolume(LONG volume, DWORD apply) {
  B3D_GATE("SetConeOutsideVolume", fmt("%d, %u", volume, apply));
  return g.done(ds3d::set_cone_outside_volume(r.settings, volume, apply).hr);
}

SCR_METHOD(HRESULT) Buffer3DObject::SetMaxDistance(float distance, DWORD apply) {
  B3D_GATE("SetMaxDistance", gtext(distance) + fmt(", %u", apply));
  return g.done(ds3d::set_max_distance(r.settings, distance, apply).hr);
}

// gtext prints in %g form, so a distance of 1.0 with apply 0 is logged as "1, 0".
SCR_METHOD(HRESULT) Buffer3DObject::SetMinDistance(float distance, DWORD apply) {
  B3D_GATE("SetMinDistance", gtext(distance) + fmt(", %u", apply));
  return g.done(ds3d::set_min_distance(r.settings, distance, apply).hr);
}

SCR_METHOD(HRESULT) Buffer3DObject::SetMode(DWORD mode, DWORD apply) {
  B3D_GATE("SetMode", fmt("%u, %u", mode, apply));
  return g.done(ds3d::set_mode(r.settings, mode, apply).hr);
}

SCR_METHOD(HRESULT) Buffer3DObject::SetPosition(float x, float y, float z, DWORD apply) {
  B3D_GATE("SetPosition", vec_text(x, y, z) + fmt(", %u", apply));
  return g.done(ds3d::set_position(r.settings, vec(x, y, z), apply).hr);
}

// Velocity and position are set separately. Neither this method nor GetPosition moves the position
// by the velocity, so a moving source needs its own SetPosition calls.
SCR_METHOD(HRESULT) Buffer3DObject::SetVelocity(float x, float y, float z, DWORD apply) {
  B3D_GATE("SetVelocity", vec_text(x, y, z) + fmt(", %u", apply));
  return g.done(ds3d::set_velocity(r.settings, vec(x, y, z), apply).hr);
}

#undef B3D_GATE

}  // namespace scripted::detail
