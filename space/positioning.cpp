/*
 * Keeps position, velocity and orientation for a provider's listener and sample slots and passes
 * changes on to DirectSound. dispatch resolves a handle to listener, slot or nothing; setters
 * store the value in the record and then send it, while getters read the record alone. Dead
 * reckoning combines the two: it reads velocity and position, moves the position on and sets it
 * like any caller. A handle that resolves to nothing changes nothing and leaves the outputs as
 * they were.
 */
#include "space/positioning.h"

#include <cmath>

#include "platform/host_lock.h"
#include "provider/provider_state.h"
#include "sample/sample3d.h"
#include "sample/voice.h"

namespace {

// The 3D object a handle addresses: one of this provider's slots, its listener, or nothing.
// Both are known by their addresses, so nothing is read through a handle to tell them apart.
struct Target {
  // At most one of the two is set; both empty means that the handle addresses nothing here.
  Sample3D* sample = nullptr;
  bool listener = false;
};

Target dispatch(const ProviderState& p, H3DOBJECT obj) {
  if (obj == &p.listener_object) return {nullptr, true};
  return {own_sample(p, obj), false};
}

template <class F>
void with_sample_3d(Sample3D& s, F&& f) {
  with_live_voice(s, [&](ds::IDirectSoundBuffer*, ds::IDirectSound3DBuffer* b3) { f(b3); });
}

// Each pointer that is not null gets its component.
void put(float* x, float* y, float* z, Vec3 v) {
  if (x) *x = v.x;
  if (y) *y = v.y;
  if (z) *z = v.z;
}

}  // namespace

// The handle is the address of a member of the provider's state, so it must not be used after that
// state is gone.
H3DOBJECT K3D_3D_open_listener(ProviderState& p) { return &p.listener_object; }

H3DOBJECT K3D_STDCALL K3D_3D_open_object() { return nullptr; }

void K3D_STDCALL K3D_3D_close_object(H3DOBJECT) {}

// Stores v in the listener's or the sample's field, then has send(object) send it to the
// listener interface or to the sample's 3D buffer, where there is one: both take SetPosition
// and SetVelocity alike.
template <class Send>
static void set_vector(ProviderState& p, H3DOBJECT obj,
                       Relaxed<Vec3> ProviderState::*listener_field,
                       Relaxed<Vec3> Sample3D::*sample_field, Vec3 v, Send&& send) {
  const Target t = dispatch(p, obj);
  if (t.listener) {
    // Stored whether or not there is an interface to send to, so the getters and dead reckoning
    // follow it either way.
    wr(p.*listener_field, v);
    with_listener(p, send);
  } else if (t.sample) {
    wr(t.sample->*sample_field, v);
    with_sample_3d(*t.sample, send);
  }
}

void K3D_set_3D_position(ProviderState& p, H3DOBJECT obj, float x, float y, float z) {
  set_vector(p, obj, &ProviderState::listener_position, &Sample3D::position, Vec3{x, y, z},
             [&](auto* object) { object->SetPosition(x, y, z, ds::DS3D_IMMEDIATE); });
}

void K3D_set_3D_velocity_vector(ProviderState& p, H3DOBJECT obj, float x, float y, float z) {
  // Only the copy sent is scaled: 0.05 units per millisecond go out as 50 per second, while the
  // record keeps 0.05, which K3D_3D_update_position multiplies by milliseconds.
  const float sx = x * VELOCITY_SCALE, sy = y * VELOCITY_SCALE, sz = z * VELOCITY_SCALE;
  set_vector(p, obj, &ProviderState::listener_velocity, &Sample3D::velocity, Vec3{x, y, z},
             [&](auto* object) { object->SetVelocity(sx, sy, sz, ds::DS3D_IMMEDIATE); });
}

void K3D_set_3D_velocity(ProviderState& p, H3DOBJECT obj, float dx, float dy, float dz,
                         float magnitude) {
  // The direction is not normalised: (0, 0, 2) with magnitude 0.01 stores 0.02 along z.
  K3D_set_3D_velocity_vector(p, obj, dx * magnitude, dy * magnitude, dz * magnitude);
}

