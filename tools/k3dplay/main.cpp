// k3dplay: renders, checks or plays a JSON scene through the kvrdx7 module, and lists its
// providers and the output devices.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

#include "dsound/openal/al_dsound.h"
#include "tools/k3dplay/html.h"
#include "tools/k3dplay/hrtf_set.h"
#include "tools/k3dplay/output.h"
#include "tools/k3dplay/outputs.h"
#include "tools/k3dplay/plot.h"
#include "tools/k3dplay/replay.h"
#include "tools/k3dplay/scene.h"
#include "tools/k3dplay/devices.h"
#include "tools/k3dplay/plan.h"
#include "tools/k3dplay/providers.h"
#include "tools/k3dplay/render_loop.h"
#include "tools/k3dplay/run_options.h"
#include "tools/k3dplay/sound.h"

namespace fs = std::filesystem;
using namespace k3dplay;

namespace {

constexpr int kFailed = 1;
constexpr int kNoDevice = 3;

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
  Progress(double seconds, const char* verb, bool estimate)
      : on_(isatty(2) && seconds > 1),
        verb_(verb),
        estimate_(estimate),
        started_(std::chrono::steady_clock::now()) {}
  void operator()(double fraction) {
    if (!on_) return;
    const int permille = static_cast<int>(fraction * 1000);
    std::lock_guard lock(mutex_);
    if (permille == shown_) return;
    shown_ = permille;
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    std::string times = clock_text(elapsed) + " elapsed";
    if (estimate_ && fraction > 0.01 && fraction < 1)
      times += ", about " + clock_text(elapsed * (1 - fraction) / fraction) + " left";
    const int filled = permille * 30 / 1000;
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
    if (shown_ < 0) return;
    std::fprintf(stderr, "\r\033[K");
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

// Clears a progress bar that an error interrupted.
const char* fresh_line() { return isatty(2) ? "\r\033[K" : ""; }

void note(const std::string& text) { std::cerr << "k3dplay: " << text << "\n"; }
void warn(const std::string& text) { std::cerr << "k3dplay: warning: " << text << "\n"; }

struct Common {
  std::string scene;
  std::string provider = "pan";
  std::string speakers;
  unsigned rate = 48000;
  bool verbose = false;
  std::string hrtf;                 // --hrtf
  std::optional<std::string> text;  // the scene, when check has read it already
};

// Reads the scene; conversions are told only when asked (or by check), warnings always.
Scene read_scene(const Common& c, bool notes) {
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
  if (c.speakers.empty()) return std::nullopt;
  const std::optional<Speakers> s = speakers_from_name(c.speakers);
  if (!s)
    throw RunError("--speakers: unknown layout \"" + printable(c.speakers) +
                   "\" (known: " + kSpeakerNames + ")");
  return s;
}

// --hrtf, else the scene's "hrtf".
std::string hrtf_of(const Common& c, const Scene& scene) {
  return c.hrtf.empty() ? scene.hrtf.string() : c.hrtf;
}

RunOptions run_options(const Common& c, const std::string& module, Progress& progress, FILE* info) {
  RunOptions o;
  if (!module.empty()) o.module = module;
  o.provider = c.provider;
  o.rate = c.rate;
  o.speakers = speakers_option(c);
  o.hrtf = c.hrtf;
  o.progress = [&progress](double f) { progress(f); };
  o.on_end = [&progress, info](const Source& s, double seconds) {
    progress.clear();
    std::fprintf(info, "end of sample: %s \"%s\" at %.3f s\n", s.key.c_str(),
                 printable(s.name).c_str(), seconds);
    std::fflush(info);
  };
  return o;
}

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
  out.open(channel_count(speakers), c.rate,
           static_cast<std::uint64_t>(std::llround(scene.duration * c.rate)));
  options.sink = [&out](const float* block, std::size_t count) { out.write(block, count); };
  const Render r = render_scene(scene, options);
  progress.clear();
  out.finish(scene, r);

  if (out.clipped())
    warn(std::to_string(out.clipped()) +
         " samples beyond full scale were clipped (lower the volumes, or --bits 32f)");
  std::fprintf(info, "wrote %s (%.2f s, %s, %u Hz, %s, %s)%s\n", printable(o.out).c_str(),
               static_cast<double>(r.frames()) / r.rate, speakers_name(r.speakers), r.rate,
               format_text(*out.checked().format).c_str(), r.provider.c_str(), out.also().c_str());
  return 0;
}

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
    const Span& span = plan.spans[i];
    std::string loop = s.loop_count == 0   ? "loops forever"
                       : s.loop_count == 1 ? "plays once"
                                           : "plays " + std::to_string(s.loop_count) + " passes";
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
  if (most)
    std::printf(" (first at %.3f s); their sounds take up to %s", plan.first_most,
                size_text(plan.most_bytes).c_str());
  std::printf("\n");
  std::vector<std::string> writes;
  if (checked.sound) writes.push_back(printable(o.out) + " (" + format_text(*checked.format) + ")");
  if (checked.plot) writes.push_back(printable(o.plot));
  if (checked.page) writes.push_back(printable(checked.page->name()));
  if (checked.page && checked.page->beside_file())
    writes.push_back(printable(*checked.page->beside_file()));
  for (std::size_t i = 0; i < writes.size(); ++i)
    std::printf("%s%s", i == 0 ? "would write " : " and ", writes[i].c_str());
  if (!writes.empty()) std::printf("\n");
  if (most > capacity) {
    std::fprintf(stderr,
                 "k3dplay: %s: about %d sources sound at once, and the provider holds %d: the "
                 "render would fail\n",
                 printable(scene.file).c_str(), most, capacity);
    return kFailed;
  }
  return 0;
}

