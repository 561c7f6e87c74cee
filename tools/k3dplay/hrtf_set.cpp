/*
 * Converts a user's HRTF file through the cache for one of the two HRTF rates, reports what came
 * out and can draw its horizon as a PNG. Both public entries go through prepared(), which picks
 * the rate and turns failures into RunError. For a plot, hrtf_command reads the converted set back
 * from the cache folder, horizon_of cuts out the middle elevation ring, and draw paints it with
 * cairo into a pending file that is committed last.
 */
#include "tools/k3dplay/hrtf_set.h"

#include <cairo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "dsound/openal/al_resample.h"
#include "dsound/openal/hrtf_cache.h"
#include "dsound/openal/openal_1_19.h"
#include "tools/k3dplay/output.h"
#include "tools/k3dplay/plot.h"
#include "tools/k3dplay/run_options.h"
#include "tools/k3dplay/scene.h"

namespace k3dplay {
namespace {

namespace hrtf = aldsound::hrtf;

// The output rate is mapped to an HRTF rate here, so callers pass the render's own rate. Any
// std::exception from the conversion leaves as a RunError with its text made printable, which is
// the one error type callers have to expect from a bad file.
hrtf::Prepared prepared(const std::string& file, unsigned output_rate) {
  try {
    return hrtf::prepare(file, hrtf_rate(output_rate));
  } catch (const std::exception& e) {
    throw RunError(printable(e.what()));
  }
}

// Formats with a fixed number of decimals: fixed(1.2345, 2) gives "1.23". snprintf cuts off at the
// buffer's size, so an enormous value is shortened and never overruns.
std::string fixed(double v, int decimals) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  return b;
}

// One ear's horizon: per azimuth (clockwise from the front), delay and response.
struct Horizon {
  // delay and ir are indexed by ear first (0 left, 1 right), then by azimuth index below count;
  // each response holds taps values.
  unsigned count = 0, taps = 0, rate = 0;
  std::vector<double> delay[2];            // ms
  std::vector<std::vector<double>> ir[2];  // full-scale 1
};

// Responses lie one after another: field by field, in a field ring by ring, in a ring by azimuth.
// The horizon's start is therefore found by adding up the sizes of all that comes before it.
Horizon horizon_of(const aldsound::mhr::DataSet& s) {
  Horizon h;
  // Only the last field is drawn, so the loop below skips over the responses of all the others.
  const aldsound::mhr::Field& f = s.fields.back();
  std::size_t at = 0;
  for (std::size_t i = 0; i + 1 < s.fields.size(); ++i)
    for (unsigned a : s.fields[i].azimuths) at += a;
  // The horizon is the middle ring. With 5 elevations it is index 2, so the sizes of rings 0 and 1
  // are added to the offset.
  for (std::size_t e = 0; e < f.azimuths.size() / 2; ++e) at += f.azimuths[e];
  h.count = f.azimuths[f.azimuths.size() / 2];
  h.taps = s.taps;
  h.rate = s.rate;
  const auto ch = static_cast<std::size_t>(s.channels);
  // The largest positive value of a signed sample: 32767 for 16 bits. Dividing by it brings
  // coefficients to a full scale of 1.
  const double full = static_cast<double>((1 << (s.bits - 1)) - 1);
  for (unsigned a = 0; a < h.count; ++a)
    for (std::size_t ear = 0; ear < 2; ++ear) {
      // A mono set's right ear is its left at the mirrored azimuth.
      const std::size_t r = at + (ch == 2 || ear == 0 ? a : (h.count - a) % h.count);
      const std::size_t c = ch == 2 ? ear : 0;
      // Delays are counted in samples, so 48 of them at 48000 Hz come to 1 ms.
      h.delay[ear].push_back(s.delays[r * ch + c] * 1000.0 / s.rate);
      std::vector<double> ir;
      // The channels of a stereo set are interleaved tap by tap, hence the step of ch with c
      // choosing the ear.
      for (unsigned t = 0; t < s.taps; ++t)
        ir.push_back(s.coefficients[(r * s.taps + t) * ch + c] / full);
      h.ir[ear].push_back(std::move(ir));
    }
  return h;
}

// x and y give the left end of the text's baseline, not its top, so a y just above a frame puts
// the text over it.
void label(cairo_t* cr, double x, double y, const std::string& t, double size) {
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, size);
  cairo_move_to(cr, x, y);
  cairo_show_text(cr, t.c_str());
}

