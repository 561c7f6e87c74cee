#include "dsound/openal/hrtf_import.h"

#if K3D_HAVE_MYSOFA
#include <mysofa.h>
#endif
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <fstream>
#include <memory>
#include <numbers>
#include <numeric>
#include <sstream>

namespace aldsound::hrtf {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr unsigned kMaxDelay = 63;   // the format's delay byte, as OpenAL reads it
constexpr unsigned kGridRings = 37;  // -90..+90 in 5 degree steps
constexpr std::size_t kFft = 4096;   // long enough that the cepstrum does not fold

using Complex = std::complex<double>;

void fft(std::vector<Complex>& a, bool inverse) {
  const std::size_t n = a.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const double angle = 2 * kPi / static_cast<double>(len) * (inverse ? 1 : -1);
    const Complex step(std::cos(angle), std::sin(angle));
    for (std::size_t i = 0; i < n; i += len) {
      Complex w(1);
      for (std::size_t k = 0; k < len / 2; ++k) {
        const Complex u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= step;
      }
    }
  }
  if (inverse)
    for (Complex& x : a) x /= static_cast<double>(n);
}

// The response with the same magnitude whose energy comes first (folded real cepstrum).
std::vector<double> minimum_phase(const std::vector<double>& h) {
  std::vector<Complex> x(kFft);
  for (std::size_t i = 0; i < h.size() && i < kFft; ++i) x[i] = h[i];
  fft(x, false);
  double peak = 0;
  for (const Complex& v : x) peak = std::max(peak, std::abs(v));
  // A floor 100 dB down: a deep notch would otherwise dominate the cepstrum.
  const double floor = std::max(peak * 1e-5, 1e-300);
  for (Complex& v : x) v = std::log(std::max(std::abs(v), floor));
  fft(x, true);
  for (std::size_t i = 1; i < kFft / 2; ++i) x[i] *= 2.0;
  for (std::size_t i = kFft / 2 + 1; i < kFft; ++i) x[i] = 0;
  x[0] = x[0].real();
  x[kFft / 2] = x[kFft / 2].real();
  fft(x, false);
  for (Complex& v : x) v = std::exp(v);
  fft(x, true);
  // Past the input's own length it holds nothing of weight.
  std::vector<double> out(std::min(kFft / 2, std::max<std::size_t>(h.size(), 256)));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = x[i].real();
  return out;
}

std::vector<double> resampled(const std::vector<double>& in, unsigned from, unsigned to) {
  if (from == to) return in;
  // Zeros around the response so the converter's filter has room on both sides.
  constexpr std::size_t kPad = 64;
  std::vector<double> padded(kPad, 0.0);
  padded.insert(padded.end(), in.begin(), in.end());
  padded.insert(padded.end(), kPad, 0.0);
  std::vector<double> out(
      static_cast<std::size_t>(std::ceil(static_cast<double>(padded.size()) * to / from)) + 1);
  std::size_t done = 0;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, 0);
  const soxr_error_t error = soxr_oneshot(from, to, 1, padded.data(), padded.size(), nullptr,
                                          out.data(), out.size(), &done, &io, &q, nullptr);
  if (error) throw std::runtime_error(std::string("libsoxr: ") + error);
  out.resize(done);
  return out;
}

double energy(const std::vector<double>& h, std::size_t n = SIZE_MAX) {
  double e = 0;
  for (std::size_t i = 0; i < h.size() && i < n; ++i) e += h[i] * h[i];
  return e;
}

// Where the response starts: its first sample a tenth of its peak or more.
std::size_t onset(const std::vector<double>& h) {
  double peak = 0;
  for (double v : h) peak = std::max(peak, std::abs(v));
  for (std::size_t i = 0; i < h.size(); ++i)
    if (std::abs(h[i]) >= 0.1 * peak) return i;
  return 0;
}

