// k3dplay's side of users' HRTF data sets: converting (or finding cached) the set a render
// will use, and `k3dplay hrtf FILE`, which says what a set holds and can draw it.
#pragma once

#include <cstdio>
#include <string>

namespace k3dplay {

// The rate the HRTF devices run at for an output rate (OpenAL Soft's HRTF rates: openal_1_19.h).
unsigned hrtf_rate(unsigned output_rate);

// Converts `file` for `output_rate` through the cache and tells `info` where it came from.
// Throws RunError naming the file and what is wrong.
void prepare_hrtf(const std::string& file, unsigned output_rate, FILE* info);

// `k3dplay hrtf FILE [--rate R] [--plot PNG]`.
int hrtf_command(const std::string& file, unsigned output_rate, const std::string& plot);

}  // namespace k3dplay
