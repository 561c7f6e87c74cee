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

void text(cairo_t* cr, double x, double y, const std::string& s, double size, bool bold = false,
          double align = 0) {
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL,
                         bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, size);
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
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL,
                         bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, size);
  cairo_text_extents_t e;
  cairo_text_extents(cr, s.c_str(), &e);
  return {0, 0, e.x_advance, size};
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

void top_view(cairo_t* cr, Box box, const Render& r) {
  const TopMap map = top_map(r, box);
  const double span = map.span, cx = map.cx, cz = map.cz, scale = map.scale();
  const auto px = [&](double x) { return map.px(x); };
  const auto pz = [&](double z) { return map.pz(z); };

  cairo_save(cr);
  cairo_rectangle(cr, box.x, box.y, box.w, box.h);
  cairo_set_source_rgb(cr, 0.98, 0.98, 0.98);
  cairo_fill_preserve(cr);
  cairo_clip(cr);
  const double step = nice_step(span, 8);
  cairo_set_line_width(cr, 1);
  // Grid, with the axes through the origin darker.
  for (double g = std::ceil((cx - span / 2) / step) * step; g <= cx + span / 2; g += step) {
    const double shade = std::abs(g) < step / 2 ? 0.70 : 0.88;
    cairo_set_source_rgb(cr, shade, shade, shade);
    cairo_move_to(cr, px(g), box.y);
    cairo_line_to(cr, px(g), box.y + box.h);
    cairo_stroke(cr);
  }
  for (double g = std::ceil((cz - span / 2) / step) * step; g <= cz + span / 2; g += step) {
    const double shade = std::abs(g) < step / 2 ? 0.70 : 0.88;
    cairo_set_source_rgb(cr, shade, shade, shade);
    cairo_move_to(cr, box.x, pz(g));
    cairo_line_to(cr, box.x + box.w, pz(g));
    cairo_stroke(cr);
  }

  // Cones first, under everything: the inner angle darker than the outer, around where the
  // source faces at its start.
  const double cone_r = std::min(box.w, box.h) * 0.07;
  for (std::size_t i = 0; i < r.sources.size(); ++i) {
    const Track& t = r.sources[i];
    if (t.points.empty() || !t.cone || t.cone->outer >= 360) continue;
    const Vec a = t.points.front();
    const double face = std::hypot(t.front.x, t.front.z) > 1e-9 ? std::atan2(-t.front.z, t.front.x)
                                                                 : -M_PI / 2;
    for (const auto& [angle, alpha] : {std::pair{t.cone->outer, 0.12}, std::pair{t.cone->inner, 0.28}}) {
      const double half = angle / 2 * M_PI / 180;
      set(cr, colour(i), alpha);
      cairo_move_to(cr, px(a.x), pz(a.z));
      cairo_arc(cr, px(a.x), pz(a.z), cone_r, face - half, face + half);
      cairo_close_path(cr);
      cairo_fill(cr);
    }
  }

  // Tracks: thick where the sample plays, thin and dashed where it is held silent, dotted
  // where the source has no sample. Each stretch is one path, so the dashes run on.
  const auto state_at = [](const Track& t, std::size_t k) {
    if (k < t.playing.size() && t.playing[k]) return 2;
    if (k < t.held.size() && t.held[k]) return 1;
    return 0;
  };
  for (std::size_t i = 0; i < r.sources.size(); ++i) {
    const Track& t = r.sources[i];
    if (t.points.empty()) continue;
    set(cr, colour(i));
    std::size_t k = 1;
    while (k < t.points.size()) {
      const int state = state_at(t, k);
      cairo_move_to(cr, px(t.points[k - 1].x), pz(t.points[k - 1].z));
      for (; k < t.points.size() && state_at(t, k) == state; ++k)
        cairo_line_to(cr, px(t.points[k].x), pz(t.points[k].z));
      const double dash[] = {6, 4};
      const double dots[] = {1.5, 4};
      if (state == 2) cairo_set_dash(cr, nullptr, 0, 0);
      else cairo_set_dash(cr, state == 1 ? dash : dots, 2, 0);
      cairo_set_line_width(cr, state == 2 ? 3 : state == 1 ? 1.4 : 1.2);
      cairo_stroke(cr);
    }
    cairo_set_dash(cr, nullptr, 0, 0);
    const Vec a = t.points.front();
    cairo_arc(cr, px(a.x), pz(a.z), 5, 0, 2 * M_PI);
    cairo_fill(cr);
    // An arrowhead where the source ends up, pointing the way it went.
    const Vec b = t.points.back();
    Vec prev = b;
    for (auto it = t.points.rbegin(); it != t.points.rend(); ++it)
      if (std::hypot(it->x - b.x, it->z - b.z) * scale > 6) {
        prev = *it;
        break;
      }
    if (!(prev == b)) {
      const double ang = std::atan2(-(b.z - prev.z), b.x - prev.x);
      cairo_move_to(cr, px(b.x), pz(b.z));
      cairo_line_to(cr, px(b.x) - 12 * std::cos(ang - 0.4), pz(b.z) - 12 * std::sin(ang - 0.4));
      cairo_line_to(cr, px(b.x) - 12 * std::cos(ang + 0.4), pz(b.z) - 12 * std::sin(ang + 0.4));
      cairo_close_path(cr);
      cairo_fill(cr);
    }
    // Where a source with a cone faces: a short line from its start.
    if (t.cone && t.cone->outer < 360) {
      const double face = std::atan2(-t.front.z, t.front.x);
      cairo_set_line_width(cr, 2);
      cairo_move_to(cr, px(a.x), pz(a.z));
      cairo_line_to(cr, px(a.x) + cone_r * 1.2 * std::cos(face), pz(a.z) + cone_r * 1.2 * std::sin(face));
      cairo_stroke(cr);
    }
  }

  // The listener: its track, and a wedge at its start pointing where it faces.
  const auto& lp = r.listener.points;
  if (!lp.empty()) {
    cairo_set_source_rgb(cr, 0.15, 0.15, 0.15);
    cairo_set_line_width(cr, 2);
    for (std::size_t k = 1; k < lp.size(); ++k) {
      cairo_move_to(cr, px(lp[k - 1].x), pz(lp[k - 1].z));
      cairo_line_to(cr, px(lp[k].x), pz(lp[k].z));
    }
    cairo_stroke(cr);
    const Vec f = r.listener.front;
    const double ang = std::hypot(f.x, f.z) > 1e-9 ? std::atan2(-f.z, f.x) : -M_PI / 2;
    const double x = px(lp.front().x), y = pz(lp.front().z);
    cairo_move_to(cr, x + 16 * std::cos(ang), y + 16 * std::sin(ang));
    cairo_line_to(cr, x + 9 * std::cos(ang + 2.4), y + 9 * std::sin(ang + 2.4));
    cairo_line_to(cr, x + 9 * std::cos(ang - 2.4), y + 9 * std::sin(ang - 2.4));
    cairo_close_path(cr);
    cairo_fill(cr);
  }
  for (const TopLabel& l : top_labels(r, map, label_width)) draw_label(cr, l);
  cairo_restore(cr);

  cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
  cairo_set_line_width(cr, 1);
  cairo_rectangle(cr, box.x, box.y, box.w, box.h);
  cairo_stroke(cr);
  for (double g = std::ceil((cx - span / 2) / step) * step; g <= cx + span / 2; g += step)
    text(cr, px(g), box.y + box.h + 16, fmt(g, step < 1 ? 1 : 0), 11, false, 0.5);
  for (double g = std::ceil((cz - span / 2) / step) * step; g <= cz + span / 2; g += step)
    text(cr, box.x - 6, pz(g) + 4, fmt(g, step < 1 ? 1 : 0), 11, false, 1);
  text(cr, box.x + box.w / 2, box.y + box.h + 34, "x (right)", 12, false, 0.5);
  cairo_save(cr);
  cairo_move_to(cr, box.x - 34, box.y + box.h / 2);
  cairo_rotate(cr, -M_PI / 2);
  cairo_rel_move_to(cr, -30, 0);
  cairo_set_font_size(cr, 12);
  cairo_show_text(cr, "z (ahead)");
  cairo_restore(cr);
  text(cr, box.x, box.y - 10, "Top view  (thick: playing, dashed: held silent, dotted: no sample; wedges: cones)", 13, true);
}

