// HRTF data sets from outside: a SOFA file (SimpleFreeFieldHRIR, read with libmysofa) or an
// .mhr, brought to what OpenAL Soft 1.19 plays: the device's rate, a minimum-phase response
// and an onset delay per ear, one field laid on an even grid of elevations and azimuths.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "dsound/openal/mhr.h"
#include "dsound/openal/openal_1_19.h"

struct MYSOFA_HRTF;

namespace aldsound::hrtf {

// "FILE: what is wrong"; the file is refused as a whole.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One measured direction, both ears, in the SOFA's own terms: azimuth counterclockwise from
// the front (90 = left), elevation up, degrees.
struct Measurement {
  double azimuth = 0, elevation = 0;
  std::vector<double> left, right;
};

struct MeasuredSet {
  std::string format;  // "SOFA SimpleFreeFieldHRIR" or "mhr"
  std::string title;   // the file's own name for it, if any
  unsigned rate = 0;
  unsigned taps = 0;
  double radius_m = 0;
  std::vector<Measurement> measurements;
};

// What a conversion made, for reports (k3dplay hrtf).
struct Report {
  std::string source, format, title;
  unsigned source_rate = 0, source_taps = 0, measured = 0;
  double radius_m = 0, lowest_elevation = 0, highest_elevation = 0;
  unsigned rate = 0, taps = 0;
  std::vector<unsigned> azimuths;  // per grid elevation, -90 up to +90
  unsigned grid = 0, filled = 0;
  double farthest_fill = 0;         // degrees from a filled direction to its measurement
  double least_energy_in_taps = 1;  // before the cut's energy is restored
  double band_error_db = 0;         // the cut against the whole: 95th percentile of worst bands
  unsigned clamped_delays = 0;      // onsets beyond the format's 63 samples
  double itd_left_ms = 0, ild_left_db = 0, itd_right_ms = 0, ild_right_db = 0;  // at +-90
  std::vector<std::string> lines() const;  // key: value, as cached
  static Report parse(const std::vector<std::string>& lines);
};

struct Converted {
  mhr::DataSet set;
  Report report;
};

// The longest response this OpenAL Soft plays (openal_1_19.h).
inline constexpr unsigned kMaxPlayedTaps = openal_1_19::kMaxHrtfTaps;
// The length is the shortest multiple of 8 whose cut is this close to the whole response in
// every octave band (dB), energy restored.
inline constexpr double kBandError = 1.0;

// How long libmysofa may take to read a file before it is taken for one it cannot finish.
inline constexpr int kSofaReadSeconds = 10;
// Throws InputError naming the file and what is wrong (libmysofa's errors in words).
MeasuredSet read_sofa(const std::string& path, int seconds = kSofaReadSeconds);
// libmysofa 1.3.1 loops forever on some damaged files and reads past its buffers on others:
// it reads the file first in a child process, stopped after `seconds`, and a file it did not
// finish with is refused (InputError). Where there is no fork, nothing is checked.
void check_sofa_reads(const std::string& path, int seconds);
// The same from a set libmysofa has loaded (made spherical here); `path` names it.
MeasuredSet measured_from_loaded(MYSOFA_HRTF* loaded, const std::string& path);
// libmysofa's error code in words.
std::string mysofa_error_text(int code);
// Checks on a loaded set that libmysofa lets through: two ears, positions on one sphere.
void check_measured(const MeasuredSet& set, const std::string& path);

// The converted set at `rate`. `taps` 0 chooses the length (kBandError, kMaxPlayedTaps).
Converted convert(const MeasuredSet& set, unsigned rate, unsigned taps = 0);
// A .sofa or an .mhr (told by content) converted; an .mhr at `rate` is kept as it is.
Converted convert_file(const std::string& path, unsigned rate, unsigned taps = 0);

// The interaural delay (ms, right ear later is positive) and level difference (dB, left
// over right) of a set at the grid direction nearest `azimuth` (clockwise, OpenAL's) on
// the horizon.
void interaural_at(const mhr::DataSet& set, double azimuth_clockwise, double& itd_ms,
                   double& ild_db);

}  // namespace aldsound::hrtf
