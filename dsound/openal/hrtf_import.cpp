#include "dsound/openal/hrtf_import.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsound/openal/hrtf_parts.h"

namespace aldsound::hrtf {

using namespace detail;

namespace {

// A measurement at the device rate: its minimum-phase pair and their onset delays.
struct Prepared {
  std::vector<double> left, right;  // minimum phase
  double delay_left = 0, delay_right = 0;
};

Prepared prepare(const Measurement& m, unsigned from, unsigned rate) {
  const int range = static_cast<int>(std::ceil(0.0015 * rate));  // wider than any head
  const std::vector<double> l = resampled(m.left, from, rate);
  const std::vector<double> r = resampled(m.right, from, rate);
  Prepared p;
  p.left = minimum_phase(l);
  p.right = minimum_phase(r);
  // The interaural delay is the measurement's own (cross-correlation), less what the
  // minimum-phase pair already has; the leading ear keeps the measured onset.
  const double want = lag_of(l, r, range);
  const double have = lag_of(p.left, p.right, range);
  const double lead = static_cast<double>(std::min(onset(l), onset(r)));
  const double between = std::round(want - have);
  p.delay_left = between >= 0 ? lead : lead - between;
  p.delay_right = between >= 0 ? lead + between : lead;
  return p;
}

// Length: the shortest cut after which no response used, its energy restored, is off its
// whole minimum-phase response by more than kBandError in any octave band (or `taps` when
// given). The band error and the energy kept before that restoring are reported.
unsigned choose_length(const std::vector<Prepared>& prepared, const std::vector<std::size_t>& used,
                       unsigned rate, unsigned from, unsigned taps, unsigned build, Report& rep) {
  // Bands the measurement has sound in: below both Nyquist frequencies, clear of the
  // resampler's edge.
  const double top = 0.9 * std::min(rate, from) / 2.0;
  struct Ear {
    const std::vector<double>* h;
    double all;
    std::vector<double> bands;
  };
  std::vector<Ear> ears;
  for (std::size_t m : used)
    for (const auto* h : {&prepared[m].left, &prepared[m].right}) {
      const double all = energy(*h);
      if (all > 0) ears.push_back({h, all, band_levels(*h, h->size(), rate, top)});
    }
  // A few responses (the far ear's quietest) never settle: the measure is the 95th
  // percentile of the responses' worst bands.
  const auto worst_band_error = [&](unsigned t) {
    std::vector<double> worst;
    for (const Ear& e : ears) {
      const double kept = energy(*e.h, t);
      double w = 0;
      if (kept > 0) {
        const double restore = 10 * std::log10(e.all / kept);
        const std::vector<double> b = band_levels(*e.h, t, rate, top);
        for (std::size_t i = 0; i < b.size(); ++i)
          w = std::max(w, std::abs(b[i] + restore - e.bands[i]));
      }
      worst.push_back(w);
    }
    if (worst.empty()) return 0.0;
    const std::size_t at = worst.size() * 95 / 100;
    std::nth_element(worst.begin(), worst.begin() + static_cast<std::ptrdiff_t>(at), worst.end());
    return worst[at];
  };
  unsigned chosen = build;
  if (taps == 0) {
    for (unsigned t = 8; t < build; t += 8)
      if (worst_band_error(t) <= kBandError) {
        chosen = t;
        break;
      }
  }
  rep.band_error_db = worst_band_error(chosen);
  double least = 1;
  for (std::size_t m : used)
    for (const auto* h : {&prepared[m].left, &prepared[m].right}) {
      const double all = energy(*h);
      if (all > 0) least = std::min(least, energy(*h, chosen) / all);
    }
  rep.least_energy_in_taps = least;
  return chosen;
}

// The grid's responses at 24 bits, `build` taps each, delays from zero; a set whose onsets
// spread wider than the format holds is clamped.
mhr::DataSet write_set(const std::vector<Prepared>& prepared,
                       const std::vector<std::size_t>& source, const mhr::Field& field,
                       unsigned rate, unsigned build, Report& rep) {
  double first = 1e9;
  for (std::size_t m : source)
    first = std::min({first, prepared[m].delay_left, prepared[m].delay_right});
  // One scale for the whole set (so levels between directions and ears stay as measured):
  // the loudest ear's response at 0.9 of full scale in energy, so no peak clips.
  double loudest = 0;
  for (std::size_t m : source)
    loudest = std::max({loudest, energy(prepared[m].left), energy(prepared[m].right)});
  const double scale = loudest > 0 ? std::sqrt(0.9 / loudest) : 1;
  mhr::DataSet s;
  s.rate = rate;
  s.bits = 24;
  s.channels = 2;
  s.taps = build;
  s.fields.push_back(field);
  const double full_scale = 8388607.0;
  for (std::size_t m : source) {
    const Prepared& p = prepared[m];
    for (unsigned t = 0; t < build; ++t)
      for (const auto* h : {&p.left, &p.right})
        s.coefficients.push_back(static_cast<std::int32_t>(
            std::clamp(std::round((*h)[t] * scale * full_scale), -full_scale, full_scale)));
    for (double d : {p.delay_left, p.delay_right}) {
      double v = std::round(d - first);
      if (v > kMaxDelay) {
        v = kMaxDelay;
        ++rep.clamped_delays;
      }
      s.delays.push_back(static_cast<std::uint8_t>(v));
    }
  }
  return s;
}

}  // namespace

Converted convert(const MeasuredSet& in, unsigned rate, unsigned taps) {
  if (taps != 0 && (taps % 8 != 0 || taps < 8 || taps > kMaxPlayedTaps))
    throw std::invalid_argument("taps must be a multiple of 8 from 8 to " +
                                std::to_string(kMaxPlayedTaps));
  const unsigned build = taps ? taps : kMaxPlayedTaps;
  Converted out;
  Report& rep = out.report;
  rep = report_of(in, rate);
  std::vector<Unit> dirs;
  for (const Measurement& m : in.measurements) dirs.push_back(unit(m.azimuth, m.elevation));
  std::vector<std::size_t> source;  // measurement per grid direction
  const mhr::Field field = lay_grid(in, dirs, source, rep);
  // Only the measurements the grid uses: a dense set has many more than it.
  std::vector<std::size_t> used(source);
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());
  std::vector<Prepared> prepared(in.measurements.size());
  for (std::size_t index : used) prepared[index] = prepare(in.measurements[index], in.rate, rate);
  const unsigned chosen = choose_length(prepared, used, rate, in.rate, taps, build, rep);
  mhr::DataSet& s = out.set;
  s = write_set(prepared, source, field, rate, build, rep);
  if (chosen < build) {
    // The cut keeps each response's energy; a short fade keeps it from ringing.
    s = mhr::shortened(s, chosen, std::min(4u, chosen / 2));
  }
  rep.taps = s.taps;
  interaural_at(s, 270, rep.itd_left_ms, rep.ild_left_db);
  interaural_at(s, 90, rep.itd_right_ms, rep.ild_right_db);
  return out;
}

