// Measured sets as files hold them: SOFA through libmysofa, or an .mhr; and their checks.
#if K3D_HAVE_MYSOFA
#include <mysofa.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>

#include "dsound/openal/hrtf_parts.h"

namespace aldsound::hrtf {

using namespace detail;

namespace {

#if K3D_HAVE_MYSOFA
// Turns the contents of an HRTF file into a MeasuredSet: directions counterclockwise in degrees
// and, for each ear, the response as doubles with its delay put in front as zeros. With libmysofa
// built in, read_sofa has check_sofa_reads try the file first, then loads it and hands it to
// measured_from_loaded, which checks the fields before it makes the positions spherical and copies
// them out. measured_from_mhr brings an already decoded .mhr to the same form. Without libmysofa,
// read_sofa throws for any path. A refusal is an InputError whose text begins with the path.
const char* attribute(MYSOFA_ATTRIBUTE* a, const char* name) {
  for (; a; a = a->next)
    if (a->name && std::strcmp(a->name, name) == 0) return a->value;
  return nullptr;
}

// Lets a unique_ptr own the loaded set, so it is released even when a check throws halfway through
// the import.
struct SofaFree {
  void operator()(MYSOFA_HRTF* h) const { mysofa_free(h); }
};

#endif

}  // namespace

namespace detail {

// Returns at most the first `n` bytes. A shorter file gives a shorter vector and an empty one
// gives none, so a caller must look at the size before it indexes.
std::vector<std::uint8_t> head_of(const std::string& path, std::size_t n) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InputError(path + ": cannot open");
  std::vector<std::uint8_t> b(n);
  in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(n));
  b.resize(static_cast<std::size_t>(in.gcount()));
  return b;
}

// Undoes the .mhr packing: samples go back to fractions of full scale, and each delay becomes
// leading zeros, so later steps see one waveform per ear whichever kind of file it came from.
MeasuredSet measured_from_mhr(const mhr::DataSet& s) {
  MeasuredSet m;
  m.format = "mhr";
  m.rate = s.rate;
  m.taps = s.taps;
  m.radius_m = s.fields.empty() ? 1 : s.fields.back().distance_mm / 1000.0;
  // One field, the last the file lists: the converted set has one.
  const auto channels = static_cast<std::size_t>(s.channels);
  // The largest positive sample, which maps to 1.0: 32767 for 16 bits, 8388607 for 24.
  const double full_scale = static_cast<double>((1 << (s.bits - 1)) - 1);
  std::size_t first = 0;
  // Responses of all fields lie one after another, so the last field starts after the sum of the
  // earlier fields' azimuth counts. With one earlier field of rings 1, 4 and 1, it starts at
  // response 6.
  for (std::size_t f = 0; f + 1 < s.fields.size(); ++f)
    for (unsigned a : s.fields[f].azimuths) first += a;
  const mhr::Field& field = s.fields.back();
  std::size_t r = first;
  for (std::size_t e = 0; e < field.azimuths.size(); ++e) {
    const unsigned count = field.azimuths[e];
    for (unsigned a = 0; a < count; ++a) {
      Measurement meas;
      meas.elevation = grid_elevation(e, field.azimuths.size());
      // The .mhr counts azimuths clockwise and a Measurement counterclockwise, hence the minus: in
      // a ring of 72, a = 18 gives -90, which is the right side.
      meas.azimuth = -360.0 * a / count;
      const auto ear = [&](std::size_t response, std::size_t c) {
        // Delays hold one entry per response and channel. A delay of 20 with 32 taps gives 52
        // values, so an ear can be longer than `taps`, and the two ears can differ in length.
        std::vector<double> h(s.delays[response * channels + c], 0.0);
        for (unsigned t = 0; t < s.taps; ++t)
          h.push_back(s.coefficients[(response * s.taps + t) * channels + c] / full_scale);
        return h;
      };
      // In a mono ring of 24, the right ear at a = 6 is the left one at 18. The modulo keeps a = 0
      // on itself, where 24 - 0 would run into the next ring.
      meas.left = ear(r + a, 0);
      // A mono set holds the left ear; the right ear is the left at the mirrored azimuth.
      meas.right = channels == 2 ? ear(r + a, 1) : ear(r + (count - a) % count, 0);
      m.measurements.push_back(std::move(meas));
    }
    r += count;
  }
  return m;
}

}  // namespace detail

