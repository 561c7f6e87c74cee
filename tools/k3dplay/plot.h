// A picture of a render: the top view (x/z plane) of where the listener and the sources
// went, and each output channel's level over time.
#pragma once

#include <filesystem>
#include <string>

#include "tools/k3dplay/scene.h"
#include "tools/k3dplay/session.h"

namespace k3dplay {

// RMS level in dB of one channel over the render's level windows (floor -120).
std::vector<double> channel_levels(const Render& r, int channel);

// Writes the PNG into an open file (`name` for messages). Throws RunError.
void write_plot(int fd, const std::string& name, const Scene& scene, const Render& render);

// Gives back what cairo and fontconfig keep for the process's text; call once at the end.
void release_plot_caches();

}  // namespace k3dplay
