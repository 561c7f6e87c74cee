// The .mhr reader, writer and cutter that make the light HRTF data set.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "dsound/openal/al_dsound.h"
#include "dsound/openal/mhr.h"

namespace {

namespace mhr = aldsound::mhr;

// One field of five elevations (1, 2, 3, 2, 1 azimuths: 9 responses), 16 taps each.
mhr::DataSet small_set(int bits, int channels) {
  // Coefficients are laid out by response, then tap, then channel, and the delays follow the same
  // response and channel order; MhrCut's index arithmetic relies on this.
  mhr::DataSet s;
  s.rate = 48000;
  s.bits = bits;
  s.channels = channels;
  s.taps = 16;
  // The reader refuses 4 elevations or an azimuth count of 0, so keep at least five non-zero
  // counts here or every test using the set fails.
  s.fields = {{1400, {1, 2, 3, 2, 1}}};
  // The peak is tap 0 of response 0, which equals the scale itself: 20000 fits 16 bits (at most
  // 32767) and 5000000 fits 24 bits (at most 8388607).
  const std::int32_t scale = bits == 16 ? 20000 : 5000000;
  for (std::size_t r = 0; r < s.responses(); ++r)
    for (unsigned t = 0; t < s.taps; ++t)
      for (int c = 0; c < channels; ++c)
        // Decaying, alternating in sign: negative values test the sign of 24-bit samples.
        s.coefficients.push_back(static_cast<std::int32_t>(
            (t % 2 ? -1 : 1) * scale * std::exp(-0.3 * t) / static_cast<double>(r + 1 + c)));
  // One delay per response and channel, 9 or 18 in all. Values stay under 40 even if the set
  // grows, since the reader refuses a delay of 64.
  for (std::size_t i = 0; i < s.responses() * static_cast<std::size_t>(channels); ++i)
    s.delays.push_back(static_cast<std::uint8_t>(i % 40));
  return s;
}

TEST(Mhr, WhatIsWrittenReadsBackTheSameForEachSampleAndChannelType) {
  for (int bits : {16, 24}) {
    for (int channels : {1, 2}) {
      SCOPED_TRACE(std::to_string(bits) + " bit, " + std::to_string(channels) + " channel(s)");
      const mhr::DataSet s = small_set(bits, channels);
      const auto bytes = mhr::serialize(s);
      // The constants are magic, fixed header, distance with elevation count, and five azimuth
      // counts. For 16-bit mono that gives 24 + 9 * 16 * 2 + 9 = 321 bytes.
      EXPECT_EQ(bytes.size(),
                8u + 8u + 3u + 5u +
                    s.responses() * 16 * static_cast<std::size_t>(channels * bits / 8) +
                    s.responses() * static_cast<std::size_t>(channels));
      const mhr::DataSet back = mhr::parse(bytes);
      EXPECT_EQ(back.coefficients, s.coefficients);
      EXPECT_EQ(back.delays, s.delays);
      EXPECT_EQ(back.taps, s.taps);
      EXPECT_EQ(back.fields[0].azimuths, s.fields[0].azimuths);
      // Also covers the fields not compared above, such as rate and distance.
      EXPECT_EQ(mhr::serialize(back), bytes);
    }
  }
}

TEST(Mhr, TheShippedSetReadsAndWritesBackByteForByte) {
  const std::string path = aldsound::hrtf_data_folder() + "/kvrdx7-full-48000.mhr";
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  const mhr::DataSet s = mhr::parse(bytes);
  EXPECT_EQ(s.rate, 48000u);
  EXPECT_EQ(s.bits, 24);
  EXPECT_EQ(s.channels, 1);
  EXPECT_EQ(s.taps, 32u);
  EXPECT_EQ(s.responses(), 828u);
  EXPECT_EQ(mhr::serialize(s), bytes);
}

struct BadCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table must not capture anything.
  void (*spoil)(std::vector<std::uint8_t>&);
  const char* message;  // part of what the error says
};

class MhrBad : public testing::TestWithParam<BadCase> {};