int play(const Common& c, const std::string& module, const std::string& device, bool rate_given) {
  const Scene scene = read_scene(c, c.verbose);
  if (const std::string h = hrtf_of(c, scene); !h.empty()) prepare_hrtf(h, c.rate, stdout);
  Progress progress(scene.duration, "playing", false);
  RunOptions options = run_options(c, module, progress, stdout);
  options.device = device;
  if (!rate_given) options.rate = 0;  // the device's
  if (c.verbose) options.on_output = [](const std::string& text) { note(text); };
  play_scene(scene, options);
  progress.clear();
  return 0;
}

int devices() {
  const std::vector<std::string> list = output_devices();
  if (list.empty()) {
    std::fprintf(stderr, "k3dplay: OpenAL finds no output device\n");
    return kNoDevice;
  }
  for (const std::string& d : list) {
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
      std::string value = a.before;
      if (!a.after.empty() && a.after != a.before)
        value = a.after + " (after a trial activation; " + a.before + " before)";
      std::printf("  %-27s %s\n", (a.name + ":").c_str(), value.c_str());
    }
    if (!p.activation_error.empty())
      std::printf("  trial activation failed: %s\n", p.activation_error.c_str());
  }
  return 0;
}

constexpr const char* kFooter = R"(
SCENE is a JSON file (// and /* */ comments allowed), or - for standard input. Its keys,
defaults, limits and units are in README.md, section "Scene format". A minimal one:

  {"duration": 3,
   "sources": [{"tone": {"freq": 440, "duration": 1}, "loop": {"count": 0},
                "path": [{"t": 0, "position": [-5, 0, 2]}, {"t": 3, "position": [5, 0, 2]}]}]}

`k3dplay check SCENE` reads and checks a scene and says what a render would do.
`k3dplay replay TRACE -o OUT.wav` renders what an application traced with K3D_TRACE=PATH asked
of the module; `k3dplay check TRACE` summarises the trace.
Exit status: 0 done, 1 bad scene, option or file, 3 no audio device to play on.)";

// What the command line fills in.
struct Args {
  std::string module;
  Common common;
  Outputs outputs;
  std::string device;
  const CLI::Option* play_rate = nullptr;  // play: whether --rate was given
  ReplayOptions replay;
  std::string trace;
};

