// Where a placed buffer is heard from and how loud, computed as DirectSound computes it.
#pragma once

#include <array>

#include "dsound/params3d.h"

namespace aldsound::detail {

inline constexpr float kSpeedOfSound = 343.3f;  // metres per second

using Vec3 = ds3d::Vec3;
using Buffer3DParams = ds3d::Buffer3DParams;
using ListenerParams = ds3d::ListenerParams;

// Where a placed buffer is heard from.
struct Geometry {
  // Unit vector from the listener to the source in the frame the buffer's vectors are given
  // in (the listener's own for a head-relative buffer); zero when the two coincide.
  std::array<double, 3> dir{0, 0, 0};
  // The listener's right, top and front in that frame.
  std::array<std::array<double, 3>, 3> axes{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  // The direction along those axes.
  double right = 0, up = 0, ahead = 0;
  double distance = 0;  // infinite for a position out of float range
};
Geometry geometry(const Buffer3DParams& p, const ListenerParams& l);
// The same with the listener's axes worked out beforehand: they are the same for every buffer
// pushed in one block.
using Axes = std::array<std::array<double, 3>, 3>;
Axes listener_axes(const ListenerParams& l);
Geometry geometry(const Buffer3DParams& p, const ListenerParams& l, const Axes& axes);
// Just the distance, as geometry() gives it.
double distance(const Buffer3DParams& p, const ListenerParams& l);
// DirectSound's inverse distance law, held beyond the maximum distance.
double distance_gain(const Buffer3DParams& p, float rolloff, double distance);
double cone_gain(const Buffer3DParams& p, const Geometry& g);
// The buffer's frequency with Doppler, within ds::DSBFREQUENCY_MIN..ds::DSBFREQUENCY_MAX.
double heard_frequency(double frequency, const Buffer3DParams& p, const ListenerParams& l,
                       const Geometry& g);

// The pan law: DirectSound's stereo pan for a buffer without virtualization. The azimuth a
// (+ right) of the source in the listener's horizontal plane, a source behind mirrored to the
// front, gives left sqrt((90 - a) / 180) and right sqrt((90 + a) / 180): constant power, one
// speaker only at exactly 90 degrees, a source straight above or below centred. OpenAL Soft is
// made to produce it (its panner inverted: openal_1_19.h) by a head-relative source in the
// direction (x, 0, -z) of the listener (OpenAL coordinates) played at `gain` times its level.
struct StereoPan {
  float x = 0, z = 1;
  double gain = 1;
};
StereoPan stereo_pan(const Geometry& g);
// What OpenAL is told of a buffer it renders itself, in the listener's frame (DirectSound's
// axes: +x right, +y up, +z ahead), so that OpenAL never sees the listener's place: the
// position (beyond the maximum distance moved onto it, the same level, so that places out of
// float range reach OpenAL as a far place it can work with) and the cone's aim.
Vec3 listener_relative(const Buffer3DParams& p, const Geometry& g);
Vec3 listener_relative_aim(const Buffer3DParams& p, const Geometry& g);

}  // namespace aldsound::detail
