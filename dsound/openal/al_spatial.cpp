// What a placed buffer sounds like, computed as DirectSound computes it: where it is from the
// listener, its distance and cone attenuation, its Doppler shift, and the stereo pan of the
// buffers that do not ask for HRTF.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "dsound/openal/al_device.h"
#include "dsound/openal/al_spatial.h"
#include "dsound/openal/openal_1_19.h"

namespace aldsound::detail {
namespace {

using D3 = std::array<double, 3>;

D3 d3(const Vec3& v) { return {v.x, v.y, v.z}; }
double dot(const D3& a, const D3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
D3 cross(const D3& a, const D3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
D3 unit(const D3& v) {
  const double n = std::sqrt(dot(v, v));
  if (!(n > 0) || !std::isfinite(n)) return {0, 0, 0};
  return {v[0] / n, v[1] / n, v[2] / n};
}
constexpr double kDegrees = 180.0 / std::numbers::pi;

D3 relative(const Buffer3DParams& p, const ListenerParams& l) {
  D3 rel = d3(p.position);
  if (p.mode == ds::DS3DMODE_NORMAL) {
    const D3 at = d3(l.position);
    for (int i = 0; i < 3; ++i) rel[i] -= at[i];
  }
  return rel;
}

}  // namespace

double distance(const Buffer3DParams& p, const ListenerParams& l) {
  const D3 rel = relative(p, l);
  const double n = std::sqrt(dot(rel, rel));
  return std::isnan(n) ? HUGE_VAL : n;
}

Axes listener_axes(const ListenerParams& l) {
  // Top need not be square to front. Front and top parallel, or either of no length or out
  // of float range, give no right: the default orientation is the nearest sensible one.
  D3 front = unit(d3(l.front));
  D3 right = unit(cross(d3(l.top), front));
  if (dot(right, right) == 0) {
    front = {0, 0, 1};
    right = {1, 0, 0};
  }
  return {right, cross(front, right), front};
}

Geometry geometry(const Buffer3DParams& p, const ListenerParams& l) {
  return geometry(p, l, listener_axes(l));
}

Geometry geometry(const Buffer3DParams& p, const ListenerParams& l, const Axes& axes) {
  Geometry g;
  const D3 rel = relative(p, l);
  const double n = std::sqrt(dot(rel, rel));
  if (std::isfinite(n)) {
    g.distance = n;
    // unit(rel), its length already known.
    if (n > 0) g.dir = {rel[0] / n, rel[1] / n, rel[2] / n};
  } else {
    // Out of reach: infinitely far, towards the infinite components when there is a sign to
    // follow (a NaN has none, and leaves the source straight ahead).
    g.distance = HUGE_VAL;
    D3 towards{0, 0, 0};
    bool nan = false;
    for (int i = 0; i < 3; ++i) {
      if (std::isnan(rel[i]))
        nan = true;
      else if (std::isinf(rel[i]))
        towards[i] = rel[i] > 0 ? 1 : -1;
    }
    g.dir = nan ? D3{0, 0, 0} : unit(towards);
  }
  if (p.mode != ds::DS3DMODE_HEADRELATIVE) g.axes = axes;
  g.right = dot(g.dir, g.axes[0]);
  g.up = dot(g.dir, g.axes[1]);
  g.ahead = dot(g.dir, g.axes[2]);
  return g;
}

double distance_gain(const Buffer3DParams& p, float rolloff, double distance) {
  // Held at the maximum distance's level beyond it; never louder than at the minimum, also
  // when the maximum is set below the minimum.
  const double d = std::min(distance, static_cast<double>(p.max_distance));
  const double min = p.min_distance;
  if (!(d > min) || rolloff == 0) return 1.0;
  return min / (min + rolloff * (d - min));
}

double cone_gain(const Buffer3DParams& p, const Geometry& g) {
  if (p.cone_inside >= 360) return 1.0;
  const D3 aim = unit(d3(p.cone_orientation));
  if (dot(aim, aim) == 0 || dot(g.dir, g.dir) == 0) return 1.0;
  // The cone's angles are whole apertures: compare twice the angle off its axis.
  const double off = std::acos(std::clamp(-dot(aim, g.dir), -1.0, 1.0)) * kDegrees * 2;
  const double inside = p.cone_inside, outside = p.cone_outside;
  const double outer = volume_to_gain(p.cone_outside_volume);
  if (off <= inside) return 1.0;
  if (off >= outside) return outer;
  return 1.0 + (outer - 1.0) * (off - inside) / (outside - inside);
}

double heard_frequency(double frequency, const Buffer3DParams& p, const ListenerParams& l,
                       const Geometry& g) {
  double ratio = 1.0;
  if (l.doppler_factor > 0 && dot(g.dir, g.dir) > 0) {
    const double c = kSpeedOfSound / l.distance_factor;  // units per second
    // Speeds along the line from the listener to the source: away from the listener for the
    // source, towards the source for the listener. A head-relative source moves with the
    // listener, so only its own velocity counts.
    const double source_away = dot(d3(p.velocity), g.dir) * l.doppler_factor;
    const double listener_towards =
        p.mode == ds::DS3DMODE_HEADRELATIVE ? 0.0 : dot(d3(l.velocity), g.dir) * l.doppler_factor;
    const double num = c + listener_towards, den = c + source_away;
    if (std::isnan(num) || std::isnan(den))
      ratio = 1;  // a velocity out of float range
    else if (!(num > 0))
      ratio = 0;  // the listener outruns the sound
    else if (!(den > 0))
      ratio = HUGE_VAL;  // the source is at or past the speed of sound
    else
      ratio = num / den;
  }
  const double f = frequency * ratio;
  if (std::isnan(f)) return frequency;
  // DirectSound's range for a buffer's frequency, Doppler included.
  return std::clamp(f, static_cast<double>(ds::DSBFREQUENCY_MIN),
                    static_cast<double>(ds::DSBFREQUENCY_MAX));
}

Vec3 listener_relative(const Buffer3DParams& p, const Geometry& g) {
  // Beyond the maximum distance OpenAL holds the level anyway; there, and for places out of
  // float range, the source is put at that distance, in its direction (ahead when it has none).
  double d = std::min({g.distance, static_cast<double>(p.max_distance),
                       static_cast<double>(std::numeric_limits<float>::max())});
  D3 at{g.right, g.up, g.ahead};
  if (dot(g.dir, g.dir) == 0) at = {0, 0, g.distance > 0 ? 1.0 : 0.0};
  return {static_cast<float>(at[0] * d), static_cast<float>(at[1] * d),
          static_cast<float>(at[2] * d)};
}

Vec3 listener_relative_aim(const Buffer3DParams& p, const Geometry& g) {
  D3 aim = d3(p.cone_orientation);
  if (!std::isfinite(dot(aim, aim))) aim = {0, 0, 0};  // no aim: OpenAL's omnidirectional
  return {static_cast<float>(dot(aim, g.axes[0])), static_cast<float>(dot(aim, g.axes[1])),
          static_cast<float>(dot(aim, g.axes[2]))};
}

StereoPan stereo_pan(const Geometry& g) {
  // Azimuth in the listener's horizontal plane, + to the right; behind folds onto the front
  // (a source straight above or below has none and is centred).
  double a = (g.right == 0 && g.ahead == 0) ? 0.0 : std::atan2(g.right, g.ahead) * kDegrees;
  if (a > 90) a = 180 - a;
  if (a < -90) a = -180 - a;
  const double side = a < 0 ? -1.0 : 1.0;
  const double near = std::sqrt((90 + std::abs(a)) / 180);
  const double far = std::sqrt((90 - std::abs(a)) / 180);
  const double rho = far / near;

  // Inverts OpenAL Soft's stereo panner (openal_1_19.h): find the azimuth whose far/near
  // ratio is the wanted one; the gain then restores the level. It is atan(2ku) + asin(w), whose
  // sine and cosine follow from ratios: only the angle itself takes an inverse function.
  constexpr double k = openal_1_19::kStereoK;
  // openal_1_19::stereo_near_gain, from the angle's sine and cosine.
  const auto near_of = [&](double sin_b, double cos_b) { return 0.5 + 0.5 * sin_b + k * cos_b; };
  struct SinCos {
    double sin, cos;
  };
  // The sum of an angle given by its sine and cosine and asin(w).
  const auto plus_asin = [](SinCos base, double w) {
    const double cw = std::sqrt(1 - w * w);
    return SinCos{base.sin * cw + base.cos * w, base.cos * cw - base.sin * w};
  };
  const double u = (1 - rho) / (1 + rho);
  const double hyp = std::sqrt(1 + 4 * k * k * u * u);
  SinCos b = plus_asin({2 * k * u / hyp, 1 / hyp}, std::min(1.0, u / hyp));
  if (near_of(b.sin, b.cos) > 1.0) {
    // Where the near gain is held at 1, only the far gain moves: solve it alone.
    const double r = std::sqrt(0.25 + k * k);
    b = plus_asin({k / r, 0.5 / r}, std::min(1.0, (0.5 - rho) / r));
  }
  const double angle = std::min(std::atan2(b.sin, b.cos), std::numbers::pi / 2);
  // Held at a quarter turn: one speaker only, its gain 1.
  const double near_gain = angle < std::numbers::pi / 2 ? near_of(b.sin, b.cos) : 1.0;
  const double placed = angle / openal_1_19::kStereoWidening;
  StereoPan pan;
  pan.x = static_cast<float>(side * std::sin(placed));
  pan.z = static_cast<float>(std::cos(placed));
  pan.gain = near / std::min(1.0, near_gain);
  return pan;
}

}  // namespace aldsound::detail
