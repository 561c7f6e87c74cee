// RIFF/WAVE headers and PCM samples of the stream ALSA's file plugin writes, which is what
// Wine's output turns into on a machine without a sound card.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace wav {

enum class Sample { int_pcm, ieee_float };

struct Format {
  Sample sample = Sample::int_pcm;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t block_align = 0;  // bytes of one frame
  std::uint16_t bits = 0;         // container bits of one sample

  std::uint32_t byte_rate() const { return rate * block_align; }
  std::uint16_t sample_bytes() const { return static_cast<std::uint16_t>(bits / 8); }
};

inline bool operator==(const Format& a, const Format& b) {
  return a.sample == b.sample && a.channels == b.channels && a.rate == b.rate &&
         a.block_align == b.block_align && a.bits == b.bits;
}

struct Header {
  enum Status { need_more, ok, bad } status = need_more;
  Format format;
  std::size_t data_offset = 0;  // first byte of the samples
  // Size the header states. A writer that cannot seek back (a pipe) leaves 0 here, so a
  // stream is read to its end whatever this says.
  std::uint32_t data_size = 0;
};

inline std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Parses the header at the start of `p`; `need_more` until the "data" chunk's header is
// in the first `n` bytes.
inline Header parse_header(const std::uint8_t* p, std::size_t n) {
  Header h;
  if (n < 12) {
    // A prefix that already disagrees is bad now, not after more reads.
    if (n > 0 && std::memcmp(p, "RIFF", n < 4 ? n : 4) != 0) h.status = Header::bad;
    return h;
  }
  if (std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WAVE", 4) != 0) {
    h.status = Header::bad;
    return h;
  }
  bool have_format = false;
  std::size_t at = 12;
  while (true) {
    if (n < at + 8) return h;
    const std::uint8_t* chunk = p + at;
    const std::uint32_t size = le32(chunk + 4);
    if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_format) break;
      h.data_offset = at + 8;
      h.data_size = size;
      h.status = Header::ok;
      return h;
    }
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16 || size > 64) break;
      if (n < at + 8 + size) return h;
      const std::uint8_t* f = chunk + 8;
      std::uint16_t tag = le16(f);
      if (tag == 0xFFFE && size >= 40) tag = le16(f + 24);  // extensible: sub-format's first word
      h.format.channels = le16(f + 2);
      h.format.rate = le32(f + 4);
      h.format.block_align = le16(f + 12);
      h.format.bits = le16(f + 14);
      if (tag == 1) {
        h.format.sample = Sample::int_pcm;
      } else if (tag == 3) {
        h.format.sample = Sample::ieee_float;
      } else {
        break;
      }
      const Format& fm = h.format;
      if (fm.channels == 0 || fm.rate == 0 || fm.bits % 8 != 0 || fm.bits < 8 || fm.bits > 32 ||
          fm.block_align != fm.channels * fm.sample_bytes() ||
          (fm.sample == Sample::ieee_float && fm.bits != 32))
        break;
      have_format = true;
    }
    at += 8 + size + (size & 1);  // chunks are word aligned
    if (at > 4096) break;         // no real header is this long
  }
  h.status = Header::bad;
  return h;
}

inline void put16(std::vector<std::uint8_t>& v, std::uint16_t x) {
  v.push_back(static_cast<std::uint8_t>(x));
  v.push_back(static_cast<std::uint8_t>(x >> 8));
}
inline void put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}

// A plain 44-byte header; the RIFF size at byte 4 and the data size at byte 40.
inline std::vector<std::uint8_t> make_header(const Format& f, std::uint32_t data_bytes) {
  std::vector<std::uint8_t> v;
  v.reserve(44);
  v.insert(v.end(), {'R', 'I', 'F', 'F'});
  put32(v, 36 + data_bytes);
  v.insert(v.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put32(v, 16);
  put16(v, f.sample == Sample::ieee_float ? 3 : 1);
  put16(v, f.channels);
  put32(v, f.rate);
  put32(v, f.byte_rate());
  put16(v, f.block_align);
  put16(v, f.bits);
  v.insert(v.end(), {'d', 'a', 't', 'a'});
  put32(v, data_bytes);
  return v;
}
inline constexpr std::size_t riff_size_at = 4;
inline constexpr std::size_t data_size_at = 40;

// One sample scaled to -1..1 (8-bit PCM is unsigned, wider PCM signed).
inline double sample_at(const std::uint8_t* frame, const Format& f, unsigned channel) {
  const std::uint8_t* s = frame + channel * f.sample_bytes();
  switch (f.sample_bytes()) {
    case 1: return (s[0] - 128) / 128.0;
    case 2: return static_cast<std::int16_t>(le16(s)) / 32768.0;
    case 3: {
      const std::uint32_t u = s[0] | (s[1] << 8) | (static_cast<std::uint32_t>(s[2]) << 16);
      return static_cast<std::int32_t>(u << 8) / 2147483648.0;
    }
    default: {
      std::uint32_t bits = le32(s);
      if (f.sample == Sample::ieee_float) {
        float x;
        std::memcpy(&x, &bits, sizeof x);
        return x;
      }
      return static_cast<std::int32_t>(bits) / 2147483648.0;
    }
  }
}

}  // namespace wav
