// OpenAL Soft's HRTF data set files ("MinPHR02", .mhr): read, write, and shorten.
//
// Layout, all little-endian: the 8-byte magic; rate (u32); sample type (u8: 0 = 16-bit,
// 1 = 24-bit); channel type (u8: 0 = mono, 1 = stereo); taps per impulse response (u8, a
// multiple of 8); field count (u8); per field its distance in mm (u16), elevation count (u8)
// and one azimuth count (u8) per elevation; then every response's coefficients (taps x
// channels samples, field/elevation/azimuth order); then one delay byte per response and
// channel. A mono set holds the left ear; OpenAL mirrors the azimuth for the right.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace aldsound::mhr {

class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Field {
  unsigned distance_mm = 0;
  std::vector<unsigned> azimuths;  // one count per elevation
};

struct DataSet {
  unsigned rate = 0;
  int bits = 24;      // 16 or 24
  int channels = 1;   // 1 or 2
  unsigned taps = 0;  // per response
  std::vector<Field> fields;
  // Responses x taps x channels, as stored (full-scale of `bits`).
  std::vector<std::int32_t> coefficients;
  std::vector<std::uint8_t> delays;  // responses x channels, in samples

  std::size_t responses() const;
};

// Throws FormatError naming what is wrong (magic, a count out of range, the file's length).
DataSet parse(const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> serialize(const DataSet& set);

// The same set cut to `taps` per response, delays kept, the last `fade` kept taps tapered
// by a half cosine so the cut does not ring. `taps` must be a multiple of 8, no longer than
// the set's own, and `fade` below `taps`; else std::invalid_argument.
DataSet shortened(const DataSet& set, unsigned taps, unsigned fade);

// Whole-file helpers; errors name the path.
DataSet read_file(const std::string& path);
// Written to a temporary beside `path` and renamed, so a reader never sees half a file.
void write_file(const std::string& path, const DataSet& set);
// Any file of the cache, written the same way.
void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes);

}  // namespace aldsound::mhr