// The lag (samples, fractional) by which `b` follows `a`, at the peak of their
// cross-correlation within +-`range`, which is what a listener's ears compare.
double lag_of(const std::vector<double>& a, const std::vector<double>& b, int range) {
  const auto n = static_cast<int>(std::min(a.size(), b.size()));
  std::vector<double> c(static_cast<std::size_t>(2 * range + 1));
  const double* pa = a.data();
  const double* pb = b.data();
  for (int k = -range; k <= range; ++k) {
    double s = 0;
    for (int i = std::max(0, -k), end = std::min(n, n - k); i < end; ++i) s += pa[i] * pb[i + k];
    c[static_cast<std::size_t>(k + range)] = s;
  }
  const auto best = static_cast<int>(std::max_element(c.begin(), c.end()) - c.begin());
  double frac = 0;
  if (best > 0 && best < 2 * range) {
    const double l = c[static_cast<std::size_t>(best - 1)], m = c[static_cast<std::size_t>(best)],
                 r = c[static_cast<std::size_t>(best + 1)];
    const double d = l - 2 * m + r;
    if (d < 0) frac = 0.5 * (l - r) / d;
  }
  return best - range + frac;
}

// Octave-band levels (dB) from 250 Hz up to the highest octave below `top` Hz.
std::vector<double> band_levels(const std::vector<double>& h, std::size_t n, unsigned rate,
                                double top) {
  constexpr std::size_t kSize = 512;
  std::vector<Complex> x(kSize);
  for (std::size_t i = 0; i < n && i < h.size() && i < kSize; ++i) x[i] = h[i];
  fft(x, false);
  std::vector<double> levels;
  for (double centre = 250; centre * std::sqrt(2.0) <= top; centre *= 2) {
    double e = 1e-30;
    for (std::size_t k = 1; k < kSize / 2; ++k) {
      const double f = static_cast<double>(k) * rate / kSize;
      if (f >= centre / std::sqrt(2.0) && f < centre * std::sqrt(2.0)) e += std::norm(x[k]);
    }
    levels.push_back(10 * std::log10(e));
  }
  return levels;
}

struct Unit {
  double x, y, z;
};

Unit unit(double azimuth, double elevation) {
  const double a = azimuth * kPi / 180, e = elevation * kPi / 180;
  return {std::cos(e) * std::cos(a), std::cos(e) * std::sin(a), std::sin(e)};
}

double angle_between(const Unit& p, const Unit& q) {
  const double d = std::clamp(p.x * q.x + p.y * q.y + p.z * q.z, -1.0, 1.0);
  return std::acos(d) * 180 / kPi;
}

unsigned ring_azimuths(double elevation) {
  if (std::abs(elevation) > 89.9) return 1;
  // 72 on the horizon (5 degrees), fewer towards the poles; a multiple of 4 so that the
  // front, the sides and the back are grid points on every ring.
  return std::max(4u,
                  4u * static_cast<unsigned>(std::lround(18 * std::cos(elevation * kPi / 180))));
}

double grid_elevation(std::size_t ring, std::size_t rings) {
  return -90.0 + 180.0 * static_cast<double>(ring) / static_cast<double>(rings - 1);
}

std::string number(double v, int decimals) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  return b;
}

#if K3D_HAVE_MYSOFA
const char* attribute(MYSOFA_ATTRIBUTE* a, const char* name) {
  for (; a; a = a->next)
    if (a->name && std::strcmp(a->name, name) == 0) return a->value;
  return nullptr;
}

struct SofaFree {
  void operator()(MYSOFA_HRTF* h) const { mysofa_free(h); }
};

#endif

std::vector<std::uint8_t> head_of(const std::string& path, std::size_t n) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InputError(path + ": cannot open");
  std::vector<std::uint8_t> b(n);
  in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(n));
  b.resize(static_cast<std::size_t>(in.gcount()));
  return b;
}

