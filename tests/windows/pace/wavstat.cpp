// Left and right levels of a capture, part by part.
//
//   k3d-wavstat FILE.wav [--parts N] [--threshold DB] [--expect PATTERN] [--min-diff DB]
//
// PATTERN has one letter per part: L (left louder by at least --min-diff, default 6 dB),
// R (right louder by as much), C (neither). Exit status: 0 when it matches (or no
// PATTERN), 1 when not, 2 when the file cannot be read.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "analyze.h"
#include "wav.h"

int main(int argc, char** argv) {
  const char* path = nullptr;
  unsigned parts = 2;
  double threshold = -60.0;
  double min_diff = 6.0;
  std::string expect;
  for (int i = 1; i < argc; ++i) {
    const bool more = i + 1 < argc;
    if (std::strcmp(argv[i], "--parts") == 0 && more) {
      parts = static_cast<unsigned>(std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--threshold") == 0 && more) {
      threshold = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--min-diff") == 0 && more) {
      min_diff = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--expect") == 0 && more) {
      expect = argv[++i];
    } else if (path == nullptr && argv[i][0] != '-') {
      path = argv[i];
    } else {
      path = nullptr;
      break;
    }
  }
  if (!expect.empty()) parts = static_cast<unsigned>(expect.size());
  if (path == nullptr || parts == 0) {
    std::fprintf(stderr,
                 "usage: k3d-wavstat FILE.wav [--parts N] [--threshold DB] [--expect LRC...] "
                 "[--min-diff DB]\n");
    return 2;
  }

  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
  const wav::Header h = wav::parse_header(file.data(), file.size());
  if (!in.eof() && !in.good()) {
    std::fprintf(stderr, "k3d-wavstat: %s: cannot read\n", path);
    return 2;
  }
  if (h.status != wav::Header::ok) {
    std::fprintf(stderr, "k3d-wavstat: %s: not a PCM WAV file\n", path);
    return 2;
  }
  std::size_t bytes = file.size() - h.data_offset;
  if (h.data_size != 0 && h.data_size < bytes) bytes = h.data_size;  // 0: never patched

  const wav::Analysis a =
      wav::analyze(h.format, file.data() + h.data_offset, bytes, parts, threshold);
  std::printf("%s: %u Hz, %u ch, %u-bit %s, %.3f s\n", path, h.format.rate, h.format.channels,
              h.format.bits, h.format.sample == wav::Sample::ieee_float ? "float" : "int",
              a.duration_s);
  if (!a.sound) {
    std::printf("no sound above %.0f dBFS\n", threshold);
    return expect.empty() ? 0 : 1;
  }
  std::printf("sound from %.3f s to %.3f s\n", a.sound_begin_s, a.sound_end_s);
  bool match = true;
  for (std::size_t i = 0; i < a.parts.size(); ++i) {
    const wav::Part& p = a.parts[i];
    const double diff = p.left_db - p.right_db;
    const char heard = diff >= min_diff ? 'L' : -diff >= min_diff ? 'R' : 'C';
    std::printf(
        "part %zu: %.3f-%.3f s  left %7.2f dBFS  right %7.2f dBFS  left-right %+7.2f dB  %c", i + 1,
        p.begin_s, p.end_s, p.left_db, p.right_db, diff, heard);
    if (!expect.empty()) {
      const bool ok = heard == expect[i];
      match = match && ok;
      std::printf("  (expected %c%s)", expect[i], ok ? "" : ": MISMATCH");
    }
    std::printf("\n");
  }
  return match ? 0 : 1;
}
