/*
 * Turns a run's output options into checked targets, then carries the rendered sound to one shared
 * commit with the picture and the page. check_outputs settles the targets and the format, and
 * RenderOutputs takes them over. Its calls must come in the order open, write for each block,
 * finish, because write and finish use the writer that open creates. File targets stay temporary
 * until finish passes them all to commit_all.
 */
#include "tools/k3dplay/outputs.h"

#include <cctype>

#include "tools/k3dplay/plot.h"

namespace k3dplay {

std::vector<Input> inputs_of(const Scene& scene) {
  std::vector<Input> in;
  // A scene read from standard input has no file that an output could replace, and neither has a
  // generated sound below.
  if (scene.file != kStdinName) in.push_back({scene.file, "the scene file"});
  for (const Source& s : scene.sources)
    if (!s.sound.generator) in.push_back({s.sound.file, "the sound file of " + s.key});
  return in;
}

// The list of protected paths grows as outputs are accepted, so each later check also refuses the
// files claimed before it.
CheckedOutputs check_outputs(const std::vector<Input>& read, const Outputs& o, unsigned rate) {
  CheckedOutputs c;
  std::vector<Input> inputs = read;
  if (!o.out.empty()) {
    c.sound = check_target(o.out, "-o", inputs);
    c.format = sound_format(*c.sound, o.type, o.bits, o.dither);
  } else if (!o.type.empty() || !o.bits.empty() || o.dither) {
    // Names the first option given in this order: --bits with --dither but no -o reports --bits.
    throw OutputError(std::string(!o.type.empty()   ? "--type"
                                  : !o.bits.empty() ? "--bits"
                                                    : "--dither") +
                      ": there is no -o");
  }
  if (!o.plot.empty()) {
    if (c.sound && c.sound->kind == Target::File) inputs.push_back({c.sound->path, "the -o file"});
    if (o.plot == "-" && o.out == "-")
      throw OutputError("--plot: cannot write -: the sound goes to standard output");
    c.plot = check_target(o.plot, "--plot", inputs);
    if (c.sound && c.sound->kind == Target::File && c.plot->kind == Target::File &&
        c.sound->path == c.plot->path)
      throw OutputError("--plot: cannot write " + printable(o.plot) + ": it is the -o file");
    if (c.plot->kind == Target::File) inputs.push_back({c.plot->path, "the --plot file"});
  }
  if (!o.html.empty()) {
    if (o.html == "-" && o.plot == "-")
      throw OutputError("--html: cannot write -: the picture goes to standard output");
    c.page = std::make_unique<PageOutput>(o.html, o.html_audio == "beside", c.sound, c.format, rate,
                                          inputs);
  } else if (o.html_audio != "embed") {
    throw OutputError("--html-audio: there is no --html");
  }
  return c;
}

std::string format_text(const SoundFormat& f) {
  std::string t = f.type;
  // toupper is undefined for negative values other than EOF, which a plain char can hold, hence
  // the cast to unsigned char.
  for (char& ch : t) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Lossy formats carry 0 bits, so "opus" gives just "OPUS".
  if (!f.bits) return t;
  return t + " " + (f.is_float ? "32-bit float" : std::to_string(f.bits) + "-bit") +
         (f.dither ? " dithered" : "");
}

// Needs a checked sound target, so -o must have been given. The file is built from checked_, since
// the parameter has been moved from by then; this relies on checked_ being declared before
// sound_file_.
RenderOutputs::RenderOutputs(const Outputs& o, CheckedOutputs checked)
    : o_(o), checked_(std::move(checked)), sound_file_(*checked_.sound) {}

FILE* RenderOutputs::info() const {
  return checked_.sound->kind == Target::Stdout ? stderr : stdout;
}

void RenderOutputs::open(int channels, unsigned rate, std::uint64_t frames) {
  writer_.emplace(sound_file_, *checked_.format, channels, rate, frames);
  if (checked_.page) checked_.page->start(channels, rate, frames);
}

void RenderOutputs::write(const float* block, std::size_t count) {
  writer_->write(block, count);
  if (checked_.page) checked_.page->write(block, count);
}

void RenderOutputs::finish(const Scene& scene, const Render& render) {
  // Closed first, so that the sound is complete before the page is given its file and before the
  // commit.
  writer_->close();
  // What cairo and fontconfig keep for text goes back whether or not the pictures are written.
  struct Caches {
    ~Caches() { release_plot_caches(); }
  } caches;
  // Lives until the function returns, as commit_all works through a pointer to it; if drawing
  // throws, its destructor removes the temporary file.
  std::optional<PendingFile> plot_file;
  if (checked_.plot) {
    plot_file.emplace(*checked_.plot);
    write_plot(plot_file->fd(), o_.plot, scene, render);
  }
  PageOutput* page = checked_.page.get();
  if (page) page->finish(scene, render, &sound_file_);
  std::vector<PendingFile*> all{&sound_file_};
  if (plot_file) all.push_back(&*plot_file);
  if (page)
    for (PendingFile* f : page->files()) all.push_back(f);
  commit_all(all);
}

// Zero until open has created the writer.
std::uint64_t RenderOutputs::clipped() const { return writer_ ? writer_->clipped() : 0; }

std::string RenderOutputs::also() const {
  std::string also;
  if (!o_.plot.empty()) also += " and " + printable(o_.plot);
  if (const PageOutput* page = checked_.page.get()) {
    also += " and " + printable(page->name());
    if (page->beside_file()) also += " with " + printable(*page->beside_file()) + " beside it";
  }
  return also;
}

}  // namespace k3dplay
