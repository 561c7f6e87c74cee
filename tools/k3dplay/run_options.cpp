/*
 * Prepares what a run needs before it starts: the module's path, a checked rate and block, the
 * speaker layout and an open renderer. Renderer errors are rethrown as RunError or NoDeviceError;
 * the second derives from the first, so a handler for RunError catches both.
 */
#include "tools/k3dplay/run_options.h"

#include <string>
#include <system_error>

#include "tools/k3dplay/quiet_stderr.h"

namespace k3dplay {

namespace fs = std::filesystem;

fs::path default_module_path() {
  std::error_code ec;
  // Linux links this path to the running executable; if it cannot be read, the module is looked
  // for in the current folder.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return (ec ? fs::path(".") : exe.parent_path()) / "kvrdx7.k3d";
}

void check_options(const RunOptions& o) {
  // A rate of 0 passes as "the device's own", but a block of 0 is refused below.
  if (o.rate != 0 && (o.rate < aldsound::kMinSampleRate || o.rate > aldsound::kMaxSampleRate))
    throw RunError("the output rate must be between " + std::to_string(aldsound::kMinSampleRate) +
                   " and " + std::to_string(aldsound::kMaxSampleRate) + " Hz, got " +
                   std::to_string(o.rate));
  if (o.block_ms == 0 || o.block_ms > 50)
    throw RunError("the render block must be 1..50 ms, got " + std::to_string(o.block_ms));
}

Speakers speakers_of(const Scene& scene, std::optional<Speakers> chosen) {
  return chosen.value_or(scene.speakers.value_or(Speakers::Stereo));
}

namespace {

aldsound::Options renderer_options(const RunOptions& o, Speakers speakers, aldsound::Mode mode) {
  aldsound::Options ao;
  ao.sample_rate = o.rate;
  ao.layout = layout_of(speakers);
  ao.mode = mode;
  ao.device = o.device;
  ao.hrtf_file = o.hrtf;
  return ao;
}

}  // namespace

aldsound::Renderer open_renderer(const RunOptions& o, Speakers speakers, aldsound::Mode mode) {
  try {
    if (mode != aldsound::Mode::Live)
      return aldsound::Renderer(renderer_options(o, speakers, mode));
    // Lives until the return completes, so it covers the renderer's construction; offline runs do
    // without it.
    const QuietStderr quiet;
    return aldsound::Renderer(renderer_options(o, speakers, mode));
  } catch (const aldsound::Error& e) {
    if (mode == aldsound::Mode::Live) throw NoDeviceError(e.what());
    throw RunError(e.what());
  }
}

}  // namespace k3dplay
