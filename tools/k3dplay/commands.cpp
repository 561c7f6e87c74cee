// k3dplay's commands: render, check, play, devices and providers.
#include "tools/k3dplay/commands.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>

#include "tools/k3dplay/devices.h"
#include "tools/k3dplay/hrtf_set.h"
#include "tools/k3dplay/outputs.h"
#include "tools/k3dplay/plan.h"
#include "tools/k3dplay/providers.h"
#include "tools/k3dplay/render_loop.h"
#include "tools/k3dplay/replay.h"
#include "tools/k3dplay/run_options.h"
#include "tools/k3dplay/scene.h"
#include "tools/k3dplay/sound.h"

namespace k3dplay::command {

namespace fs = std::filesystem;

namespace {

// Rounds to the nearest second: 59.6 gives 1:00 and 3725 gives 1:02:05. The rounding is meant for
// values of 0 or more.
std::string clock_text(double seconds) {
  const auto s = static_cast<long>(seconds + 0.5);
  char b[32];
  if (s >= 3600)
    std::snprintf(b, sizeof b, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(b, sizeof b, "%ld:%02ld", s / 60, s % 60);
  return b;
}

// A bar on stderr, only for a terminal and for scenes long enough to wait for: how far, how
// long it has taken and how long it will still take.
class Progress {
 public:
  // A scene of one second or less shows no bar. The time left appears only with estimate, which
  // render asks for and play does not. verb is kept as a pointer, so its text must outlive the
  // bar; the callers pass literals.
  Progress(double seconds, const char* verb, bool estimate)
      : on_(isatty(2) && seconds > 1),
        verb_(verb),
        estimate_(estimate),
        started_(std::chrono::steady_clock::now()) {}
  void operator()(double fraction) {
    if (!on_) return;
    const int permille = static_cast<int>(fraction * 1000);
    // The end-of-sample report calls clear() and may come from another thread, so the bar and
    // shown_ change only under the lock.
    std::lock_guard lock(mutex_);
    // Redraws only when the thousandth changes, however often the loop reports.
    if (permille == shown_) return;
    shown_ = permille;
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    std::string times = clock_text(elapsed) + " elapsed";
    // Assumes the rest goes at the pace so far: 30 s at a quarter done gives 30 * 0.75 / 0.25, so
    // 90 s or "1:30". The first hundredth is left out because so small a fraction gives a wild
    // estimate, and at 1 nothing is left.
    if (estimate_ && fraction > 0.01 && fraction < 1)
      times += ", about " + clock_text(elapsed * (1 - fraction) / fraction) + " left";
    // A fraction of 0.456 fills 13 of the 30 places and leaves 17 dots. The fraction must lie
    // between 0 and 1, or one of the two string lengths would be negative.
    const int filled = permille * 30 / 1000;
    // Goes back to the line's start and erases it, then draws without a newline, so the bar stays
    // on one line.
    std::fprintf(stderr, "\r\033[K%s [%s%s] %3d%%  %s", verb_,
                 std::string(static_cast<std::size_t>(filled), '#').c_str(),
                 std::string(static_cast<std::size_t>(30 - filled), '.').c_str(), permille / 10,
                 times.c_str());
    std::fflush(stderr);
  }
  // Clears the bar so that a line can be printed; the next update draws it again.
  void clear() {
    if (!on_) return;
    std::lock_guard lock(mutex_);
    // Nothing is drawn at present, so there is nothing to erase.
    if (shown_ < 0) return;
    std::fprintf(stderr, "\r\033[K");
    // No fraction gives -1, so the next update draws even at the same thousandth as before.
    shown_ = -1;
  }

 private:
  bool on_;
  const char* verb_;
  bool estimate_;
  std::chrono::steady_clock::time_point started_;
  int shown_ = -1;
  std::mutex mutex_;
};

void note(const std::string& text) { std::cerr << "k3dplay: " << text << "\n"; }
void warn(const std::string& text) { std::cerr << "k3dplay: warning: " << text << "\n"; }

// Reads the scene; conversions are told only when asked (or by check), warnings always.
Scene read_scene(const Common& c, bool notes) {
  // When check_file() has already read the text it is parsed from memory, because a pipe could not
  // be read again. The parser is then given the scene's folder as well, or the current one for
  // standard input, which the text alone does not tell.
  Scene scene = c.text
                    ? parse_scene(*c.text, c.scene == "-" ? kStdinName : c.scene,
                                  c.scene == "-" ? fs::path(".") : fs::path(c.scene).parent_path(),
                                  notes ? Note(note) : Note())
                    : load_scene(c.scene, notes ? Note(note) : Note());
  for (const std::string& w : scene.warnings) warn(printable(scene.file) + ": " + w);
  return scene;
}

// --speakers, when given.
std::optional<Speakers> speakers_option(const Common& c) {
  // No value leaves the layout to speakers_of(), which is given the scene too.
  if (c.speakers.empty()) return std::nullopt;
  const std::optional<Speakers> s = speakers_from_name(c.speakers);
  if (!s)
    throw RunError("--speakers: unknown layout \"" + printable(c.speakers) +
                   "\" (known: " + kSpeakerNames + ")");
  return s;
}

// --hrtf, else the scene's "hrtf".
std::string hrtf_of(const Common& c, const Scene& scene) {
  // An empty result means that no set is wanted, and the callers then skip prepare_hrtf().
  return c.hrtf.empty() ? scene.hrtf.string() : c.hrtf;
}

// Fills in what render and play share; each adds its own sink or device. The callbacks hold
// progress by reference, so it must outlive the run.
RunOptions run_options(const Common& c, const std::string& module, Progress& progress, FILE* info) {
  RunOptions o;
  // Without a module given, the default in RunOptions stands.
  if (!module.empty()) o.module = module;
  o.provider = c.provider;
  o.rate = c.rate;
  o.speakers = speakers_option(c);
  o.hrtf = c.hrtf;
  o.progress = [&progress](double f) { progress(f); };
  o.on_end = [&progress, info](const Source& s, double seconds) {
    // Without this the report would be written onto the end of the bar's line.
    progress.clear();
    std::fprintf(info, "end of sample: %s \"%s\" at %.3f s\n", s.key.c_str(),
                 printable(s.name).c_str(), seconds);
    std::fflush(info);
  };
  return o;
}

}  // namespace

// The order matters: the scene, the outputs and the HRTF set are checked before anything is
// opened, then the files are opened, rendered into block by block and finished. An error in a
// later step is thrown on to the caller.
int render(const Common& c, const std::string& module, const Outputs& o) {
  const Scene scene = read_scene(c, c.verbose);
  RenderOutputs out(o, check_outputs(inputs_of(scene), o, c.rate));
  FILE* info = out.info();
  // A set that cannot be used stops here, before anything is written.
  if (const std::string h = hrtf_of(c, scene); !h.empty()) prepare_hrtf(h, c.rate, info);

  Progress progress(scene.duration, "rendering", true);
  RunOptions options = run_options(c, module, progress, info);
  // The layout decides the channel count, the scene's duration the length.
  const Speakers speakers = speakers_of(scene, options.speakers);
  // The length is fixed before rendering as whole frames: 2.5 s at 44100 Hz is 110250.
  out.open(channel_count(speakers), c.rate,
           static_cast<std::uint64_t>(std::llround(scene.duration * c.rate)));
  options.sink = [&out](const float* block, std::size_t count) { out.write(block, count); };
  const Render r = render_scene(scene, options);
  progress.clear();
  out.finish(scene, r);

  // Clipping is only a warning; the files are kept and the status stays 0.
  if (out.clipped())
    warn(std::to_string(out.clipped()) +
         " samples beyond full scale were clipped (lower the volumes, or --bits 32f)");
  // The duration printed comes from the frames rendered, not from the scene's own figure.
  std::fprintf(info, "wrote %s (%.2f s, %s, %u Hz, %s, %s)%s\n", printable(o.out).c_str(),
               static_cast<double>(r.frames()) / r.rate, speakers_name(r.speakers), r.rate,
               format_text(*out.checked().format).c_str(), r.provider.c_str(), out.also().c_str());
  return 0;
}

namespace {

// Makes the tests that render makes before it writes, so a bad output, layout or set throws here
// as it would there. It then describes the plan without rendering. A scene with too many sources
// at once still gets its whole report before the failing status.
int check(const Common& c, const std::string& module, const Outputs& o) {
  const Scene scene = read_scene(c, true);
  const CheckedOutputs checked = check_outputs(inputs_of(scene), o, c.rate);
  const Speakers speakers = speakers_of(scene, speakers_option(c));
  const auto [provider, capacity] = provider_capacity(
      module.empty() ? default_module_path() : fs::path(module), c.provider, c.rate);
  std::printf("%s: %.3f s, %s at %u Hz, %s (holds %d sources sounding at once)\n",
              printable(scene.file).c_str(), scene.duration, speakers_name(speakers), c.rate,
              provider.c_str(), capacity);
  if (const std::string h = hrtf_of(c, scene); !h.empty()) prepare_hrtf(h, c.rate, stdout);
  const Plan plan = plan_scene(scene);
  for (std::size_t i = 0; i < scene.sources.size(); ++i) {
    const Source& s = scene.sources[i];
    // The spans are in the order of the scene's sources, so one index serves both.
    const Span& span = plan.spans[i];
    std::string loop = s.loop_count == 0   ? "loops forever"
                       : s.loop_count == 1 ? "plays once"
                                           : "plays " + std::to_string(s.loop_count) + " passes";
    // Stays as it is when the span is empty, that is, when its end is not after its start.
    char when[64] = "never sounds";
    if (span.to > span.from)
      std::snprintf(when, sizeof when, "holds a sample %.3f to %.3f s", span.from, span.to);
    std::printf("  %s \"%s\": %s, %.3f s at %u Hz %d-bit (%s), %s; %s%s\n", s.key.c_str(),
                printable(s.name).c_str(), printable(s.sound_origin).c_str(), s.sound.seconds(),
                s.sound.rate, s.sound.bits,
                size_text(static_cast<double>(s.sound.byte_count())).c_str(), loop.c_str(), when,
                s.report_end ? ", reports its end" : "");
  }
  const int most = plan.most_at_once;
  std::printf("  at most %d sounding at once", most);
  // With nothing sounding there is no first moment and no size to tell.
  if (most)
    std::printf(" (first at %.3f s); their sounds take up to %s", plan.first_most,
                size_text(plan.most_bytes).c_str());
  std::printf("\n");
  // Gathered first so that the parts can be joined with " and ", and so that a scene without
  // outputs prints no such line.
  std::vector<std::string> writes;
  if (checked.sound) writes.push_back(printable(o.out) + " (" + format_text(*checked.format) + ")");
  if (checked.plot) writes.push_back(printable(o.plot));
  if (checked.page) writes.push_back(printable(checked.page->name()));
  if (checked.page && checked.page->beside_file())
    writes.push_back(printable(*checked.page->beside_file()));
  for (std::size_t i = 0; i < writes.size(); ++i)
    std::printf("%s%s", i == 0 ? "would write " : " and ", writes[i].c_str());
  if (!writes.empty()) std::printf("\n");
  // Only more than the capacity fails: 16 sources on a provider that holds 16 pass.
  if (most > capacity) {
    std::fprintf(stderr,
                 "k3dplay: %s: about %d sources sound at once, and the provider holds %d: the "
                 "render would fail\n",
                 printable(scene.file).c_str(), most, capacity);
    return kFailed;
  }
  return 0;
}

}  // namespace

int play(const Common& c, const std::string& module, const std::string& device, bool rate_given) {
  const Scene scene = read_scene(c, c.verbose);
  if (const std::string h = hrtf_of(c, scene); !h.empty()) prepare_hrtf(h, c.rate, stdout);
  Progress progress(scene.duration, "playing", false);
  RunOptions options = run_options(c, module, progress, stdout);
  options.device = device;
  // The rate in Common is 48000 even when the user named none, so rate_given is needed to tell the
  // two apart.
  if (!rate_given) options.rate = 0;  // the device's
  if (c.verbose) options.on_output = [](const std::string& text) { note(text); };
  play_scene(scene, options);
  progress.clear();
  return 0;
}

int devices() {
  const std::vector<std::string> list = output_devices();
  // Finding no device has its own status, 3, so a script can tell it from a failure, which is 1.
  if (list.empty()) {
    std::fprintf(stderr, "k3dplay: OpenAL finds no output device\n");
    return kNoDevice;
  }
  for (const std::string& d : list) {
    // A rate of 0 means the device could not be opened; it is listed all the same, and the status
    // stays 0.
    const unsigned rate = output_device_rate(d);
    // The name alone on its line, as --device takes it.
    std::printf("%s\n  %s\n", printable(d).c_str(),
                rate ? ("runs at " + std::to_string(rate) + " Hz: play mixes at this rate").c_str()
                     : "cannot be opened");
  }
  return 0;
}

int providers(const std::string& module) {
  const auto list = list_providers(module.empty() ? default_module_path() : fs::path(module));
  for (const ProviderInfo& p : list) {
    std::printf("%s\n", p.alias.empty() ? "(no alias)" : p.alias.c_str());
    for (const auto& a : p.attributes) {
      // Shows the value after the trial activation only when there is one and it differs: 0 before
      // and 32 after gives "32 (after a trial activation; 0 before)".
      std::string value = a.before;
      if (!a.after.empty() && a.after != a.before)
        value = a.after + " (after a trial activation; " + a.before + " before)";
      std::printf("  %-27s %s\n", (a.name + ":").c_str(), value.c_str());
    }
    // A failed activation is part of the listing: the next provider follows, and the status stays
    // 0.
    if (!p.activation_error.empty())
      std::printf("  trial activation failed: %s\n", p.activation_error.c_str());
  }
  return 0;
}

// A trace is told from a scene by its first bytes, read once: a FIFO gives them only once.
int check_file(Common& c, const std::string& module, const Outputs& o) {
  const std::string& path = c.scene;
  std::error_code ec;
  // Comes before the open, because on some systems a folder opens as a file and fails only when
  // read. The error code keeps a path that cannot be examined from throwing here; opening it then
  // decides.
  if (path != "-" && fs::is_directory(path, ec))
    throw RunError(printable(path) + " is a folder, neither a scene nor a k3d trace");
  std::ifstream file;
  if (path != "-") {
    file.open(path, std::ios::binary);
    // The scene reader says why a file cannot be read.
    if (!file) return check(c, module, o);
  }
  std::istream& in = path == "-" ? std::cin : file;
  // sniff_input() puts the bytes it took here. They are gone from the stream, so both ways on must
  // be given them.
  std::string head;
  const InputKind kind = sniff_input(in, head);
  const std::string name = path == "-" ? kStdinName : path;
  if (kind == InputKind::Trace) return check_trace_command(name, in, std::move(head));
  if (const std::string problem = input_kind_problem(kind); !problem.empty())
    throw RunError(printable(name) + ": " + problem);
  std::ostringstream rest;
  // With nothing left in the stream rest stays empty, and head alone is the scene.
  rest << in.rdbuf();
  // Kept in c for read_scene(), which is why this command takes Common by reference to change it.
  c.text = head + rest.str();
  return check(c, module, o);
}

}  // namespace k3dplay::command
