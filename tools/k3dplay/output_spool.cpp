#include "tools/k3dplay/output.h"

#include <opusenc.h>
#include <sndfile.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "tools/k3dplay/output_io.h"

namespace k3dplay {

namespace {

// Ogg's page checksum: CRC-32 with polynomial 0x04C11DB7, not reflected, no final inversion.
std::uint32_t ogg_crc(const unsigned char* data, std::size_t size) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t r = i << 24;
      for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
      t[i] = r;
    }
    return t;
  }();
  std::uint32_t crc = 0;
  for (std::size_t i = 0; i < size; ++i) crc = (crc << 8) ^ table[((crc >> 24) ^ data[i]) & 0xFF];
  return crc;
}

// Reads up to size bytes, fewer only at the end of the file; -1 on an error.
ssize_t read_up_to(int fd, unsigned char* data, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, data + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

void SoundWriter::copy_out() {
  if (lseek(spool_, 0, SEEK_SET) != 0) fail(why_errno());
  if (ogg_pages_) {
    copy_out_ogg_pages();
    return;
  }
  std::vector<char> block(1 << 16);
  for (;;) {
    const ssize_t n = ::read(spool_, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot read back its temporary file: " + why_errno());
    if (n == 0) break;
    if (!write_all(file_.fd(), block.data(), static_cast<std::size_t>(n))) fail(why_errno());
  }
  ::close(spool_);
  spool_ = -1;
}

// Each page as libsndfile wrote it, with the fixed serial number and the checksum made anew.
void SoundWriter::copy_out_ogg_pages() {
  // A page is at most a 27-byte header, 255 lacing values and 255 segments of 255 bytes.
  std::vector<unsigned char> page(27 + 255 + 255 * 255);
  const auto broken = [this] { fail("libsndfile wrote a broken Ogg stream"); };
  for (;;) {
    const ssize_t head = read_up_to(spool_, page.data(), 27);
    if (head < 0) fail("cannot read back its temporary file: " + why_errno());
    if (head == 0) break;
    if (head < 27 || std::memcmp(page.data(), "OggS", 4) != 0) broken();
    const std::size_t segments = page[26];
    if (read_up_to(spool_, page.data() + 27, segments) != static_cast<ssize_t>(segments)) broken();
    std::size_t body = 0;
    for (std::size_t i = 0; i < segments; ++i) body += page[27 + i];
    const std::size_t size = 27 + segments + body;
    if (read_up_to(spool_, page.data() + 27 + segments, body) != static_cast<ssize_t>(body))
      broken();
    for (int k = 0; k < 4; ++k) {
      page[14 + static_cast<std::size_t>(k)] = static_cast<unsigned char>(kOggSerial >> (8 * k));
      page[22 + static_cast<std::size_t>(k)] = 0;
    }
    const std::uint32_t crc = ogg_crc(page.data(), size);
    for (int k = 0; k < 4; ++k)
      page[22 + static_cast<std::size_t>(k)] = static_cast<unsigned char>(crc >> (8 * k));
    if (!write_all(file_.fd(), reinterpret_cast<const char*>(page.data()), size)) fail(why_errno());
  }
  ::close(spool_);
  spool_ = -1;
}

}  // namespace k3dplay
