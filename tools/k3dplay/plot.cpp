#include "tools/k3dplay/plot.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <cstdio>

#include "tools/k3dplay/sound.h"

namespace k3dplay {

namespace {

struct Rgb {
  double r, g, b;
};

// Distinct on white and to most colour-blind eyes.
constexpr Rgb kPalette[] = {{0.00, 0.45, 0.70}, {0.84, 0.37, 0.00}, {0.00, 0.62, 0.45},
                            {0.80, 0.47, 0.65}, {0.90, 0.62, 0.00}, {0.34, 0.71, 0.91},
                            {0.60, 0.30, 0.10}, {0.45, 0.45, 0.45}};

Rgb colour(std::size_t i) { return kPalette[i % std::size(kPalette)]; }

void set(cairo_t* cr, Rgb c, double alpha = 1) { cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha); }

void set_font(cairo_t* cr, double size, bool bold) {
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL,
                         bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, size);
}

void text(cairo_t* cr, double x, double y, const std::string& s, double size, bool bold = false,
          double align = 0) {
  set_font(cr, size, bold);
  cairo_text_extents_t e;
  cairo_text_extents(cr, s.c_str(), &e);
  cairo_move_to(cr, x - align * e.x_advance, y);
  cairo_show_text(cr, s.c_str());
}

// 1, 2 or 5 times a power of ten, giving about `count` steps over `span`.
double nice_step(double span, double count) {
  const double raw = span / count;
  const double p = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0})
    if (raw <= m * p) return m * p;
  return 10 * p;
}

std::string fmt(double v, int decimals = 0) {
  char b[32];
  std::snprintf(b, sizeof b, "%.*f", decimals, std::abs(v) < 1e-9 ? 0.0 : v);
  return b;
}

using Box = PlotBox;

Box text_box(cairo_t* cr, const std::string& s, double size, bool bold) {
  set_font(cr, size, bold);
  cairo_text_extents_t e;
  cairo_text_extents(cr, s.c_str(), &e);
  return {0, 0, e.x_advance, size};
}

// Where a view's grid lines and tick labels go: every `step` from `from` while not past `to`.
// Added up step by step, as the lines have always been placed.
struct Ticks {
  std::vector<double> at;
  double step;
  int decimals;  // of the labels
};

Ticks ticks(double from, double to, double step) {
  Ticks t{{}, step, step < 1 ? 1 : 0};
  for (double v = from; v <= to; v += step) t.at.push_back(v);
  return t;
}

// A view's backing, its outline, and one grid line across it (vertical at pixel x, or
// horizontal at pixel y).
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

// The tick labels under a view, and the axis's name under them (in the current colour).
void axis_below(cairo_t* cr, const Box& b, const Ticks& t, const std::function<double(double)>& px,
                const std::string& name) {
  for (double v : t.at) text(cr, px(v), b.y + b.h + 16, fmt(v, t.decimals), 11, false, 0.5);
  text(cr, b.x + b.w / 2, b.y + b.h + 34, name, 12, false, 0.5);
}

// On a pale backing that keeps the text legible over tracks and grid.
void draw_label(cairo_t* cr, const TopLabel& l) {
  const Box& b = l.box;
  cairo_set_source_rgba(cr, 1, 1, 1, 0.75);
  cairo_rectangle(cr, b.x - 1, b.y - 1, b.w + 2, b.h + 3);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  text(cr, b.x, b.y + b.h * 0.85, l.text, kLabelSize, true);
}

// The top view's grid, and its ticks on x and z.
struct TopGrid {
  Ticks xs, zs;
};

TopGrid top_grid(const TopMap& map) {
  const double span = map.span, step = nice_step(span, 8);
  return {ticks(std::ceil((map.cx - span / 2) / step) * step, map.cx + span / 2, step),
          ticks(std::ceil((map.cz - span / 2) / step) * step, map.cz + span / 2, step)};
}

// The axes through the origin darker.
void draw_top_grid(cairo_t* cr, const TopMap& map, const TopGrid& g) {
  const double step = g.xs.step;
  const auto shade = [step](double v) { return std::abs(v) < step / 2 ? 0.70 : 0.88; };
  cairo_set_line_width(cr, 1);
  for (double x : g.xs.at) grid_line(cr, map.box, true, map.px(x), shade(x));
  for (double z : g.zs.at) grid_line(cr, map.box, false, map.pz(z), shade(z));
}

