// A page that plays a render with its scene moving in step: one HTML file that works offline
// (no network at all), with the sound inside it or in a file beside it. It draws from the
// same Render the PNG does, so whatever makes a Render can write one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/k3dplay/output.h"
#include "tools/k3dplay/page_data.h"
#include "tools/k3dplay/scene.h"
#include "tools/k3dplay/render_data.h"
#include "tools/k3dplay/run_error.h"

namespace k3dplay {

// The page's sound: Ogg Opus or FLAC bytes to hold, or the address of a file beside the page.
struct PageAudio {
  std::string mime;              // "audio/ogg; codecs=opus" or "audio/flac"
  std::string bytes;             // held in the page (base64) when `beside` is empty
  std::string beside;            // relative address of the sound file, already percent-encoded
  std::filesystem::path file{};  // held instead of `bytes` when not empty: a file's bytes
};

// The audio MIME type of a sound format that the page can play ("" for the others).
std::string page_mime(const std::string& sound_type);

// A relative path as an address: each byte outside the unreserved set percent-encoded, '/'
// kept.
std::string url_path(const std::string& relative);

// The page, written as it is made: a long render's sound and motion are never whole in
// memory as text. Throws RunError.
void write_page(const Scene& scene, const Render& render, const PageAudio& audio,
                const PageSink& out);
// The page as text.
std::string page_html(const Scene& scene, const Render& render, const PageAudio& audio);

// Writes the page into an open file (`name` for messages). Throws RunError.
void write_page(int fd, const std::string& name, const Scene& scene, const Render& render,
                const PageAudio& audio);

// The page and its sound as outputs of a render, for any command that makes a Render and
// perhaps a sound file: checked with the other outputs before the render, fed each block,
// written after it and committed with the others.
class PageOutput {
 public:
  // `name` is --html; `beside` is --html-audio beside. `sound` and `format` are the -o file's
  // when there is one (its bytes serve when it is a FLAC or Opus file); `inputs` are the files
  // the page must not replace. Throws OutputError.
  PageOutput(const std::string& name, bool beside, const std::optional<Target>& sound,
             const std::optional<SoundFormat>& format, unsigned rate, std::vector<Input> inputs);
  PageOutput(const PageOutput&) = delete;
  PageOutput& operator=(const PageOutput&) = delete;

  const std::string& name() const { return page_.name; }
  // The sound file made beside the page, if one is.
  std::optional<std::string> beside_file() const;

  // Before the first block.
  void start(int channels, unsigned rate, std::uint64_t frames);
  void write(const float* frames, std::size_t count);
  // Once the render is over and the -o file closed (`sound_file`, null when there is none).
  // Throws RunError or OutputError.
  void finish(const Scene& scene, const Render& render, const PendingFile* sound_file);
  // What to commit with the other outputs.
  std::vector<PendingFile*> files();

 private:
  Target page_;
  bool beside_;
  std::optional<Target> sound_;        // the -o file when its bytes serve
  std::optional<SoundFormat> format_;  // else the sound made for the page
  std::optional<SoundFormat> made_format_;
  std::optional<Target> made_;  // where it is made
  std::optional<PendingFile> made_file_, page_file_;
  std::optional<SoundWriter> writer_;
};

}  // namespace k3dplay
