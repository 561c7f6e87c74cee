// A picture of a render: the top view (x/z plane) of where the listener and the sources
// went, and each output channel's level over time.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tools/k3dplay/scene.h"
#include "tools/k3dplay/session.h"

namespace k3dplay {

struct PlotBox {
  double x, y, w, h;
  bool overlaps(const PlotBox& o) const {
    return x < o.x + o.w && o.x < x + w && y < o.y + o.h && o.y < y + h;
  }
  bool inside(const PlotBox& o) const {
    return x >= o.x && y >= o.y && x + w <= o.x + o.w && y + h <= o.y + o.h;
  }
};

// Where a w x h label goes beside the anchor (ax, ay): inside `frame` always, and clear of the
// boxes already `placed` where there is room (else where it overlaps them least). The box is
// added to `placed`.
PlotBox place_label(const PlotBox& frame, std::vector<PlotBox>& placed, double ax, double ay,
                    double w, double h);

// RMS level in dB of one channel over the render's level windows (floor -120).
std::vector<double> channel_levels(const Render& r, int channel);

// Writes the PNG into an open file (`name` for messages). Throws RunError.
void write_plot(int fd, const std::string& name, const Scene& scene, const Render& render);

// Gives back what cairo and fontconfig keep for the process's text; call once at the end.
void release_plot_caches();

}  // namespace k3dplay
