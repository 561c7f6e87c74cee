// What reading and writing sound files share.
#pragma once

#include <sndfile.h>

#include <cstddef>

#include "tools/k3dplay/sound.h"

namespace k3dplay {

struct SndFile {
  SNDFILE* f = nullptr;
  ~SndFile() {
    if (f) sf_close(f);
  }
};

// Frame i of mono PCM in the module's form, from -1..1 (clamped).
void put_sample(Pcm& pcm, std::size_t i, double v);

}  // namespace k3dplay