#if K3D_HAVE_MYSOFA

// The text carries no path; callers put it in front. A code without a case here still shows its
// number.
std::string mysofa_error_text(int code) {
  switch (code) {
    case MYSOFA_OK: return "no error";
    case MYSOFA_INTERNAL_ERROR: return "libmysofa failed inside (internal error)";
    case MYSOFA_INVALID_FORMAT:
      return "not a SOFA file, or a damaged or truncated one (invalid format)";
    case MYSOFA_UNSUPPORTED_FORMAT:
      return "a SOFA/HDF5 layout libmysofa cannot read (unsupported format)";
    case MYSOFA_NO_MEMORY: return "out of memory while reading";
    case MYSOFA_READ_ERROR: return "the file could not be read (read error, or it ends too early)";
    case MYSOFA_INVALID_ATTRIBUTES:
      return "its attributes are not those of a SimpleFreeFieldHRIR SOFA file";
    case MYSOFA_INVALID_DIMENSIONS:
      return "its dimensions (measurements, receivers, samples) do not fit its data";
    case MYSOFA_INVALID_DIMENSION_LIST: return "a variable's dimensions are not the convention's";
    case MYSOFA_INVALID_COORDINATE_TYPE:
      return "a position has a coordinate type other than cartesian or spherical";
    case MYSOFA_ONLY_EMITTER_WITH_ECI_SUPPORTED:
      return "its emitter positions are not one per emitter (E x C x I)";
    case MYSOFA_ONLY_DELAYS_WITH_IR_OR_MR_SUPPORTED:
      return "its delays are neither one per ear nor one per measurement and ear";
    case MYSOFA_ONLY_THE_SAME_SAMPLING_RATE_SUPPORTED:
      return "its measurements have different sampling rates";
    case MYSOFA_RECEIVERS_WITH_RCI_SUPPORTED:
      return "its ear positions are not one per ear (R x C x I)";
    case MYSOFA_RECEIVERS_WITH_CARTESIAN_SUPPORTED: return "its ear positions are not cartesian";
    case MYSOFA_INVALID_RECEIVER_POSITIONS:
      return "its two ears are not left and right of the head (receiver positions)";
    case MYSOFA_ONLY_SOURCES_WITH_MC_SUPPORTED:
      return "its source positions are not one per measurement (M x C)";
    default: return "libmysofa error " + std::to_string(code);
  }
}

MeasuredSet read_sofa(const std::string& path, int seconds) {
  // This has to come before mysofa_load, which runs in this process with no time limit of its own.
  check_sofa_reads(path, seconds);
  int error = 0;
  std::unique_ptr<MYSOFA_HRTF, SofaFree> h(mysofa_load(path.c_str(), &error));
  if (!h || error != MYSOFA_OK) throw InputError(path + ": " + mysofa_error_text(error));
  return measured_from_loaded(h.get(), path);
}

