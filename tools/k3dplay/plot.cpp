#include "tools/k3dplay/plot.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "tools/k3dplay/printable.h"

namespace k3dplay {

bool crosses(const PlotBox& b, const PlotLine& l) {
  // Clipped to the box (Liang-Barsky): something is left when it passes through.
  double t0 = 0, t1 = 1;
  const double dx = l.x1 - l.x0, dy = l.y1 - l.y0;
  const double p[] = {-dx, dx, -dy, dy};
  const double q[] = {l.x0 - b.x, b.x + b.w - l.x0, l.y0 - b.y, b.y + b.h - l.y0};
  for (int i = 0; i < 4; ++i) {
    if (p[i] == 0) {
      if (q[i] <= 0) return false;
      continue;
    }
    const double t = q[i] / p[i];
    if (p[i] < 0)
      t0 = std::max(t0, t);
    else
      t1 = std::min(t1, t);
    if (t0 >= t1) return false;
  }
  return true;
}

PlotBox place_label(const PlotBox& frame, std::vector<PlotBox>& placed, double ax, double ay,
                    double w, double h, const std::vector<PlotLine>& lines, double gap) {
  // Right, above right, left, below right, above, below, the other corners; then further out.
  std::vector<std::pair<double, double>> spots;
  for (double ring : {1.0, 1.8, 2.8, 4.0, 5.5}) {
    const double g = gap * ring;
    spots.insert(spots.end(), {{ax + g, ay - h / 2},
                               {ax + g, ay - g - h},
                               {ax - g - w, ay - h / 2},
                               {ax + g, ay + g},
                               {ax - w / 2, ay - g - h},
                               {ax - w / 2, ay + g},
                               {ax - g - w, ay - g - h},
                               {ax - g - w, ay + g}});
  }
  PlotBox best{};
  double best_cost = 1e300;
  for (const auto& [x, y] : spots) {
    PlotBox c{x, y, w, h};
    // A spot that leaves the frame is moved back in, and costs a little for it.
    const PlotBox moved{std::clamp(x, frame.x + 2, frame.x + frame.w - w - 2),
                        std::clamp(y, frame.y + 2, frame.y + frame.h - h - 2), w, h};
    double cost = moved.x == c.x && moved.y == c.y ? 0 : 1;
    c = moved;
    for (const PlotBox& o : placed)
      if (c.overlaps(o))
        cost += 1e3 + (std::min(c.x + c.w, o.x + o.w) - std::max(c.x, o.x)) *
                          (std::min(c.y + c.h, o.y + o.h) - std::max(c.y, o.y));
    // A track under a label is less bad than a mark, but still worth a further spot.
    for (const PlotLine& l : lines)
      if (crosses(c, l)) cost += 100;
    // Further rings are a little worse, so that a label stays near what it names.
    cost += std::hypot(c.x + c.w / 2 - ax, c.y + c.h / 2 - ay) * 0.01;
    if (cost < best_cost) best_cost = cost, best = c;
  }
  placed.push_back(best);
  return best;
}

std::vector<double> channel_levels(const Render& r, int channel) {
  std::vector<double> out;
  for (double p : r.levels.power.at(static_cast<std::size_t>(channel)))
    out.push_back(p > 0 ? std::max(-120.0, 10 * std::log10(p)) : -120.0);
  return out;
}

void release_plot_caches() {
  cairo_debug_reset_static_data();
  FcFini();
}

void write_png(cairo_surface_t* surface, int fd, const std::string& name) {
  cairo_surface_flush(surface);
  const cairo_status_t st = cairo_surface_write_to_png_stream(
      surface,
      [](void* user, const unsigned char* data, unsigned int length) {
        const int out = *static_cast<int*>(user);
        while (length > 0) {
          const ssize_t n = ::write(out, data, length);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return CAIRO_STATUS_WRITE_ERROR;
          data += n;
          length -= static_cast<unsigned int>(n);
        }
        return CAIRO_STATUS_SUCCESS;
      },
      &fd);
  cairo_surface_destroy(surface);
  if (st != CAIRO_STATUS_SUCCESS)
    throw RunError(
        "cannot write " + printable(name) + ": " +
        (st == CAIRO_STATUS_WRITE_ERROR ? std::strerror(errno) : cairo_status_to_string(st)));
}

}  // namespace k3dplay