// The page's motion keys, thinned as they are sampled.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "tools/k3dplay/render_data.h"

namespace k3dplay {

// Adds sampled keys to a track, leaving out each that lies within kMotionTolerance of the line
// between the keys kept around it. Only the samples since the last kept key are checked, at
// most kMaxRun of them, so a long straight run costs a key every kMaxRun samples.
class KeyThinner {
 public:
  void add(std::vector<Track::Key>& keys, const Track::Key& k) {
    if (keys.empty()) {
      keys.push_back(k);
      return;
    }
    const Track::Key& a = keys.back();
    // A still run is as good as its last sample: only the newest strays furthest from a line
    // that starts where all of them are.
    if (still_ && same(a, k)) {
      pending_.assign(1, k);
      return;
    }
    if (pending_.size() < kMaxRun && fits(a, k)) {
      pending_.push_back(k);
      still_ = false;
      return;
    }
    if (!pending_.empty()) keys.push_back(pending_.back());
    pending_.assign(1, k);
    still_ = same(keys.back(), k);
  }
  void finish(std::vector<Track::Key>& keys) {
    if (!pending_.empty()) keys.push_back(pending_.back());
    pending_.clear();
    still_ = true;
  }

 private:
  static constexpr std::size_t kMaxRun = 100;

  static bool same(const Track::Key& a, const Track::Key& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z && a.fx == b.fx && a.fy == b.fy && a.fz == b.fz &&
           a.state == b.state;
  }
  bool fits(const Track::Key& a, const Track::Key& b) const {
    if (a.state != b.state) return false;
    const double span = static_cast<double>(b.t) - a.t;
    const double la = std::hypot(a.fx, a.fy, a.fz), lb = std::hypot(b.fx, b.fy, b.fz);
    // A front that stays as it is lies on the line between its neighbours exactly.
    const bool same_front = a.fx == b.fx && a.fy == b.fy && a.fz == b.fz;
    for (const Track::Key& p : pending_) {
      if (p.state != a.state) return false;
      const double f = span > 0 ? (p.t - a.t) / span : 0;
      const auto off = [f](float pa, float pb, float pp) {
        return pa + (static_cast<double>(pb) - pa) * f - pp;
      };
      if (std::hypot(off(a.x, b.x, p.x), off(a.y, b.y, p.y), off(a.z, b.z, p.z)) > kMotionTolerance)
        return false;
      if (same_front && p.fx == a.fx && p.fy == a.fy && p.fz == a.fz) continue;
      // Fronts are compared as directions, whatever their length.
      const double lp = std::hypot(p.fx, p.fy, p.fz);
      if (la > 0 && lb > 0 && lp > 0) {
        const double d = std::hypot(a.fx / la + (b.fx / lb - a.fx / la) * f - p.fx / lp,
                                    a.fy / la + (b.fy / lb - a.fy / la) * f - p.fy / lp,
                                    a.fz / la + (b.fz / lb - a.fz / la) * f - p.fz / lp);
        if (d > kMotionTolerance) return false;
      } else if ((la > 0) != (lp > 0)) {
        return false;
      }
    }
    return true;
  }

  std::vector<Track::Key> pending_;  // sampled since the last kept key; the newest last
  bool still_ = true;                // every pending sample is the last kept key
};

}  // namespace k3dplay
