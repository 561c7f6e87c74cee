// Drives the module as an application does: the host stand-in started on a DirectSound that
// renders over OpenAL Soft, the module loaded from its file, one provider's entries found by
// name, and the scene played through them.
//
// Offline renders move the host's virtual clock in step with the audio: the scene is applied,
// one block is rendered, the clock advances by the block (running the module's streaming
// and auto-update timers), and so on. The same scene and options give the same samples.
// Live play uses the real clock and OpenAL's default output device.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dsound/openal/al_dsound.h"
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
  unsigned rate = 48000;             // live: 0 = the rate the output device runs at
  unsigned block_ms = 5;
  std::string device;  // live output device by name; "" = OpenAL's default
  // Live: told once the device is open which rate it runs at and what is converted where.
  std::function<void(const std::string&)> on_output;
  std::string hrtf;  // HRTF data set (.sofa, .mhr); "" = the scene's "hrtf", else the shipped one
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
  // Finer than `points`, for the page: the object every kMotionStep seconds, with the keys
  // that lie on the straight line between their neighbours left out (see kMotionTolerance),
  // so that still and straight stretches of a long render cost nothing.
  struct Key {
    float t;             // seconds
    float x, y, z;       // position
    float fx, fy, fz;    // front (orientation as the module reports it)
    std::uint8_t state;  // sources: 0 no sample, 1 held silent, 2 playing
  };
  std::vector<Key> keys;  // the first and the last sample always; linear in between
};

inline constexpr double kMotionStep = 0.02;       // seconds
inline constexpr double kMotionTolerance = 0.01;  // units, and radians of the front

// Mean square of each channel over consecutive windows: what the picture draws of the
// output, kept small however long the render is.
struct Levels {
  double window = 0.05;                    // seconds
  std::vector<std::vector<double>> power;  // [channel][window], mean square
};

// Meters the output as it is rendered, into Levels::power: each channel's mean square over
// consecutive windows of `window_frames`, whatever the blocks it comes in. A window that the
// render ends inside is left out.
class LevelMeter {
 public:
  LevelMeter(std::size_t channels, std::size_t window_frames);
  void add(const float* block, std::size_t frames);  // interleaved
  // [channel][window]; the meter is empty afterwards.
  std::vector<std::vector<double>> take();

 private:
  std::size_t channels_, window_frames_;
  std::vector<double> sum_;  // of squares, per channel, in the window being filled
  std::size_t in_window_ = 0;
  std::vector<std::vector<double>> power_;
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

// An offline render's length in frames, its track points and level windows coarsened to
// kSummaryPoints, and room for the samples when they are kept.
void size_render(Render& r, double seconds, const RunOptions& options);

// Renders r.frame_count frames in blocks of `block_us` on the host's virtual clock, calling
// `due(t)` before the block that starts at t µs; each block is metered into r.levels, handed to
// the sink and, with keep_samples, kept.
void render_blocks(aldsound::Renderer& renderer, const RunOptions& options, std::int64_t block_us,
                   Render& r, const std::function<void(std::int64_t)>& due);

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

// What check tells of a render before it is made: each source's span, and the most sources
// that hold a sample at once (what the provider must hold), when that is first reached and
// the most their sounds take at once. A source that ends when another starts gives its sample
// back first.
struct Plan {
  std::vector<Span> spans;  // per source; to <= from: it never sounds
  int most_at_once = 0;
  double first_most = 0;  // seconds
  double most_bytes = 0;
};
Plan plan_scene(const Scene& scene);

// "120.0 MB", "44 kB": sizes for messages.
std::string size_text(double bytes);

// Interleaved channels of a layout's output.
int channel_count(Speakers speakers);
// "pan", "light" or "full" for a provider's name ("" for none of them).
std::string alias_of(const std::string& provider_name);
// Whether `wanted` (an alias or the full name, in any case) names that provider.
bool names_provider(const std::string& wanted, const std::string& provider_name);
// A layout as the renderer and as the module number it (K3D_SPEAKER_*); nullopt for a type
// k3dplay does not render.
aldsound::Layout layout_of(Speakers s);
S32 speaker_type_of(Speakers s);
std::optional<Speakers> speakers_of_type(S32 type);
// The layout a run uses: the one chosen by option, else the scene's, else stereo.
Speakers speakers_of(const Scene& scene, std::optional<Speakers> chosen);
// OpenAL's output devices by name, for play --device.
// The rate a device runs at when play opens it; 0 when it cannot be opened.
unsigned output_device_rate(const std::string& device);
std::vector<std::string> output_devices();

// OpenAL channel names of a layout, in output order.
std::vector<std::string> channel_names(Speakers speakers, int channels);

}  // namespace k3dplay
