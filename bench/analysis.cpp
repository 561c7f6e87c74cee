/*
 * Turns the record of one play into counts of refill faults, and a list of numbers into its
 * median, p99 and worst value. judge_play converts each refill's time to a cursor frame through
 * frame_at and checks it against the one half-period in which that half may be overwritten, while
 * note keeps the text of the first fault. Nothing is stored between calls, so they may come in any
 * order.
 */
#include "bench/analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace bench {

namespace {

constexpr std::uint64_t kHalfFrames(std::uint32_t bytes_per_frame) {
  return kHalfBytes / bytes_per_frame;
}

// The frame the cursor is at, counted from the Play (no wrap), at time t.
std::uint64_t frame_at(const PlayRecord& p, std::uint64_t t) {
  // A time before the Play counts as 0, since the unsigned difference would wrap.
  const std::uint64_t dt = t > p.start_us ? t - p.start_us : 0;
  return dt * p.rate / 1000000;
}

void note(PlayVerdict& v, const char* what, int n, std::uint64_t t, std::uint64_t frame) {
  if (!v.first_problem.empty()) return;
  char text[160];
  std::snprintf(text, sizeof text, "%s: half %d, refill at +%llu us, cursor frame %llu", what, n,
                static_cast<unsigned long long>(t), static_cast<unsigned long long>(frame));
  v.first_problem = text;
}

}  // namespace

PlayVerdict judge_play(const PlayRecord& p) {
  PlayVerdict v;
  if (p.rate == 0 || p.bytes_per_frame == 0) return v;
  const std::uint64_t half = kHalfFrames(p.bytes_per_frame);
  // Half-periods are numbered from the Play: n covers frames [n*half, (n+1)*half) and plays
  // voice half n % 2. The first two were written before the Play; refill k is for n = k + 2.
  const std::uint64_t end_frame = frame_at(p, p.end_us);
  // With 2-byte frames a half is 8192 frames: ending at frame 30000 is half-period 3, so refills n
  // = 2 and 3 were needed.
  v.halves_needed = end_frame >= 2 * half ? static_cast<int>(end_frame / half - 1) : 0;
  for (std::size_t k = 0; k < p.refills.size(); ++k) {
    const Refill& r = p.refills[k];
    const int n = static_cast<int>(k) + 2;
    const std::uint64_t frame = frame_at(p, r.time_us);
    const std::uint64_t rel = r.time_us > p.start_us ? r.time_us - p.start_us : 0;
    // Refill k = 0 is n = 2, at offset 0 and on time from frame 8192 up to 16383. A misplaced
    // refill is not also counted as late or early.
    if (r.offset != static_cast<std::uint32_t>(n % 2) * kHalfBytes || r.bytes != kHalfBytes) {
      ++v.misplaced;
      note(v, "misplaced", n, rel, frame);
    } else if (frame >= static_cast<std::uint64_t>(n) * half) {
      ++v.late;
      note(v, "late", n, rel, frame);
    } else if (frame < static_cast<std::uint64_t>(n - 1) * half) {
      ++v.early;
      note(v, "early", n, rel, frame);
    }
  }
  // Surplus refills are fine: the last may be for a half the cursor never reached.
  if (static_cast<int>(p.refills.size()) < v.halves_needed) {
    v.missing = v.halves_needed - static_cast<int>(p.refills.size());
    note(v, "missing", static_cast<int>(p.refills.size()) + 2, p.end_us - p.start_us, end_frame);
  }
  return v;
}

Spread spread_of(std::vector<double> values) {
  Spread s;
  s.count = values.size();
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  const auto rank = [&](double q) {
    // Five values give ceil(2.5) = 3 for the median, the third smallest.
    const auto r = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
    return values[std::min(values.size(), std::max<std::size_t>(r, 1)) - 1];
  };
  s.median = rank(0.5);
  s.p99 = rank(0.99);
  s.worst = values.back();
  return s;
}

}  // namespace bench