void levels(cairo_t* cr, Box box, const Scene& scene, const Render& r) {
  // The module's quietest is -100 dB; what is below the floor is drawn on it, marked.
  const double kWindow = r.levels.window, kFloor = -100;
  const auto names = channel_names(r.speakers, r.channels);
  const double gap = 10;
  // Below the lanes, one row per source shows when its sample plays.
  const double row = 16;
  const double strip = r.sources.empty() ? 0 : 12 + row * static_cast<double>(r.sources.size());
  const double lane_h = (box.h - strip - gap * (r.channels - 1)) / r.channels;
  const double duration = static_cast<double>(r.frames()) / r.rate;
  const auto tx = [&](double t) { return box.x + t / duration * box.w; };
  const double tstep = nice_step(duration, 10);

  text(cr, box.x, box.y - 10, "Output level per channel (dB, " + fmt(kWindow * 1000) + " ms RMS)", 14, true);
  for (int c = 0; c < r.channels; ++c) {
    const Box lane{box.x, box.y + c * (lane_h + gap), box.w, lane_h};
    const auto ly = [&](double db) {
      return lane.y + lane.h * (std::clamp(db, kFloor, 0.0) / kFloor);
    };
    cairo_set_source_rgb(cr, 0.97, 0.97, 0.97);
    cairo_rectangle(cr, lane.x, lane.y, lane.w, lane.h);
    cairo_fill(cr);
    cairo_set_line_width(cr, 1);
    for (double db = 0; db >= kFloor; db -= 20) {
      cairo_set_source_rgb(cr, 0.85, 0.85, 0.85);
      cairo_move_to(cr, lane.x, ly(db));
      cairo_line_to(cr, lane.x + lane.w, ly(db));
      cairo_stroke(cr);
      cairo_set_source_rgb(cr, 0.4, 0.4, 0.4);
      text(cr, lane.x - 5, ly(db) + 4, db <= kFloor ? "≤" + fmt(db) : fmt(db), 10, false, 1);
    }
    for (double t = tstep; t < duration; t += tstep) {
      cairo_set_source_rgb(cr, 0.90, 0.90, 0.90);
      cairo_move_to(cr, tx(t), lane.y);
      cairo_line_to(cr, tx(t), lane.y + lane.h);
      cairo_stroke(cr);
    }
    const std::vector<double> l = channel_levels(r, c);
    const Rgb ink{0.10, 0.30, 0.60};
    cairo_move_to(cr, lane.x, lane.y + lane.h);
    for (std::size_t k = 0; k < l.size(); ++k) cairo_line_to(cr, tx((k + 0.5) * kWindow), ly(l[k]));
    cairo_line_to(cr, tx(l.size() * kWindow), lane.y + lane.h);
    cairo_close_path(cr);
    set(cr, ink, 0.25);
    cairo_fill(cr);
    for (std::size_t k = 0; k < l.size(); ++k) {
      if (k == 0)
        cairo_move_to(cr, tx(0.5 * kWindow), ly(l[k]));
      else
        cairo_line_to(cr, tx((k + 0.5) * kWindow), ly(l[k]));
    }
    set(cr, ink);
    cairo_set_line_width(cr, 1.5);
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
    cairo_set_line_width(cr, 1);
    cairo_rectangle(cr, lane.x, lane.y, lane.w, lane.h);
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    text(cr, lane.x + 8, lane.y + 18, names[static_cast<std::size_t>(c)], 14, true);
  }

  for (std::size_t i = 0; i < r.sources.size(); ++i) {
    const Track& t = r.sources[i];
    const double y = box.y + box.h - strip + 12 + static_cast<double>(i) * row;
    cairo_set_source_rgb(cr, 0.96, 0.96, 0.96);
    cairo_rectangle(cr, box.x, y, box.w, row - 3);
    cairo_fill(cr);
    // Light where the source holds a sample, solid where the sample plays.
    for (const auto& [flags, alpha] :
         {std::pair{&t.held, 0.25}, std::pair{&t.playing, 0.85}}) {
      set(cr, colour(i), alpha);
      for (std::size_t k = 0; k < flags->size(); ++k) {
        if (!(*flags)[k]) continue;
        const double t0 = static_cast<double>(k) * r.track_step;
        cairo_rectangle(cr, tx(t0), y, tx(std::min(duration, t0 + r.track_step)) - tx(t0) + 0.5,
                        row - 3);
      }
      cairo_fill(cr);
    }
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    text(cr, box.x - 5, y + row - 6, printable(t.name), 11, false, 1);
  }

  // End-of-sample callbacks, across every lane; their labels stacked where they would meet,
  // and turned to the left of the line near the right edge.
  std::vector<Box> placed;
  for (const EndReport& e : r.ends) {
    set(cr, colour(e.source));
    const double dash[] = {5, 3};
    cairo_set_dash(cr, dash, 2, 0);
    cairo_set_line_width(cr, 1.5);
    cairo_move_to(cr, tx(e.seconds), box.y);
    cairo_line_to(cr, tx(e.seconds), box.y + box.h);
    cairo_stroke(cr);
    cairo_set_dash(cr, nullptr, 0, 0);
    const std::string label =
        "end of " + printable(scene.sources[e.source].name) + " " + fmt(e.seconds, 2) + " s";
    Box b = text_box(cr, label, 11, false);
    b.x = tx(e.seconds) + 4;
    if (b.x + b.w > box.x + box.w - 2) b.x = tx(e.seconds) - 4 - b.w;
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
  cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
  for (double t = 0; t <= duration + 1e-9; t += tstep)
    text(cr, tx(t), box.y + box.h + 16, fmt(t, tstep < 1 ? 1 : 0), 11, false, 0.5);
  text(cr, box.x + box.w / 2, box.y + box.h + 34, "time (s)", 12, false, 0.5);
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
    if (p[i] < 0) t0 = std::max(t0, t);
    else t1 = std::min(t1, t);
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
  if (!lp.empty()) marks.dots.push_back({map.px(lp.front().x) - 16, map.pz(lp.front().z) - 16, 32, 32});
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
    out.push_back({s, place_label(map.box, placed, map.px(t.points.front().x),
                                  map.pz(t.points.front().z), width(s), kLabelSize, marks.lines,
                                  9)});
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
  const std::string title = printable(std::filesystem::path(scene.file).filename().string()) + "  ·  " +
                            render.provider + "  ·  " + speakers_name(render.speakers) + ", " +
                            std::to_string(render.rate) + " Hz, " + fmt(scene.duration, 1) + " s";
  text(cr, 20, 28, title, 17, true);

  top_view(cr, {70, top, side, side}, render);
  levels(cr, {740, top, W - 740 - 30, side}, scene, render);

  cairo_destroy(cr);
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
    throw RunError("cannot write " + printable(name) + ": " +
                   (st == CAIRO_STATUS_WRITE_ERROR ? std::strerror(errno) : cairo_status_to_string(st)));
}

}  // namespace k3dplay
