// The grid the set is laid on, and which measured direction each of its points takes.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "dsound/openal/hrtf_parts.h"

namespace aldsound::hrtf::detail {

Unit unit(double azimuth, double elevation) {
  const double a = azimuth * kPi / 180, e = elevation * kPi / 180;
  return {std::cos(e) * std::cos(a), std::cos(e) * std::sin(a), std::sin(e)};
}

double angle_between(const Unit& p, const Unit& q) {
  const double d = std::clamp(p.x * q.x + p.y * q.y + p.z * q.z, -1.0, 1.0);
  return std::acos(d) * 180 / kPi;
}

unsigned ring_azimuths(double elevation) {
  if (std::abs(elevation) > 89.9) return 1;
  // 72 on the horizon (5 degrees), fewer towards the poles; a multiple of 4 so that the
  // front, the sides and the back are grid points on every ring.
  return std::max(4u,
                  4u * static_cast<unsigned>(std::lround(18 * std::cos(elevation * kPi / 180))));
}

double grid_elevation(std::size_t ring, std::size_t rings) {
  return -90.0 + 180.0 * static_cast<double>(ring) / static_cast<double>(rings - 1);
}

namespace {

// Nearest neighbours among directions in O(log n) each: a k-d tree over their unit vectors.
class DirectionTree {
 public:
  explicit DirectionTree(const std::vector<Unit>& dirs) : dirs_(dirs), order_(dirs.size()) {
    std::iota(order_.begin(), order_.end(), std::size_t{0});
    build(0, order_.size(), 0);
  }
  // The angle (degrees) from direction i to the nearest other one; there are at least two.
  double nearest_angle(std::size_t i) const {
    std::size_t best = i == 0 ? 1 : 0;
    double best_d2 = distance2(dirs_[i], dirs_[best]);
    search(0, order_.size(), 0, i, best, best_d2);
    return angle_between(dirs_[i], dirs_[best]);
  }

 private:
  static double along(const Unit& u, int axis) { return axis == 0 ? u.x : axis == 1 ? u.y : u.z; }
  static double distance2(const Unit& p, const Unit& q) {
    const double x = p.x - q.x, y = p.y - q.y, z = p.z - q.z;
    return x * x + y * y + z * z;
  }
  // order_[lo, hi) split at its middle along `axis`, each half along the next axis.
  void build(std::size_t lo, std::size_t hi, int axis) {
    if (hi - lo <= 1) return;
    const std::size_t mid = lo + (hi - lo) / 2;
    std::nth_element(order_.begin() + static_cast<std::ptrdiff_t>(lo),
                     order_.begin() + static_cast<std::ptrdiff_t>(mid),
                     order_.begin() + static_cast<std::ptrdiff_t>(hi),
                     [&](std::size_t p, std::size_t q) {
                       return along(dirs_[p], axis) < along(dirs_[q], axis);
                     });
    build(lo, mid, (axis + 1) % 3);
    build(mid + 1, hi, (axis + 1) % 3);
  }
  void search(std::size_t lo, std::size_t hi, int axis, std::size_t i, std::size_t& best,
              double& best_d2) const {
    if (lo >= hi) return;
    const std::size_t mid = lo + (hi - lo) / 2, at = order_[mid];
    if (at != i) {
      const double d2 = distance2(dirs_[i], dirs_[at]);
      if (d2 < best_d2) best_d2 = d2, best = at;
    }
    const double side = along(dirs_[i], axis) - along(dirs_[at], axis);
    const int next = (axis + 1) % 3;
    // The near half first; the far one only when the splitting plane is closer than the best.
    if (side < 0) {
      search(lo, mid, next, i, best, best_d2);
      if (side * side < best_d2) search(mid + 1, hi, next, i, best, best_d2);
    } else {
      search(mid + 1, hi, next, i, best, best_d2);
      if (side * side < best_d2) search(lo, mid, next, i, best, best_d2);
    }
  }
  const std::vector<Unit>& dirs_;
  std::vector<std::size_t> order_;
};

// The measurement's own spacing: the widest gap from a measured direction to its nearest
// neighbour.
double spacing_of(const std::vector<Unit>& dirs) {
  if (dirs.size() < 2) return 0;
  const DirectionTree tree(dirs);
  double spacing = 0;
  for (std::size_t i = 0; i < dirs.size(); ++i) spacing = std::max(spacing, tree.nearest_angle(i));
  return spacing;
}

}  // namespace

// The grid's directions, each with the measurement nearest it (`source`). A grid direction
// farther than the measurement's own spacing from every measured one lies outside what was
// measured, and is counted as filled. OpenAL's azimuths run clockwise from the front, the
// SOFA's counterclockwise.
mhr::Field lay_grid(const MeasuredSet& in, const std::vector<Unit>& dirs,
                    std::vector<std::size_t>& source, Report& rep) {
  const double tolerance = std::max(spacing_of(dirs), 1.0) + 1e-6;
  mhr::Field field;
  field.distance_mm =
      static_cast<unsigned>(std::clamp(std::lround(in.radius_m * 1000), 50L, 2500L));
  for (std::size_t e = 0; e < kGridRings; ++e) {
    const double elevation = grid_elevation(e, kGridRings);
    const unsigned count = ring_azimuths(elevation);
    field.azimuths.push_back(count);
    for (unsigned a = 0; a < count; ++a) {
      const Unit g = unit(-360.0 * a / count, elevation);
      std::size_t best = 0;
      double best_angle = 1e9;
      for (std::size_t m = 0; m < dirs.size(); ++m) {
        const double d = angle_between(g, dirs[m]);
        if (d < best_angle - 1e-9) {  // ties go to the first in the file
          best_angle = d;
          best = m;
        }
      }
      source.push_back(best);
      if (best_angle > tolerance) {
        ++rep.filled;
        rep.farthest_fill = std::max(rep.farthest_fill, best_angle);
      }
    }
  }
  rep.azimuths = field.azimuths;
  rep.grid = static_cast<unsigned>(source.size());
  return field;
}

}  // namespace aldsound::hrtf::detail
