/*
 * Turns the bytes of an HRTF data set into a DataSet and back, and cuts its responses to fewer
 * taps. parse moves one Reader through the bytes and range-checks the header first, because the
 * sizes of the sample and delay blocks follow from it. serialize writes the same fields in the
 * same order and takes the set as already valid, so a layout change has to be made in both.
 * read_file and write_file put file access around these two, with one write_bytes body per
 * platform. Bad data and failed file access throw FormatError; bad arguments to shortened throw
 * std::invalid_argument.
 */
#include "dsound/openal/mhr.h"

#include <sys/stat.h>
#if defined(_WIN32)
#include "dsound/openal/al_os.h"
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>

namespace aldsound::mhr {
namespace {

// Eight characters with no terminator, so sizeof kMagic is exactly the length compared and
// written.
constexpr char kMagic[8] = {'M', 'i', 'n', 'P', 'H', 'R', '0', '2'};
// OpenAL Soft's own limits for this format: what it would refuse, we refuse first.
constexpr unsigned kMinRate = 8000, kMaxRate = 192000;
constexpr unsigned kMinTaps = 8, kMaxTaps = 248;  // a u8 that is a multiple of 8
constexpr unsigned kMaxFields = 16;
constexpr unsigned kMinDistanceMm = 50, kMaxDistanceMm = 2500;
constexpr unsigned kMinElevations = 5, kMaxElevations = 128;
constexpr unsigned kMinAzimuths = 1, kMaxAzimuths = 128;
constexpr unsigned kMaxDelay = 63;  // samples; OpenAL's delay line is 64 long

// A cursor over the caller's vector, held by reference, so the vector must outlive it. u8, u16 and
// u32 check the remaining length; sample, here and skip do not, and rely on an earlier check.
class Reader {
 public:
  explicit Reader(const std::vector<std::uint8_t>& b) : b_(b) {}
  unsigned u8(const char* what) {
    need(1, what);
    return b_[at_++];
  }
  unsigned u16(const char* what) {
    need(2, what);
    const unsigned v = b_[at_] | (b_[at_ + 1] << 8);
    at_ += 2;
    return v;
  }
  std::uint32_t u32(const char* what) {
    need(4, what);
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | b_[at_ + static_cast<std::size_t>(i)];
    at_ += 4;
    return v;
  }
  std::int32_t sample(int bits) {
    const std::size_t n = static_cast<std::size_t>(bits / 8);
    std::uint32_t v = 0;
    for (std::size_t i = n; i-- > 0;) v = (v << 8) | b_[at_ + i];
    at_ += n;
    const std::uint32_t sign = 1u << (bits - 1);
    // Sign extension: flipping the sign bit and then subtracting it maps 16-bit 0xFFFF to 0x7FFF -
    // 0x8000 = -1, and leaves 0x0001 at 1.
    return static_cast<std::int32_t>(v ^ sign) - static_cast<std::int32_t>(sign);
  }
  void need(std::size_t n, const char* what) const {
    // Compared by subtraction, since at_ + n could wrap; this holds as long as at_ stays within
    // the vector.
    if (b_.size() - at_ < n)
      throw FormatError(std::string("file ends inside the ") + what + " (at byte " +
                        std::to_string(at_) + " of " + std::to_string(b_.size()) + ")");
  }
  std::size_t at() const { return at_; }
  std::size_t left() const { return b_.size() - at_; }
  const std::uint8_t* here() const { return b_.data() + at_; }
  void skip(std::size_t n) { at_ += n; }