CLI::Option* add_scene_options(CLI::App* sub, Common& common) {
  sub->add_option("SCENE", common.scene, "Scene file (JSON), or - for standard input")->required();
  sub->add_option("--provider", common.provider,
                  std::string("Provider: ") + kProviderAliases + " or its full name (default pan)");
  sub->add_option(
      "--speakers", common.speakers,
      std::string("Speaker layout: ") + kSpeakerNames + " (default: the scene's, or stereo)");
  CLI::Option* rate = sub->add_option(
      "--rate", common.rate,
      "Output rate in Hz, " + std::to_string(aldsound::kMinSampleRate) + ".." +
          std::to_string(aldsound::kMaxSampleRate) + " (default 48000; play: the device's)");
  sub->add_flag("-v,--verbose", common.verbose,
                "Also tell how sound files are converted (play: and the output's rates)");
  sub->add_option("--hrtf", common.hrtf,
                  "HRTF data set for the HRTF providers: a .sofa or an .mhr (default: the "
                  "scene's \"hrtf\", else OpenAL Soft's own)");
  return rate;
}

void add_output_options(CLI::App* sub, Outputs& outputs, bool required) {
  auto* o = sub->add_option("-o,--output", outputs.out,
                            std::string("Sound file to write, its format by extension (") +
                                kSoundTypes + "); - for standard output");
  if (required) o->required();
  sub->add_option("-t,--type", outputs.type, "Sound format whatever the name (e.g. for -o -)");
  sub->add_option("--bits", outputs.bits,
                  std::string("Sample format: ") + kBitDepths + " (float); default 16");
  sub->add_flag("--dither", outputs.dither,
                "TPDF dither before rounding to 16 bits (off: renders compare exactly)");
  sub->add_option("--plot", outputs.plot, "Also write a PNG: top view of the paths and the levels");
  sub->add_option("--html", outputs.html,
                  "Also write a page that plays the sound with the scene moving in step "
                  "(one file, works offline)");
  sub->add_option("--html-audio", outputs.html_audio,
                  "embed: the sound inside the page (default); beside: in a file next to it")
      ->check(CLI::IsMember({"embed", "beside"}));
}

CLI::App* add_render(CLI::App& app, Args& a) {
  CLI::App* sub =
      app.add_subcommand("render", "Render a scene to a sound file, faster than real time");
  add_scene_options(sub, a.common);
  add_output_options(sub, a.outputs, true);
  return sub;
}

CLI::App* add_check(CLI::App& app, Args& a) {
  CLI::App* sub = app.add_subcommand(
      "check", "Read and check a scene (and the outputs named) and say what a render would do");
  add_scene_options(sub, a.common);
  add_output_options(sub, a.outputs, false);
  return sub;
}

CLI::App* add_play(CLI::App& app, Args& a) {
  CLI::App* sub = app.add_subcommand("play", "Play a scene on an audio device in real time");
  a.play_rate = add_scene_options(sub, a.common);
  sub->add_option("--device", a.device, "Output device, as `k3dplay devices` lists them");
  return sub;
}

CLI::App* add_replay(CLI::App& app, Args& a) {
  ReplayOptions& r = a.replay;
  CLI::App* sub = app.add_subcommand(
      "replay", "Make a K3D_TRACE trace's calls again on the module and render what was heard");
  sub->add_option("TRACE", a.trace, "Trace file written with K3D_TRACE")->required();
  add_output_options(sub, r.outputs, true);
  sub->add_option("--provider", r.provider,
                  std::string("Send every call to this provider (") + kProviderAliases +
                      "); default each call's own");
  sub->add_option("--speakers", r.speakers,
                  std::string("Speaker layout: ") + kSpeakerNames +
                      " (default: as the trace set them, else its output's, else stereo)");
  sub->add_option("--rate", r.rate,
                  "Output rate in Hz (default: the trace's output rate, else 48000)");
  sub->add_option("--block", r.block_ms,
                  "Render step in ms, 1..50 (default: the step the trace recorded, else the one "
                  "its call times show)");
  return sub;
}

