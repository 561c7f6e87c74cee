// k3dplay: renders or plays a JSON scene through the kvrdx7 module, and lists its providers.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>

#include "tools/k3dplay/plot.h"
#include "tools/k3dplay/scene.h"
#include "tools/k3dplay/session.h"
#include "tools/k3dplay/sound.h"

namespace fs = std::filesystem;
using namespace k3dplay;

namespace {

constexpr int kFailed = 1;
constexpr int kNoDevice = 3;

// A bar on stderr, only for a terminal and for scenes long enough to wait for.
class Progress {
 public:
  Progress(double seconds, const char* verb) : on_(isatty(2) && seconds > 1), verb_(verb) {}
  void operator()(double fraction) {
    if (!on_) return;
    const int percent = static_cast<int>(fraction * 100);
    std::lock_guard lock(mutex_);
    if (percent == shown_) return;
    shown_ = percent;
    const int filled = percent * 30 / 100;
    std::fprintf(stderr, "\r%s [%s%s] %3d%%", verb_,
                 std::string(static_cast<std::size_t>(filled), '#').c_str(),
                 std::string(static_cast<std::size_t>(30 - filled), '.').c_str(), percent);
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
  int shown_ = -1;
  std::mutex mutex_;
};

void note(const std::string& text) { std::cerr << "k3dplay: " << text << "\n"; }

struct Common {
  std::string scene;
  std::string provider = "pan";
  std::string speakers;
  unsigned rate = 48000;
};

RunOptions run_options(const Common& c, const std::string& module, Progress& progress) {
  RunOptions o;
  if (!module.empty()) o.module = module;
  o.provider = c.provider;
  o.rate = c.rate;
  if (!c.speakers.empty()) {
    o.speakers = speakers_from_name(c.speakers);
    if (!o.speakers)
      throw RunError("--speakers: unknown layout \"" + c.speakers + "\" (known: " + kSpeakerNames +
                     ")");
  }
  o.progress = [&progress](double f) { progress(f); };
  o.on_end = [&progress](const Source& s, double seconds) {
    progress.clear();
    std::printf("end of sample: %s \"%s\" at %.3f s\n", s.key.c_str(), s.name.c_str(), seconds);
    std::fflush(stdout);
  };
  return o;
}

void check_writable(const std::string& file, const char* option) {
  const fs::path dir = fs::path(file).parent_path();
  std::error_code ec;
  if (!dir.empty() && !fs::is_directory(dir, ec))
    throw RunError(std::string(option) + ": cannot write " + file + ": no folder " + dir.string());
}

int render(const Common& c, const std::string& module, const std::string& out,
           const std::string& plot) {
  check_writable(out, "-o");
  if (!plot.empty()) check_writable(plot, "--plot");
  const Scene scene = load_scene(c.scene, note);
  Progress progress(scene.duration, "rendering");
  const RunOptions options = run_options(c, module, progress);
  const Render r = render_scene(scene, options);
  progress.clear();
  try {
    write_wav(out, r.samples, r.channels, r.rate);
  } catch (const SoundError& e) {
    throw RunError(e.what());
  }
  if (!plot.empty()) {
    write_plot(plot, scene, r);
    release_plot_caches();
  }
  std::printf("wrote %s (%.2f s, %s, %u Hz, %s)%s%s\n", out.c_str(),
              static_cast<double>(r.frames()) / r.rate, speakers_name(r.speakers), r.rate,
              r.provider.c_str(), plot.empty() ? "" : " and ", plot.c_str());
  return 0;
}

int play(const Common& c, const std::string& module) {
  const Scene scene = load_scene(c.scene, note);
  Progress progress(scene.duration, "playing");
  const RunOptions options = run_options(c, module, progress);
  play_scene(scene, options);
  progress.clear();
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

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Renders and plays 3D audio scenes through the kvrdx7.k3d provider module."};
  app.require_subcommand(1);
  app.fallthrough();
  app.set_version_flag("--version", "k3dplay " K3D_VERSION);
  std::string module;
  app.add_option("--module", module, "The module file (default: kvrdx7.k3d next to k3dplay)");

  Common common;
  std::string out, plot;
  const auto scene_options = [&](CLI::App* sub) {
    sub->add_option("SCENE", common.scene, "Scene file (JSON)")->required();
    sub->add_option(
        "--provider", common.provider,
        std::string("Provider: ") + kProviderAliases + " or its full name (default pan)");
    sub->add_option(
        "--speakers", common.speakers,
        std::string("Speaker layout: ") + kSpeakerNames + " (default: the scene's, or stereo)");
    sub->add_option("--rate", common.rate, "Output rate in Hz (default 48000)");
  };
  CLI::App* render_cmd =
      app.add_subcommand("render", "Render a scene to a WAV file, faster than real time");
  scene_options(render_cmd);
  render_cmd->add_option("-o,--output", out, "WAV file to write")->required();
  render_cmd->add_option("--plot", plot, "Also write a PNG: top view of the paths and the levels");
  CLI::App* play_cmd =
      app.add_subcommand("play", "Play a scene on the default audio device in real time");
  scene_options(play_cmd);
  CLI::App* providers_cmd =
      app.add_subcommand("providers", "List the module's providers and their attributes");

  CLI11_PARSE(app, argc, argv);

  try {
    if (*render_cmd) return render(common, module, out, plot);
    if (*play_cmd) return play(common, module);
    if (*providers_cmd) return providers(module);
  } catch (const NoDeviceError& e) {
    std::fprintf(stderr, "\nk3dplay: no audio output to play on: %s\n", e.what());
    std::fprintf(stderr, "k3dplay: `k3dplay render SCENE -o OUT.wav` works without one\n");
    return kNoDevice;
  } catch (const SceneError& e) {
    std::fprintf(stderr, "k3dplay: %s\n", e.what());
    return kFailed;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "k3dplay: %s\n", e.what());
    return kFailed;
  }
  return kFailed;
}
