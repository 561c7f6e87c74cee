/*
 * Checks, on byte vectors built in memory, that WAV headers are parsed and written correctly, that
 * samples decode to one scale, and that sound is found and measured where it was synthesised.
 * Header tests start from make_header or hand-assembled chunks and then bend single fields.
 * Analysis tests generate tones whose frame positions and levels are known in advance, so the
 * expected times and decibels follow from arithmetic. The tests share just a constant format and
 * small builders, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "analyze.h"
#include "wav.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The 8 is 2 channels times 4 bytes; parse_header rejects a header whose frame size differs from
// that product.
const wav::Format kWine{wav::Sample::int_pcm, 2, 48000, 8, 32};

// Writes the 8-byte chunk header alone. The caller must add the body, and a pad byte when the size
// is odd. The tag must have at least four characters.
void append(Bytes& v, const char* tag, std::uint32_t size) {
  v.insert(v.end(), tag, tag + 4);
  wav::put32(v, size);
}

// The header ALSA's file plugin writes into a pipe: sizes never patched.
Bytes plugin_header() {
  Bytes v = wav::make_header(kWine, 0);
  // 0x24 is 36: the 44 header bytes less the 8 that hold the RIFF tag and its size, with no
  // samples counted.
  v[4] = 0x24;
  return v;
}

TEST(WavHeader, ReadsTheFilePluginsHeaderWhateverItsSizesSay) {
  const Bytes h = plugin_header();
  const wav::Header parsed = wav::parse_header(h.data(), h.size());
  ASSERT_EQ(parsed.status, wav::Header::ok);
  EXPECT_EQ(parsed.format, kWine);
  EXPECT_EQ(parsed.format.byte_rate(), 384000u);
  // The fmt chunk starts at 12 and takes 8 + 16 bytes, so the data chunk starts at 36 and its
  // samples at 44.
  EXPECT_EQ(parsed.data_offset, 44u);
  EXPECT_EQ(parsed.data_size, 0u);
}

// The prefixes stop the parser at its different waits: below 12 bytes for the RIFF start, below 20
// for a chunk header, below 36 for the fmt body and below 44 for the data header. Length 0 matters
// too, as the vector's pointer may then be null.
TEST(WavHeader, WantsMoreUntilTheDataChunkIsInAndNeverLooksPastWhatItHas) {
  const Bytes h = plugin_header();
  for (std::size_t n = 0; n < h.size(); ++n) {
    // A copy of exactly n bytes, so that reading past them is caught by sanitizers.
    const Bytes prefix(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(wav::parse_header(prefix.data(), n).status, wav::Header::need_more) << n;
  }
}

// The walk goes from 12 to 24 (8 + 3 + 1 pad), to 48 past fmt, to 60 past fact, and ends at 68
// after the data header. Without the pad step the parser would look for fmt one byte early.
TEST(WavHeader, SkipsOtherChunksIncludingOddSizedOnes) {
  Bytes v = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  append(v, "LIST", 3);
  v.insert(v.end(), {'a', 'b', 'c', 0});  // padded to a word
  const Bytes plain = wav::make_header(kWine, 100);
  v.insert(v.end(), plain.begin() + 12, plain.begin() + 36);  // the fmt chunk
  append(v, "fact", 4);
  wav::put32(v, 0);
  append(v, "data", 100);
  const wav::Header parsed = wav::parse_header(v.data(), v.size());
  ASSERT_EQ(parsed.status, wav::Header::ok);
  EXPECT_EQ(parsed.format, kWine);
  // No samples follow the data header, so the offset equals the buffer's size; the stated 100 is
  // reported without being checked against the bytes present.
  EXPECT_EQ(parsed.data_offset, v.size());
  EXPECT_EQ(parsed.data_size, 100u);
}

TEST(WavHeader, TakesTheSampleTypeOfAnExtensibleHeaderFromItsSubFormat) {
  Bytes v = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  // 40 is the smallest size at which the parser looks for a sub-format: 16 basic bytes, 8 of
  // extension fields and a 16-byte GUID. The sub-format therefore starts 24 bytes into the body.
  append(v, "fmt ", 40);
  wav::put16(v, 0xFFFE);
  wav::put16(v, 2);
  wav::put32(v, 44100);
  wav::put32(v, 44100 * 8);
  wav::put16(v, 8);
  wav::put16(v, 32);
  wav::put16(v, 22);  // extension size
  wav::put16(v, 32);  // valid bits
  wav::put32(v, 3);   // channel mask
  wav::put16(v, 3);   // sub-format: IEEE float, then the rest of its GUID
  v.insert(v.end(), 14, 0);
  append(v, "data", 0);
  const wav::Header parsed = wav::parse_header(v.data(), v.size());
  ASSERT_EQ(parsed.status, wav::Header::ok);
  EXPECT_EQ(parsed.format.sample, wav::Sample::ieee_float);
  EXPECT_EQ(parsed.format.rate, 44100u);
}

TEST(WavHeader, RejectsWhatCannotBePaced) {
  const auto status = [](const Bytes& v) { return wav::parse_header(v.data(), v.size()).status; };
  EXPECT_EQ(status({'R', 'X'}), wav::Header::bad) << "a wrong start is bad at once";
  // Twelve bytes is the shortest input that reaches the full RIFF and WAVE comparison; shorter
  // ones are checked by prefix alone.
  EXPECT_EQ(status({0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0, 0, 0, 0, 0}), wav::Header::bad);

  Bytes no_format = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  // A data chunk ahead of any fmt chunk is final, since the samples could not be interpreted.
  append(no_format, "data", 0);
  EXPECT_EQ(status(no_format), wav::Header::bad);

  // Overwrites one little-endian 16-bit field of a valid header, so that a rejection can be due to
  // that field alone: 20 is the format tag, 22 the channels, 32 the frame size, 34 the bits.
  const auto with = [](std::size_t at, std::uint16_t value) {
    Bytes v = wav::make_header(kWine, 0);
    v[at] = static_cast<std::uint8_t>(value);
    v[at + 1] = static_cast<std::uint8_t>(value >> 8);
    return v;
  };
  EXPECT_EQ(status(with(22, 0)), wav::Header::bad) << "no channels";
  EXPECT_EQ(status(with(32, 0)), wav::Header::bad) << "frames of no bytes";
  // Two channels of 4 bytes need 8-byte frames, so 6 is refused although it is not zero.
  EXPECT_EQ(status(with(32, 6)), wav::Header::bad) << "frame size not channels x sample";
  EXPECT_EQ(status(with(34, 12)), wav::Header::bad) << "bits not whole bytes";
  EXPECT_EQ(status(with(20, 2)), wav::Header::bad) << "compressed";
}

TEST(WavHeader, WrittenHeaderReadsBackWithItsSizes) {
  // Frame sizes must agree with channels and bits, as in 2 x 3 = 6 for 24-bit stereo, or the
  // parser would refuse the header just written.
  const wav::Format formats[] = {kWine,
                                 {wav::Sample::int_pcm, 1, 22050, 2, 16},
                                 {wav::Sample::int_pcm, 2, 8000, 2, 8},
                                 {wav::Sample::int_pcm, 2, 96000, 6, 24},
                                 {wav::Sample::ieee_float, 2, 48000, 8, 32}};
  for (const wav::Format& f : formats) {
    const Bytes h = wav::make_header(f, 123456);
    ASSERT_EQ(h.size(), 44u);
    const wav::Header parsed = wav::parse_header(h.data(), h.size());
    ASSERT_EQ(parsed.status, wav::Header::ok) << f.bits;
    EXPECT_EQ(parsed.format, f);
    EXPECT_EQ(parsed.data_size, 123456u);
    EXPECT_EQ(wav::le32(h.data() + wav::riff_size_at), 36u + 123456u);
    EXPECT_EQ(wav::le32(h.data() + wav::data_size_at), 123456u);
  }
}

TEST(WavSamples, DecodeEveryWidthToTheSameScale) {
  // 8-bit samples are unsigned around 128: 0xC0 is 192, and (192 - 128) / 128 gives 0.5.
  const wav::Format u8{wav::Sample::int_pcm, 1, 8000, 1, 8};
  const std::uint8_t b8[] = {0x00, 0x80, 0xC0};
  EXPECT_DOUBLE_EQ(wav::sample_at(b8, u8, 0), -1.0);
  EXPECT_DOUBLE_EQ(wav::sample_at(b8 + 1, u8, 0), 0.0);
  EXPECT_DOUBLE_EQ(wav::sample_at(b8 + 2, u8, 0), 0.5);

  const wav::Format s16{wav::Sample::int_pcm, 1, 8000, 2, 16};
  const std::uint8_t b16[] = {0x00, 0x80, 0x00, 0x40};
  EXPECT_DOUBLE_EQ(wav::sample_at(b16, s16, 0), -1.0);
  EXPECT_DOUBLE_EQ(wav::sample_at(b16 + 2, s16, 0), 0.5);

  // The decoder shifts 24-bit values up by 8 so that their top bit becomes the sign: 0xC00000
  // turns into 0xC0000000, which is -0.5.
  const wav::Format s24{wav::Sample::int_pcm, 1, 8000, 3, 24};
  const std::uint8_t b24[] = {0x00, 0x00, 0x80, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x40};
  EXPECT_DOUBLE_EQ(wav::sample_at(b24, s24, 0), -1.0);
  EXPECT_DOUBLE_EQ(wav::sample_at(b24 + 3, s24, 0), -0.5);
  EXPECT_DOUBLE_EQ(wav::sample_at(b24 + 6, s24, 0), 0.5);

  const std::uint8_t b32[] = {0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x40};
  EXPECT_DOUBLE_EQ(wav::sample_at(b32, kWine, 0), -1.0);
  EXPECT_DOUBLE_EQ(wav::sample_at(b32, kWine, 1), 0.5) << "second channel of the frame";

  const wav::Format f32{wav::Sample::ieee_float, 2, 48000, 8, 32};
  std::uint8_t fb[8];
  // Both values are exact in binary, so widening float to double loses nothing and the comparisons
  // can be strict.
  const float l = -0.25f;
  const float r = 0.75f;
  std::memcpy(fb, &l, 4);
  std::memcpy(fb + 4, &r, 4);
  EXPECT_DOUBLE_EQ(wav::sample_at(fb, f32, 0), -0.25);
  EXPECT_DOUBLE_EQ(wav::sample_at(fb, f32, 1), 0.75);
}

// 16-bit stereo: silence, then a tone loud on one side and quiet on the other, then the
// reverse, then silence.
Bytes two_sided_tone(const wav::Format& f, double lead_s, double side_s, double tail_s) {
  Bytes v;
  const auto frames = [&](double s) { return static_cast<std::size_t>(s * f.rate); };
  const auto put = [&](double l, double r) {
    // Going through int16_t keeps the two's-complement bits of negative samples. Inputs must stay
    // within -1..1 to fit.
    wav::put16(v, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(l * 32767))));
    wav::put16(v, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(r * 32767))));
  };
  for (std::size_t i = 0; i < frames(lead_s); ++i) put(0, 0);
  // The first pass is loud on the left, the second on the right; 0.5 against 0.05 is a 20 dB
  // difference.
  for (int side = 0; side < 2; ++side) {
    const double loud = 0.5;
    const double quiet = 0.05;
    for (std::size_t i = 0; i < frames(side_s); ++i) {
      const double s = std::sin(2 * M_PI * 1000.0 * i / f.rate);
      put(s * (side == 0 ? loud : quiet), s * (side == 0 ? quiet : loud));
    }
  }
  for (std::size_t i = 0; i < frames(tail_s); ++i) put(0, 0);
  return v;
}

TEST(WavAnalysis, FindsTheSoundAndTellsEachPartsSides) {
  const wav::Format f{wav::Sample::int_pcm, 2, 48000, 4, 16};
  // 0.2 + 2 x 1.0 + 0.3 gives 2.5 s, with sound from 0.2 to 2.2 s and the swap at 1.2 s.
  const Bytes pcm = two_sided_tone(f, 0.2, 1.0, 0.3);
  const wav::Analysis a = wav::analyze(f, pcm.data(), pcm.size(), 2);
  ASSERT_TRUE(a.sound);
  EXPECT_NEAR(a.duration_s, 2.5, 1e-9);
  EXPECT_NEAR(a.sound_begin_s, 0.2, 0.011);
  EXPECT_NEAR(a.sound_end_s, 2.2, 0.011);
  // Must be an ASSERT, because the lines below index both parts.
  ASSERT_EQ(a.parts.size(), 2u);
  // A sine of amplitude a has an RMS of a / sqrt(2).
  const double loud_db = 20 * std::log10(0.5 / std::sqrt(2.0));
  const double quiet_db = 20 * std::log10(0.05 / std::sqrt(2.0));
  EXPECT_NEAR(a.parts[0].left_db, loud_db, 0.05);
  EXPECT_NEAR(a.parts[0].right_db, quiet_db, 0.05);
  EXPECT_NEAR(a.parts[1].left_db, quiet_db, 0.05);
  EXPECT_NEAR(a.parts[1].right_db, loud_db, 0.05);
  // Each part stays clear of the moment the sides swap.
  EXPECT_LT(a.parts[0].end_s, 1.2);
  EXPECT_GT(a.parts[1].begin_s, 1.2);
}

TEST(WavAnalysis, SilenceAndNothingAreNoSound) {
  const wav::Format f{wav::Sample::int_pcm, 2, 48000, 4, 16};
  const Bytes silent(48000 * 4, 0);
  const wav::Analysis a = wav::analyze(f, silent.data(), silent.size(), 2);
  EXPECT_FALSE(a.sound);
  EXPECT_TRUE(a.parts.empty());
  const wav::Analysis none = wav::analyze(f, nullptr, 0, 2);
  EXPECT_FALSE(none.sound);
  // Silence has to measure as the finite floor, where the logarithm of zero would give minus
  // infinity.
  EXPECT_EQ(wav::measure(f, silent.data(), 0, 48000).left_db, wav::kFloorDb);
}

TEST(WavAnalysis, MonoIsTheSameOnBothSides) {
  const wav::Format f{wav::Sample::int_pcm, 1, 22050, 2, 16};
  Bytes v;
  // 16384 is half of full scale (32768), hence the 0.5 in the expected level, about -9 dB.
  for (int i = 0; i < 22050; ++i)
    wav::put16(v, static_cast<std::uint16_t>(static_cast<std::int16_t>(
                      std::lround(16384 * std::sin(2 * M_PI * 1000.0 * i / 22050)))));
  const wav::Part p = wav::measure(f, v.data(), 0, 22050);
  EXPECT_DOUBLE_EQ(p.left_db, p.right_db);
  EXPECT_NEAR(p.left_db, 20 * std::log10(0.5 / std::sqrt(2.0)), 0.05);
}

TEST(WavRuns, FindTonesToTheFrameAndBridgeOnlyTheirZeroCrossings) {
  // 100 ms of silence, 200 ms of 1 kHz, a 30 ms gap, 50 ms more, then silence.
  const wav::Format f{wav::Sample::int_pcm, 2, 48000, 8, 32};
  Bytes v;
  auto put = [&](double l, double r) {
    wav::put32(v, static_cast<std::uint32_t>(static_cast<std::int32_t>(l * 2147483647.0)));
    wav::put32(v, static_cast<std::uint32_t>(static_cast<std::int32_t>(r * 2147483647.0)));
  };
  auto tone = [&](std::size_t n, double l, double r) {
    // Starts at a peak, so that its first frame already sounds.
    for (std::size_t i = 0; i < n; ++i) {
      const double s = std::cos(2 * M_PI * 1000.0 * i / f.rate);
      put(s * l, s * r);
    }
  };
  auto silence = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) put(0, 0);
  };
  silence(4800);
  // Truncation leaves the left peak just under 0.01, so the right channel alone carries this run
  // over the level.
  tone(9600, 0.01, 0.2);  // mostly on the right: either channel counts
  silence(1440);
  tone(2400, 0.2, 0.0);
  silence(4800);
  const std::size_t frames = v.size() / f.block_align;

  // The bridge of 240 frames is 5 ms: longer than the 24 frames between peaks of a 1 kHz tone,
  // shorter than the 1440-frame gap.
  const std::vector<wav::Run> r = wav::runs(f, v.data(), 0, frames, 0.01, 240);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].begin, 4800u);
  // The last frame that reaches the level is within half a period of the tone's end.
  EXPECT_LE(r[0].end, 4800u + 9600u);
  EXPECT_GE(r[0].end, 4800u + 9600u - 24u);
  EXPECT_EQ(r[1].begin, 4800u + 9600u + 1440u);
  // A bridge longer than the gap joins the two; a window starting mid-tone starts there.
  EXPECT_EQ(wav::runs(f, v.data(), 0, frames, 0.01, 2000).size(), 1u);
  const std::vector<wav::Run> late = wav::runs(f, v.data(), 10000, frames, 0.01, 240);
  ASSERT_EQ(late.size(), 2u);
  // Positions count from the start of the data, not of the window. Frame 10000 is 5200 into the
  // tone, 16 frames into a 48-frame cycle, where the right channel is at -0.1 and already sounds.
  EXPECT_EQ(late[0].begin, 10000u);
  // The window's end is exclusive: frame 4800 is the tone's first peak and would otherwise produce
  // a run.
  EXPECT_TRUE(wav::runs(f, v.data(), 0, 4800, 0.01, 240).empty());
}

}  // namespace
