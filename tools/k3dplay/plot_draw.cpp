/*
 * Small cairo helpers for the picture's views, working in its pixels. text() and axis_below() draw
 * in whatever source colour is current, while fill(), outline() and grid_line() leave their own
 * grey set, so a caller sets its colour again after them. A step from nice_step() goes into
 * ticks(), whose positions serve both the grid lines and the axis labels.
 */
#include "tools/k3dplay/plot_draw.h"

#include <cmath>
#include <cstdio>
#include <iterator>

namespace k3dplay::plotting {

// Distinct on white and to most colour-blind eyes.
constexpr Rgb kPalette[] = {{0.00, 0.45, 0.70}, {0.84, 0.37, 0.00}, {0.00, 0.62, 0.45},
                            {0.80, 0.47, 0.65}, {0.90, 0.62, 0.00}, {0.34, 0.71, 0.91},
                            {0.60, 0.30, 0.10}, {0.45, 0.45, 0.45}};

// Eight colours, then round again: source 8 looks like source 0.
Rgb colour(std::size_t i) { return kPalette[i % std::size(kPalette)]; }

void set(cairo_t* cr, Rgb c, double alpha) { cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha); }

void set_font(cairo_t* cr, double size, bool bold) {
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL,
                         bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, size);
}

// y is the baseline. `align` is the share of the text's advance that lies left of x: 0 starts at
// x, 0.5 centres on it, 1 ends there.
void text(cairo_t* cr, double x, double y, const std::string& s, double size, bool bold,
          double align) {
  set_font(cr, size, bold);
  cairo_text_extents_t e;
  cairo_text_extents(cr, s.c_str(), &e);
  cairo_move_to(cr, x - align * e.x_advance, y);
  cairo_show_text(cr, s.c_str());
}

double nice_step(double span, double count) {
  const double raw = span / count;
  const double p = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0})
    if (raw <= m * p) return m * p;
  return 10 * p;
}

std::string fmt(double v, int decimals) {
  char b[32];
  // Ticks are summed, so the one at the origin can come out as a tiny negative; without this it
  // would print as "-0".
  std::snprintf(b, sizeof b, "%.*f", decimals, std::abs(v) < 1e-9 ? 0.0 : v);
  return b;
}

Box text_box(cairo_t* cr, const std::string& s, double size, bool bold) {
  set_font(cr, size, bold);
  cairo_text_extents_t e;
  cairo_text_extents(cr, s.c_str(), &e);
  // The height is the font size, not the measured ink, so labels of one size get equal boxes. The
  // caller sets x and y.
  return {0, 0, e.x_advance, size};
}

Ticks ticks(double from, double to, double step) {
  Ticks t{{}, step, step < 1 ? 1 : 0};
  // `step` must be above zero, or the loop would not reach `to`.
  for (double v = from; v <= to; v += step) t.at.push_back(v);
  return t;
}

void fill(cairo_t* cr, const Box& b, double shade) {
  cairo_set_source_rgb(cr, shade, shade, shade);
  cairo_rectangle(cr, b.x, b.y, b.w, b.h);
  cairo_fill(cr);
}

void outline(cairo_t* cr, const Box& b) {
  cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
  cairo_set_line_width(cr, 1);
  cairo_rectangle(cr, b.x, b.y, b.w, b.h);
  cairo_stroke(cr);
}

// The line width is whatever the caller has set.
void grid_line(cairo_t* cr, const Box& b, bool vertical, double at, double shade) {
  cairo_set_source_rgb(cr, shade, shade, shade);
  if (vertical) {
    cairo_move_to(cr, at, b.y);
    cairo_line_to(cr, at, b.y + b.h);
  } else {
    cairo_move_to(cr, b.x, at);
    cairo_line_to(cr, b.x + b.w, at);
  }
  cairo_stroke(cr);
}

void axis_below(cairo_t* cr, const Box& b, const Ticks& t, const std::function<double(double)>& px,
                const std::string& name) {
  for (double v : t.at) text(cr, px(v), b.y + b.h + 16, fmt(v, t.decimals), 11, false, 0.5);
  text(cr, b.x + b.w / 2, b.y + b.h + 34, name, 12, false, 0.5);
}

}  // namespace k3dplay::plotting