double cone_radius(const TopMap& map) { return std::min(map.box.w, map.box.h) * 0.07; }

// Under everything: the inner angle darker than the outer, around where the source faces at
// its start.
void draw_cones(cairo_t* cr, const TopMap& map, const Render& r) {
  const double cone_r = cone_radius(map);
  for (std::size_t i = 0; i < r.sources.size(); ++i) {
    const Track& t = r.sources[i];
    if (t.points.empty() || !t.cone || t.cone->outer >= 360) continue;
    const Vec a = t.points.front();
    const double face =
        std::hypot(t.front.x, t.front.z) > 1e-9 ? std::atan2(-t.front.z, t.front.x) : -M_PI / 2;
    for (const auto& [angle, alpha] :
         {std::pair{t.cone->outer, 0.12}, std::pair{t.cone->inner, 0.28}}) {
      const double half = angle / 2 * M_PI / 180;
      set(cr, colour(i), alpha);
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
  const auto state_at = [&t](std::size_t k) {
    if (k < t.playing.size() && t.playing[k]) return 2;
    if (k < t.held.size() && t.held[k]) return 1;
    return 0;
  };
  std::size_t k = 1;
  while (k < t.points.size()) {
    const int state = state_at(k);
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
  cairo_set_dash(cr, nullptr, 0, 0);
}

// A dot where the source starts, an arrowhead where it ends up pointing the way it went, and
// for a source with a cone a short line from its start where it faces.
void draw_source_marks(cairo_t* cr, const TopMap& map, const Track& t) {
  const Vec a = t.points.front();
  cairo_arc(cr, map.px(a.x), map.pz(a.z), 5, 0, 2 * M_PI);
  cairo_fill(cr);
  const Vec b = t.points.back();
  Vec prev = b;
  for (auto it = t.points.rbegin(); it != t.points.rend(); ++it)
    if (std::hypot(it->x - b.x, it->z - b.z) * map.scale() > 6) {
      prev = *it;
      break;
    }
  if (!(prev == b)) {
    const double ang = std::atan2(-(b.z - prev.z), b.x - prev.x);
    const double x = map.px(b.x), y = map.pz(b.z);
    cairo_move_to(cr, x, y);
    cairo_line_to(cr, x - 12 * std::cos(ang - 0.4), y - 12 * std::sin(ang - 0.4));
    cairo_line_to(cr, x - 12 * std::cos(ang + 0.4), y - 12 * std::sin(ang + 0.4));
    cairo_close_path(cr);
    cairo_fill(cr);
  }
  if (t.cone && t.cone->outer < 360) {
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
  cairo_rel_move_to(cr, -30, 0);
  set_font(cr, 12, false);
  cairo_show_text(cr, "z (ahead)");
  cairo_restore(cr);
}

void top_view(cairo_t* cr, Box box, const Render& r) {
  const TopMap map = top_map(r, box);
  const TopGrid grid = top_grid(map);
  cairo_save(cr);
  cairo_rectangle(cr, box.x, box.y, box.w, box.h);
  cairo_set_source_rgb(cr, 0.98, 0.98, 0.98);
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
  for (const TopLabel& l : top_labels(r, map, label_width)) draw_label(cr, l);
  cairo_restore(cr);
  draw_top_axes(cr, map, grid);
  text(cr, box.x, box.y - 10,
       "Top view  (thick: playing, dashed: held silent, dotted: no sample; wedges: cones)", 13,
       true);
}

// The levels' layout: a lane per channel, and below them one row per source showing when its
// sample plays; time runs left to right across all of them.
struct LevelLayout {
  Box box;
  double duration;  // seconds
  Ticks times;
  static constexpr double kGap = 10, kRow = 16;
  double strip, lane_h;
  double tx(double t) const { return box.x + t / duration * box.w; }
  Box lane(int c) const { return {box.x, box.y + c * (lane_h + kGap), box.w, lane_h}; }
  double row_y(std::size_t i) const {
    return box.y + box.h - strip + 12 + static_cast<double>(i) * kRow;
  }
};

LevelLayout level_layout(const Box& box, const Render& r) {
  LevelLayout l{box, static_cast<double>(r.frames()) / r.rate, {}, 0, 0};
  l.times = ticks(0, l.duration + 1e-9, nice_step(l.duration, 10));
  l.strip = r.sources.empty() ? 0 : 12 + LevelLayout::kRow * static_cast<double>(r.sources.size());
  l.lane_h = (box.h - l.strip - LevelLayout::kGap * (r.channels - 1)) / r.channels;
  return l;
}

// The module's quietest is -100 dB; what is below the floor is drawn on it, marked.
constexpr double kLevelFloor = -100;

// A lane's dB lines with their labels, then the time grid over them.
void draw_lane_grid(cairo_t* cr, const LevelLayout& l, const Box& lane) {
  const auto ly = [&lane](double db) {
    return lane.y + lane.h * (std::clamp(db, kLevelFloor, 0.0) / kLevelFloor);
  };
  cairo_set_line_width(cr, 1);
  for (double db = 0; db >= kLevelFloor; db -= 20) {
    grid_line(cr, lane, false, ly(db), 0.85);
    cairo_set_source_rgb(cr, 0.4, 0.4, 0.4);
    text(cr, lane.x - 5, ly(db) + 4, db <= kLevelFloor ? "≤" + fmt(db) : fmt(db), 10, false, 1);
  }
  for (double t : l.times.at)
    if (t > 0 && t < l.duration) grid_line(cr, lane, true, l.tx(t), 0.90);
}

// One channel's level: shaded under, and a line over, each window's value at its middle.
void draw_lane(cairo_t* cr, const LevelLayout& l, const Box& lane, const std::vector<double>& db,
               double window, const std::string& name) {
  const auto ly = [&lane](double v) {
    return lane.y + lane.h * (std::clamp(v, kLevelFloor, 0.0) / kLevelFloor);
  };
  fill(cr, lane, 0.97);
  draw_lane_grid(cr, l, lane);
  const Rgb ink{0.10, 0.30, 0.60};
  cairo_move_to(cr, lane.x, lane.y + lane.h);
  for (std::size_t k = 0; k < db.size(); ++k)
    cairo_line_to(cr, l.tx((k + 0.5) * window), ly(db[k]));
  cairo_line_to(cr, l.tx(db.size() * window), lane.y + lane.h);
  cairo_close_path(cr);
  set(cr, ink, 0.25);
  cairo_fill(cr);
  for (std::size_t k = 0; k < db.size(); ++k) {
    if (k == 0)
      cairo_move_to(cr, l.tx(0.5 * window), ly(db[k]));
    else
      cairo_line_to(cr, l.tx((k + 0.5) * window), ly(db[k]));
  }
  set(cr, ink);
  cairo_set_line_width(cr, 1.5);
  cairo_stroke(cr);
  outline(cr, lane);
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  text(cr, lane.x + 8, lane.y + 18, name, 14, true);
}

// Light where the source holds a sample, solid where the sample plays.
void draw_sample_rows(cairo_t* cr, const LevelLayout& l, const Render& r) {
  const double row = LevelLayout::kRow;
  for (std::size_t i = 0; i < r.sources.size(); ++i) {
    const Track& t = r.sources[i];
    const double y = l.row_y(i);
    fill(cr, {l.box.x, y, l.box.w, row - 3}, 0.96);
    for (const auto& [flags, alpha] : {std::pair{&t.held, 0.25}, std::pair{&t.playing, 0.85}}) {
      set(cr, colour(i), alpha);
      for (std::size_t k = 0; k < flags->size(); ++k) {
        if (!(*flags)[k]) continue;
        const double t0 = static_cast<double>(k) * r.track_step;
        const double t1 = std::min(l.duration, t0 + r.track_step);
        cairo_rectangle(cr, l.tx(t0), y, l.tx(t1) - l.tx(t0) + 0.5, row - 3);
      }
      cairo_fill(cr);
    }
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    text(cr, l.box.x - 5, y + row - 6, printable(t.name), 11, false, 1);
  }
}

// End-of-sample callbacks, across every lane; their labels stacked where they would meet,
// and turned to the left of the line near the right edge.
void draw_end_marks(cairo_t* cr, const LevelLayout& l, const Scene& scene, const Render& r) {
  const Box& box = l.box;
  std::vector<Box> placed;
  for (const EndReport& e : r.ends) {
    const double x = l.tx(e.seconds);
    set(cr, colour(e.source));
    const double dash[] = {5, 3};
    cairo_set_dash(cr, dash, 2, 0);
    cairo_set_line_width(cr, 1.5);
    cairo_move_to(cr, x, box.y);
    cairo_line_to(cr, x, box.y + box.h);
    cairo_stroke(cr);
    cairo_set_dash(cr, nullptr, 0, 0);
    const std::string label =
        "end of " + printable(scene.sources[e.source].name) + " " + fmt(e.seconds, 2) + " s";
    Box b = text_box(cr, label, 11, false);
    b.x = x + 4;
    if (b.x + b.w > box.x + box.w - 2) b.x = x - 4 - b.w;
    b.y = box.y + 4;
    for (bool moved = true; moved;) {
      moved = false;
      for (const Box& o : placed)
        if (b.overlaps(o)) b.y = o.y + o.h + 2, moved = true;
    }
    placed.push_back(b);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.8);
    cairo_rectangle(cr, b.x - 1, b.y - 1, b.w + 2, b.h + 3);
    cairo_fill(cr);
    set(cr, colour(e.source));
    text(cr, b.x, b.y + b.h * 0.85, label, 11);
  }
}

void levels(cairo_t* cr, Box box, const Scene& scene, const Render& r) {
  const LevelLayout layout = level_layout(box, r);
  const auto names = channel_names(r.speakers, r.channels);
  cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
  text(cr, box.x, box.y - 10,
       "Output level per channel (dB, " + fmt(r.levels.window * 1000) + " ms RMS)", 14, true);
  for (int c = 0; c < r.channels; ++c)
    draw_lane(cr, layout, layout.lane(c), channel_levels(r, c), r.levels.window,
              names[static_cast<std::size_t>(c)]);
  draw_sample_rows(cr, layout, r);
  draw_end_marks(cr, layout, scene, r);
  cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
  axis_below(
      cr, box, layout.times, [&layout](double t) { return layout.tx(t); }, "time (s)");
}

}  // namespace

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

TopMap top_map(const Render& r, const PlotBox& box) {
  double x0 = 1e300, x1 = -1e300, z0 = 1e300, z1 = -1e300;
  const auto grow = [&](double x, double z) {
    x0 = std::min(x0, x);
    x1 = std::max(x1, x);
    z0 = std::min(z0, z);
    z1 = std::max(z1, z);
  };
  const auto grow_track = [&](const Track& t) {
    for (Vec p : t.points) grow(p.x, p.z);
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
    if (std::hypot(ex - x, ey - y) > 6) marks.dots.push_back({ex - 12, ey - 12, 24, 24});
    add_track(t);
  }
  return marks;
}

std::vector<TopLabel> top_labels(const Render& r, const TopMap& map,
                                 const std::function<double(const std::string&)>& width) {
  const TopMarks marks = top_marks(r, map);
  std::vector<PlotBox> placed = marks.dots;
  std::vector<TopLabel> out;
  const auto& lp = r.listener.points;
  // Clear of the whole triangle, which points any way.
  if (!lp.empty()) {
    const std::string s = "listener";
    out.push_back({s, place_label(map.box, placed, map.px(lp.front().x), map.pz(lp.front().z),
                                  width(s), kLabelSize, marks.lines, 18)});
  }
  for (const Track& t : r.sources) {
    if (t.points.empty()) continue;
    const std::string s = printable(t.name);
    out.push_back(
        {s, place_label(map.box, placed, map.px(t.points.front().x), map.pz(t.points.front().z),
                        width(s), kLabelSize, marks.lines, 9)});
  }
  return out;
}

double label_width(const std::string& s) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1);
  cairo_t* cr = cairo_create(surface);
  const double w = text_box(cr, s, kLabelSize, true).w;
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return w;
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

void write_plot(int fd, const std::string& name, const Scene& scene, const Render& render) {
  const double W = 1400, top = 70, side = 600;
  const double H = top + side + 60;
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(W), static_cast<int>(H));
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);

  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  const std::string title = printable(std::filesystem::path(scene.file).filename().string()) +
                            "  ·  " + render.provider + "  ·  " + speakers_name(render.speakers) +
                            ", " + std::to_string(render.rate) + " Hz, " + fmt(scene.duration, 1) +
                            " s";
  text(cr, 20, 28, title, 17, true);

  top_view(cr, {70, top, side, side}, render);
  levels(cr, {740, top, W - 740 - 30, side}, scene, render);

  cairo_destroy(cr);
  write_png(surface, fd, name);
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
