// A libsndfile handle closed on the way out, for reading and writing sound files alike.
#pragma once

#include <sndfile.h>

namespace k3dplay {

struct SndFile {
  SNDFILE* f = nullptr;
  ~SndFile() {
    if (f) sf_close(f);
  }
};

}  // namespace k3dplay