// The file's first bytes decide how it is read, so its extension does not matter.
Converted convert_file(const std::string& path, unsigned rate, unsigned taps) {
  const std::vector<std::uint8_t> head = head_of(path, 8);
  static const std::uint8_t kHdf5[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
  if (head.size() == 8 && std::memcmp(head.data(), "MinPHR02", 8) == 0) {
    mhr::DataSet s;
    try {
      s = mhr::read_file(path);
    } catch (const mhr::FormatError& e) {
      // Callers then meet one exception type for a bad input file, whichever reader found the
      // fault.
      throw InputError(e.what());
    }
    // Longer responses crash this OpenAL Soft: cut, energy kept.
    if (s.taps > kMaxPlayedTaps) s = mhr::shortened(s, kMaxPlayedTaps, 4);
    // Needed on both ways below: the direct one takes the distance and the number of directions
    // from it.
    MeasuredSet measured = measured_from_mhr(s);
    Converted c;
    // Already at the wanted rate: the set keeps its own grid, delays and fields, and only the
    // report is filled in.
    if (s.rate == rate && taps == 0) {
      c.set = s;
      c.report.format = "mhr";
      c.report.source_rate = c.report.rate = s.rate;
      c.report.source_taps = c.report.taps = s.taps;
      c.report.measured = c.report.grid = static_cast<unsigned>(s.responses());
      c.report.radius_m = measured.radius_m;
      c.report.lowest_elevation = -90;
      c.report.highest_elevation = 90;
      c.report.azimuths = s.fields.back().azimuths;
      // `measured` holds the last field alone, so the grid count then agrees with the azimuths
      // listed above, which are from that field too.
      if (s.fields.size() > 1) c.report.grid = static_cast<unsigned>(measured.measurements.size());
      interaural_at(s, 270, c.report.itd_left_ms, c.report.ild_left_db);
      interaural_at(s, 90, c.report.itd_right_ms, c.report.ild_right_db);
    } else {
      c = convert(measured, rate, taps);
    }
    c.report.source = path;
    return c;
  }
  if (head.size() < 8 || std::memcmp(head.data(), kHdf5, 8) != 0)
    throw InputError(path +
                     ": neither a SOFA file (no HDF5 signature) nor an OpenAL Soft "
                     ".mhr data set (no MinPHR02 magic)");
  Converted c = convert(read_sofa(path), rate, taps);
  // convert() never sees the path, so the source is filled in here.
  c.report.source = path;
  return c;
}

// A positive time difference means the right ear hears the sound later, a positive level
// difference that the left ear is louder. Both are 0 for a set without fields.
void interaural_at(const mhr::DataSet& s, double azimuth, double& itd_ms, double& ild_db) {
  itd_ms = ild_db = 0;
  if (s.fields.empty()) return;
  // The last field the file lists, as the conversion takes it; one field is the usual case.
  std::size_t first = 0;
  for (std::size_t f = 0; f + 1 < s.fields.size(); ++f)
    for (unsigned a : s.fields[f].azimuths) first += a;
  const mhr::Field& field = s.fields.back();
  const std::size_t rings = field.azimuths.size();
  // The middle ring is the horizon when the number of rings is odd, as with the 37 made here,
  // where it is ring 18.
  const std::size_t horizon = rings / 2;
  std::size_t at = first;
  for (std::size_t e = 0; e < horizon; ++e) at += field.azimuths[e];
  const unsigned count = field.azimuths[horizon];
  const auto index = [&](double az) {
    // Rounds to the nearest grid point: 270 degrees on a ring of 72 is index 54. The remainder
    // brings 360 back to 0.
    return static_cast<std::size_t>(std::lround(az / 360.0 * count)) % count;
  };
  const auto channels = static_cast<std::size_t>(s.channels);
  const std::size_t r = at + index(azimuth);
  // A mono set has only left ears, so the right ear at 270 degrees is read from the response at
  // 90.
  const std::size_t mirrored = at + index(360 - azimuth);
  const auto ear_energy = [&](std::size_t response, std::size_t c) {
    double e = 0;
    for (unsigned t = 0; t < s.taps; ++t) {
      const double v = s.coefficients[(response * s.taps + t) * channels + c];
      e += v * v;
    }
    return e;
  };
  const std::size_t right_response = channels == 2 ? r : mirrored;
  const std::size_t right_channel = channels == 2 ? 1 : 0;
  const double dl = s.delays[r * channels],
               dr = s.delays[right_response * channels + right_channel];
  // Counts only the stored delays, not a lag inside the responses themselves: 0 and 32 samples at
  // 48000 Hz give 0.667 ms.
  itd_ms = (dr - dl) * 1000.0 / s.rate;
  const double el = ear_energy(r, 0), er = ear_energy(right_response, right_channel);
  // Energies are already squared, hence the factor 10: a hundredfold ratio is 20 dB. A silent ear
  // has no logarithm and gives 0.
  ild_db = el > 0 && er > 0 ? 10 * std::log10(el / er) : 0;
}

}  // namespace aldsound::hrtf
