// A sound file as k3dplay reads it: the header probed and compressed data decoded to its end
// (libsndfile, libmpg123 for MP3), then the samples read in the form the module takes. Any
// input ends in a sound or in one SoundError, never in a crash, a hang or a leak.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "tools/k3dplay/sound.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The reader takes regular files only: one per process, rewritten for every input.
  static const std::string path = "/tmp/k3d-sound-fuzz-" + std::to_string(getpid());
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  try {
    const k3dplay::Sound s = k3dplay::probe_sound_file(path);
    if (s.frames() == 0 || (s.bits != 8 && s.bits != 16)) __builtin_trap();
    // Far more samples than a small input could hold plainly are a codec's doing; reading
    // them would measure only the allocator.
    if (s.byte_count() <= (std::size_t{64} << 20)) {
      const k3dplay::Pcm pcm = k3dplay::read_sound_file(s);
      if (pcm.bytes.size() != s.byte_count()) __builtin_trap();
    }
  } catch (const k3dplay::SoundError&) {}
  std::remove(path.c_str());
  return 0;
}
