// Renders and plays a scene: the host stand-in started on a DirectSound that renders over
// OpenAL Soft, the module loaded from its file, one provider's entries found by name, and
// the scene played through them.
//
// Offline renders move the host's virtual clock in step with the audio: the scene is applied,
// one block is rendered, the clock advances by the block (running the module's streaming
// and auto-update timers), and so on. The same scene and options give the same samples.
// Live play uses the real clock and OpenAL's default output device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "dsound/openal/al_dsound.h"
#include "tools/k3dplay/render_data.h"
#include "tools/k3dplay/run_options.h"
#include "tools/k3dplay/scene.h"

namespace k3dplay {

// Meters the output as it is rendered, into Levels::power: each channel's mean square over
// consecutive windows of `window_frames`, whatever the blocks it comes in. A window that the
// render ends inside is left out.
class LevelMeter {
 public:
  LevelMeter(std::size_t channels, std::size_t window_frames);
  void add(const float* block, std::size_t frames);  // interleaved
  // [channel][window]; the meter is empty afterwards.
  std::vector<std::vector<double>> take();

 private:
  std::size_t channels_, window_frames_;
  std::vector<double> sum_;  // of squares, per channel, in the window being filled
  std::size_t in_window_ = 0;
  std::vector<std::vector<double>> power_;
};

// An offline render's length in frames, its track points and level windows coarsened to
// kSummaryPoints, and room for the samples when they are kept.
void size_render(Render& r, double seconds, const RunOptions& options);

// Renders r.frame_count frames in blocks of `block_us` on the host's virtual clock, calling
// `due(t)` before the block that starts at t µs; each block is metered into r.levels, handed to
// the sink and, with keep_samples, kept.
void render_blocks(aldsound::Renderer& renderer, const RunOptions& options, std::int64_t block_us,
                   Render& r, const std::function<void(std::int64_t)>& due);

// Throws RunError (the module refused something, the options are wrong, or a source's sound
// cannot be had: then the message names it and its size).
Render render_scene(const Scene& scene, const RunOptions& options);
// Plays in real time on the default device until the scene's duration has passed. Throws
// NoDeviceError when there is no output device.
void play_scene(const Scene& scene, const RunOptions& options);

}  // namespace k3dplay
