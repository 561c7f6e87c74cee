// A SOFA file as k3dplay imports it: libmysofa's reader with the import's own checks on top,
// and small sets converted. Any input ends in a set or in one InputError, never in a crash, a
// hang or a leak.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "dsound/openal/hrtf_import.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace hrtf = aldsound::hrtf;
  // From a file, as k3dplay reads it: libmysofa's reader from memory (mysofa_load_data)
  // copies past the end of a truncated file's buffer.
  static const std::string path = "/tmp/k3d-sofa-fuzz-" + std::to_string(getpid());
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  try {
    // A file libmysofa cannot finish is refused well inside libFuzzer's own time limit
    // (the inputs are small: libmysofa reads a whole 1 MB set in 40 ms).
    const hrtf::MeasuredSet set = hrtf::read_sofa(path, 1);
    if (set.measurements.empty() || set.rate < 8000 || set.rate > 192000) __builtin_trap();
    // The conversion's cost grows with the responses it uses; a few show its paths.
    if (set.measurements.size() <= 8 && set.taps <= 256) {
      const hrtf::Converted c = hrtf::convert(set, 44100, 16);
      if (c.set.taps != 16 || c.set.delays.size() != 2 * c.set.responses()) __builtin_trap();
      if (!std::isfinite(c.report.itd_left_ms)) __builtin_trap();
    }
  } catch (const hrtf::InputError& e) {
    if (std::string(e.what()).find('\n') != std::string::npos) __builtin_trap();
  }
  std::remove(path.c_str());
  return 0;
}
