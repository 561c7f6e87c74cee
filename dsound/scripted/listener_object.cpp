// IDirectSound3DListener: the listener's settings, and CommitDeferredSettings for it and
// every buffer.
#include "dsound/scripted/com.h"

namespace scripted::detail {

// ---- IDirectSound3DListener ----

#define LISTENER_GATE(method, args)                               \
  Gate g(core_, Kind::Listener, 0, kListenerName, method, args);  \
  if (!g.admit(&core_.listener_refs, nullptr)) return g.result(); \
  ds3d::ListenerSettings& ls = core_.listener_settings;           \
  const ListenerParams& a = ls.latest;                            \
  (void)a

SCR_METHOD(HRESULT) Listener3DObject::QueryInterface(ds::REFIID iid, void** out) {
  if (out) *out = nullptr;
  // The macro declares g, ls and a in the method's own scope and may return from it. It therefore
  // has to stand as a full statement, once per method, ahead of anything with an effect; only the
  // clearing of out goes before it.
  LISTENER_GATE("QueryInterface", iid_text(iid));
  if (!out) return g.done(ds::DSERR_INVALIDPARAM);
  if (iid == ds::IID_IDirectSound3DListener || iid == ds::IID_IUnknown) {
    // host_touches is left alone, unlike in DirectSoundObject: listener references are the
    // module's own to take and give back.
    ++core_.listener_refs;
    *out = static_cast<ds::IDirectSound3DListener*>(this);
    return g.done(ds::DS_OK, kListenerName);
  }
  g.scripted_result();
  return g.done(ds::E_NOINTERFACE);
}

SCR_METHOD(U32) Listener3DObject::AddRef() {
  // The false says that this is not a host object, so only the listener's count changes.
  return add_ref(core_, core_.listener_refs, Kind::Listener, 0, kListenerName, false);
}

SCR_METHOD(U32) Listener3DObject::Release() {
  // The settings live in core_ and are not reset when the count reaches 0, so a test can still
  // read them after the module let go of the listener.
  return release(core_, core_.listener_refs, Kind::Listener, 0, kListenerName, false);
}

SCR_METHOD(HRESULT) Listener3DObject::GetAllParameters(void*) {
  // The caller's structure is not touched, so it must not be read as if it had been filled in.
  return Gate(core_, Kind::Listener, 0, kListenerName, "GetAllParameters", "").unsupported();
}

SCR_METHOD(HRESULT) Listener3DObject::GetDistanceFactor(float* factor) {
  // The six getters read the same ls.latest through a, so a change to what that member holds shows
  // in all of them.
  LISTENER_GATE("GetDistanceFactor", "");
  // The null test follows the gate: a call through a released interface or one with an injected
  // failure is settled first, whatever the pointer is.
  if (!ds3d::outs_given(factor)) return g.done(ds::DSERR_INVALIDPARAM);
  *factor = a.distance_factor;
  return g.done(ds::DS_OK, gtext(a.distance_factor));
}

SCR_METHOD(HRESULT) Listener3DObject::GetDopplerFactor(float* factor) {
  LISTENER_GATE("GetDopplerFactor", "");
  if (!ds3d::outs_given(factor)) return g.done(ds::DSERR_INVALIDPARAM);
  *factor = a.doppler_factor;
  return g.done(ds::DS_OK, gtext(a.doppler_factor));
}

SCR_METHOD(HRESULT) Listener3DObject::GetOrientation(ds::D3DVECTOR* front, ds::D3DVECTOR* top) {
  LISTENER_GATE("GetOrientation", "");
  // Both pointers are checked in one call before either is written, so a refusal never leaves the
  // caller with a new front and an old top.
  if (!ds3d::outs_given(front, top)) return g.done(ds::DSERR_INVALIDPARAM);
  *front = d3d(a.front);
  *top = d3d(a.top);
  // The log gets the same values that were written out, front before top.
  return g.done(ds::DS_OK, vec_text(a.front.x, a.front.y, a.front.z) + ", " +
                               vec_text(a.top.x, a.top.y, a.top.z));
}

SCR_METHOD(HRESULT) Listener3DObject::GetPosition(ds::D3DVECTOR* position) {
  LISTENER_GATE("GetPosition", "");
  if (!ds3d::outs_given(position)) return g.done(ds::DSERR_INVALIDPARAM);
  *position = d3d(a.position);
  return g.done(ds::DS_OK, vec_text(a.position.x, a.position.y, a.position.z));
}

SCR_METHOD(HRESULT) Listener3DObject::GetRolloffFactor(float* factor) {
  LISTENER_GATE("GetRolloffFactor", "");
  if (!ds3d::outs_given(factor)) return g.done(ds::DSERR_INVALIDPARAM);
  *factor = a.rolloff_factor;
  return g.done(ds::DS_OK, gtext(a.rolloff_factor));
}

SCR_METHOD(HRESULT) Listener3DObject::GetVelocity(ds::D3DVECTOR* velocity) {
  LISTENER_GATE("GetVelocity", "");
  if (!ds3d::outs_given(velocity)) return g.done(ds::DSERR_INVALIDPARAM);
  *velocity = d3d(a.velocity);
  return g.done(ds::DS_OK, vec_text(a.velocity.x, a.velocity.y, a.velocity.z));
}

SCR_METHOD(HRESULT) Listener3DObject::SetAllParameters(const void*, DWORD apply) {
  return Gate(core_, Kind::Listener, 0, kListenerName, "SetAllParameters", fmt("%u", apply))
      .unsupported();
}

SCR_METHOD(HRESULT) Listener3DObject::SetDistanceFactor(float factor, DWORD apply) {
  // The arguments are turned into text before the call is admitted, so a refused call is logged
  // with them too. A factor of 2 with apply 1 gives "2, 1".
  LISTENER_GATE("SetDistanceFactor", gtext(factor) + fmt(", %u", apply));
  // This method makes no check of its own: the ds3d function gets the factor and the apply flag,
  // and its hr becomes the result, so a refused value shows up in the log as a failed call.
  return g.done(ds3d::set_distance_factor(ls, factor, apply).hr);
}

SCR_METHOD(HRESULT) Listener3DObject::SetDopplerFactor(float factor, DWORD apply) {
  LISTENER_GATE("SetDopplerFactor", gtext(factor) + fmt(", %u", apply));
  return g.done(ds3d::set_doppler_factor(ls, factor, apply).hr);
}

SCR_METHOD(HRESULT)
Listener3DObject::SetOrientation(float fx, float fy, float fz, float tx, float ty, float tz,
                                 DWORD apply) {
  // The commas in the second argument are all inside parentheses or string literals, so the
  // preprocessor still sees two macro arguments. A bare comma would split it.
  LISTENER_GATE("SetOrientation",
                vec_text(fx, fy, fz) + ", " + vec_text(tx, ty, tz) + fmt(", %u", apply));
  // The two vectors go in together and share one result code, so front cannot be accepted while
  // top is refused.
  return g.done(ds3d::set_orientation(ls, vec(fx, fy, fz), vec(tx, ty, tz), apply).hr);
}

SCR_METHOD(HRESULT) Listener3DObject::SetPosition(float x, float y, float z, DWORD apply) {
  LISTENER_GATE("SetPosition", vec_text(x, y, z) + fmt(", %u", apply));
  return g.done(ds3d::set_position(ls, vec(x, y, z), apply).hr);
}

SCR_METHOD(HRESULT) Listener3DObject::SetRolloffFactor(float factor, DWORD apply) {
  LISTENER_GATE("SetRolloffFactor", gtext(factor) + fmt(", %u", apply));
  return g.done(ds3d::set_rolloff_factor(ls, factor, apply).hr);
}

SCR_METHOD(HRESULT) Listener3DObject::SetVelocity(float x, float y, float z, DWORD apply) {
  // The module's velocities are per millisecond but reach DirectSound per second: 0.01 given by an
  // application arrives here as 10 and is passed on without conversion.
  LISTENER_GATE("SetVelocity", vec_text(x, y, z) + fmt(", %u", apply));
  return g.done(ds3d::set_velocity(ls, vec(x, y, z), apply).hr);
}

// One commit puts the listener's and every buffer's held settings in effect together.
SCR_METHOD(HRESULT) Listener3DObject::CommitDeferredSettings() {
  // When the gate refuses the call, it returns before the first commit, so the held settings of
  // the listener and of the buffers all stay held.
  LISTENER_GATE("CommitDeferredSettings", "");
  ls.commit();
  // The loop takes in every record, including buffers with no reference left, since release()
  // silences a record but does not remove it from bufs.
  for (auto& rec : core_.bufs) rec->settings.commit();
  return g.done(ds::DS_OK);
}

#undef LISTENER_GATE

}  // namespace scripted::detail
