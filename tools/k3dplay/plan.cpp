#include "tools/k3dplay/plan.h"

#include <algorithm>

#include "entry/k3d_api.h"

namespace k3dplay {

Span expected_span(const Scene& scene, const Source& s) {
  Span span{s.start, scene.duration};
  if (s.stop) span.to = std::min(span.to, *s.stop);
  if (s.loop_count == 0) return span;
  const double length = s.sound.seconds();
  const double from = s.loop_from.value_or(0), to = s.loop_to.value_or(length);
  const double data = from + s.loop_count * (to - from) + (length - to);
  const double speed = s.playback_rate ? *s.playback_rate / static_cast<double>(s.sound.rate) : 1;
  // The module marks a sample done once it has played a voice buffer of silence after the
  // data.
  const double tail = K3D_VOICE_BYTES / (s.sound.rate * (s.sound.bits / 8.0) * speed);
  span.to = std::min(span.to, s.start + data / speed + tail);
  return span;
}

Plan plan_scene(const Scene& scene) {
  // When each source is expected to hold a sample, and what its sound takes meanwhile.
  struct Edge {
    double t;
    int count;
    double bytes;
  };
  Plan plan;
  std::vector<Edge> edges;
  for (const Source& s : scene.sources) {
    const Span span = expected_span(scene, s);
    plan.spans.push_back(span);
    if (span.to > span.from) {
      const auto bytes = static_cast<double>(s.sound.byte_count());
      edges.push_back({span.from, 1, bytes});
      edges.push_back({span.to, -1, -bytes});
    }
  }
  // Ends before starts at the same time: a sample given back can be taken again.
  std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) {
    return a.t < b.t || (a.t == b.t && a.count < b.count);
  });
  int now = 0;
  double bytes = 0;
  for (const Edge& e : edges) {
    now += e.count;
    bytes += e.bytes;
    if (now > plan.most_at_once) plan.most_at_once = now, plan.first_most = e.t;
    plan.most_bytes = std::max(plan.most_bytes, bytes);
  }
  return plan;
}

}  // namespace k3dplay
