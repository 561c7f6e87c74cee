// Whether two recordings of the same play sound alike: the same runs of sound, each on the
// same side within a tolerance, each ending at the same time within another, times taken from
// each file's first run (a capture starts when the device opens, a render at time 0).
//
//   k3d-wavmatch A.wav B.wav [--db 3] [--ms 50] [--level 0.01]
//
// One line per run; exit status 0 when they match, 1 when not, 2 when a file cannot be read.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "analyze.h"
#include "wav.h"

namespace {

struct Heard {
  wav::Format format;
  std::vector<std::uint8_t> file;
  std::size_t offset = 0, frames = 0;
  std::vector<wav::Run> runs;
};

bool load(const char* path, double level, Heard& h) {
  std::ifstream in(path, std::ios::binary);
  h.file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  const wav::Header header = wav::parse_header(h.file.data(), h.file.size());
  if (header.status != wav::Header::ok) {
    std::fprintf(stderr, "k3d-wavmatch: %s: not a PCM WAV file\n", path);
    return false;
  }
  h.format = header.format;
  h.offset = header.data_offset;
  std::size_t bytes = h.file.size() - h.offset;
  if (header.data_size != 0 && header.data_size < bytes) bytes = header.data_size;
  h.frames = bytes / h.format.block_align;
  // A tone's zero crossings and the gap between two close notes: 20 ms joins the first only.
  h.runs = wav::runs(h.format, h.file.data() + h.offset, 0, h.frames, level, h.format.rate / 50);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* paths[2] = {nullptr, nullptr};
  double db = 3, ms = 50, level = 0.01;
  int n = 0;
  for (int i = 1; i < argc; ++i) {
    const bool more = i + 1 < argc;
    if (std::strcmp(argv[i], "--db") == 0 && more) {
      db = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--ms") == 0 && more) {
      ms = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--level") == 0 && more) {
      level = std::atof(argv[++i]);
    } else if (n < 2 && argv[i][0] != '-') {
      paths[n++] = argv[i];
    } else {
      n = 0;
      break;
    }
  }
  if (n != 2) {
    std::fprintf(stderr, "usage: k3d-wavmatch A.wav B.wav [--db 3] [--ms 50] [--level 0.01]\n");
    return 2;
  }
  Heard h[2];
  for (int k = 0; k < 2; ++k)
    if (!load(paths[k], level, h[k])) return 2;
  std::printf("runs of sound: %zu in %s, %zu in %s\n", h[0].runs.size(), paths[0], h[1].runs.size(),
              paths[1]);
  if (h[0].runs.empty() || h[0].runs.size() != h[1].runs.size()) {
    std::printf("MISMATCH: not the same runs of sound\n");
    return 1;
  }
  bool match = true;
  for (std::size_t r = 0; r < h[0].runs.size(); ++r) {
    double side[2], end[2];
    for (int k = 0; k < 2; ++k) {
      const wav::Run& run = h[k].runs[r];
      const wav::Part p =
          wav::measure(h[k].format, h[k].file.data() + h[k].offset, run.begin, run.end);
      side[k] = p.left_db - p.right_db;
      end[k] = 1000.0 * static_cast<double>(run.end - h[k].runs[0].begin) / h[k].format.rate;
    }
    const bool same_side = (side[0] > 0) == (side[1] > 0) && std::fabs(side[0] - side[1]) <= db;
    const bool same_end = std::fabs(end[0] - end[1]) <= ms;
    std::printf("run %zu: left-right %+.2f dB vs %+.2f dB%s; ends %.1f ms vs %.1f ms%s\n", r + 1,
                side[0], side[1], same_side ? "" : " (MISMATCH)", end[0], end[1],
                same_end ? "" : " (MISMATCH)");
    match = match && same_side && same_end;
  }
  std::printf("%s\n", match ? "they sound alike" : "MISMATCH");
  return match ? 0 : 1;
}
