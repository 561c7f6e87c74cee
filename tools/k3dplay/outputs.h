// What `render` and `replay` write: the sound, and with it the picture and the page, checked
// before anything is rendered and landing together once it is.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/k3dplay/html.h"
#include "tools/k3dplay/output.h"
#include "tools/k3dplay/scene.h"
#include "tools/k3dplay/render_data.h"
#include "tools/k3dplay/run_error.h"

namespace k3dplay {

// The output options as given.
struct Outputs {
  std::string out, plot, type, bits, html;
  std::string html_audio = "embed";
  bool dither = false;
};

// The files a run reads, which no output may replace.
std::vector<Input> inputs_of(const Scene& scene);

struct CheckedOutputs {
  std::optional<Target> sound, plot;
  std::optional<SoundFormat> format;
  std::unique_ptr<PageOutput> page;
};

// Everything about the outputs that can be wrong, found before the render starts. Throws
// OutputError.
CheckedOutputs check_outputs(const std::vector<Input>& inputs, const Outputs& o, unsigned rate);

// "WAV 16-bit", "FLAC 24-bit dithered", "OPUS".
std::string format_text(const SoundFormat& f);

// A render's outputs from its first block to its commit: open() once the layout is known, the
// blocks through write(), then finish() with what was rendered. Nothing is renamed into place
// before every file is written; a failure leaves none of them.
class RenderOutputs {
 public:
  RenderOutputs(const Outputs& o, CheckedOutputs checked);
  // With the sound on standard output, every line goes to stderr.
  FILE* info() const;
  void open(int channels, unsigned rate, std::uint64_t frames);
  void write(const float* block, std::size_t count);
  // Closes the sound, draws the picture and the page, and commits them all. Throws.
  void finish(const Scene& scene, const Render& render);
  std::uint64_t clipped() const;
  // " and OUT.png and OUT.html with OUT.opus beside it", for the closing line.
  std::string also() const;
  const CheckedOutputs& checked() const { return checked_; }

 private:
  Outputs o_;
  CheckedOutputs checked_;
  PendingFile sound_file_;
  std::optional<SoundWriter> writer_;
};

}  // namespace k3dplay
