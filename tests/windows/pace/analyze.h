// Left and right levels of a captured stream, part by part: enough to tell where a 3D
// source was heard.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "wav.h"

namespace wav {

// Silence is reported as this rather than minus infinity.
inline constexpr double kFloorDb = -200.0;

inline double to_db(double rms) {
  return rms > 0 ? std::max(kFloorDb, 20.0 * std::log10(rms)) : kFloorDb;
}

struct Part {
  double begin_s = 0;
  double end_s = 0;
  double left_db = kFloorDb;  // RMS, dB of full scale
  double right_db = kFloorDb;
};

struct Analysis {
  double duration_s = 0;
  bool sound = false;  // anything above the threshold at all
  double sound_begin_s = 0;
  double sound_end_s = 0;
  std::vector<Part> parts;
};

// RMS of both channels over frames [begin, end); a mono stream has the same on both.
inline Part measure(const Format& f, const std::uint8_t* data, std::size_t begin, std::size_t end) {
  Part p;
  p.begin_s = static_cast<double>(begin) / f.rate;
  p.end_s = static_cast<double>(end) / f.rate;
  if (end <= begin) return p;
  const unsigned right = f.channels > 1 ? 1 : 0;
  double l2 = 0;
  double r2 = 0;
  for (std::size_t i = begin; i < end; ++i) {
    const std::uint8_t* frame = data + i * f.block_align;
    const double l = sample_at(frame, f, 0);
    const double r = sample_at(frame, f, right);
    l2 += l * l;
    r2 += r * r;
  }
  const double n = static_cast<double>(end - begin);
  p.left_db = to_db(std::sqrt(l2 / n));
  p.right_db = to_db(std::sqrt(r2 / n));
  return p;
}

// Finds where the stream sounds (10 ms windows whose louder channel is above threshold_db),
// splits that stretch into `parts` equal parts and measures each without its outer tenths,
// so that a source moving from one part's position to the next is not measured mid-way.
inline Analysis analyze(const Format& f, const std::uint8_t* data, std::size_t bytes,
                        unsigned parts, double threshold_db = -60.0) {
  Analysis a;
  const std::size_t frames = bytes / f.block_align;
  a.duration_s = static_cast<double>(frames) / f.rate;
  const std::size_t window = std::max<std::size_t>(1, f.rate / 100);
  std::size_t first = frames;
  std::size_t last = 0;
  for (std::size_t w = 0; w < frames; w += window) {
    const std::size_t end = std::min(frames, w + window);
    const Part p = measure(f, data, w, end);
    if (std::max(p.left_db, p.right_db) > threshold_db) {
      first = std::min(first, w);
      last = end;
    }
  }
  if (first >= last) return a;
  a.sound = true;
  a.sound_begin_s = static_cast<double>(first) / f.rate;
  a.sound_end_s = static_cast<double>(last) / f.rate;
  const double span = static_cast<double>(last - first) / std::max(1u, parts);
  for (unsigned i = 0; i < parts; ++i) {
    const auto from = static_cast<std::size_t>(first + span * (i + 0.1));
    const auto to = static_cast<std::size_t>(first + span * (i + 0.9));
    a.parts.push_back(measure(f, data, from, to));
  }
  return a;
}

// Stretches of sound at sample resolution, for timing: where a tone starts and ends. A frame
// sounds when either channel's magnitude reaches `level` (linear, of full scale); quiet
// stretches shorter than `bridge` frames (a tone's zero crossings) do not end a run.
struct Run {
  std::size_t begin = 0;  // first frame that sounds
  std::size_t end = 0;    // one past the last
};

inline double peak_at(const Format& f, const std::uint8_t* data, std::size_t frame) {
  double m = 0;
  for (unsigned c = 0; c < f.channels; ++c)
    m = std::max(m, std::fabs(sample_at(data + frame * f.block_align, f, c)));
  return m;
}

// Runs within frames [from, to).
inline std::vector<Run> runs(const Format& f, const std::uint8_t* data, std::size_t from,
                             std::size_t to, double level, std::size_t bridge) {
  std::vector<Run> out;
  for (std::size_t i = from; i < to; ++i) {
    if (peak_at(f, data, i) < level) continue;
    if (!out.empty() && i - out.back().end < bridge) {
      out.back().end = i + 1;
    } else {
      out.push_back({i, i + 1});
    }
  }
  return out;
}

}  // namespace wav
