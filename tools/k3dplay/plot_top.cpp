/*
 * Draws the top view and works out its geometry. top_map() fits the tracks into a square of scene
 * units, and the drawing and labelling go through that map to get pixels. top_view() paints from
 * back to front inside a clip (grid, cones, tracks, listener, labels), then lifts the clip for the
 * axes and heading, which lie outside the box. top_marks() and top_labels() need no cairo context:
 * they return boxes and lines in pixels. Since z grows up the picture and pixel y grows down,
 * directions are taken with z negated.
 */
#include "tools/k3dplay/plot_draw.h"

#include <algorithm>
#include <cmath>

namespace k3dplay {

using namespace plotting;

namespace {

// On a pale backing that keeps the text legible over tracks and grid.
void draw_label(cairo_t* cr, const TopLabel& l) {
  const Box& b = l.box;
  cairo_set_source_rgba(cr, 1, 1, 1, 0.75);
  cairo_rectangle(cr, b.x - 1, b.y - 1, b.w + 2, b.h + 3);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  // text() wants a baseline, which is put 85% of the way down the box to leave room for
  // descenders.
  text(cr, b.x, b.y + b.h * 0.85, l.text, kLabelSize, true);
}

// The top view's grid, and its ticks on x and z.
struct TopGrid {
  Ticks xs, zs;
};

TopGrid top_grid(const TopMap& map) {
  // Both axes share one step, and each starts at its first multiple inside the view. With span 4.6
  // around 0 the step is 1 and the ticks run from ceil(-2.3) = -2 to 2.
  const double span = map.span, step = nice_step(span, 8);
  return {ticks(std::ceil((map.cx - span / 2) / step) * step, map.cx + span / 2, step),
          ticks(std::ceil((map.cz - span / 2) / step) * step, map.cz + span / 2, step)};
}

// The axes through the origin darker.
void draw_top_grid(cairo_t* cr, const TopMap& map, const TopGrid& g) {
  const double step = g.xs.step;
  // The tick at the origin may miss 0 by a rounding error, so the nearest within half a step
  // counts as the axis.
  const auto shade = [step](double v) { return std::abs(v) < step / 2 ? 0.70 : 0.88; };
  cairo_set_line_width(cr, 1);
  for (double x : g.xs.at) grid_line(cr, map.box, true, map.px(x), shade(x));
  for (double z : g.zs.at) grid_line(cr, map.box, false, map.pz(z), shade(z));
}

// In pixels: 42 for a 600 pixel box.
double cone_radius(const TopMap& map) { return std::min(map.box.w, map.box.h) * 0.07; }

// Under everything: the inner angle darker than the outer, around where the source faces at
// its start.
void draw_cones(cairo_t* cr, const TopMap& map, const Render& r) {
  const double cone_r = cone_radius(map);
  for (std::size_t i = 0; i < r.sources.size(); ++i) {
    const Track& t = r.sources[i];
    // An outer angle of 360 leaves no direction out, so there is no wedge to show.
    if (t.points.empty() || !t.cone || t.cone->outer >= 360) continue;
    const Vec a = t.points.front();
    // A front that points straight up or down has no direction in this view; the wedge then points
    // up the picture, which is -π/2 with y growing downwards.
    const double face =
        std::hypot(t.front.x, t.front.z) > 1e-9 ? std::atan2(-t.front.z, t.front.x) : -M_PI / 2;
    // The inner wedge is painted over the outer one, so their opacities combine to about 0.37 in
    // the middle.
    for (const auto& [angle, alpha] :
         {std::pair{t.cone->outer, 0.12}, std::pair{t.cone->inner, 0.28}}) {
      // The cone's angles are full widths in degrees: 90 gives π/4 to either side of the facing
      // direction.
      const double half = angle / 2 * M_PI / 180;
      set(cr, colour(i), alpha);
      // Starting at the centre makes cairo join it to the arc, and closing the path gives the
      // wedge's second straight side.
      cairo_move_to(cr, map.px(a.x), map.pz(a.z));
      cairo_arc(cr, map.px(a.x), map.pz(a.z), cone_r, face - half, face + half);
      cairo_close_path(cr);
      cairo_fill(cr);
    }
  }
}

// Thick where the sample plays, thin and dashed where it is held silent, dotted where the
// source has no sample. Each stretch is one path, so the dashes run on.
void draw_track(cairo_t* cr, const TopMap& map, const Track& t) {
  // Playing wins over held, and a point beyond the end of the flags counts as having no sample.
  const auto state_at = [&t](std::size_t k) {
    if (k < t.playing.size() && t.playing[k]) return 2;
    if (k < t.held.size() && t.held[k]) return 1;
    return 0;
  };
  std::size_t k = 1;
  while (k < t.points.size()) {
    const int state = state_at(k);
    // The piece from k-1 to k takes the state of k, and each stretch starts at the last point of
    // the one before, so the track has no gaps. With states 1, 1, 2, 2 the first stretch joins
    // points 0 and 1, the second points 1, 2 and 3.
    cairo_move_to(cr, map.px(t.points[k - 1].x), map.pz(t.points[k - 1].z));
    for (; k < t.points.size() && state_at(k) == state; ++k)
      cairo_line_to(cr, map.px(t.points[k].x), map.pz(t.points[k].z));
    const double dash[] = {6, 4};
    const double dots[] = {1.5, 4};
    if (state == 2)
      cairo_set_dash(cr, nullptr, 0, 0);
    else
      cairo_set_dash(cr, state == 1 ? dash : dots, 2, 0);
    cairo_set_line_width(cr, state == 2 ? 3 : state == 1 ? 1.4 : 1.2);
    cairo_stroke(cr);
  }
  // The dash pattern stays in the context, so it is cleared for the solid strokes that follow.
  cairo_set_dash(cr, nullptr, 0, 0);
}

// A dot where the source starts, an arrowhead where it ends up pointing the way it went, and
// for a source with a cone a short line from its start where it faces.
void draw_source_marks(cairo_t* cr, const TopMap& map, const Track& t) {
  // `t.points` must not be empty; top_view() skips such sources. The colour is the one it set for
  // the source.
  const Vec a = t.points.front();
  cairo_arc(cr, map.px(a.x), map.pz(a.z), 5, 0, 2 * M_PI);
  cairo_fill(cr);
  const Vec b = t.points.back();
  Vec prev = b;
  // Walks back from the end to the nearest point in time that is over 6 pixels away, so tiny
  // movements at the end do not decide the arrow's direction. If there is none, `prev` stays equal
  // to `b` and no arrowhead is drawn.
  for (auto it = t.points.rbegin(); it != t.points.rend(); ++it)
    if (std::hypot(it->x - b.x, it->z - b.z) * map.scale() > 6) {
      prev = *it;
      break;
    }
  if (!(prev == b)) {
    const double ang = std::atan2(-(b.z - prev.z), b.x - prev.x);
    const double x = map.px(b.x), y = map.pz(b.z);
    cairo_move_to(cr, x, y);
    // Each barb runs 12 pixels back from the tip, 0.4 radians (about 23 degrees) to one side of
    // the path. top_marks() reserves 12 pixels around the end for this.
    cairo_line_to(cr, x - 12 * std::cos(ang - 0.4), y - 12 * std::sin(ang - 0.4));
    cairo_line_to(cr, x - 12 * std::cos(ang + 0.4), y - 12 * std::sin(ang + 0.4));
    cairo_close_path(cr);
    cairo_fill(cr);
  }
  if (t.cone && t.cone->outer < 360) {
    // A fifth longer than the wedge's radius, so the line's end shows beyond it.
    const double face = std::atan2(-t.front.z, t.front.x), reach = cone_radius(map) * 1.2;
    cairo_set_line_width(cr, 2);
    cairo_move_to(cr, map.px(a.x), map.pz(a.z));
    cairo_line_to(cr, map.px(a.x) + reach * std::cos(face), map.pz(a.z) + reach * std::sin(face));
    cairo_stroke(cr);
  }
}

// The listener: its track, and a wedge at its start pointing where it faces.
void draw_listener(cairo_t* cr, const TopMap& map, const Track& listener) {
  const auto& lp = listener.points;
  if (lp.empty()) return;
  cairo_set_source_rgb(cr, 0.15, 0.15, 0.15);
  cairo_set_line_width(cr, 2);
  for (std::size_t k = 1; k < lp.size(); ++k) {
    cairo_move_to(cr, map.px(lp[k - 1].x), map.pz(lp[k - 1].z));
    cairo_line_to(cr, map.px(lp[k].x), map.pz(lp[k].z));
  }
  cairo_stroke(cr);
  const Vec f = listener.front;
  const double ang = std::hypot(f.x, f.z) > 1e-9 ? std::atan2(-f.z, f.x) : -M_PI / 2;
  const double x = map.px(lp.front().x), y = map.pz(lp.front().z);
  // The tip is 16 pixels ahead and the two rear corners 9 pixels away, 2.4 radians to either side.
  // The 16 is also the half-width of the box in top_marks(), so the two must change together.
  cairo_move_to(cr, x + 16 * std::cos(ang), y + 16 * std::sin(ang));
  cairo_line_to(cr, x + 9 * std::cos(ang + 2.4), y + 9 * std::sin(ang + 2.4));
  cairo_line_to(cr, x + 9 * std::cos(ang - 2.4), y + 9 * std::sin(ang - 2.4));
  cairo_close_path(cr);
  cairo_fill(cr);
}

// Outside the view: x's ticks under it, z's to its left with z's name turned up the side.
void draw_top_axes(cairo_t* cr, const TopMap& map, const TopGrid& g) {
  const Box& box = map.box;
  outline(cr, box);
  axis_below(
      cr, box, g.xs, [&map](double x) { return map.px(x); }, "x (right)");
  for (double z : g.zs.at) text(cr, box.x - 6, map.pz(z) + 4, fmt(z, g.zs.decimals), 11, false, 1);
  cairo_save(cr);
  cairo_move_to(cr, box.x - 34, box.y + box.h / 2);
  cairo_rotate(cr, -M_PI / 2);
  // After the quarter turn, x runs up the picture, so -30 moves the start 30 pixels down from the
  // middle and the name ends up roughly centred.
  cairo_rel_move_to(cr, -30, 0);
  set_font(cr, 12, false);
  cairo_show_text(cr, "z (ahead)");
  cairo_restore(cr);
}

}  // namespace

void plotting::top_view(cairo_t* cr, Box box, const Render& r) {
  const TopMap map = top_map(r, box);
  const TopGrid grid = top_grid(map);
  cairo_save(cr);
  cairo_rectangle(cr, box.x, box.y, box.w, box.h);
  cairo_set_source_rgb(cr, 0.98, 0.98, 0.98);
  // Keeps the rectangle as the current path, which cairo_clip() then uses.
  cairo_fill_preserve(cr);
  cairo_clip(cr);
  draw_top_grid(cr, map, grid);
  draw_cones(cr, map, r);
  for (std::size_t i = 0; i < r.sources.size(); ++i) {
    if (r.sources[i].points.empty()) continue;
    set(cr, colour(i));
    draw_track(cr, map, r.sources[i]);
    draw_source_marks(cr, map, r.sources[i]);
  }
  draw_listener(cr, map, r.listener);
  // Drawn after all tracks and marks, so that none of them covers a label.
  for (const TopLabel& l : top_labels(r, map, label_width)) draw_label(cr, l);
  // The axis labels and the heading lie outside the box and would be cut off by the clip.
  cairo_restore(cr);
  draw_top_axes(cr, map, grid);
  text(cr, box.x, box.y - 10,
       "Top view  (thick: playing, dashed: held silent, dotted: no sample; wedges: cones)", 13,
       true);
}

TopMap top_map(const Render& r, const PlotBox& box) {
  // The limits start inside out, so the first point sets all four; if x0 is still above x1 at the
  // end, there were no points.
  double x0 = 1e300, x1 = -1e300, z0 = 1e300, z1 = -1e300;
  const auto grow = [&](double x, double z) {
    x0 = std::min(x0, x);
    x1 = std::max(x1, x);
    z0 = std::min(z0, z);
    z1 = std::max(z1, z);
  };
  const auto grow_track = [&](const Track& t) {
    for (Vec p : t.points) grow(p.x, p.z);
    // A key can lie where no reported point does, so it is fitted separately.
    for (const Track::Key& k : t.keys) grow(k.x, k.z);
  };
  grow_track(r.listener);
  for (const Track& t : r.sources) grow_track(t);
  if (x0 > x1) x0 = x1 = z0 = z1 = 0;
  TopMap m;
  m.box = box;
  // Square, with room around the outermost point.
  m.span = std::max({x1 - x0, z1 - z0, 4.0}) * 1.15;
  m.cx = (x0 + x1) / 2;
  m.cz = (z0 + z1) / 2;
  return m;
}

TopMarks top_marks(const Render& r, const TopMap& map) {
  TopMarks marks;
  const auto& lp = r.listener.points;
  if (!lp.empty())
    marks.dots.push_back({map.px(lp.front().x) - 16, map.pz(lp.front().z) - 16, 32, 32});
  const auto add_track = [&](const Track& t) {
    if (t.points.empty()) return;
    // Points closer than a few pixels make one line: the view cannot tell them apart.
    double x = map.px(t.points.front().x), y = map.pz(t.points.front().z);
    for (std::size_t k = 1; k < t.points.size(); ++k) {
      const double nx = map.px(t.points[k].x), ny = map.pz(t.points[k].z);
      // The distance is measured from the last point kept, so slow movement adds up until it makes
      // a line: points 1 pixel apart give one every 4. The final point is kept however near it is,
      // so the lines reach the track's end.
      if (std::hypot(nx - x, ny - y) < 4 && k + 1 < t.points.size()) continue;
      marks.lines.push_back({x, y, nx, ny});
      x = nx, y = ny;
    }
  };
  add_track(r.listener);
  for (const Track& t : r.sources) {
    if (t.points.empty()) continue;
    const double x = map.px(t.points.front().x), y = map.pz(t.points.front().z);
    marks.dots.push_back({x - 6, y - 6, 12, 12});
    const double ex = map.px(t.points.back().x), ey = map.pz(t.points.back().z);
    // An end this close to the start is already covered by the start's box.
    if (std::hypot(ex - x, ey - y) > 6) marks.dots.push_back({ex - 12, ey - 12, 24, 24});
    add_track(t);
  }
  return marks;
}

std::vector<TopLabel> top_labels(const Render& r, const TopMap& map,
                                 const std::function<double(const std::string&)>& width) {
  const TopMarks marks = top_marks(r, map);
  // place_label() adds each label's box to this copy, so later labels avoid earlier ones; the
  // listener, placed first, has the freest choice.
  std::vector<PlotBox> placed = marks.dots;
  std::vector<TopLabel> out;
  const auto& lp = r.listener.points;
  // Clear of the whole triangle, which points any way.
  if (!lp.empty()) {
    // The gap of 18 passed below exceeds the triangle's reach of 16; sources use 9, beyond their
    // dot's 5.
    const std::string s = "listener";
    out.push_back({s, place_label(map.box, placed, map.px(lp.front().x), map.pz(lp.front().z),
                                  width(s), kLabelSize, marks.lines, 18)});
  }
  for (const Track& t : r.sources) {
    if (t.points.empty()) continue;
    // Escaped before it is measured, so the width fits the text that is drawn.
    const std::string s = printable(t.name);
    out.push_back(
        {s, place_label(map.box, placed, map.px(t.points.front().x), map.pz(t.points.front().z),
                        width(s), kLabelSize, marks.lines, 9)});
  }
  return out;
}

double label_width(const std::string& s) {
  // Only the font's metrics are needed and nothing is drawn, so one pixel is enough.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1);
  cairo_t* cr = cairo_create(surface);
  const double w = text_box(cr, s, kLabelSize, true).w;
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return w;
}

}  // namespace k3dplay
