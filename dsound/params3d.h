// A 3D buffer's and the listener's parameters as DirectSound keeps them, starting from its
// defaults: both DirectSound stand-ins hold them in these records.
#pragma once

#include <ostream>

#include "platform/dsound.h"

namespace ds3d {

struct Vec3 {
  float x = 0, y = 0, z = 0;
  bool operator==(const Vec3&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Vec3& v) {
  return os << "(" << v.x << ", " << v.y << ", " << v.z << ")";
}

struct Buffer3DParams {
  Vec3 position;
  Vec3 velocity;
  Vec3 cone_orientation{0, 0, 1};
  DWORD cone_inside = ds::DS3D_DEFAULTCONEANGLE;
  DWORD cone_outside = ds::DS3D_DEFAULTCONEANGLE;
  LONG cone_outside_volume = ds::DS3D_DEFAULTCONEOUTSIDEVOLUME;
  float min_distance = ds::DS3D_DEFAULTMINDISTANCE;
  float max_distance = ds::DS3D_DEFAULTMAXDISTANCE;
  DWORD mode = ds::DS3DMODE_NORMAL;
  bool operator==(const Buffer3DParams&) const = default;
};

struct ListenerParams {
  Vec3 position;
  Vec3 velocity;
  Vec3 front{0, 0, 1};
  Vec3 top{0, 1, 0};
  float rolloff_factor = ds::DS3D_DEFAULTROLLOFFFACTOR;
  float doppler_factor = ds::DS3D_DEFAULTDOPPLERFACTOR;
  float distance_factor = ds::DS3D_DEFAULTDISTANCEFACTOR;
  bool operator==(const ListenerParams&) const = default;
};

}  // namespace ds3d