// Each ear's responses on the horizon: tap across, azimuth down, level as shade.
void draw_responses(cairo_t* cr, const Horizon& h) {
  // One peak serves both ears, so that their shades can be compared. It starts just above zero to
  // keep the division below defined for a set that is all zeros.
  double peak = 1e-12;
  for (const auto& ear : h.ir)
    for (const auto& ir : ear)
      for (double v : ir) peak = std::max(peak, std::abs(v));
  for (int ear = 0; ear < 2; ++ear) {
    const double x0 = 70 + ear * 560, y0 = 60, w = 500, hgt = 400;
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    label(cr, x0, y0 - 6, ear == 0 ? "left ear: response (tap →), azimuth ↓" : "right ear", 13);
    for (unsigned a = 0; a < h.count; ++a)
      for (unsigned t = 0; t < h.taps; ++t) {
        const double v = std::abs(h.ir[ear][a][t]) / peak;
        // Zero has no logarithm and goes straight to the floor. A tenth of the peak is -20 dB,
        // which gives a shade of about 0.67; anything at -60 dB or lower is white.
        const double db = v > 0 ? std::max(-60.0, 20 * std::log10(v)) : -60;
        const double shade = 1 + db / 60;  // 1 at the peak, 0 at -60 dB
        cairo_set_source_rgb(cr, 1 - shade, 1 - 0.6 * shade, 1 - 0.2 * shade);
        // Cells are half a pixel larger than their share, so they overlap and no light seams show
        // between them where edges fall inside a pixel.
        cairo_rectangle(cr, x0 + w * t / h.taps, y0 + hgt * a / h.count, w / h.taps + 0.5,
                        hgt / h.count + 0.5);
        cairo_fill(cr);
      }
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    for (int deg = 0; deg < 360; deg += 90)
      label(cr, x0 - 40, y0 + hgt * deg / 360.0 + 10, std::to_string(deg) + "°", 11);
  }
}

// Both ears' onset delays over azimuth.
void draw_delays(cairo_t* cr, const Horizon& h) {
  const double x0 = 70, y0 = 510, w = 1060, hgt = 250;
  // The scale's top is at least 0.1 ms, so a set without delays draws a flat line at the bottom
  // instead of dividing by zero.
  double most = 0.1;
  for (const auto& ear : h.delay)
    for (double d : ear) most = std::max(most, d);
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  label(cr, x0, y0 - 8, "onset delay (ms) over azimuth: left ear blue, right ear red", 13);
  cairo_rectangle(cr, x0, y0, w, hgt);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
  for (int deg = 0; deg <= 360; deg += 45)
    label(cr, x0 + w * deg / 360.0 - 8, y0 + hgt + 18, std::to_string(deg) + "°", 11);
  label(cr, x0 - 50, y0 + 10, fixed(most, 2), 11);
  label(cr, x0 - 50, y0 + hgt, "0", 11);
  for (int ear = 0; ear < 2; ++ear) {
    cairo_set_source_rgb(cr, ear == 0 ? 0.1 : 0.8, 0.2, ear == 0 ? 0.8 : 0.1);
    // Runs one step past the last azimuth and wraps to the first, so the curve reaches the 360
    // degree edge at the value it had at 0.
    for (unsigned a = 0; a <= h.count; ++a) {
      // Cairo's y grows downwards, so the fraction is taken from 1: the largest delay touches the
      // top of the frame and zero its bottom.
      const double x = x0 + w * a / h.count, y = y0 + hgt * (1 - h.delay[ear][a % h.count] / most);
      if (a == 0)
        cairo_move_to(cr, x, y);
      else
        cairo_line_to(cr, x, y);
    }
    cairo_set_line_width(cr, 2);
    cairo_stroke(cr);
  }
}

// Top: each ear's responses on the horizon (tap across, azimuth down, level as shade);
// bottom: both ears' delays over azimuth.
void draw(int fd, const std::string& name, const hrtf::Prepared& p, const Horizon& h) {
  const int W = 1200, H = 820;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, W, H);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  label(cr, 20, 30,
        printable(p.report.source) + "  ·  " + std::to_string(h.rate) + " Hz, " +
            std::to_string(h.taps) + " taps, horizon (azimuth clockwise from the front)",
        16);
  draw_responses(cr, h);
  draw_delays(cr, h);
  // The context only holds a reference to the surface, so the surface is still there for
  // write_png.
  cairo_destroy(cr);
  write_png(surface, fd, name);
}

}  // namespace