 private:
  const std::vector<std::uint8_t>& b_;
  std::size_t at_ = 0;
};

void check_range(unsigned v, unsigned lo, unsigned hi, const std::string& what) {
  if (v < lo || v > hi)
    throw FormatError(what + " " + std::to_string(v) + " is outside " + std::to_string(lo) + ".." +
                      std::to_string(hi));
}

// Low byte first. Higher bytes are dropped, so a negative 24-bit sample keeps its low three: -1
// goes out as FF FF FF.
void put(std::vector<std::uint8_t>& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

// Sums the azimuth counts of all elevations and fields: one field with counts 1, 12, 24, 12, 1 has
// 50 responses.
std::size_t DataSet::responses() const {
  std::size_t n = 0;
  for (const Field& f : fields)
    for (unsigned a : f.azimuths) n += a;
  return n;
}

DataSet parse(const std::vector<std::uint8_t>& bytes) {
  Reader r(bytes);
  r.need(sizeof kMagic, "magic");
  if (std::memcmp(r.here(), kMagic, sizeof kMagic) != 0)
    throw FormatError("not a MinPHR02 HRTF data set (wrong magic)");
  r.skip(sizeof kMagic);
  DataSet s;
  s.rate = r.u32("header");
  check_range(s.rate, kMinRate, kMaxRate, "rate");
  const unsigned type = r.u8("header");
  if (type > 1) throw FormatError("sample type " + std::to_string(type) + " is neither 0 nor 1");
  s.bits = type == 0 ? 16 : 24;
  const unsigned channel_type = r.u8("header");
  if (channel_type > 1)
    throw FormatError("channel type " + std::to_string(channel_type) + " is neither 0 nor 1");
  s.channels = static_cast<int>(channel_type) + 1;
  s.taps = r.u8("header");
  check_range(s.taps, kMinTaps, kMaxTaps, "response length");
  if (s.taps % 8 != 0)
    throw FormatError("response length " + std::to_string(s.taps) + " is not a multiple of 8");
  const unsigned fields = r.u8("header");
  check_range(fields, 1, kMaxFields, "field count");
  for (unsigned f = 0; f < fields; ++f) {
    Field field;
    field.distance_mm = r.u16("field list");
    check_range(field.distance_mm, kMinDistanceMm, kMaxDistanceMm, "field distance (mm)");
    const unsigned elevations = r.u8("field list");
    check_range(elevations, kMinElevations, kMaxElevations, "elevation count");
    for (unsigned e = 0; e < elevations; ++e) {
      const unsigned azimuths = r.u8("field list");
      check_range(azimuths, kMinAzimuths, kMaxAzimuths, "azimuth count");
      field.azimuths.push_back(azimuths);
    }
    s.fields.push_back(std::move(field));
  }
  const std::size_t channels = static_cast<std::size_t>(s.channels);
  // Example: 50 stereo responses of 32 taps at 24 bits are 3200 values, so 9600 bytes plus 100
  // delay bytes must remain.
  const std::size_t values = s.responses() * s.taps * channels;
  const std::size_t delays = s.responses() * channels;
  const std::size_t expected = values * static_cast<std::size_t>(s.bits / 8) + delays;
  // An exact match, so trailing bytes are refused too. The unchecked sample reads and the delay
  // copy below depend on it, and it comes before reserve so that memory is only claimed for data
  // the file really holds.
  if (r.left() != expected)
    throw FormatError("length: " + std::to_string(s.responses()) + " responses of " +
                      std::to_string(s.taps) + " taps need " + std::to_string(expected) +
                      " bytes after the header, the file has " + std::to_string(r.left()));
  s.coefficients.reserve(values);
  for (std::size_t i = 0; i < values; ++i) s.coefficients.push_back(r.sample(s.bits));
  s.delays.assign(r.here(), r.here() + delays);
  // Delays of one response lie side by side, one per channel, so in a stereo set delay 7 belongs
  // to response 3.
  for (std::size_t i = 0; i < delays; ++i)
    if (s.delays[i] > kMaxDelay)
      throw FormatError("delay " + std::to_string(s.delays[i]) + " of response " +
                        std::to_string(i / channels) + " is above " + std::to_string(kMaxDelay));
  return s;
}

std::vector<std::uint8_t> serialize(const DataSet& s) {
  std::vector<std::uint8_t> out(std::begin(kMagic), std::end(kMagic));
  put(out, s.rate, 4);
  out.push_back(s.bits == 16 ? 0 : 1);
  out.push_back(static_cast<std::uint8_t>(s.channels - 1));
  out.push_back(static_cast<std::uint8_t>(s.taps));
  out.push_back(static_cast<std::uint8_t>(s.fields.size()));
  for (const Field& f : s.fields) {
    put(out, f.distance_mm, 2);
    out.push_back(static_cast<std::uint8_t>(f.azimuths.size()));
    for (unsigned a : f.azimuths) out.push_back(static_cast<std::uint8_t>(a));
  }
  for (std::int32_t v : s.coefficients) put(out, static_cast<std::uint32_t>(v), s.bits / 8);
  out.insert(out.end(), s.delays.begin(), s.delays.end());
  return out;
}

DataSet shortened(const DataSet& s, unsigned taps, unsigned fade) {
  if (taps < kMinTaps || taps % 8 != 0 || taps > s.taps)
    throw std::invalid_argument("taps must be a multiple of 8 from 8 to " + std::to_string(s.taps) +
                                ", got " + std::to_string(taps));
  // With fade below taps, the first tap always keeps its full weight.
  if (fade >= taps) throw std::invalid_argument("the fade must be shorter than the response");
  const auto channels = static_cast<std::size_t>(s.channels);
  const std::int32_t limit = (1 << (s.bits - 1)) - 1;
  // The copy brings over rate, fields and delays; only the taps and coefficients are replaced.
  DataSet out = s;
  out.taps = taps;
  out.coefficients.clear();
  out.coefficients.reserve(s.responses() * taps * channels);
  std::vector<double> cut(static_cast<std::size_t>(taps) * channels);
  for (std::size_t r = 0; r < s.responses(); ++r) {
    const std::int32_t* in = s.coefficients.data() + r * s.taps * channels;
    for (unsigned t = 0; t < taps; ++t) {
      // The fade's last tap is still above zero: a cut to zero would waste a tap.
      const unsigned into_fade = t + fade >= taps ? t + fade - taps + 1 : 0;
      // With 32 taps and a fade of 4, taps 28 to 31 have into_fade 1 to 4 and weights of about
      // 0.90, 0.65, 0.35 and 0.10; earlier taps get 1.
      const double w =
          0.5 * (1.0 + std::cos(std::numbers::pi * into_fade / static_cast<double>(fade + 1)));
      for (std::size_t c = 0; c < channels; ++c) cut[t * channels + c] = in[t * channels + c] * w;
    }
    // Each response keeps its energy, so the level at each ear, and so the level difference
    // between the ears, stays the full set's for broadband sound.
    for (std::size_t c = 0; c < channels; ++c) {
      double full = 0, kept = 0;
      for (unsigned t = 0; t < s.taps; ++t) full += std::pow(in[t * channels + c], 2.0);
      for (unsigned t = 0; t < taps; ++t) kept += cut[t * channels + c] * cut[t * channels + c];
      // Energy goes with the square of amplitude, hence the root: full 100 and kept 64 give a gain
      // of 1.25. When the kept taps are all zero, 1.0 avoids a division by zero.
      const double gain = kept > 0 ? std::sqrt(full / kept) : 1.0;
      for (unsigned t = 0; t < taps; ++t) cut[t * channels + c] *= gain;
    }
    // The gain can lift a peak past full scale, so values are held to the stored range, -32768 to
    // 32767 for 16 bits. Rounding waits until here, so it happens once.
    for (double v : cut)
      out.coefficients.push_back(static_cast<std::int32_t>(
          std::clamp(std::round(v), -1.0 - limit, static_cast<double>(limit))));
  }
  return out;
}

DataSet read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FormatError(path + ": cannot open");
  // The extra parentheses keep this from being read as a function declaration.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  if (in.bad()) throw FormatError(path + ": read failed");
  try {
    return parse(bytes);
  } catch (const FormatError& e) {
    throw FormatError(path + ": " + e.what());
  }
}

void write_file(const std::string& path, const DataSet& set) { write_bytes(path, serialize(set)); }

#if defined(_WIN32)

void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  if (!os::replace_file(path, bytes)) throw FormatError(path + ": write failed");
}

#else

void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  // A name of its own, so two processes filling one cache never write into each other's.
  std::string temporary = path + ".part-XXXXXX";
  // mkstemp fills in the X's in place, so temporary then holds the real name for the rename or
  // removal below.
  const int fd = mkstemp(temporary.data());
  if (fd < 0) throw FormatError(path + ": cannot create a temporary file beside it");
  bool ok = true;
  for (std::size_t at = 0; ok && at < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    // write may take fewer bytes than asked, so the loop goes on from at. A return of 0 counts as
    // failure, or the loop might never end.
    ok = n > 0;
    if (ok) at += static_cast<std::size_t>(n);
  }
  // The mode an ordinary new file gets, not mkstemp's 0600.
  const mode_t mask = umask(0);
  umask(mask);
  // A umask of 022 gives 0644. Here and at close, the call stands before "&& ok" so that it runs
  // even after a failed write; otherwise the descriptor would stay open.
  ok = fchmod(fd, 0666 & ~mask) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    std::remove(temporary.c_str());
    throw FormatError(temporary + ": write failed");
  }
  // Renamed only once everything is written and closed, so a failure up to here leaves the old
  // file at path untouched.
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    throw FormatError(path + ": cannot replace");
  }
}

#endif

}  // namespace aldsound::mhr