void K3D_set_3D_orientation(ProviderState& p, H3DOBJECT obj, float fx, float fy, float fz, float tx,
                            float ty, float tz) {
  const Target t = dispatch(p, obj);
  if (t.listener) {
    wr(p.listener_front, Vec3{fx, fy, fz});
    wr(p.listener_top, Vec3{tx, ty, tz});
    with_listener(p, [&](ds::IDirectSound3DListener* l) {
      l->SetOrientation(fx, fy, fz, tx, ty, tz, ds::DS3D_IMMEDIATE);
    });
  } else if (t.sample) {
    wr(t.sample->front, Vec3{fx, fy, fz});
    wr(t.sample->top, Vec3{tx, ty, tz});
    // The top vector means nothing to a sound cone: it is only kept.
    with_sample_3d(*t.sample, [&](ds::IDirectSound3DBuffer* b) {
      b->SetConeOrientation(fx, fy, fz, ds::DS3D_IMMEDIATE);
    });
  }
}

static bool read_vector(ProviderState& p, H3DOBJECT obj,
                        Relaxed<Vec3> ProviderState::*listener_field,
                        Relaxed<Vec3> Sample3D::*sample_field, Vec3* out) {
  const Target t = dispatch(p, obj);
  if (t.listener) {
    *out = rd(p.*listener_field);
  } else if (t.sample) {
    *out = rd(t.sample->*sample_field);
  } else {
    return false;
  }
  return true;
}

void K3D_3D_position(ProviderState& p, H3DOBJECT obj, float* x, float* y, float* z) {
  Vec3 v;
  if (read_vector(p, obj, &ProviderState::listener_position, &Sample3D::position, &v)) {
    put(x, y, z, v);
  }
}

void K3D_3D_velocity(ProviderState& p, H3DOBJECT obj, float* x, float* y, float* z) {
  Vec3 v;
  if (read_vector(p, obj, &ProviderState::listener_velocity, &Sample3D::velocity, &v)) {
    put(x, y, z, v);
  }
}

void K3D_3D_orientation(ProviderState& p, H3DOBJECT obj, float* fx, float* fy, float* fz, float* tx,
                        float* ty, float* tz) {
  Vec3 f, t;
  if (!read_vector(p, obj, &ProviderState::listener_front, &Sample3D::front, &f)) return;
  // Needs no test: the same handle has just resolved, and both reads dispatch it alike.
  read_vector(p, obj, &ProviderState::listener_top, &Sample3D::top, &t);
  put(fx, fy, fz, f);
  put(tx, ty, tz, t);
}

void K3D_3D_update_position(ProviderState& p, H3DOBJECT obj, float elapsed_ms) {
  Vec3 v;
  if (!read_vector(p, obj, &ProviderState::listener_velocity, &Sample3D::velocity, &v)) return;
  // All three components must be below the threshold for the object to count as still; one larger
  // component moves it along every axis. At 100 ms a skipped step is under 0.01 units per axis.
  if (std::fabs(v.x) < DEAD_RECKONING_THRESHOLD && std::fabs(v.y) < DEAD_RECKONING_THRESHOLD &&
      std::fabs(v.z) < DEAD_RECKONING_THRESHOLD) {
    return;
  }
  Vec3 pos;
  read_vector(p, obj, &ProviderState::listener_position, &Sample3D::position, &pos);
  // With x at 1, a velocity of 0.02 and 100 ms, the new x is 1 + 0.02 * 100 = 3.
  const float x = pos.x + v.x * elapsed_ms;
  const float y = pos.y + v.y * elapsed_ms;
  const float z = pos.z + v.z * elapsed_ms;
  K3D_set_3D_position(p, obj, x, y, z);
}

void K3D_3D_auto_update_position(ProviderState& p, H3DOBJECT obj, S32 enable) {
  const Target t = dispatch(p, obj);
  if (t.listener) {
    wr(p.listener_auto_update, static_cast<U32>(enable));
  } else if (t.sample) {
    wr(t.sample->auto_update, static_cast<U32>(enable));
  }
}

void auto_update_tick(ProviderState& p, U32) {
  for (S32 i = 0; i < rd(p.slot_count); ++i) {
    Sample3D& s = p.slots[i];
    const U32 status = rd(s.status);
    // Slots in other states keep their position even with auto update on.
    if (rd(s.auto_update) && (status == SAMPLE_PLAYING || status == SAMPLE_STOPPED)) {
      // The step is the nominal period, not the time really passed, so a late tick still moves the
      // object by 100 ms of velocity.
      K3D_3D_update_position(p, &s, AUTO_UPDATE_MS);
    }
  }
  if (rd(p.listener_auto_update)) K3D_3D_update_position(p, &p.listener_object, AUTO_UPDATE_MS);
}
