// The conversion's parts, shared by its files: signal steps, the grid, reading sets.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "dsound/openal/hrtf_import.h"

namespace aldsound::hrtf::detail {

inline constexpr double kPi = std::numbers::pi;
inline constexpr unsigned kMaxDelay = 63;   // the format's delay byte, as OpenAL reads it
inline constexpr unsigned kGridRings = 37;  // -90..+90 in 5 degree steps
inline constexpr std::size_t kFft = 4096;   // long enough that the cepstrum does not fold

using Complex = std::complex<double>;

// hrtf_signal.cpp
void fft(std::vector<Complex>& a, bool inverse);
// The response with the same magnitude whose energy comes first (folded real cepstrum).
std::vector<double> minimum_phase(const std::vector<double>& h);
std::vector<double> resampled(const std::vector<double>& in, unsigned from, unsigned to);
double energy(const std::vector<double>& h, std::size_t n = SIZE_MAX);
// Where the response starts: its first sample a tenth of its peak or more.
std::size_t onset(const std::vector<double>& h);
// The lag (samples, fractional) by which `b` follows `a`, at the peak of their
// cross-correlation within +-`range`, which is what a listener's ears compare.
double lag_of(const std::vector<double>& a, const std::vector<double>& b, int range);
// Octave-band levels (dB) from 250 Hz up to the highest octave below `top` Hz.
std::vector<double> band_levels(const std::vector<double>& h, std::size_t n, unsigned rate,
                                double top);
std::string number(double v, int decimals);

// hrtf_grid.cpp
struct Unit {
  double x, y, z;
};
Unit unit(double azimuth, double elevation);
double angle_between(const Unit& p, const Unit& q);
unsigned ring_azimuths(double elevation);
double grid_elevation(std::size_t ring, std::size_t rings);
// The grid's directions, each with the measurement nearest it (`source`); counts the filled.
mhr::Field lay_grid(const MeasuredSet& in, const std::vector<Unit>& dirs,
                    std::vector<std::size_t>& source, Report& rep);

// hrtf_measured.cpp
std::vector<std::uint8_t> head_of(const std::string& path, std::size_t n);
MeasuredSet measured_from_mhr(const mhr::DataSet& s);

// hrtf_report.cpp
Report report_of(const MeasuredSet& in, unsigned rate);

}  // namespace aldsound::hrtf::detail
