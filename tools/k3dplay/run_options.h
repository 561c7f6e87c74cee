// How a run that drives the module is asked for, and what stops it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "dsound/openal/al_dsound.h"
#include "tools/k3dplay/run_error.h"
#include "tools/k3dplay/scene.h"
#include "tools/k3dplay/speakers.h"

namespace k3dplay {

// The module next to the running executable.
std::filesystem::path default_module_path();

struct RunOptions {
  std::filesystem::path module = default_module_path();
  std::string provider = "pan";
  std::optional<Speakers> speakers;  // overrides the scene's; default stereo
  unsigned rate = 48000;             // live: 0 = the rate the output device runs at
  unsigned block_ms = 5;
  std::string device;  // live output device by name; "" = OpenAL's default
  // Live: told once the device is open which rate it runs at and what is converted where.
  std::function<void(const std::string&)> on_output;
  std::string hrtf;  // HRTF data set (.sofa, .mhr); "" = the scene's "hrtf", else the shipped one
  // Offline: receives every block as it is rendered (interleaved floats, frames).
  std::function<void(const float*, std::size_t)> sink;
  // Offline: also keep every sample in Render::samples (for tests; memory grows with length).
  bool keep_samples = false;
  // Called as the scene time moves on (0..1).
  std::function<void(double)> progress;
  // A source with on_end "report" has reached its end-of-sample callback.
  std::function<void(const Source&, double seconds)> on_end;
};

// RunError for a rate or a block out of range.
void check_options(const RunOptions& o);
// The layout a run uses: the one chosen by option, else the scene's, else stereo.
Speakers speakers_of(const Scene& scene, std::optional<Speakers> chosen);
// The options' renderer. Offline, one that cannot be made means wrong options (RunError);
// live, it means no device (NoDeviceError).
aldsound::Renderer open_renderer(const RunOptions& o, Speakers speakers, aldsound::Mode mode);

}  // namespace k3dplay
