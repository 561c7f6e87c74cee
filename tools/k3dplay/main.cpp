// k3dplay: renders, checks or plays a JSON scene through the kvrdx7 module, and lists its
// providers and the output devices.

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "tools/k3dplay/commands.h"
#include "tools/k3dplay/hrtf_set.h"
#include "tools/k3dplay/output.h"
#include "tools/k3dplay/outputs.h"
#include "tools/k3dplay/printable.h"
#include "tools/k3dplay/providers.h"
#include "tools/k3dplay/replay.h"
#include "tools/k3dplay/run_error.h"
#include "tools/k3dplay/speakers.h"

using namespace k3dplay;
using namespace k3dplay::command;

namespace {

// Kept as a raw string so the JSON braces and quotes need no escaping; the text cannot hold a
// closing parenthesis followed by a double quote, which would end it. The exit statuses are typed
// by hand here, so they have to be kept in step with kFailed and kNoDevice, which main returns.
constexpr const char* kFooter = R"(
SCENE is a JSON file (// and /* */ comments allowed), or - for standard input. Its keys,
defaults, limits and units are in docs/scene-format.md. A minimal one:

  {"duration": 3,
   "sources": [{"tone": {"freq": 440, "duration": 1}, "loop": {"count": 0},
                "path": [{"t": 0, "position": [-5, 0, 2]}, {"t": 3, "position": [5, 0, 2]}]}]}

`k3dplay check SCENE` reads and checks a scene and says what a render would do.
`k3dplay replay TRACE -o OUT.wav` renders what an application traced with K3D_TRACE=PATH asked
of the module; `k3dplay check TRACE` summarises the trace.
Exit status: 0 done, 1 bad scene, option or file, 3 no audio device to play on.)";

// What the command line fills in.
struct Args {
  // Filled by the global --module option, so one value serves render, check, play, replay and
  // providers alike.
  std::string module;
  Common common;
  Outputs outputs;
  std::string device;
  // Null until add_play has run. The option belongs to the CLI::App, so the pointer is good only
  // while that lives, and its count means something only after parsing.
  const CLI::Option* play_rate = nullptr;  // play: whether --rate was given
  ReplayOptions replay;
  std::string trace;
};

// Shared by render, check and play. CLI11 keeps references to the fields of `common` and writes
// them during parse, so it must outlive the parse. The --rate option is returned for play, which
// has to know whether it was given; the other two ignore it.
CLI::Option* add_scene_options(CLI::App* sub, Common& common) {
  sub->add_option("SCENE", common.scene, "Scene file (JSON), or - for standard input")->required();
  sub->add_option("--provider", common.provider,
                  std::string("Provider: ") + kProviderAliases + " or its full name (default pan)");
  sub->add_option(
      "--speakers", common.speakers,
      std::string("Speaker layout: ") + kSpeakerNames + " (default: the scene's, or stereo)");
  // The limits appear only in the help text: no range check is attached to the option at this
  // point.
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

// `required` is true for render and replay, which must have somewhere to write, and false for
// check, where naming an output just adds it to what is checked.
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
  // Any other word makes the parse throw, so a value given on the command line reaches the field
  // only as "embed" or "beside".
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
  // Replay fills its own ReplayOptions, outputs included, and leaves Args::common and
  // Args::outputs untouched. Its --provider, --speakers and --rate are declared again here because
  // their defaults come from the trace, not from a scene.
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

// that says so. Help and the version are not failures.
int parse_failed(const CLI::App& app, const CLI::ParseError& e) {
  // CLI11 reports --help and --version by throwing too, with a success code; app.exit prints the
  // text asked for and returns 0. Real errors skip app.exit, so CLI11's own exit codes never
  // replace kFailed.
  if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
  std::fprintf(stderr, "k3dplay: %s\n", printable(e.what()).c_str());
  return kFailed;
}

// CLI11 answers a mistyped command with "A subcommand is required"; the word itself is what
// the user needs to see. Empty when the first word that is not an option is a command.
std::string unknown_command(const CLI::App& app, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    // --module takes its value from the next word, which would otherwise pass for the command.
    // With "--module m.k3d render s.json", i goes from 1 to 2 here and the loop moves on to 3,
    // "render". The form "--module=m.k3d" is one word and falls to the dash test below.
    if (word == "--module") {
      ++i;
      continue;
    }
    if (word.starts_with("-")) continue;
    std::string known;
    // The filter that accepts everything yields each registered command; without one CLI11 lists
    // only those already parsed, and nothing has been parsed yet.
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
      if (sub->get_name() == word) return {};
      known += (known.empty() ? "" : ", ") + sub->get_name();
    }
    return "unknown command \"" + printable(word) + "\" (known: " + known + ")";
  }
  // Only options, or no words at all: the parser then deals with --help, --version or the lacking
  // command.
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  install_cleanup_handlers();
  CLI::App app{"Renders and plays 3D audio scenes through the kvrdx7.k3d provider module."};
  app.require_subcommand(1);
  // Lets a global option follow the command, as in "render s.json --module m.k3d". Subcommands
  // inherit this setting when they are created, so it has to come before the add_ calls.
  app.fallthrough();
  app.footer(kFooter);
  // The two literals are joined at compile time, so K3D_VERSION must be a string literal.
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

  // Has to come after every command is registered, since it compares against that list, and before
  // the parse, whose vaguer error would otherwise be shown first.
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
    // A CLI::App converts to true when it was named on the command line, and require_subcommand(1)
    // lets exactly one through, so the order of these tests does not matter.
    if (*render_cmd) return render(a.common, a.module, a.outputs);
    if (*replay_cmd) {
      // --module was stored in Args, while replay_command reads it from its own options.
      a.replay.module = a.module;
      return replay_command(a.trace, a.replay);
    }
    if (*check_cmd) return check_file(a.common, a.module, a.outputs);
    // The count separates a --rate the user typed from a default already in common.rate, even when
    // both are the same number.
    if (*play_cmd) return play(a.common, a.module, a.device, a.play_rate->count() > 0);
    if (*devices_cmd) return devices();
    if (*hrtf_cmd) return hrtf_command(hrtf_file, hrtf_output_rate, hrtf_plot);
    if (*providers_cmd) return providers(a.module);
  } catch (const NoDeviceError& e) {
    std::fprintf(stderr, "%sk3dplay: no audio output to play on: %s\n", fresh_line(), e.what());
    std::fprintf(stderr, "k3dplay: `k3dplay render SCENE -o OUT.wav` works without one\n");
    return kNoDevice;
  } catch (const std::bad_alloc&) {
    // std::bad_alloc derives from std::exception, so this handler must precede the general one to
    // give a readable message.
    std::fprintf(stderr, "%sk3dplay: out of memory\n", fresh_line());
    return kFailed;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%sk3dplay: %s\n", fresh_line(), e.what());
    return kFailed;
  }
  // Not reached while each registered command has a branch above; a command added without one ends
  // as a failure rather than a silent success.
  return kFailed;
}
