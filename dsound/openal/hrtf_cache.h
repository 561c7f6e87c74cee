// Converted HRTF data sets kept by content in the user's cache folder, so the second render
// with the same file starts at once and a changed file is converted again.
#pragma once

#include <string>

#include "dsound/openal/hrtf_import.h"

namespace aldsound::hrtf {

struct Prepared {
  std::string full, light;  // the data set names OpenAL Soft lists them by
  Report report;
  bool from_cache = false;
  double seconds = 0;  // spent converting (0 from the cache)
};

// $XDG_CACHE_HOME/kvrdx7/hrtf, else ~/.cache/kvrdx7/hrtf (on Windows %LOCALAPPDATA%\kvrdx7\hrtf); read once per process, since
// OpenAL Soft is told where to look only once. Empty when neither is set.
std::string cache_folder();

// The set in `file` (.sofa or .mhr) at `rate`: full, and light cut as the shipped light set
// is. Throws InputError for a bad file (nothing is cached then), std::runtime_error when
// the cache cannot be written.
Prepared prepare(const std::string& file, unsigned rate);

}  // namespace aldsound::hrtf
