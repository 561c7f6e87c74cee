// Drives the module as an application does: the host stand-in started on a DirectSound that
// renders over OpenAL Soft, the module loaded from its file, one provider's entries found by
// name, and the scene played through them.
//
// Offline renders move the host's virtual clock in step with the audio: the scene is applied,
// one block is rendered, the clock advances by the block (running the module's streaming
// and auto-update timers), and so on. The same scene and options give the same samples.
// Live play uses the real clock and OpenAL's default output device.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/k3dplay/scene.h"

namespace k3dplay {

class RunError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Live play without an output device.
class NoDeviceError : public RunError {
 public:
  using RunError::RunError;
};

// The module next to the running executable.
std::filesystem::path default_module_path();

// Providers are chosen by a short alias or by their full name (any case).
inline constexpr const char* kProviderAliases = "pan, light, full";

struct RunOptions {
  std::filesystem::path module = default_module_path();
  std::string provider = "pan";
  std::optional<Speakers> speakers;  // overrides the scene's; default stereo
  unsigned rate = 48000;
  unsigned block_ms = 5;
  std::string device;  // live output device by name; "" = OpenAL's default
  std::string hrtf;    // HRTF data set (.sofa, .mhr); "" = the scene's "hrtf", else the shipped one
  // Offline: receives every block as it is rendered (interleaved floats, frames).
  std::function<void(const float*, std::size_t)> sink;
  // Offline: also keep every sample in Render::samples (for tests; memory grows with length).
  bool keep_samples = false;
  // Called as the scene time moves on (0..1).
  std::function<void(double)> progress;
  // A source with on_end "report" has reached its end-of-sample callback.
  std::function<void(const Source&, double seconds)> on_end;
};

struct EndReport {
  std::size_t source;
  double seconds;  // host time of the callback
};

// Top-view track of one object, as the module reports its position (before a source has a
// sample, where the scene puts it).
struct Track {
  std::string name;
  std::vector<Vec> points;    // one per `track_step` seconds from 0
  std::vector<bool> playing;  // sources: whether the sample was playing at each point
  std::vector<bool> held;     // sources: whether it had one of the provider's samples
  Vec front{0, 0, 1};         // where it faces at its first point
  std::optional<Cone> cone;   // sources
};

// Mean square of each channel over consecutive windows: what the picture draws of the
// output, kept small however long the render is.
struct Levels {
  double window = 0.05;                    // seconds
  std::vector<std::vector<double>> power;  // [channel][window], mean square
};

struct Render {
  std::vector<float> samples;  // interleaved; only with RunOptions::keep_samples
  std::size_t frame_count = 0;
  int channels = 2;
  unsigned rate = 48000;
  Speakers speakers = Speakers::Stereo;
  int speaker_type = 0;  // as the module reports it once the scene is set up
  std::string provider;  // its full name
  std::vector<EndReport> ends;
  Track listener;
  std::vector<Track> sources;
  double track_step = 0.02;
  Levels levels;
  int most_at_once = 0;  // sources that had a sample at the same time
  std::size_t frames() const { return frame_count; }
};

// Track points and level windows are at least this fine and at most this many, so that a
// render's summary stays small however long it is.
inline constexpr std::size_t kSummaryPoints = 4000;

// Throws RunError (the module refused something, the options are wrong, or a source's sound
// cannot be had: then the message names it and its size).
Render render_scene(const Scene& scene, const RunOptions& options);
// Plays in real time on the default device until the scene's duration has passed. Throws
// NoDeviceError when there is no output device.
void play_scene(const Scene& scene, const RunOptions& options);

struct ProviderInfo {
  std::string alias;
  struct Attribute {
    std::string name;
    std::string before;  // as read before activation
    std::string after;   // as read during a trial activation ("" when it failed)
  };
  std::vector<Attribute> attributes;
  std::string activation_error;  // why the trial activation failed, if it did
};

// Every provider of the module, with its attributes read through its table.
std::vector<ProviderInfo> list_providers(const std::filesystem::path& module);
// How many samples a provider holds once active (its full name, and the count).
std::pair<std::string, int> provider_capacity(const std::filesystem::path& module,
                                              const std::string& provider, unsigned rate);

// When a source is expected to hold a sample: from its start to its stop, to the end of its
// passes through the data (plus the module's tail of silence), or to the scene's end.
struct Span {
  double from, to;
};
Span expected_span(const Scene& scene, const Source& source);

// "120.0 MB", "44 kB": sizes for messages.
std::string size_text(double bytes);

// Interleaved channels of a layout's output.
int channel_count(Speakers speakers);
// OpenAL's output devices by name, for play --device.
std::vector<std::string> output_devices();

// OpenAL channel names of a layout, in output order.
std::vector<std::string> channel_names(Speakers speakers, int channels);

}  // namespace k3dplay