MeasuredSet measured_from_mhr(const mhr::DataSet& s) {
  MeasuredSet m;
  m.format = "mhr";
  m.rate = s.rate;
  m.taps = s.taps;
  m.radius_m = s.fields.empty() ? 1 : s.fields.back().distance_mm / 1000.0;
  // One field, the last the file lists: the converted set has one.
  const auto channels = static_cast<std::size_t>(s.channels);
  const double full_scale = static_cast<double>((1 << (s.bits - 1)) - 1);
  std::size_t first = 0;
  for (std::size_t f = 0; f + 1 < s.fields.size(); ++f)
    for (unsigned a : s.fields[f].azimuths) first += a;
  const mhr::Field& field = s.fields.back();
  std::size_t r = first;
  for (std::size_t e = 0; e < field.azimuths.size(); ++e) {
    const unsigned count = field.azimuths[e];
    for (unsigned a = 0; a < count; ++a) {
      Measurement meas;
      meas.elevation = grid_elevation(e, field.azimuths.size());
      meas.azimuth = -360.0 * a / count;
      const auto ear = [&](std::size_t response, std::size_t c) {
        std::vector<double> h(s.delays[response * channels + c], 0.0);
        for (unsigned t = 0; t < s.taps; ++t)
          h.push_back(s.coefficients[(response * s.taps + t) * channels + c] / full_scale);
        return h;
      };
      meas.left = ear(r + a, 0);
      // A mono set holds the left ear; the right ear is the left at the mirrored azimuth.
      meas.right = channels == 2 ? ear(r + a, 1) : ear(r + (count - a) % count, 0);
      m.measurements.push_back(std::move(meas));
    }
    r += count;
  }
  return m;
}

}  // namespace

#if K3D_HAVE_MYSOFA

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
  const int error = mysofa_check(h);
  if (error != MYSOFA_OK) throw InputError(path + ": " + mysofa_error_text(error));
  if (!(h->DataSamplingRate.values[0] >= 8000) || !(h->DataSamplingRate.values[0] <= 192000))
    throw InputError(path + ": Data.SamplingRate " + number(h->DataSamplingRate.values[0], 1) +
                     " Hz is outside 8000..192000 Hz");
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
  const bool per_measurement = h->DataDelay.elements == h->M * h->R;
  double delay = 0;
  if (delays && h->DataDelay.elements >= 2) delay = delays[(per_measurement ? m * 2 : 0) + r];
  if (!std::isfinite(delay) || delay < 0 || delay > 4096)
    throw InputError(path + ": measurement " + std::to_string(m) + " has a delay of " +
                     number(delay, 1) + " samples, outside 0..4096 (Data.Delay)");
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
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2),
                   sorted.end());
  set.radius_m = sorted[sorted.size() / 2];
  if (!(set.radius_m > 0.01) || !std::isfinite(set.radius_m))
    throw InputError(path + ": its source positions are not around the listener (distance " +
                     number(set.radius_m, 3) + " m in SourcePosition)");
  check_measured(set, path);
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
  check_loaded(h, path);
  mysofa_tospherical(h);
  MeasuredSet set;
  set.format = "SOFA SimpleFreeFieldHRIR";
  const char* title = attribute(h->attributes, "Title");
  const char* database = attribute(h->attributes, "DatabaseName");
  set.title = title && *title ? title : database ? database : "";
  for (char& c : set.title)
    if (c == '\n' || c == '\r') c = ' ';
  set.rate = static_cast<unsigned>(std::lround(h->DataSamplingRate.values[0]));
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
    if (!std::isfinite(m.elevation) || m.elevation < -90.001 || m.elevation > 90.001)
      throw InputError(which + " is not a direction (elevation " + number(m.elevation, 1) + ")");
  }
  double loud = 0;
  for (const Measurement& m : set.measurements)
    loud = std::max({loud, energy(m.left), energy(m.right)});
  if (!(loud > 0)) throw InputError(path + ": every response is silent");
}

