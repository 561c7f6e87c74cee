// The judge of real-time play: each kind of glitch is found where it happens and nowhere else.
#include "bench/analysis.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bench::PlayRecord;
using bench::Refill;

// 48000 Hz 16-bit: a half is 8192 frames, 170666.67 us; the Play is at 1 s.
constexpr std::uint64_t kStart = 1000000;
constexpr std::uint32_t kRate = 48000;
std::uint64_t half_start(int n) {
  return kStart + (static_cast<std::uint64_t>(n) * 8192 * 1000000 + kRate - 1) / kRate;
}

// Refill k lands `delay` us after the cursor entered half k + 1, at the half it is for.
std::vector<Refill> on_time(int count, std::uint64_t delay = 20000) {
  std::vector<Refill> r;
  for (int k = 0; k < count; ++k)
    r.push_back({static_cast<std::uint32_t>((k % 2) * bench::kHalfBytes), bench::kHalfBytes,
                 half_start(k + 1) + delay});
  return r;
}

struct Case {
  const char* name;
  std::vector<Refill> refills;
  std::uint64_t end_us;
  int needed, late, early, missing, misplaced;
  std::string problem_starts;
};

class JudgePlay : public ::testing::TestWithParam<Case> {};

TEST_P(JudgePlay, FindsEachGlitchOnce) {
  const Case& c = GetParam();
  PlayRecord p;
  p.start_us = kStart;
  p.end_us = c.end_us;
  p.rate = kRate;
  p.refills = c.refills;
  const bench::PlayVerdict v = bench::judge_play(p);
  EXPECT_EQ(v.halves_needed, c.needed);
  EXPECT_EQ(v.late, c.late);
  EXPECT_EQ(v.early, c.early);
  EXPECT_EQ(v.missing, c.missing);
  EXPECT_EQ(v.misplaced, c.misplaced);
  EXPECT_EQ(v.first_problem.rfind(c.problem_starts, 0), 0u) << v.first_problem;
}

std::vector<Refill> with(std::vector<Refill> r, std::size_t k, std::uint64_t time_us) {
  r[k].time_us = time_us;
  return r;
}

std::vector<Refill> at_offset(std::vector<Refill> r, std::size_t k, std::uint32_t offset) {
  r[k].offset = offset;
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JudgePlay,
    ::testing::Values(
        // Ended inside half 6: halves 2..6 needed, all refilled in time; one spare refill.
        Case{"clean", on_time(6), half_start(6) + 1000, 5, 0, 0, 0, 0, ""},
        // Ended before the cursor left the first two halves: nothing needed.
        Case{"short", {}, half_start(2) - 1, 0, 0, 0, 0, 0, ""},
        // Refill for half 3 lands the microsecond the cursor enters it.
        Case{"late by a hair", with(on_time(5), 1, half_start(3)), half_start(6) + 1, 5, 1, 0, 0, 0,
             "late: half 3"},
        // Refill for half 4 lands while the cursor still plays half 2 (the same voice half).
        Case{"early", with(on_time(5), 2, half_start(3) - 1), half_start(6) + 1, 5, 0, 1, 0, 0,
             "early: half 4"},
        // Three refills for five halves entered.
        Case{"missing", on_time(3), half_start(6) + 1, 5, 0, 0, 2, 0, "missing: half 5"},
        // A refill of the wrong half counts as misplaced, not also late or early.
        Case{"misplaced", at_offset(on_time(5), 0, bench::kHalfBytes), half_start(6) + 1, 5, 0, 0,
             0, 1, "misplaced: half 2"},
        // The last moment in time: just before the cursor enters the half.
        Case{"just in time", with(on_time(5), 3, half_start(5) - 1), half_start(6) + 1, 5, 0, 0, 0,
             0, ""}),
    [](const ::testing::TestParamInfo<Case>& param) {
      std::string n = param.param.name;
      for (char& ch : n)
        if (ch == ' ') ch = '_';
      return n;
    });

TEST(SpreadOf, NearestRankPercentiles) {
  struct Row {
    std::vector<double> values;
    double median, p99, worst;
  };
  const std::vector<Row> rows = {
      {{}, 0, 0, 0},
      {{5}, 5, 5, 5},
      {{4, 1, 3, 2}, 2, 4, 4},
      {[] {
         std::vector<double> v;
         for (int i = 200; i >= 1; --i) v.push_back(i);
         return v;
       }(),
       100, 198, 200},
  };
  for (const Row& r : rows) {
    const bench::Spread s = bench::spread_of(r.values);
    EXPECT_EQ(s.count, r.values.size());
    EXPECT_EQ(s.median, r.median);
    EXPECT_EQ(s.p99, r.p99);
    EXPECT_EQ(s.worst, r.worst);
  }
}

}  // namespace
