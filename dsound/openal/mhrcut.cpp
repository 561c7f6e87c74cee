// mhrcut: writes an HRTF data set (.mhr) cut to fewer taps per response, or, without
// --taps, a checked copy. The build makes the renderer's data sets with it.
//
//   mhrcut IN.mhr OUT.mhr [--taps N [--fade F]]
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "dsound/openal/mhr.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: mhrcut IN.mhr OUT.mhr [--taps N [--fade F]]\n");
  return 2;
}

bool number(const char* text, unsigned& out) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (!*text || *end || v > 255) return false;
  out = static_cast<unsigned>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string in = argv[1], out = argv[2];
  unsigned taps = 0, fade = 4;
  for (int i = 3; i < argc; i += 2) {
    const std::string opt = argv[i];
    if (i + 1 >= argc) return usage();
    const bool ok = (opt == "--taps" && number(argv[i + 1], taps)) ||
                    (opt == "--fade" && number(argv[i + 1], fade));
    if (!ok) return usage();
  }
  try {
    aldsound::mhr::DataSet set = aldsound::mhr::read_file(in);
    if (taps != 0) set = aldsound::mhr::shortened(set, taps, fade);
    aldsound::mhr::write_file(out, set);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mhrcut: %s\n", e.what());
    return 1;
  }
  return 0;
}