namespace {

// What the import needs of a loaded set that libmysofa's own check does not say as plainly:
// ours first, each naming the field.
void check_loaded(MYSOFA_HRTF* h, const std::string& path) {
  const char* convention = attribute(h->attributes, "SOFAConventions");
  if (!convention || std::strcmp(convention, "SimpleFreeFieldHRIR") != 0)
    throw InputError(path + ": a SOFA file of the convention " +
                     (convention ? std::string("\"") + convention + "\"" : "(none named)") +
                     "; only SimpleFreeFieldHRIR (head-related impulse responses) is read");
  if (h->R != 2)
    throw InputError(path + ": holds " + std::to_string(h->R) + (h->R == 1 ? " ear" : " ears") +
                     " (receivers); two, left and right, are needed");
  // libmysofa loads only floating-point values, and its check calls a rate it did not load
  // "different sampling rates".
  if (h->DataSamplingRate.elements < 1 || !h->DataSamplingRate.values)
    throw InputError(path +
                     ": Data.SamplingRate is missing, or not held as floating-point numbers "
                     "as the convention has it");
  // Runs after the checks above because its error codes would name the same faults less exactly.
  // What follows covers what it may still accept.
  const int error = mysofa_check(h);
  if (error != MYSOFA_OK) throw InputError(path + ": " + mysofa_error_text(error));
  // Written as negated comparisons so that a NaN rate, which fails every comparison, is refused
  // too.
  if (!(h->DataSamplingRate.values[0] >= 8000) || !(h->DataSamplingRate.values[0] <= 192000))
    throw InputError(path + ": Data.SamplingRate " + number(h->DataSamplingRate.values[0], 1) +
                     " Hz is outside 8000..192000 Hz");
  // ear_of indexes Data.IR as measurement, ear, sample without a bounds check, so the element
  // count has to match these dimensions exactly.
  if (h->M < 1 || h->N < 1 || h->DataIR.elements != h->M * h->R * h->N)
    throw InputError(path + ": " + mysofa_error_text(MYSOFA_INVALID_DIMENSIONS));
  // Its check lets a position variable it did not load (not floating-point) through.
  if (h->SourcePosition.elements != h->M * 3 || !h->SourcePosition.values)
    throw InputError(path +
                     ": SourcePosition does not hold three floating-point coordinates per "
                     "measurement");
}

// One ear of measurement `m`: its delay (Data.Delay, in samples) as leading zeros, then its
// response.
std::vector<double> ear_of(MYSOFA_HRTF* h, unsigned m, unsigned r, const std::string& path) {
  const float* delays = h->DataDelay.values;
  // Data.Delay comes either as a pair for each measurement or as one pair shared by all. For
  // measurement 3, right ear, the first form reads delays[7] and the second delays[1]. With no
  // delays loaded, the delay stays 0.
  const bool per_measurement = h->DataDelay.elements == h->M * h->R;
  double delay = 0;
  if (delays && h->DataDelay.elements >= 2) delay = delays[(per_measurement ? m * 2 : 0) + r];
  // Checked before the rounding below, since the delay sets how many zeros are allocated and
  // lround has no usable result for a NaN.
  if (!std::isfinite(delay) || delay < 0 || delay > 4096)
    throw InputError(path + ": measurement " + std::to_string(m) + " has a delay of " +
                     number(delay, 1) + " samples, outside 0..4096 (Data.Delay)");
  // Fractions of a sample are lost here: a delay of 12.4 becomes 12 zeros.
  std::vector<double> ir(static_cast<std::size_t>(std::lround(delay)), 0.0);
  const float* v = h->DataIR.values + (static_cast<std::size_t>(m) * 2 + r) * h->N;
  for (unsigned i = 0; i < h->N; ++i) {
    if (!std::isfinite(v[i]))
      throw InputError(path + ": measurement " + std::to_string(m) +
                       " holds a value that is not a number (Data.IR)");
    ir.push_back(v[i]);
  }
  return ir;
}

// The set's distance is the measurements' median one, and every measurement is at it.
void check_sphere(MeasuredSet& set, const std::vector<double>& radii, const std::string& path) {
  std::vector<double> sorted = radii;
  // Only the middle element has to be in place, so a full sort is not needed. For an even count
  // this is the upper of the two middle distances. A median keeps a few stray distances from
  // moving the radius.
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2),
                   sorted.end());
  set.radius_m = sorted[sorted.size() / 2];
  if (!(set.radius_m > 0.01) || !std::isfinite(set.radius_m))
    throw InputError(path + ": its source positions are not around the listener (distance " +
                     number(set.radius_m, 3) + " m in SourcePosition)");
  // Directions and silence are checked before the distances are compared, so a file with both
  // faults is reported for the former.
  check_measured(set, path);
  // The tolerance is 5 % of the radius plus 1 mm: at 1.2 m a measurement may be off by 61 mm.
  for (std::size_t m = 0; m < radii.size(); ++m)
    if (std::abs(radii[m] - set.radius_m) > 0.05 * set.radius_m + 0.001) {
      const auto [lo, hi] = std::minmax_element(radii.begin(), radii.end());
      throw InputError(path + ": its source positions are not on a sphere (distances " +
                       number(*lo, 3) + " to " + number(*hi, 3) +
                       " m); one measured distance is needed");
    }
}

}  // namespace

