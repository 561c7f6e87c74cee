// A secondary buffer's IDirectSound3DBuffer: its settings are held and checked by the rules
// both stand-ins share; what changes is pushed to its AL source before the next block.
#include "dsound/openal/al_com.h"

namespace aldsound::detail {

using namespace com;

template <typename Set>
HRESULT BufferObject::set3d(unsigned push, Set&& set) {
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  const ds3d::SetResult r = set(settings);
  if (r.changed) mark_unpushed(push);
  return r.hr;
}

HRESULT BufferObject::GetAllParameters(void*) { return ds::DSERR_UNSUPPORTED; }
HRESULT BufferObject::SetAllParameters(const void*, DWORD) { return ds::DSERR_UNSUPPORTED; }

HRESULT BufferObject::GetConeAngles(DWORD* inside, DWORD* outside) {
  return read(*core, ds3d::outs_given(inside, outside), [&] {
    *inside = settings.latest.cone_inside;
    *outside = settings.latest.cone_outside;
  });
}

HRESULT BufferObject::GetConeOrientation(ds::D3DVECTOR* out) {
  return get(*core, out, settings.latest.cone_orientation);
}
HRESULT BufferObject::GetConeOutsideVolume(LONG* out) {
  return get(*core, out, settings.latest.cone_outside_volume);
}
HRESULT BufferObject::GetMaxDistance(float* out) {
  return get(*core, out, settings.latest.max_distance);
}
HRESULT BufferObject::GetMinDistance(float* out) {
  return get(*core, out, settings.latest.min_distance);
}
HRESULT BufferObject::GetMode(DWORD* out) { return get(*core, out, settings.latest.mode); }
HRESULT BufferObject::GetPosition(ds::D3DVECTOR* out) {
  return get(*core, out, settings.latest.position);
}
HRESULT BufferObject::GetVelocity(ds::D3DVECTOR* out) {
  return get(*core, out, settings.latest.velocity);
}

HRESULT BufferObject::SetConeAngles(DWORD inside, DWORD outside, DWORD apply) {
  return set3d(kPushAll, [&](auto& s) { return ds3d::set_cone_angles(s, inside, outside, apply); });
}

HRESULT BufferObject::SetConeOrientation(float x, float y, float z, DWORD apply) {
  return set3d(kPushAll, [&](auto& s) { return ds3d::set_cone_orientation(s, {x, y, z}, apply); });
}

HRESULT BufferObject::SetConeOutsideVolume(LONG v, DWORD apply) {
  return set3d(kPushAll, [&](auto& s) { return ds3d::set_cone_outside_volume(s, v, apply); });
}

HRESULT BufferObject::SetMaxDistance(float d, DWORD apply) {
  return set3d(kPushAll, [&](auto& s) { return ds3d::set_max_distance(s, d, apply); });
}

HRESULT BufferObject::SetMinDistance(float d, DWORD apply) {
  return set3d(kPushAll, [&](auto& s) { return ds3d::set_min_distance(s, d, apply); });
}

HRESULT BufferObject::SetMode(DWORD m, DWORD apply) {
  return set3d(kPushAll, [&](auto& s) { return ds3d::set_mode(s, m, apply); });
}

// Any float is a place: a position out of float range (infinite, or NaN from infinities
// that met) is infinitely far, so it is heard as a far source is, never louder.
HRESULT BufferObject::SetPosition(float x, float y, float z, DWORD apply) {
  return set3d(kPushPosition, [&](auto& s) { return ds3d::set_position(s, {x, y, z}, apply); });
}

// A velocity out of float range gives no Doppler shift.
HRESULT BufferObject::SetVelocity(float x, float y, float z, DWORD apply) {
  return set3d(kPushVelocity, [&](auto& s) { return ds3d::set_velocity(s, {x, y, z}, apply); });
}

}  // namespace aldsound::detail