// A trace is told from a scene by its first bytes, read once: a FIFO gives them only once.
int check_file(Common& c, const std::string& module, const Outputs& o) {
  const std::string& path = c.scene;
  std::error_code ec;
  if (path != "-" && fs::is_directory(path, ec))
    throw RunError(printable(path) + " is a folder, neither a scene nor a k3d trace");
  std::ifstream file;
  if (path != "-") {
    file.open(path, std::ios::binary);
    // The scene reader says why a file cannot be read.
    if (!file) return check(c, module, o);
  }
  std::istream& in = path == "-" ? std::cin : file;
  std::string head;
  const InputKind kind = sniff_input(in, head);
  const std::string name = path == "-" ? kStdinName : path;
  if (kind == InputKind::Trace) return check_trace_command(name, in, std::move(head));
  if (const std::string problem = input_kind_problem(kind); !problem.empty())
    throw RunError(printable(name) + ": " + problem);
  std::ostringstream rest;
  rest << in.rdbuf();
  c.text = head + rest.str();
  return check(c, module, o);
}

// A command line CLI11 cannot take is a bad option like any other: status 1, and one line
// that says so. Help and the version are not failures.
int parse_failed(const CLI::App& app, const CLI::ParseError& e) {
  if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
  std::fprintf(stderr, "k3dplay: %s\n", printable(e.what()).c_str());
  return kFailed;
}

// CLI11 answers a mistyped command with "A subcommand is required"; the word itself is what
// the user needs to see. Empty when the first word that is not an option is a command.
std::string unknown_command(const CLI::App& app, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--module") {
      ++i;
      continue;
    }
    if (word.starts_with("-")) continue;
    std::string known;
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
      if (sub->get_name() == word) return {};
      known += (known.empty() ? "" : ", ") + sub->get_name();
    }
    return "unknown command \"" + printable(word) + "\" (known: " + known + ")";
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  install_cleanup_handlers();
  CLI::App app{"Renders and plays 3D audio scenes through the kvrdx7.k3d provider module."};
  app.require_subcommand(1);
  app.fallthrough();
  app.footer(kFooter);
  app.set_version_flag("--version", "k3dplay " K3D_VERSION);
  Args a;
  app.add_option("--module", a.module, "The module file (default: kvrdx7.k3d next to k3dplay)");
  CLI::App* render_cmd = add_render(app, a);
  CLI::App* check_cmd = add_check(app, a);
  CLI::App* play_cmd = add_play(app, a);
  CLI::App* replay_cmd = add_replay(app, a);
  CLI::App* devices_cmd = app.add_subcommand("devices", "List OpenAL's output devices");
  std::string hrtf_file, hrtf_plot;
  unsigned hrtf_output_rate = 48000;
  CLI::App* hrtf_cmd = app.add_subcommand("hrtf", "Say what an HRTF data set (.sofa, .mhr) holds");
  hrtf_cmd->add_option("FILE", hrtf_file, "The data set")->required();
  hrtf_cmd->add_option("--rate", hrtf_output_rate,
                       "Output rate it is converted for (default 48000)");
  hrtf_cmd->add_option("--plot", hrtf_plot, "Also write a PNG of its responses and delays");
  CLI::App* providers_cmd =
      app.add_subcommand("providers", "List the module's providers and their attributes");

  if (const std::string unknown = unknown_command(app, argc, argv); !unknown.empty()) {
    std::fprintf(stderr, "k3dplay: %s\n", unknown.c_str());
    return kFailed;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return parse_failed(app, e);
  }

  try {
    if (*render_cmd) return render(a.common, a.module, a.outputs);
    if (*replay_cmd) {
      a.replay.module = a.module;
      return replay_command(a.trace, a.replay);
    }
    if (*check_cmd) return check_file(a.common, a.module, a.outputs);
    if (*play_cmd) return play(a.common, a.module, a.device, a.play_rate->count() > 0);
    if (*devices_cmd) return devices();
    if (*hrtf_cmd) return hrtf_command(hrtf_file, hrtf_output_rate, hrtf_plot);
    if (*providers_cmd) return providers(a.module);
  } catch (const NoDeviceError& e) {
    std::fprintf(stderr, "%sk3dplay: no audio output to play on: %s\n", fresh_line(), e.what());
    std::fprintf(stderr, "k3dplay: `k3dplay render SCENE -o OUT.wav` works without one\n");
    return kNoDevice;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "%sk3dplay: out of memory\n", fresh_line());
    return kFailed;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%sk3dplay: %s\n", fresh_line(), e.what());
    return kFailed;
  }
  return kFailed;
}
