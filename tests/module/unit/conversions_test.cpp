// Gain and angle conversions: every volume and cone angle sent to DirectSound goes through them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "space/acoustics.h"

namespace {

// One row of the curve: the linear gain put in and the exact millibel value expected, with no
// tolerance.
struct GainCase {
  float gain;
  S32 millibels;
};

class ToMillibels : public ::testing::TestWithParam<GainCase> {};

TEST_P(ToMillibels, MatchesTheCurve) {
  EXPECT_EQ(to_millibels(GetParam().gain), GetParam().millibels) << "gain " << GetParam().gain;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ToMillibels,
    ::testing::Values(GainCase{1.0f, 0}, GainCase{0.9999f, 0}, GainCase{0.9998f, 0},
                      GainCase{0.99f, -15}, GainCase{0.75f, -416}, GainCase{0.5f, -1003},
                      GainCase{0.25f, -2007}, GainCase{0.1f, -3333}, GainCase{0.01f, -6667},
                      GainCase{0.0011f, -9862}, GainCase{0.001f, -10000}, GainCase{0.0f, -10000},
                      GainCase{-0.5f, -10000}, GainCase{127.0f, 0},
                      // Non-finite gains land on a defined end of the range.
                      GainCase{std::numeric_limits<float>::quiet_NaN(), -10000},
                      GainCase{std::numeric_limits<float>::infinity(), 0},
                      GainCase{-std::numeric_limits<float>::infinity(), -10000}));

TEST(ToMillibels, StaysWithinRangeAndRisesWithGain) {
  S32 previous = -10000;
  // Steps of one percent begin below 0.001, where the floor ends, and run past 1, so both clamped
  // ends and the curve between them are crossed.
  for (float g = 0.0005f; g < 1.5f; g *= 1.01f) {
    const S32 mb = to_millibels(g);
    ASSERT_GE(mb, -10000);
    ASSERT_LE(mb, 0);
    ASSERT_GE(mb, previous) << "gain " << g;
    previous = mb;
  }
}

// A plain cast of NaN or of a float outside the S32 range is undefined in C++, so those inputs
// need results of their own: NaN gives 0, and 3e9, above 2147483647, stops at the maximum.
TEST(RoundToInt, TiesGoToEvenAndNothingIsUndefined) {
  EXPECT_EQ(round_to_int(90.4f), 90);
  EXPECT_EQ(round_to_int(90.5f), 90);
  EXPECT_EQ(round_to_int(91.5f), 92);
  EXPECT_EQ(round_to_int(-2.5f), -2);
  EXPECT_EQ(round_to_int(360.0f), 360);
  EXPECT_EQ(round_to_int(std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(round_to_int(std::numeric_limits<float>::infinity()), std::numeric_limits<S32>::max());
  EXPECT_EQ(round_to_int(-std::numeric_limits<float>::infinity()), std::numeric_limits<S32>::min());
  EXPECT_EQ(round_to_int(3e9f), std::numeric_limits<S32>::max());
}

}  // namespace
