// What DirectSound accepts and how it keeps 3D settings, written once for both stand-ins:
// the checks of every setter, getter and buffer descriptor, and the deferred-settings state.
// The answers are the documented ones (tests/dsound/conformance holds both stand-ins and
// Wine's DirectSound to them).
#pragma once

#include <cmath>
#include <cstddef>

#include "dsound/params3d.h"
#include "platform/dsound.h"

namespace ds3d {

// Buffer sizes DirectSound takes, in bytes.
inline constexpr DWORD kMinBufferBytes = 4;
inline constexpr DWORD kMaxBufferBytes = 0x0FFFFFFF;
// The descriptor of DirectX 3, without the 3D algorithm.
inline constexpr DWORD kShortDescBytes = 20;
inline constexpr DWORD kMaxConeAngle = 360;
inline constexpr float kMaxFactor = 10.0f;  // Doppler and rolloff

inline bool apply_ok(DWORD apply) {
  return apply == ds::DS3D_IMMEDIATE || apply == ds::DS3D_DEFERRED;
}
inline bool volume_ok(LONG v) { return v >= ds::DSBVOLUME_MIN && v <= ds::DSBVOLUME_MAX; }
// 0 is the format's own rate.
inline bool frequency_ok(DWORD f) {
  return f == 0 || (f >= ds::DSBFREQUENCY_MIN && f <= ds::DSBFREQUENCY_MAX);
}
inline bool speaker_config_ok(DWORD config) {
  const DWORD layout = ds::speaker_layout(config);
  return layout >= ds::DSSPEAKER_HEADPHONE && layout <= ds::DSSPEAKER_7POINT1 &&
         (config >> 24) == 0;
}
// Positions, velocities and directions take any float: one out of float range is far away
// (a renderer hears it so), and a direction of no length points nowhere in particular.
inline bool distance_ok(float d) { return d >= 0; }  // NaN fails
inline bool cone_angles_ok(DWORD inside, DWORD outside) {
  return inside <= outside && outside <= kMaxConeAngle;
}
inline bool mode_ok(DWORD mode) { return mode <= ds::DS3DMODE_DISABLE; }
inline bool distance_factor_ok(float f) { return f > 0 && std::isfinite(f); }
inline bool factor_ok(float f) { return f >= 0 && f <= kMaxFactor; }  // Doppler, rolloff

// The getters: each writes through every pointer it is given, and one missing is refused
// with DSERR_INVALIDPARAM before anything is written or any control is looked at (the
// control's absence, DSERR_CONTROLUNAVAIL, comes next). Two take fewer: GetCurrentPosition
// writes only the cursors asked for, none at all included, and GetFormat may be asked for
// the size alone (either_given).
template <typename... Out>
constexpr bool outs_given(const Out*... outs) {
  return ((outs != nullptr) && ...);
}
constexpr bool either_given(const void* a, const void* b) { return a != nullptr || b != nullptr; }

// The part of a buffer a Lock hands out: `first` bytes from `offset`, then `second` from
// the start. Refused (false) outside the buffer; unknown flags are ignored, as DirectSound
// does. Without a second pointer the lock ends at the buffer's end.
struct LockSpan {
  DWORD offset = 0, first = 0, second = 0;
};
inline bool lock_span(DWORD offset, DWORD bytes, DWORD flags, DWORD size, DWORD write_cursor,
                      bool second_given, LockSpan& span) {
  if (flags & ds::DSBLOCK_FROMWRITECURSOR) offset = write_cursor;
  if (flags & ds::DSBLOCK_ENTIREBUFFER) bytes = size;
  if (offset >= size || bytes == 0 || bytes > size) return false;
  span.offset = offset;
  span.first = bytes < size - offset ? bytes : size - offset;
  span.second = second_given ? bytes - span.first : 0;
  return true;
}

// A secondary buffer's descriptor: the checks DirectSound makes of it, and the algorithm it
// asks for (DS3DALG_DEFAULT in a short descriptor). The primary buffer is each stand-in's
// own business and is not taken here.
inline bool known_algorithm(const ds::GUID& g) {
  return g == ds::DS3DALG_DEFAULT || g == ds::DS3DALG_NO_VIRTUALIZATION ||
         g == ds::DS3DALG_HRTF_FULL || g == ds::DS3DALG_HRTF_LIGHT;
}
inline bool hrtf_algorithm(const ds::GUID& g) {
  return g == ds::DS3DALG_HRTF_FULL || g == ds::DS3DALG_HRTF_LIGHT;
}
inline bool secondary_desc_ok(const ds::DSBUFFERDESC& d, ds::GUID* algorithm) {
  // The sizes of 32-bit Windows, and a native build's own for the same two records.
  const bool full = d.dwSize == ds::DSBUFFERDESC_BYTES || d.dwSize == sizeof(ds::DSBUFFERDESC);
  const bool short_desc =
      d.dwSize == kShortDescBytes || d.dwSize == offsetof(ds::DSBUFFERDESC, guid3DAlgorithm);
  if (!full && !short_desc) return false;
  const ds::GUID alg = full ? d.guid3DAlgorithm : ds::DS3DALG_DEFAULT;
  if (d.dwReserved != 0 || (d.dwFlags & ds::DSBCAPS_PRIMARYBUFFER) || !d.lpwfxFormat) return false;
  const ds::WAVEFORMATEX& f = *d.lpwfxFormat;
  if (f.wFormatTag != ds::WAVE_FORMAT_PCM || f.nChannels < 1 || f.nChannels > 2) return false;
  if (f.wBitsPerSample != 8 && f.wBitsPerSample != 16) return false;
  if (f.nSamplesPerSec < ds::DSBFREQUENCY_MIN || f.nSamplesPerSec > ds::DSBFREQUENCY_MAX)
    return false;
  if (f.nBlockAlign != f.nChannels * f.wBitsPerSample / 8) return false;
  if (f.nAvgBytesPerSec != f.nSamplesPerSec * f.nBlockAlign) return false;
  if (d.dwBufferBytes < kMinBufferBytes || d.dwBufferBytes > kMaxBufferBytes ||
      d.dwBufferBytes % f.nBlockAlign != 0)
    return false;
  if (d.dwFlags & ds::DSBCAPS_CTRL3D) {
    // 3D buffers are mono, and a 3D buffer's pan is its place.
    if (f.nChannels != 1 || (d.dwFlags & ds::DSBCAPS_CTRLPAN) || !known_algorithm(alg))
      return false;
  } else if (!(alg == ds::DS3DALG_DEFAULT)) {
    return false;
  }
  if (algorithm) *algorithm = alg;
  return true;
}

// The primary buffer's format: what an output runs at.
inline constexpr DWORD kMaxOutputFrequency = 200000;
inline constexpr unsigned kMaxOutputChannels = 8;
inline bool primary_format_ok(const ds::WAVEFORMATEX& f) {
  return f.wFormatTag == ds::WAVE_FORMAT_PCM && f.nChannels >= 1 &&
         f.nChannels <= kMaxOutputChannels && (f.wBitsPerSample == 8 || f.wBitsPerSample == 16) &&
         f.nBlockAlign == f.nChannels * f.wBitsPerSample / 8 &&
         f.nSamplesPerSec >= ds::DSBFREQUENCY_MIN && f.nSamplesPerSec <= kMaxOutputFrequency;
}
// DSSCL_NORMAL, DSSCL_PRIORITY and DSSCL_EXCLUSIVE.
inline bool cooperative_level_ok(DWORD level) { return level >= 1 && level <= 3; }

// 3D settings as DirectSound keeps them: what is in effect, and the latest value of each
// setting, given with DS3D_DEFERRED or not, which the getters report and which
// CommitDeferredSettings puts in effect. An immediate set puts its value in effect at once
// and so replaces a held one of the same setting.
template <typename Params>
struct Settings {
  Params applied;
  Params latest;

