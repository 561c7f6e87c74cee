// What a render leaves besides its sound, read by the plot, the page and the outputs: the
// objects' tracks as the module reported them, the output's levels, the end reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/k3dplay/scene.h"
#include "tools/k3dplay/speakers.h"

namespace k3dplay {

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

}  // namespace k3dplay
