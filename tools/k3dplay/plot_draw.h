// What the picture's views draw with: its colours, text, grids and axes, on cairo.
#pragma once

#include <cairo.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "tools/k3dplay/plot.h"

namespace k3dplay::plotting {

struct Rgb {
  double r, g, b;
};
Rgb colour(std::size_t i);
void set(cairo_t* cr, Rgb c, double alpha = 1);
void set_font(cairo_t* cr, double size, bool bold);
void text(cairo_t* cr, double x, double y, const std::string& s, double size, bool bold = false,
          double align = 0);
// 1, 2 or 5 times a power of ten, giving about `count` steps over `span`.
double nice_step(double span, double count);
std::string fmt(double v, int decimals = 0);

using Box = PlotBox;

Box text_box(cairo_t* cr, const std::string& s, double size, bool bold);

// Where a view's grid lines and tick labels go: every `step` from `from` while not past `to`.
// Added up step by step, as the lines have always been placed.
struct Ticks {
  std::vector<double> at;
  double step;
  int decimals;  // of the labels
};

Ticks ticks(double from, double to, double step);

// A view's backing, its outline, and one grid line across it (vertical at pixel x, or
// horizontal at pixel y).
void fill(cairo_t* cr, const Box& b, double shade);
void outline(cairo_t* cr, const Box& b);
void grid_line(cairo_t* cr, const Box& b, bool vertical, double at, double shade);
// The tick labels under a view, and the axis's name under them (in the current colour).
void axis_below(cairo_t* cr, const Box& b, const Ticks& t, const std::function<double(double)>& px,
                const std::string& name);

// The top view: the paths as the module reported them, the cones, the labels.
void top_view(cairo_t* cr, Box box, const Render& r);
// Each channel's level over time, and when each source's sample plays and ends.
void levels(cairo_t* cr, Box box, const Scene& scene, const Render& r);

}  // namespace k3dplay::plotting