namespace {

Report report_of(const MeasuredSet& in, unsigned rate) {
  Report rep;
  rep.format = in.format;
  rep.title = in.title;
  rep.source_rate = in.rate;
  rep.source_taps = in.taps;
  rep.measured = static_cast<unsigned>(in.measurements.size());
  rep.radius_m = in.radius_m;
  rep.lowest_elevation = 90;
  rep.highest_elevation = -90;
  for (const Measurement& m : in.measurements) {
    rep.lowest_elevation = std::min(rep.lowest_elevation, m.elevation);
    rep.highest_elevation = std::max(rep.highest_elevation, m.elevation);
  }
  rep.rate = rate;
  return rep;
}

// Nearest neighbours among directions in O(log n) each: a k-d tree over their unit vectors.
class DirectionTree {
 public:
  explicit DirectionTree(const std::vector<Unit>& dirs) : dirs_(dirs), order_(dirs.size()) {
    std::iota(order_.begin(), order_.end(), std::size_t{0});
    build(0, order_.size(), 0);
  }
  // The angle (degrees) from direction i to the nearest other one; there are at least two.
  double nearest_angle(std::size_t i) const {
    std::size_t best = i == 0 ? 1 : 0;
    double best_d2 = distance2(dirs_[i], dirs_[best]);
    search(0, order_.size(), 0, i, best, best_d2);
    return angle_between(dirs_[i], dirs_[best]);
  }

