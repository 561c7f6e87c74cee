// Judges one voice's real-time play from what its DirectSound buffer saw: when it was started,
// when it was stopped, and each refill with the time it landed. The cursor model is the
// scripted DirectSound's: the play cursor is at frame (t - start) * rate / 1e6 after a Play.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

inline constexpr std::uint32_t kHalfBytes = 16384;

struct Refill {
  std::uint32_t offset = 0;  // of the locked region in the voice buffer
  std::uint32_t bytes = 0;
  std::uint64_t time_us = 0;  // when the data landed (Unlock)
};

// One play of a voice: Play at start_us, ended (Stop, or the end of the run) at end_us; the
// refills are those that landed after the Play, in order, up to end_us. The two halves written
// before the Play are not refills.
struct PlayRecord {
  std::uint64_t start_us = 0;
  std::uint64_t end_us = 0;
  std::uint32_t rate = 0;  // frames per second
  std::uint32_t bytes_per_frame = 2;
  std::vector<Refill> refills;
};

struct PlayVerdict {
  int halves_needed = 0;  // halves the cursor entered after the first two
  int late = 0;           // the cursor entered the half before its refill landed
  int early = 0;          // a refill landed while the cursor still played that half
  int missing = 0;        // the cursor entered a half that was never refilled
  int misplaced = 0;      // a refill for the wrong half or of the wrong size
  int glitches() const { return late + early + missing + misplaced; }
  std::string first_problem;  // empty when none
};

PlayVerdict judge_play(const PlayRecord& play);

// Median, p99 and worst of a set of values (nearest-rank percentiles); zeros when empty.
struct Spread {
  std::size_t count = 0;
  double median = 0, p99 = 0, worst = 0;
};
Spread spread_of(std::vector<double> values);

}  // namespace bench
