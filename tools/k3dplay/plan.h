// What `check` tells of a render before it is made.
#pragma once

#include <vector>

#include "tools/k3dplay/scene.h"

namespace k3dplay {

// When a source is expected to hold a sample: from its start to its stop, to the end of its
// passes through the data (plus the module's tail of silence), or to the scene's end.
struct Span {
  double from, to;
};
Span expected_span(const Scene& scene, const Source& source);

// What check tells of a render before it is made: each source's span, and the most sources
// that hold a sample at once (what the provider must hold), when that is first reached and
// the most their sounds take at once. A source that ends when another starts gives its sample
// back first.
struct Plan {
  std::vector<Span> spans;  // per source; to <= from: it never sounds
  int most_at_once = 0;
  double first_most = 0;  // seconds
  double most_bytes = 0;
};
Plan plan_scene(const Scene& scene);

}  // namespace k3dplay