 private:
  static double along(const Unit& u, int axis) { return axis == 0 ? u.x : axis == 1 ? u.y : u.z; }
  static double distance2(const Unit& p, const Unit& q) {
    const double x = p.x - q.x, y = p.y - q.y, z = p.z - q.z;
    return x * x + y * y + z * z;
  }
  // order_[lo, hi) split at its middle along `axis`, each half along the next axis.
  void build(std::size_t lo, std::size_t hi, int axis) {
    if (hi - lo <= 1) return;
    const std::size_t mid = lo + (hi - lo) / 2;
    std::nth_element(order_.begin() + static_cast<std::ptrdiff_t>(lo),
                     order_.begin() + static_cast<std::ptrdiff_t>(mid),
                     order_.begin() + static_cast<std::ptrdiff_t>(hi),
                     [&](std::size_t p, std::size_t q) {
                       return along(dirs_[p], axis) < along(dirs_[q], axis);
                     });
    build(lo, mid, (axis + 1) % 3);
    build(mid + 1, hi, (axis + 1) % 3);
  }
  void search(std::size_t lo, std::size_t hi, int axis, std::size_t i, std::size_t& best,
              double& best_d2) const {
    if (lo >= hi) return;
    const std::size_t mid = lo + (hi - lo) / 2, at = order_[mid];
    if (at != i) {
      const double d2 = distance2(dirs_[i], dirs_[at]);
      if (d2 < best_d2) best_d2 = d2, best = at;
    }
    const double side = along(dirs_[i], axis) - along(dirs_[at], axis);
    const int next = (axis + 1) % 3;
    // The near half first; the far one only when the splitting plane is closer than the best.
    if (side < 0) {
      search(lo, mid, next, i, best, best_d2);
      if (side * side < best_d2) search(mid + 1, hi, next, i, best, best_d2);
    } else {
      search(mid + 1, hi, next, i, best, best_d2);
      if (side * side < best_d2) search(lo, mid, next, i, best, best_d2);
    }
  }
  const std::vector<Unit>& dirs_;
  std::vector<std::size_t> order_;
};

// The measurement's own spacing: the widest gap from a measured direction to its nearest
// neighbour.
double spacing_of(const std::vector<Unit>& dirs) {
  if (dirs.size() < 2) return 0;
  const DirectionTree tree(dirs);
  double spacing = 0;
  for (std::size_t i = 0; i < dirs.size(); ++i) spacing = std::max(spacing, tree.nearest_angle(i));
  return spacing;
}

// The grid's directions, each with the measurement nearest it (`source`). A grid direction
// farther than the measurement's own spacing from every measured one lies outside what was
// measured, and is counted as filled. OpenAL's azimuths run clockwise from the front, the
// SOFA's counterclockwise.
mhr::Field lay_grid(const MeasuredSet& in, const std::vector<Unit>& dirs,
                    std::vector<std::size_t>& source, Report& rep) {
  const double tolerance = std::max(spacing_of(dirs), 1.0) + 1e-6;
  mhr::Field field;
  field.distance_mm =
      static_cast<unsigned>(std::clamp(std::lround(in.radius_m * 1000), 50L, 2500L));
  for (std::size_t e = 0; e < kGridRings; ++e) {
    const double elevation = grid_elevation(e, kGridRings);
    const unsigned count = ring_azimuths(elevation);
    field.azimuths.push_back(count);
    for (unsigned a = 0; a < count; ++a) {
      const Unit g = unit(-360.0 * a / count, elevation);
      std::size_t best = 0;
      double best_angle = 1e9;
      for (std::size_t m = 0; m < dirs.size(); ++m) {
        const double d = angle_between(g, dirs[m]);
        if (d < best_angle - 1e-9) {  // ties go to the first in the file
          best_angle = d;
          best = m;
        }
      }
      source.push_back(best);
      if (best_angle > tolerance) {
        ++rep.filled;
        rep.farthest_fill = std::max(rep.farthest_fill, best_angle);
      }
    }
  }
  rep.azimuths = field.azimuths;
  rep.grid = static_cast<unsigned>(source.size());
  return field;
}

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

Converted convert_file(const std::string& path, unsigned rate, unsigned taps) {
  const std::vector<std::uint8_t> head = head_of(path, 8);
  static const std::uint8_t kHdf5[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
  if (head.size() == 8 && std::memcmp(head.data(), "MinPHR02", 8) == 0) {
    mhr::DataSet s;
    try {
      s = mhr::read_file(path);
    } catch (const mhr::FormatError& e) {
      throw InputError(e.what());
    }
    // Longer responses crash this OpenAL Soft: cut, energy kept.
    if (s.taps > kMaxPlayedTaps) s = mhr::shortened(s, kMaxPlayedTaps, 4);
    MeasuredSet measured = measured_from_mhr(s);
    Converted c;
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
  c.report.source = path;
  return c;
}

void interaural_at(const mhr::DataSet& s, double azimuth, double& itd_ms, double& ild_db) {
  itd_ms = ild_db = 0;
  if (s.fields.empty()) return;
  // The last field the file lists, as the conversion takes it; one field is the usual case.
  std::size_t first = 0;
  for (std::size_t f = 0; f + 1 < s.fields.size(); ++f)
    for (unsigned a : s.fields[f].azimuths) first += a;
  const mhr::Field& field = s.fields.back();
  const std::size_t rings = field.azimuths.size();
  const std::size_t horizon = rings / 2;
  std::size_t at = first;
  for (std::size_t e = 0; e < horizon; ++e) at += field.azimuths[e];
  const unsigned count = field.azimuths[horizon];
  const auto index = [&](double az) {
    return static_cast<std::size_t>(std::lround(az / 360.0 * count)) % count;
  };
  const auto channels = static_cast<std::size_t>(s.channels);
  const std::size_t r = at + index(azimuth);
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
  itd_ms = (dr - dl) * 1000.0 / s.rate;
  const double el = ear_energy(r, 0), er = ear_energy(right_response, right_channel);
  ild_db = el > 0 && er > 0 ? 10 * std::log10(el / er) : 0;
}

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

Report Report::parse(const std::vector<std::string>& lines) {
  Report r;
  for (const std::string& line : lines) {
    const std::size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon), v = line.substr(colon + 2);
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
