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
  // Called as the scene time moves on (0..1).
  std::function<void(double)> progress;
  // A source with on_end "report" has reached its end-of-sample callback.
  std::function<void(const Source&, double seconds)> on_end;
};

struct EndReport {
  std::size_t source;
  double seconds;  // host time of the callback
};

// Top-view track of one object, as the module reports its position.
struct Track {
  std::string name;
  std::vector<Vec> points;    // one per `track_step` seconds from 0
  std::vector<bool> playing;  // sources: whether the sample was playing at each point
  Vec front{0, 0, 1};         // listener only
};

struct Render {
  std::vector<float> samples;  // interleaved
  int channels = 2;
  unsigned rate = 48000;
  Speakers speakers = Speakers::Stereo;
  int speaker_type = 0;  // as the module reports it once the scene is set up
  std::string provider;  // its full name
  std::vector<EndReport> ends;
  Track listener;
  std::vector<Track> sources;
  double track_step = 0.02;
  std::size_t frames() const { return samples.size() / static_cast<std::size_t>(channels); }
};

// Throws RunError (the module refused something, or the options are wrong).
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

// OpenAL channel names of a layout, in output order.
std::vector<std::string> channel_names(Speakers speakers, int channels);

}  // namespace k3dplay
