// A scene for k3dplay: a listener, sources with their sounds and motion, and global settings,
// read from JSON. Everything the scene says is checked while it is read, so a render never
// starts on a scene it cannot finish; errors name the file, the key and what is wrong.
//
// Units: positions in distance units (metres at distance factor 1), times in seconds,
// velocities in units per SECOND (the module takes units per millisecond; the driver
// converts), angles in degrees, volumes 0..1 on the module's
// perceptual scale (0.5 is -10 dB).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/k3dplay/printable.h"
#include "tools/k3dplay/sound.h"
#include "tools/k3dplay/speakers.h"

namespace k3dplay {

// "FILE: KEY: what is wrong" (KEY is a JSON path such as sources[2].cone.inner).
class SceneError : public std::runtime_error {
 public:
  SceneError(const std::string& file, const std::string& key, const std::string& what);
  const std::string& file() const { return file_; }
  const std::string& key() const { return key_; }

 private:
  std::string file_, key_;
};

struct Vec {
  double x = 0, y = 0, z = 0;
  friend Vec operator+(Vec a, Vec b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
  friend Vec operator-(Vec a, Vec b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
  friend Vec operator*(Vec a, double k) { return {a.x * k, a.y * k, a.z * k}; }
  friend bool operator==(Vec, Vec) = default;
};

// Keyframes, linearly interpolated; held at the first before it starts and at the last after.
struct Path {
  struct Key {
    double t;
    Vec position;
  };
  std::vector<Key> keys;  // at least one, times increasing

  Vec position_at(double t) const;
  // Units per second: the slope of the segment t falls in (zero outside the keyframes).
  Vec velocity_at(double t) const;
};

// Where something is and how it moves; shared by the listener and the sources.
struct Motion {
  Vec position;
  Vec front{0, 0, 1};
  Vec top{0, 1, 0};
  Vec velocity;  // units per second
  bool auto_update = false;
  std::optional<Path> path;  // excludes position, velocity and auto_update
};

struct Cone {
  double inner = 360, outer = 360;  // degrees
  double outer_volume = 1;          // gain outside the outer angle
};

struct Source {
  std::string name;  // from the scene, or "sources[i]"
  std::string key;   // "sources[i]", for messages
  Sound sound;
  std::string sound_origin;  // "file clip.wav", "tone 440 Hz", ... for messages
  double start = 0;
  std::optional<double> stop;
  int loop_count = 1;  // 0 = forever
  // Loop block in seconds of the sound; `to` unset = to the end.
  std::optional<double> loop_from, loop_to;
  double volume = 1;
  std::optional<int> playback_rate;  // Hz; unset = the sound's own rate
  double min_distance = 1, max_distance = 200;
  std::optional<Cone> cone;
  double obstruction = 0, occlusion = 0, exclusion = 0;
  Motion motion;
  bool report_end = false;
};

struct Factors {
  std::optional<double> rolloff, doppler, distance;
};

struct Scene {
  std::string file;  // as named to the reader, for messages
  double duration = 0;
  std::optional<Speakers> speakers;
  std::filesystem::path hrtf;  // "hrtf": a .sofa or .mhr (relative to the scene's folder)
  bool mute_at_max = true;
  Factors factors;
  Motion listener;
  std::vector<Source> sources;
  std::vector<std::string> warnings;  // what is allowed but probably not meant
};

// Sources a scene may hold; how many may sound at once is the provider's capacity.
inline constexpr std::size_t kMaxSources = 1000;
// Keyframes in one path, and in all of a scene's paths together.
inline constexpr std::size_t kMaxKeyframesPerPath = 10000;
inline constexpr std::size_t kMaxKeyframes = 100000;
// Bytes of a source's name.
inline constexpr std::size_t kMaxNameBytes = 200;

// The name a scene read from standard input ("-") goes by in messages.
inline constexpr const char* kStdinName = "<stdin>";

// A value quoted in a message, printable: one much longer than `shown` bytes is cut there,
// its size said ("abc... (200000000 bytes)").
std::string excerpt(const std::string& text, std::size_t shown = 60);

// A source in messages: its key, and its name when the scene gave it one.
std::string source_label(const Source& s);

// Reads and checks a scene file ("-": standard input) and every source's sound (files
// relative to the scene's folder; only their headers are read). `note` receives remarks such
// as format conversions, once per file. Throws SceneError.
using Note = std::function<void(const std::string&)>;
Scene load_scene(const std::filesystem::path& file, const Note& note = {});
// The same from text; `file` names it in messages, `base` resolves relative sound files.
Scene parse_scene(const std::string& text, const std::string& file,
                  const std::filesystem::path& base, const Note& note = {});

}  // namespace k3dplay