MeasuredSet measured_from_loaded(MYSOFA_HRTF* h, const std::string& path) {
  // Must precede the conversion and the loop below, which read SourcePosition in threes and take
  // the rate without testing again.
  check_loaded(h, path);
  mysofa_tospherical(h);
  MeasuredSet set;
  set.format = "SOFA SimpleFreeFieldHRIR";
  const char* title = attribute(h->attributes, "Title");
  const char* database = attribute(h->attributes, "DatabaseName");
  // An empty Title counts as missing and gives way to DatabaseName; with neither, the title is
  // empty.
  set.title = title && *title ? title : database ? database : "";
  // A report keeps the title on a single "key: value" line, which a line break would split.
  for (char& c : set.title)
    if (c == '\n' || c == '\r') c = ' ';
  set.rate = static_cast<unsigned>(std::lround(h->DataSamplingRate.values[0]));
  // The stored response length only; the zeros ear_of puts in front for the delay are not counted.
  set.taps = h->N;
  std::vector<double> radii;
  for (unsigned m = 0; m < h->M; ++m) {
    Measurement meas;
    meas.azimuth = h->SourcePosition.values[3 * m];
    meas.elevation = h->SourcePosition.values[3 * m + 1];
    radii.push_back(h->SourcePosition.values[3 * m + 2]);
    meas.left = ear_of(h, m, 0, path);
    meas.right = ear_of(h, m, 1, path);
    set.measurements.push_back(std::move(meas));
  }
  check_sphere(set, radii, path);
  return set;
}

#else

// This build reads no SOFA files (no libmysofa): a set comes as an .mhr, made by sofa2mhr.
MeasuredSet read_sofa(const std::string& path, int) {
  // Thrown without opening the file. The signature is the same as in the libmysofa branch, so
  // callers need no condition of their own.
  throw InputError(path +
                   ": a SOFA file, which this build does not read; convert it to an .mhr "
                   "(sofa2mhr FILE.sofa FILE.mhr) and name that");
}

#endif

void check_measured(const MeasuredSet& set, const std::string& path) {
  if (set.measurements.empty()) throw InputError(path + ": holds no measurements");
  for (std::size_t i = 0; i < set.measurements.size(); ++i) {
    const Measurement& m = set.measurements[i];
    const std::string which = path + ": SourcePosition of measurement " + std::to_string(i);
    if (!std::isfinite(m.azimuth))
      throw InputError(which + " is not a direction (azimuth " + number(m.azimuth, 1) + ")");
    // The extra 0.001 degree lets through poles that rounding has pushed slightly past 90.
    // Azimuths need only be finite, as any angle is a direction.
    if (!std::isfinite(m.elevation) || m.elevation < -90.001 || m.elevation > 90.001)
      throw InputError(which + " is not a direction (elevation " + number(m.elevation, 1) + ")");
  }
  // One ear with sound in one direction is enough to pass; single silent responses are not
  // refused.
  double loud = 0;
  for (const Measurement& m : set.measurements)
    loud = std::max({loud, energy(m.left), energy(m.right)});
  if (!(loud > 0)) throw InputError(path + ": every response is silent");
}

}  // namespace aldsound::hrtf