// Picks whichever of the two rates nearest_rate finds closer to the output rate.
unsigned hrtf_rate(unsigned output_rate) {
  using aldsound::openal_1_19::kHrtfRates;
  return aldsound::detail::nearest_rate(output_rate, {kHrtfRates[0], kHrtfRates[1]});
}

void prepare_hrtf(const std::string& file, unsigned output_rate, FILE* info) {
  const hrtf::Prepared p = prepared(file, output_rate);
  if (p.from_cache)
    std::fprintf(info, "hrtf: %s for %u Hz from the cache\n", printable(file).c_str(),
                 p.report.rate);
  else
    std::fprintf(info, "hrtf: %s converted for %u Hz in %.2f s (cached)\n", printable(file).c_str(),
                 p.report.rate, p.seconds);
}

int hrtf_command(const std::string& file, unsigned output_rate, const std::string& plot) {
  std::optional<Target> target;
  // The plot's target is checked before the conversion, so that a refused name stops the command
  // before it has done the work or printed anything.
  if (!plot.empty()) target = check_target(plot, "--plot", {{file, "the HRTF file"}});
  const hrtf::Prepared p = prepared(file, output_rate);
  const hrtf::Report& r = p.report;
  std::printf("%s\n", printable(file).c_str());
  // The quoted title is a temporary string, which lives until the whole printf call is over; its
  // pointer must not be kept for a later statement.
  std::printf("  source:     %s%s, %u measured directions, %u taps at %u Hz, %.2f m\n",
              r.format.c_str(), r.title.empty() ? "" : (" \"" + excerpt(r.title) + "\"").c_str(),
              r.measured, r.source_taps, r.source_rate, r.radius_m);
  // The measured range is left out only for an mhr file that is at the wanted rate already.
  if (r.format != "mhr" || r.source_rate != r.rate)
    std::printf("  measured:   elevations %.0f to %.0f degrees\n", r.lowest_elevation,
                r.highest_elevation);
  // least_energy_in_taps is a fraction, shown as a percentage.
  std::printf(
      "  converted:  %u Hz, %u taps (%.1f%% of the least response's energy before it is "
      "restored; %.2f dB off in octave bands at the 95th percentile)\n",
      r.rate, r.taps, 100 * r.least_energy_in_taps, r.band_error_db);
  std::string rings;
  for (unsigned a : r.azimuths) {
    if (!rings.empty()) rings += ' ';
    rings += std::to_string(a);
  }
  std::printf("  grid:       %zu elevations -90 to +90, %u directions (azimuths per ring: %s)\n",
              r.azimuths.size(), r.grid, rings.c_str());
  std::printf(
      "  filled:     %u of %u directions from the nearest measured one (up to %.1f "
      "degrees away)\n",
      r.filled, r.grid, r.farthest_fill);
  if (r.clamped_delays)
    std::printf("  delays:     %u onsets beyond 63 samples held at 63\n", r.clamped_delays);
  std::printf("  left  (+90): interaural delay %+.3f ms, level difference %+.1f dB\n",
              r.itd_left_ms, r.ild_left_db);
  std::printf("  right (-90): interaural delay %+.3f ms, level difference %+.1f dB\n",
              r.itd_right_ms, r.ild_right_db);
  std::printf("  cache:      %s (%s)\n", p.from_cache ? "hit" : "converted now",
              hrtf::cache_folder().c_str());
  if (target) {
    // Declared ahead of the pending file and the set, so it is destroyed after them, also when
    // reading or drawing throws.
    struct Caches {  // what cairo and fontconfig keep for text goes back either way
      ~Caches() { release_plot_caches(); }
    } caches;
    PendingFile out(*target);
    // The set is read from its cache entry even when it was converted just now, so drawing depends
    // on that entry being in the folder.
    const aldsound::mhr::DataSet set =
        aldsound::mhr::read_file(hrtf::cache_folder() + "/" + p.full + ".mhr");
    draw(out.fd(), plot, p, horizon_of(set));
    // Reached only if reading and drawing did not throw, so a failed plot is not committed.
    out.commit();
    std::printf("wrote %s\n", printable(plot).c_str());
  }
  return 0;
}

}  // namespace k3dplay
