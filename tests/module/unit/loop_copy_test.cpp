// The streaming service's copy of loop passes on its own: which bytes of the data land in a
// fill, in what order, where it leaves off, and the silence after the data.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sample/streaming.h"

namespace {

constexpr U32 LENGTH = 10;

// Byte i of the data is 0x10 + i: no format's silence, and each tells where it came from.
std::vector<std::uint8_t> data_bytes() {
  std::vector<std::uint8_t> d(LENGTH);
  for (U32 i = 0; i < LENGTH; ++i) d[i] = static_cast<std::uint8_t>(0x10 + i);
  return d;
}

// Data offsets in order, then so many bytes of silence.
std::vector<std::uint8_t> expect(std::vector<int> offsets, int silent, std::uint8_t silence) {
  std::vector<std::uint8_t> out;
  for (const int o : offsets) out.push_back(static_cast<std::uint8_t>(0x10 + o));
  out.insert(out.end(), static_cast<std::size_t>(silent), silence);
  return out;
}

std::vector<int> range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i < to; ++i) out.push_back(i);
  return out;
}
std::vector<int> operator+(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct CopyCase {
  const char* name;
  bool has_data;
  U32 loop_start, loop_end;
  S32 bytes_per_sample;
  LoopPlace from;
  U32 count;
  std::vector<int> offsets;  // of the data, in the order copied
  LoopPlace left_at;
};

class CopyPasses : public ::testing::TestWithParam<CopyCase> {};

TEST_P(CopyPasses, CopiesThePassesInOrderAndPadsWithTheFormatsSilence) {
  const CopyCase& c = GetParam();
  const std::vector<std::uint8_t> data = data_bytes();
  const LoopSource src{c.has_data ? data.data() : nullptr, LENGTH, c.loop_start, c.loop_end,
                       c.bytes_per_sample};
  LoopPlace at = c.from;
  // A guard byte past the count shows nothing is written beyond it.
  std::vector<std::uint8_t> dest(c.count + 1, 0xA5);
  const U32 copied = copy_passes(src, at, dest.data(), c.count);

  const std::uint8_t silence = c.bytes_per_sample == 2 ? 0x00 : 0x80;
  EXPECT_EQ(copied, c.offsets.size());
  EXPECT_EQ(std::vector<std::uint8_t>(dest.begin(), dest.end() - 1),
            expect(c.offsets, static_cast<int>(c.count - c.offsets.size()), silence));
  EXPECT_EQ(dest.back(), 0xA5);
  EXPECT_EQ(at.pos, c.left_at.pos);
  EXPECT_EQ(at.loop_count, c.left_at.loop_count);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CopyPasses,
    ::testing::Values(
        CopyCase{"WithinTheData", true, 0, LOOP_TO_END, 2, {2, 1}, 5, range(2, 7), {7, 1}},
        CopyCase{"RunsOutSixteenBit", true, 0, LOOP_TO_END, 2, {6, 1}, 8, range(6, 10), {10, 1}},
        CopyCase{"RunsOutEightBit", true, 0, LOOP_TO_END, 1, {6, 1}, 8, range(6, 10), {10, 1}},
        // Three passes of 2..6, the last one playing on to the end of the data.
        CopyCase{"LoopPassesThenTheRest",
                 true,
                 2,
                 6,
                 2,
                 {0, 3},
                 20,
                 range(0, 6) + range(2, 6) + range(2, 10),
                 {10, 1}},
        CopyCase{"ForeverKeepsItsCount",
                 true,
                 2,
                 4,
                 1,
                 {0, 0},
                 7,
                 range(0, 4) + range(2, 4) + range(2, 3),
                 {3, 0}},
        CopyCase{"LoopToTheEndWraps",
                 true,
                 4,
                 LOOP_TO_END,
                 2,
                 {8, 2},
                 9,
                 range(8, 10) + range(4, 10),
                 {10, 1}},
        // A loop that yields nothing is left; the data plays on from there.
        CopyCase{"EmptyLoopIsLeft", true, 6, 6, 2, {0, 5}, 12, range(0, 10), {10, 1}},
        CopyCase{"LoopEndPastTheDataIsItsEnd",
                 true,
                 7,
                 50,
                 1,
                 {8, 2},
                 6,
                 range(8, 10) + range(7, 10),
                 {10, 1}},
        CopyCase{"OffsetPastTheEnd", true, 0, LOOP_TO_END, 2, {40, 1}, 4, {}, {40, 1}},
        CopyCase{"NoData", false, 0, LOOP_TO_END, 1, {0, 1}, 4, {}, {0, 1}}),
    [](const auto& tc) { return std::string(tc.param.name); });

// Where one fill leaves off, the next goes on: two fills hear what one twice as long would.
TEST(CopyPassesAcrossFills, GoOnWhereTheLastLeftOff) {
  const std::vector<std::uint8_t> data = data_bytes();
  const LoopSource src{data.data(), LENGTH, 3, 7, 2};
  LoopPlace whole{0, 4};
  std::vector<std::uint8_t> one(18);
  copy_passes(src, whole, one.data(), 18);
  LoopPlace halves{0, 4};
  std::vector<std::uint8_t> two(18);
  copy_passes(src, halves, two.data(), 9);
  copy_passes(src, halves, two.data() + 9, 9);
  EXPECT_EQ(two, one);
  EXPECT_EQ(halves.pos, whole.pos);
  EXPECT_EQ(halves.loop_count, whole.loop_count);
}

}  // namespace
