// k3dplay: renders, checks or plays a JSON scene through the kvrdx7 module, and lists its
// providers and the output devices.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>

#include "tools/k3dplay/hrtf_set.h"
#include "tools/k3dplay/output.h"
#include "tools/k3dplay/plot.h"
#include "tools/k3dplay/scene.h"
#include "tools/k3dplay/session.h"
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
      : on_(isatty(2) && seconds > 1), verb_(verb), estimate_(estimate),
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
  std::string hrtf;  // --hrtf
};

struct Outputs {
  std::string out, plot, type, bits;
};

// Reads the scene; conversions are told only when asked (or by check), warnings always.
Scene read_scene(const Common& c, bool notes) {
  Scene scene = load_scene(c.scene, notes ? Note(note) : Note());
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

RunOptions run_options(const Common& c, const std::string& module, Progress& progress,
                       FILE* info) {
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

std::vector<Input> inputs_of(const Scene& scene) {
  std::vector<Input> in;
  if (scene.file != kStdinName) in.push_back({scene.file, "the scene file"});
  for (const Source& s : scene.sources)
    if (!s.sound.generator) in.push_back({s.sound.file, "the sound file of " + s.key});
  return in;
}

struct CheckedOutputs {
  std::optional<Target> sound, plot;
  std::optional<SoundFormat> format;
};

// Everything about the outputs that can be wrong is found before the render starts.
CheckedOutputs check_outputs(const Scene& scene, const Outputs& o) {
  CheckedOutputs c;
  std::vector<Input> inputs = inputs_of(scene);
  if (!o.out.empty()) {
    c.sound = check_target(o.out, "-o", inputs);
    c.format = sound_format(*c.sound, o.type, o.bits);
  } else if (!o.type.empty() || !o.bits.empty()) {
    throw OutputError(std::string(o.type.empty() ? "--bits" : "--type") + ": there is no -o");
  }
  if (!o.plot.empty()) {
    if (c.sound && c.sound->kind == Target::File) inputs.push_back({c.sound->path, "the -o file"});
    if (o.plot == "-" && o.out == "-")
      throw OutputError("--plot: cannot write -: the sound goes to standard output");
    c.plot = check_target(o.plot, "--plot", inputs);
    if (c.sound && c.sound->kind == Target::File && c.plot->kind == Target::File &&
        c.sound->path == c.plot->path)
      throw OutputError("--plot: cannot write " + printable(o.plot) + ": it is the -o file");
  }
  return c;
}

std::string format_text(const SoundFormat& f) {
  std::string t = f.type;
  for (char& ch : t) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (!f.bits) return t;
  return t + " " + (f.is_float ? "32-bit float" : std::to_string(f.bits) + "-bit");
}

int render(const Common& c, const std::string& module, const Outputs& o) {
  const Scene scene = read_scene(c, c.verbose);
  const CheckedOutputs checked = check_outputs(scene, o);
  // With the sound on standard output, every line goes to stderr.
  FILE* info = checked.sound->kind == Target::Stdout ? stderr : stdout;
  // A set that cannot be used stops here, before anything is written.
  if (const std::string h = hrtf_of(c, scene); !h.empty()) prepare_hrtf(h, c.rate, info);

  PendingFile sound_file(*checked.sound);
  Progress progress(scene.duration, "rendering", true);
  RunOptions options = run_options(c, module, progress, info);
  // The layout decides the channel count, the scene's duration the length.
  const Speakers speakers = options.speakers.value_or(scene.speakers.value_or(Speakers::Stereo));
  const auto frames = static_cast<std::uint64_t>(std::llround(scene.duration * c.rate));
  SoundWriter writer(sound_file, *checked.format, channel_count(speakers), c.rate, frames);
  options.sink = [&writer](const float* block, std::size_t count) { writer.write(block, count); };
  const Render r = render_scene(scene, options);
  progress.clear();
  writer.close();

  std::optional<PendingFile> plot_file;
  if (checked.plot) {
    plot_file.emplace(*checked.plot);
    // What cairo and fontconfig keep for text goes back whether or not the picture is written.
    struct Caches {
      ~Caches() { release_plot_caches(); }
    } caches;
    write_plot(plot_file->fd(), o.plot, scene, r);
  }
  std::vector<PendingFile*> all{&sound_file};
  if (plot_file) all.push_back(&*plot_file);
  commit_all(all);

  if (writer.clipped())
    warn(std::to_string(writer.clipped()) +
         " samples beyond full scale were clipped (lower the volumes, or --bits 32f)");
  std::fprintf(info, "wrote %s (%.2f s, %s, %u Hz, %s, %s)%s%s\n", printable(o.out).c_str(),
               static_cast<double>(r.frames()) / r.rate, speakers_name(r.speakers), r.rate,
               format_text(*checked.format).c_str(), r.provider.c_str(),
               o.plot.empty() ? "" : " and ", printable(o.plot).c_str());
  return 0;
}

int check(const Common& c, const std::string& module, const Outputs& o) {
  const Scene scene = read_scene(c, true);
  const CheckedOutputs checked = check_outputs(scene, o);
  const Speakers speakers =
      speakers_option(c).value_or(scene.speakers.value_or(Speakers::Stereo));
  const auto [provider, capacity] = provider_capacity(
      module.empty() ? default_module_path() : fs::path(module), c.provider, c.rate);
  std::printf("%s: %.3f s, %s at %u Hz, %s (holds %d sources sounding at once)\n",
              printable(scene.file).c_str(), scene.duration, speakers_name(speakers), c.rate,
              provider.c_str(), capacity);
  if (const std::string h = hrtf_of(c, scene); !h.empty()) prepare_hrtf(h, c.rate, stdout);
  // When each source is expected to hold a sample, and what its sound takes meanwhile.
  struct Edge {
    double t;
    int count;
    double bytes;
  };
  std::vector<Edge> edges;
  for (const Source& s : scene.sources) {
    const Span span = expected_span(scene, s);
    std::string loop = s.loop_count == 0 ? "loops forever"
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
    if (span.to > span.from) {
      const auto bytes = static_cast<double>(s.sound.byte_count());
      edges.push_back({span.from, 1, bytes});
      edges.push_back({span.to, -1, -bytes});
    }
  }
  // Ends before starts at the same time: a sample given back can be taken again.
  std::sort(edges.begin(), edges.end(),
            [](const Edge& a, const Edge& b) { return a.t < b.t || (a.t == b.t && a.count < b.count); });
  int now = 0, most = 0;
  double bytes = 0, most_bytes = 0, when = 0;
  for (const Edge& e : edges) {
    now += e.count;
    bytes += e.bytes;
    if (now > most) most = now, when = e.t;
    most_bytes = std::max(most_bytes, bytes);
  }
  std::printf("  at most %d sounding at once", most);
  if (most) std::printf(" (first at %.3f s); their sounds take up to %s", when, size_text(most_bytes).c_str());
  std::printf("\n");
  if (checked.sound)
    std::printf("would write %s (%s)%s%s\n", printable(o.out).c_str(),
                format_text(*checked.format).c_str(), checked.plot ? " and " : "",
                printable(o.plot).c_str());
  else if (checked.plot)
    std::printf("would write %s\n", printable(o.plot).c_str());
  if (most > capacity) {
    std::fprintf(stderr,
                 "k3dplay: %s: about %d sources sound at once, and the provider holds %d: the "
                 "render would fail\n",
                 printable(scene.file).c_str(), most, capacity);
    return kFailed;
  }
  return 0;
}

int play(const Common& c, const std::string& module, const std::string& device) {
  const Scene scene = read_scene(c, c.verbose);
  if (const std::string h = hrtf_of(c, scene); !h.empty()) prepare_hrtf(h, c.rate, stdout);
  Progress progress(scene.duration, "playing", false);
  RunOptions options = run_options(c, module, progress, stdout);
  options.device = device;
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
  for (const std::string& d : list) std::printf("%s\n", printable(d).c_str());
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
Exit status: 0 done, 1 bad scene, option or file, 3 no audio device to play on.)";

}  // namespace

int main(int argc, char** argv) {
  install_cleanup_handlers();
  CLI::App app{"Renders and plays 3D audio scenes through the kvrdx7.k3d provider module."};
  app.require_subcommand(1);
  app.fallthrough();
  app.footer(kFooter);
  app.set_version_flag("--version", "k3dplay " K3D_VERSION);
  std::string module;
  app.add_option("--module", module, "The module file (default: kvrdx7.k3d next to k3dplay)");

  Common common;
  Outputs outputs;
  std::string device;
  const auto scene_options = [&](CLI::App* sub) {
    sub->add_option("SCENE", common.scene, "Scene file (JSON), or - for standard input")
        ->required();
    sub->add_option(
        "--provider", common.provider,
        std::string("Provider: ") + kProviderAliases + " or its full name (default pan)");
    sub->add_option(
        "--speakers", common.speakers,
        std::string("Speaker layout: ") + kSpeakerNames + " (default: the scene's, or stereo)");
    sub->add_option("--rate", common.rate, "Output rate in Hz, 8000..192000 (default 48000)");
    sub->add_flag("-v,--verbose", common.verbose, "Also tell how sound files are converted");
    sub->add_option("--hrtf", common.hrtf,
                    "HRTF data set for the HRTF providers: a .sofa or an .mhr (default: the "
                    "scene's \"hrtf\", else OpenAL Soft's own)");
  };
  const auto output_options = [&](CLI::App* sub, bool required) {
    auto* o = sub->add_option("-o,--output", outputs.out,
                              std::string("Sound file to write, its format by extension (") +
                                  kSoundTypes + "); - for standard output");
    if (required) o->required();
    sub->add_option("-t,--type", outputs.type, "Sound format whatever the name (e.g. for -o -)");
    sub->add_option("--bits", outputs.bits,
                    std::string("Sample format: ") + kBitDepths + " (float); default 16");
    sub->add_option("--plot", outputs.plot,
                    "Also write a PNG: top view of the paths and the levels");
  };
  CLI::App* render_cmd =
      app.add_subcommand("render", "Render a scene to a sound file, faster than real time");
  scene_options(render_cmd);
  output_options(render_cmd, true);
  CLI::App* check_cmd = app.add_subcommand(
      "check", "Read and check a scene (and the outputs named) and say what a render would do");
  scene_options(check_cmd);
  output_options(check_cmd, false);
  CLI::App* play_cmd = app.add_subcommand("play", "Play a scene on an audio device in real time");
  scene_options(play_cmd);
  play_cmd->add_option("--device", device, "Output device, as `k3dplay devices` lists them");
  CLI::App* devices_cmd = app.add_subcommand("devices", "List OpenAL's output devices");
  std::string hrtf_file, hrtf_plot;
  unsigned hrtf_output_rate = 48000;
  CLI::App* hrtf_cmd = app.add_subcommand("hrtf", "Say what an HRTF data set (.sofa, .mhr) holds");
  hrtf_cmd->add_option("FILE", hrtf_file, "The data set")->required();
  hrtf_cmd->add_option("--rate", hrtf_output_rate, "Output rate it is converted for (default 48000)");
  hrtf_cmd->add_option("--plot", hrtf_plot, "Also write a PNG of its responses and delays");
  CLI::App* providers_cmd =
      app.add_subcommand("providers", "List the module's providers and their attributes");

  CLI11_PARSE(app, argc, argv);

  try {
    if (*render_cmd) return render(common, module, outputs);
    if (*check_cmd) return check(common, module, outputs);
    if (*play_cmd) return play(common, module, device);
    if (*devices_cmd) return devices();
    if (*hrtf_cmd) return hrtf_command(hrtf_file, hrtf_output_rate, hrtf_plot);
    if (*providers_cmd) return providers(module);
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
