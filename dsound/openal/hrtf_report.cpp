// What a conversion made, as k3dplay hrtf shows it and the cache keeps it.
#include <algorithm>
#include <sstream>

#include "dsound/openal/hrtf_parts.h"

namespace aldsound::hrtf {

using namespace detail;

namespace detail {

// Starts the account of a conversion from the measured set and carries it to text and back.
// report_of fills in what is known before the grid is laid; the remaining fields keep their
// defaults until the conversion sets them. Report::lines writes one "key: value" string per field
// and Report::parse reads them by key, so both must use the same names. `source` is not among the
// lines, so a parsed report has it empty.
Report report_of(const MeasuredSet& in, unsigned rate) {
  Report rep;
  rep.format = in.format;
  rep.title = in.title;
  rep.source_rate = in.rate;
  rep.source_taps = in.taps;
  rep.measured = static_cast<unsigned>(in.measurements.size());
  rep.radius_m = in.radius_m;
  // Each starts at the opposite end so the first measurement replaces it: elevations -40 and 75
  // give min(90, -40) = -40 and max(-90, 75) = 75.
  rep.lowest_elevation = 90;
  rep.highest_elevation = -90;
  for (const Measurement& m : in.measurements) {
    rep.lowest_elevation = std::min(rep.lowest_elevation, m.elevation);
    rep.highest_elevation = std::max(rep.highest_elevation, m.elevation);
  }
  rep.rate = rate;
  return rep;
}

}  // namespace detail

// A new field needs a line here and a branch in parse, or it is lost on the way through the cache.
std::vector<std::string> Report::lines() const {
  std::vector<std::string> l;
  const auto list = [](const std::vector<unsigned>& v) {
    std::string s;
    for (unsigned a : v) {
      if (!s.empty()) s += ' ';
      s += std::to_string(a);
    }
    return s;
  };
  l.push_back("format: " + format);
  l.push_back("title: " + title);
  l.push_back("source_rate: " + std::to_string(source_rate));
  l.push_back("source_taps: " + std::to_string(source_taps));
  l.push_back("measured: " + std::to_string(measured));
  // Fractions are rounded to fixed decimals, so a parsed report can differ slightly from the one
  // written: a radius of 1.23456 comes back as 1.2346.
  l.push_back("radius_m: " + number(radius_m, 4));
  l.push_back("lowest_elevation: " + number(lowest_elevation, 3));
  l.push_back("highest_elevation: " + number(highest_elevation, 3));
  l.push_back("rate: " + std::to_string(rate));
  l.push_back("taps: " + std::to_string(taps));
  l.push_back("azimuths: " + list(azimuths));
  l.push_back("grid: " + std::to_string(grid));
  l.push_back("filled: " + std::to_string(filled));
  l.push_back("farthest_fill: " + number(farthest_fill, 3));
  l.push_back("least_energy_in_taps: " + number(least_energy_in_taps, 6));
  l.push_back("band_error_db: " + number(band_error_db, 3));
  l.push_back("clamped_delays: " + std::to_string(clamped_delays));
  l.push_back("itd_left_ms: " + number(itd_left_ms, 4));
  l.push_back("ild_left_db: " + number(ild_left_db, 3));
  l.push_back("itd_right_ms: " + number(itd_right_ms, 4));
  l.push_back("ild_right_db: " + number(ild_right_db, 3));
  return l;
}

// Lines may come in any order. Unknown keys are ignored and missing ones leave the field's
// default.
Report Report::parse(const std::vector<std::string>& lines) {
  Report r;
  for (const std::string& line : lines) {
    // Splits at the first ": " only, so a title such as "Head: large" keeps its own colon. A line
    // without the separator is skipped.
    const std::size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon), v = line.substr(colon + 2);
    // stoul and stod throw when the value does not start with a number or is out of range, and
    // nothing here catches that, so a damaged number ends the whole parse.
    const auto u = [&] { return static_cast<unsigned>(std::stoul(v)); };
    const auto d = [&] { return std::stod(v); };
    if (key == "format")
      r.format = v;
    else if (key == "title")
      r.title = v;
    else if (key == "source_rate")
      r.source_rate = u();
    else if (key == "source_taps")
      r.source_taps = u();
    else if (key == "measured")
      r.measured = u();
    else if (key == "radius_m")
      r.radius_m = d();
    else if (key == "lowest_elevation")
      r.lowest_elevation = d();
    else if (key == "highest_elevation")
      r.highest_elevation = d();
    else if (key == "rate")
      r.rate = u();
    else if (key == "taps")
      r.taps = u();
    else if (key == "azimuths") {
      // An empty list gives no entries, and reading stops at the first thing that is not a number.
      // Values are appended, so a repeated key would lengthen the list where other fields are
      // overwritten.
      std::istringstream in(v);
      for (unsigned a; in >> a;) r.azimuths.push_back(a);
    } else if (key == "grid")
      r.grid = u();
    else if (key == "filled")
      r.filled = u();
    else if (key == "farthest_fill")
      r.farthest_fill = d();
    else if (key == "least_energy_in_taps")
      r.least_energy_in_taps = d();
    else if (key == "band_error_db")
      r.band_error_db = d();
    else if (key == "clamped_delays")
      r.clamped_delays = u();
    else if (key == "itd_left_ms")
      r.itd_left_ms = d();
    else if (key == "ild_left_db")
      r.ild_left_db = d();
    else if (key == "itd_right_ms")
      r.itd_right_ms = d();
    else if (key == "ild_right_db")
      r.ild_right_db = d();
  }
  return r;
}

}  // namespace aldsound::hrtf
