// A picture of a render: the top view (x/z plane) of where the listener and the sources
// went, and each output channel's level over time.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// cairo's own declaration, without its header.
typedef struct _cairo_surface cairo_surface_t;

#include "tools/k3dplay/scene.h"
#include "tools/k3dplay/render_data.h"
#include "tools/k3dplay/run_error.h"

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

struct PlotLine {
  double x0, y0, x1, y1;
};

// Whether a line segment passes through a box (touching its inside).
bool crosses(const PlotBox& box, const PlotLine& line);

// Where a w x h label goes beside the anchor (ax, ay), at least `gap` from it: inside `frame`
// always, and clear of the boxes already `placed` and of `lines` where there is room (else
// where it covers them least). The box is added to `placed`.
PlotBox place_label(const PlotBox& frame, std::vector<PlotBox>& placed, double ax, double ay,
                    double w, double h, const std::vector<PlotLine>& lines = {}, double gap = 7);

// The top view's scale: the x/z square it shows, +z up the picture.
struct TopMap {
  PlotBox box;                      // where it is drawn
  double cx = 0, cz = 0, span = 4;  // scene units
  double scale() const { return box.w / span; }
  double px(double x) const { return box.x + box.w / 2 + (x - cx) * scale(); }
  double pz(double z) const { return box.y + box.h / 2 - (z - cz) * scale(); }
};
// Fits every point of the render's tracks (and keys) into `box`.
TopMap top_map(const Render& r, const PlotBox& box);

// What the top view marks and labels keep clear of: every source's first point (a dot), the
// listener's start (its triangle), each track's end (an arrowhead), and the tracks.
struct TopMarks {
  std::vector<PlotBox> dots;  // the listener's triangle first when it has a track
  std::vector<PlotLine> lines;
};
TopMarks top_marks(const Render& r, const TopMap& map);

struct TopLabel {
  std::string text;
  PlotBox box;  // of the text, top left
};
inline constexpr double kLabelSize = 13;  // px, bold
// The listener's label and each source's (by its first point), placed clear of the marks,
// the tracks and each other where there is room. `width` measures a label's text. The PNG and
// the page place their labels with this.
std::vector<TopLabel> top_labels(const Render& r, const TopMap& map,
                                 const std::function<double(const std::string&)>& width);
// A label's width as the PNG draws it (cairo, sans-serif bold at kLabelSize).
double label_width(const std::string& text);

// RMS level in dB of one channel over the render's level windows (floor -120).
std::vector<double> channel_levels(const Render& r, int channel);

// Writes the PNG into an open file (`name` for messages). Throws RunError.
void write_plot(int fd, const std::string& name, const Scene& scene, const Render& render);

// Writes the surface to fd as a PNG and destroys it; a failure names `name` (RunError).
void write_png(cairo_surface_t* surface, int fd, const std::string& name);

// Gives back what cairo and fontconfig keep for the process's text; call once at the end.
void release_plot_caches();

}  // namespace k3dplay