  bool held() const { return !(applied == latest); }
  // Whether the settings in effect changed.
  bool commit() {
    if (!held()) return false;
    applied = latest;
    return true;
  }
};

// The setters. Each checks its arguments as DirectSound does and answers DSERR_INVALIDPARAM
// or DS_OK; `changed` tells whether the settings in effect changed.
struct SetResult {
  HRESULT hr = ds::DS_OK;
  bool changed = false;
};

template <typename Params, typename Change>
SetResult set(Settings<Params>& s, DWORD apply, bool valid, Change&& change) {
  if (!valid || !apply_ok(apply)) return {ds::DSERR_INVALIDPARAM, false};
  change(s.latest);
  if (apply != ds::DS3D_IMMEDIATE) return {};
  const Params before = s.applied;
  change(s.applied);
  return {ds::DS_OK, !(s.applied == before)};
}

using BufferSettings = Settings<Buffer3DParams>;
using ListenerSettings = Settings<ListenerParams>;

inline SetResult set_position(BufferSettings& s, Vec3 v, DWORD apply) {
  return set(s, apply, true, [&](Buffer3DParams& p) { p.position = v; });
}
inline SetResult set_velocity(BufferSettings& s, Vec3 v, DWORD apply) {
  return set(s, apply, true, [&](Buffer3DParams& p) { p.velocity = v; });
}
inline SetResult set_cone_orientation(BufferSettings& s, Vec3 v, DWORD apply) {
  return set(s, apply, true, [&](Buffer3DParams& p) { p.cone_orientation = v; });
}
inline SetResult set_cone_angles(BufferSettings& s, DWORD inside, DWORD outside, DWORD apply) {
  return set(s, apply, cone_angles_ok(inside, outside), [&](Buffer3DParams& p) {
    p.cone_inside = inside;
    p.cone_outside = outside;
  });
}
inline SetResult set_cone_outside_volume(BufferSettings& s, LONG v, DWORD apply) {
  return set(s, apply, volume_ok(v), [&](Buffer3DParams& p) { p.cone_outside_volume = v; });
}
inline SetResult set_min_distance(BufferSettings& s, float d, DWORD apply) {
  return set(s, apply, distance_ok(d), [&](Buffer3DParams& p) { p.min_distance = d; });
}
inline SetResult set_max_distance(BufferSettings& s, float d, DWORD apply) {
  return set(s, apply, distance_ok(d), [&](Buffer3DParams& p) { p.max_distance = d; });
}
inline SetResult set_mode(BufferSettings& s, DWORD mode, DWORD apply) {
  return set(s, apply, mode_ok(mode), [&](Buffer3DParams& p) { p.mode = mode; });
}

inline SetResult set_position(ListenerSettings& s, Vec3 v, DWORD apply) {
  return set(s, apply, true, [&](ListenerParams& p) { p.position = v; });
}
inline SetResult set_velocity(ListenerSettings& s, Vec3 v, DWORD apply) {
  return set(s, apply, true, [&](ListenerParams& p) { p.velocity = v; });
}
// Front and top as given, even parallel or of no length: a renderer makes what it can of them.
inline SetResult set_orientation(ListenerSettings& s, Vec3 front, Vec3 top, DWORD apply) {
  return set(s, apply, true, [&](ListenerParams& p) {
    p.front = front;
    p.top = top;
  });
}
inline SetResult set_distance_factor(ListenerSettings& s, float f, DWORD apply) {
  return set(s, apply, distance_factor_ok(f), [&](ListenerParams& p) { p.distance_factor = f; });
}
inline SetResult set_doppler_factor(ListenerSettings& s, float f, DWORD apply) {
  return set(s, apply, factor_ok(f), [&](ListenerParams& p) { p.doppler_factor = f; });
}
inline SetResult set_rolloff_factor(ListenerSettings& s, float f, DWORD apply) {
  return set(s, apply, factor_ok(f), [&](ListenerParams& p) { p.rolloff_factor = f; });
}

}  // namespace ds3d
