// The picture: its title, the top view and the levels, and how the levels are drawn.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/k3dplay/plot_draw.h"
#include "tools/k3dplay/printable.h"

namespace k3dplay {

using namespace plotting;

namespace {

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

}  // namespace

void plotting::levels(cairo_t* cr, Box box, const Scene& scene, const Render& r) {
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

}  // namespace k3dplay
