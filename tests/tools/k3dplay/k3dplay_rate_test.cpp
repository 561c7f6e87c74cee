// Sounds at their own rates through the module file: files as sox makes them and the
// generators, heard at their pitch and length with the end-of-sample report at their end;
// every provider at several output rates.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "tests/tools/k3dplay/k3dplay_support.h"
#include "tools/k3dplay/sound.h"

namespace {

using nlohmann::json;
using rt::Signal;

constexpr int kLeft = 0;
constexpr int kRight = 1;
constexpr double kTone = 1000;
constexpr double kServicePeriod = 0.05;

using rt::PrintTo;

// A 1 kHz tone file made by sox, as a user's own tools would make it.
std::string sox_tone(const kt::ScratchDir& dir, unsigned rate, int bits, double seconds) {
  const std::string name = "tone-" + std::to_string(rate) + "-" + std::to_string(bits) + ".wav";
  const std::string command = "sox -n -r " + std::to_string(rate) + " -b " + std::to_string(bits) +
                              " -c 1 '" + (dir / name).string() + "' synth " +
                              std::to_string(seconds) + " sine 1000 vol 0.5";
  EXPECT_EQ(std::system(command.c_str()), 0) << command << " (scripts/deps installs sox)";
  return name;
}

// Where the tone is heard in one channel: from the first to the last sample above a tenth of
// its peak.
struct Heard {
  double from = 0, to = 0;
  double seconds() const { return to - from; }
};

Heard heard(const Signal& s, int channel) {
  const auto at = [&](std::size_t i) {
    return std::abs(
        s.samples[i * static_cast<std::size_t>(s.channels) + static_cast<std::size_t>(channel)]);
  };
  float peak = 0;
  for (std::size_t i = 0; i < s.frames(); ++i) peak = std::max(peak, at(i));
  std::size_t first = s.frames(), last = 0;
  for (std::size_t i = 0; i < s.frames(); ++i) {
    if (at(i) <= peak / 10) continue;
    first = std::min(first, i);
    last = i;
  }
  return {static_cast<double>(first) / s.rate, static_cast<double>(last + 1) / s.rate};
}

// ---- Own rates ------------------------------------------------------------------------------

struct OwnRateCase {
  std::string name;
  json sound;          // the source's sound keys; a file is made when `file_rate` is set
  unsigned file_rate;  // 0: a generator
  int file_bits;
  double pitch;    // heard, Hz
  double seconds;  // heard
};

class OwnRate : public testing::TestWithParam<OwnRateCase> {};

// The module used to keep the voice of a slot's first data at its old frequency: a 16-bit
// 44100 Hz file was heard an octave low and twice as long, and its end was reported while it
// still played.
TEST_P(OwnRate, IsHeardAtItsPitchForItsLengthAndItsEndIsReportedThen) {
  const OwnRateCase& c = GetParam();
  kt::ScratchDir dir;
  json source = c.sound;
  if (c.file_rate) source["file"] = sox_tone(dir, c.file_rate, c.file_bits, 0.5);
  source["start"] = 0.1;
  source["position"] = {0, 0, 1};
  source["on_end"] = "report";
  const json scene = {{"duration", c.seconds + 0.3}, {"sources", json::array({source})}};
  const k3dplay::Render r = kt::render(scene.dump(), "pan", dir.path());
  const Signal all = kt::signal(r);

  const Heard h = heard(all, kLeft);
  EXPECT_NEAR(h.from, 0.1, 0.005);
  EXPECT_NEAR(h.seconds(), c.seconds, 0.02 * c.seconds);
  const Signal middle = kt::signal(r, h.from + 0.05, h.to - 0.05);
  EXPECT_NEAR(middle.frequency(kLeft), c.pitch, 0.005 * c.pitch);
  ASSERT_EQ(r.ends.size(), 1u);
  EXPECT_NEAR(r.ends[0].seconds, h.to, kServicePeriod);
}

std::vector<OwnRateCase> own_rate_cases() {
  std::vector<OwnRateCase> cases;
  for (unsigned rate : {8000u, 11025u, 22050u, 44100u, 48000u, 96000u})
    for (int bits : {8, 16})
      cases.push_back({"file_" + std::to_string(rate) + "_" + std::to_string(bits) + "bit",
                       json::object(), rate, bits, kTone, 0.5});
  for (const auto& [rate, bits] : {std::pair{11025, 16}, {44100, 16}, {48000, 8}, {96000, 16}})
    cases.push_back(
        {"tone_" + std::to_string(rate) + "_" + std::to_string(bits) + "bit",
         {{"tone", {{"freq", kTone}, {"duration", 0.5}, {"rate", rate}, {"bits", bits}}}},
         0,
         0,
         kTone,
         0.5});
  // The scene's playback_rate still overrides the file's own: half the rate, an octave down.
  cases.push_back({"file_44100_at_22050", {{"playback_rate", 22050}}, 44100, 16, kTone / 2, 1.0});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Sounds, OwnRate, testing::ValuesIn(own_rate_cases()), rt::CaseName());

// ---- Output rates ---------------------------------------------------------------------------

struct OutputCase {
  std::string name;
  std::string provider;
  unsigned rate;
};

class OutputRate : public testing::TestWithParam<OutputCase> {};

TEST_P(OutputRate, EveryProviderRendersASourceOnTheLeftAtItsPitchTheSameEachTime) {
  const OutputCase& c = GetParam();
  kt::ScratchDir dir;
  const json source = {
      {"file", sox_tone(dir, c.rate, 16, 0.5)}, {"loop", {{"count", 0}}}, {"position", {-3, 0, 1}}};
  const json scene = {{"duration", 0.4}, {"sources", json::array({source})}};
  k3dplay::RunOptions o = kt::options(c.provider);
  o.rate = c.rate;
  const auto render_to = [&](const char* name) {
    const k3dplay::Render r = k3dplay::render_scene(kt::scene(scene.dump(), dir.path()), o);
    EXPECT_EQ(r.rate, c.rate);
    k3dplay::write_wav(dir / name, r.samples, r.channels, r.rate);
    std::ifstream in(dir / name, std::ios::binary);
    return std::make_pair(r, std::string(std::istreambuf_iterator<char>(in), {}));
  };
  const auto [r, a] = render_to("a.wav");
  const auto b = render_to("b.wav").second;
  EXPECT_TRUE(a == b) << "two renders differ";

  const Signal s = kt::signal(r, 0.1);
  EXPECT_GT(s.level_db(kLeft), -40.0);
  EXPECT_GE(s.level_db(kLeft) - s.level_db(kRight), 3.0);
  EXPECT_NEAR(s.frequency(kLeft), kTone, 0.005 * kTone);
}

std::vector<OutputCase> output_cases() {
  std::vector<OutputCase> cases;
  for (const char* provider : {"pan", "light", "full"})
    for (unsigned rate : {22050u, 44100u, 48000u, 96000u})
      cases.push_back({std::string(provider) + "_" + std::to_string(rate), provider, rate});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Providers, OutputRate, testing::ValuesIn(output_cases()), rt::CaseName());

}  // namespace