TEST_P(MhrBad, IsRefusedWithWhatIsWrong) {
  // Every case starts from the same valid 16-bit mono file, whose last byte is a delay.
  std::vector<std::uint8_t> bytes = mhr::serialize(small_set(16, 1));
  GetParam().spoil(bytes);
  // Catching by hand rather than with EXPECT_THROW gives access to the message. FAIL() returns
  // instead of throwing, so the handler below can't swallow it.
  try {
    mhr::parse(bytes);
    FAIL() << "accepted";
  } catch (const mhr::FormatError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

// Header offsets: magic 0..7, rate 8..11, sample type 12, channel type 13, taps 14,
// fields 15, distance 16..17, elevations 18, azimuth counts 19..23.
INSTANTIATE_TEST_SUITE_P(
    Format, MhrBad,
    testing::Values(
        BadCase{"empty", [](auto& b) { b.clear(); }, "ends inside the magic"},
        BadCase{"older_format", [](auto& b) { b[7] = '1'; }, "wrong magic"},
        BadCase{"cut_in_header", [](auto& b) { b.resize(13); }, "ends inside the header"},
        BadCase{"cut_in_fields", [](auto& b) { b.resize(21); }, "ends inside the field list"},
        BadCase{"rate_zero", [](auto& b) { b[8] = b[9] = b[10] = b[11] = 0; }, "rate 0"},
        BadCase{"sample_type", [](auto& b) { b[12] = 2; }, "sample type 2"},
        BadCase{"channel_type", [](auto& b) { b[13] = 3; }, "channel type 3"},
        BadCase{"taps_not_multiple_of_8", [](auto& b) { b[14] = 12; }, "not a multiple of 8"},
        BadCase{"no_taps", [](auto& b) { b[14] = 0; }, "response length 0"},
        BadCase{"no_fields", [](auto& b) { b[15] = 0; }, "field count 0"},
        BadCase{"few_elevations", [](auto& b) { b[18] = 4; }, "elevation count 4"},
        BadCase{"no_azimuths", [](auto& b) { b[20] = 0; }, "azimuth count 0"},
        BadCase{"one_byte_short", [](auto& b) { b.pop_back(); }, "the file has"},
        BadCase{"one_byte_over", [](auto& b) { b.push_back(0); }, "the file has"},
        BadCase{"delay_too_long", [](auto& b) { b.back() = 64; }, "delay 64"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(MhrCut, KeepsDelaysAndEachResponsesEnergyAndFadesTheEnd) {
  for (int channels : {1, 2}) {
    SCOPED_TRACE(channels);
    const mhr::DataSet full = small_set(24, channels);
    const mhr::DataSet cut = mhr::shortened(full, 8, 2);
    // Fatal, as are the size checks below, because the loops index by these lengths.
    ASSERT_EQ(cut.taps, 8u);
    EXPECT_EQ(cut.delays, full.delays);
    const auto c = static_cast<std::size_t>(channels);
    ASSERT_EQ(cut.coefficients.size(), full.responses() * 8 * c);
    for (std::size_t r = 0; r < full.responses(); ++r) {
      for (std::size_t ch = 0; ch < c; ++ch) {
        // Uses the tap count of the set passed in, so one lambda reads both lengths. In a stereo
        // cut, response 1, tap 0, channel 1 is (1 * 8 + 0) * 2 + 1 = 17.
        auto at = [&](const mhr::DataSet& s, unsigned t) {
          return static_cast<double>(s.coefficients[(r * s.taps + t) * c + ch]);
        };
        double e_full = 0, e_cut = 0;
        for (unsigned t = 0; t < full.taps; ++t) e_full += at(full, t) * at(full, t);
        for (unsigned t = 0; t < cut.taps; ++t) e_cut += at(cut, t) * at(cut, t);
        // Truncation alone would fail: energy falls as exp(-0.6 t), so 8 of 16 taps hold about
        // 0.992 of it. The cut has to be scaled up to make good that loss and the fade's.
        EXPECT_NEAR(e_cut / e_full, 1.0, 1e-4);
        // The same shape up to one gain before the fade; the faded taps lose more.
        const double gain = at(cut, 0) / at(full, 0);
        // Tap 5 is the last one before the two-tap fade.
        EXPECT_NEAR(at(cut, 5) / at(full, 5), gain, 1e-3 * gain);
        EXPECT_LT(std::abs(at(cut, 6) / at(full, 6)), 0.9 * gain);
        EXPECT_LT(std::abs(at(cut, 7) / at(full, 7)), 0.5 * gain);
        // The fade must not reach zero within the response, or the last tap would be wasted.
        EXPECT_GT(std::abs(at(cut, 7)), 0.0);
      }
    }
    // The raised gain must still leave each coefficient within 24 bits to survive the round trip.
    EXPECT_EQ(mhr::parse(mhr::serialize(cut)).coefficients, cut.coefficients);
  }
}

TEST(MhrCut, RefusesLengthsTheFormatCannotHold) {
  const mhr::DataSet s = small_set(16, 1);
  EXPECT_THROW(mhr::shortened(s, 12, 2), std::invalid_argument);  // not a multiple of 8
  // Zero is a multiple of 8, so it needs refusing separately.
  EXPECT_THROW(mhr::shortened(s, 0, 0), std::invalid_argument);
  EXPECT_THROW(mhr::shortened(s, 24, 2), std::invalid_argument);  // longer than the set
  EXPECT_THROW(mhr::shortened(s, 8, 8), std::invalid_argument);   // all fade
  // Full length without a fade loses no energy, so the coefficients must come back exactly, with
  // no rounding from a gain.
  EXPECT_EQ(mhr::shortened(s, 16, 0).coefficients, s.coefficients);
}

}  // namespace
