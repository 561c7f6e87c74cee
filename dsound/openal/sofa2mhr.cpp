// sofa2mhr: converts a SOFA HRTF (SimpleFreeFieldHRIR) or an .mhr to an .mhr data set that
// OpenAL Soft plays at the given rate, and says what it made.
//
//   sofa2mhr IN.sofa OUT.mhr [--rate HZ] [--taps N]
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "dsound/openal/al_dsound.h"
#include "dsound/openal/hrtf_import.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: sofa2mhr IN.sofa OUT.mhr [--rate HZ] [--taps N]\n");
  return 2;
}

bool number(const char* text, unsigned long max, unsigned& out) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (!*text || *end || v > max) return false;
  out = static_cast<unsigned>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string in = argv[1], out = argv[2];
  unsigned rate = 48000, taps = 0;
  for (int i = 3; i < argc; i += 2) {
    const std::string opt = argv[i];
    if (i + 1 >= argc) return usage();
    const bool ok = (opt == "--rate" && number(argv[i + 1], aldsound::kMaxSampleRate, rate) &&
                     rate >= aldsound::kMinSampleRate) ||
                    (opt == "--taps" && number(argv[i + 1], 128, taps));
    if (!ok) return usage();
  }
  try {
    const aldsound::hrtf::Converted c = aldsound::hrtf::convert_file(in, rate, taps);
    aldsound::mhr::write_file(out, c.set);
    for (const std::string& line : c.report.lines()) std::printf("%s\n", line.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sofa2mhr: %s\n", e.what());
    return 1;
  }
  return 0;
}
