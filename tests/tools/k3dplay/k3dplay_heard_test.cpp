// Scenes rendered offline through the module file by k3dplay's core, and what is heard:
// side, HRTF against panning, Doppler, distance and muting, loop blocks, speaker layouts,
// repeatability and the time of the end-of-sample callback.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <nlohmann/json.hpp>

#include "tests/tools/k3dplay/k3dplay_support.h"
#include "tools/k3dplay/sound.h"

namespace {

using nlohmann::json;
using rt::Signal;

constexpr int kLeft = 0;
constexpr int kRight = 1;

using rt::PrintTo;

// A one-second tone of whole cycles, looped forever, so it sounds without a break.
json steady_tone(double hz) {
  return {{"tone", {{"freq", hz}, {"duration", 1}}}, {"loop", {{"count", 0}}}};
}

json one_source(json source, double duration = 0.5) {
  return {{"duration", duration}, {"sources", json::array({std::move(source)})}};
}

// ---- Side -----------------------------------------------------------------------------------

struct SideCase {
  const char* name;
  json listener;
  json position;
  int louder;
};

class Side : public testing::TestWithParam<SideCase> {};

TEST_P(Side, PanProviderPutsTheSourceAtLeast6dBLouderOnItsSide) {
  const SideCase& c = GetParam();
  json source = steady_tone(1000);
  source["position"] = c.position;
  json scene = one_source(source);
  scene["listener"] = c.listener;
  const Signal s = kt::signal(kt::render(scene.dump()), 0.2);
  EXPECT_GT(s.level_db(c.louder), -40.0);
  EXPECT_GE(s.level_db(c.louder) - s.level_db(1 - c.louder), 6.0)
      << "louder " << s.level_db(c.louder) << " dB, other " << s.level_db(1 - c.louder) << " dB";
}

INSTANTIATE_TEST_SUITE_P(
    Placement, Side,
    testing::Values(
        SideCase{"left", json::object(), {-5, 0, 0}, kLeft},
        SideCase{"right", json::object(), {5, 0, 0}, kRight},
        // Left-handed: facing +x, the +z axis is on the listener's left.
        SideCase{"facing_plus_x", {{"orientation", {{"front", {1, 0, 0}}}}}, {0, 0, 5}, kLeft},
        // The listener moved past the source: it is now on the left.
        SideCase{"listener_moved", {{"position", {10, 0, 0}}}, {5, 0, 0}, kLeft}),
    rt::CaseName());

// ---- HRTF -----------------------------------------------------------------------------------

// Straight to the left, where panning and a head part most plainly.
Signal side_scene(const std::string& provider) {
  json source = steady_tone(700);
  source["position"] = {-3, 0, 0};
  return kt::signal(kt::render(one_source(source).dump(), provider), 0.2);
}

// Power of a - b relative to the power of a, in dB.
double difference_db(const Signal& a, const Signal& b) {
  double diff = 0, ref = 0;
  for (std::size_t i = 0; i < a.samples.size(); ++i) {
    const double d = a.samples[i] - b.samples[i];
    diff += d * d;
    ref += static_cast<double>(a.samples[i]) * a.samples[i];
  }
  return 10 * std::log10(diff / ref);
}

TEST(Hrtf, BothHrtfProvidersSoundDifferentFromPanningAndKeepTheSide) {
  const Signal pan = side_scene("pan");
  for (const char* provider : {"light", "full"}) {
    SCOPED_TRACE(provider);
    const Signal hrtf = side_scene(provider);
    ASSERT_EQ(hrtf.samples.size(), pan.samples.size());
    EXPECT_GT(hrtf.total_db(), -40.0);
    // Not a small deviation: the ears get other signals altogether.
    EXPECT_GT(difference_db(pan, hrtf), -6.0);
    // Panned, the right speaker is silent at 90 degrees; the far ear of a head still hears.
    const double hrtf_ild = hrtf.level_db(kLeft) - hrtf.level_db(kRight);
    EXPECT_LT(pan.level_db(kRight), -200.0);
    EXPECT_GE(hrtf_ild, 3.0);
    EXPECT_LT(hrtf_ild, 40.0);
  }
}

// ---- Doppler --------------------------------------------------------------------------------

struct DopplerCase {
  const char* name;
  json motion;
  json factors;
  double ratio;  // heard / emitted
};

class Doppler : public testing::TestWithParam<DopplerCase> {};

constexpr double kSound = 343.3;

TEST_P(Doppler, PitchMovesAsTheRelativeSpeedSays) {
  const DopplerCase& c = GetParam();
  json source = steady_tone(1000);
  source.update(c.motion);
  json scene = one_source(source, 0.9);
  if (!c.factors.is_null()) scene["factors"] = c.factors;
  const Signal s = kt::signal(kt::render(scene.dump()), 0.3, 0.9);
  const double heard = s.frequency(kLeft);
  EXPECT_NEAR(heard / 1000.0, c.ratio, 0.01 * c.ratio) << heard << " Hz";
}

INSTANTIATE_TEST_SUITE_P(
    Motion, Doppler,
    testing::Values(
        // 40 units a second straight at the listener, then straight away; a path implies the
        // velocity.
        DopplerCase{
            "approaching_path",
            {{"path",
              {{{"t", 0}, {"position", {0, 0, 50}}}, {{"t", 1}, {"position", {0, 0, 10}}}}}},
            nullptr,
            kSound / (kSound - 40)},
        DopplerCase{
            "receding_path",
            {{"path",
              {{{"t", 0}, {"position", {0, 0, 10}}}, {{"t", 1}, {"position", {0, 0, 50}}}}}},
            nullptr,
            kSound / (kSound + 40)},
        // The same speed given as a velocity in units per second (the module gets per ms).
        DopplerCase{"approaching_velocity",
                    {{"position", {0, 0, 30}}, {"velocity", {0, 0, -40}}},
                    nullptr,
                    kSound / (kSound - 40)},
        // Two metres per unit: 20 units a second are 40 m/s.
        DopplerCase{"distance_factor",
                    {{"position", {0, 0, 30}}, {"velocity", {0, 0, -20}}},
                    {{"distance", 2}},
                    kSound / (kSound - 40)},
        DopplerCase{"doppler_off",
                    {{"position", {0, 0, 30}}, {"velocity", {0, 0, -40}}},
                    {{"doppler", 0}},
                    1.0}),
    rt::CaseName());

// ---- Beyond the formulas --------------------------------------------------------------------

// A one-second 22050 Hz tone that reports its end, placed or moving where DirectSound's
// formulas run out (at the speed of sound, out of float range): it still ends, its end is
// reported, and it is never louder than at its minimum distance, nor than a far source.
struct ExtremeCase {
  const char* name;
  json motion;
  bool mute_at_max;
  double at_most_db;                 // loudest, relative to the source at its minimum distance
  std::optional<double> sounds_for;  // seconds
  // Set on the scene as read, for values a scene file cannot hold.
  std::optional<k3dplay::Vec> position;
};

class Extreme : public testing::TestWithParam<ExtremeCase> {};

// Levels of the 5 ms windows of a render, in dB.
std::vector<double> envelope(const Signal& s) {
  const std::size_t window = s.rate / 200;
  std::vector<double> env;
  for (std::size_t at = 0; at + window <= s.frames(); at += window)
    env.push_back(s.frames_between(at, at + window).total_db());
  return env;
}

double loudest_db(const Signal& s) {
  const std::vector<double> env = envelope(s);
  return *std::max_element(env.begin(), env.end());
}

// From the first to the last window within 20 dB of the loudest.
double sounding_seconds(const Signal& s) {
  const std::vector<double> env = envelope(s);
  const double loudest = *std::max_element(env.begin(), env.end());
  const auto loud = [&](double e) { return e > loudest - 20; };
  const auto first = std::find_if(env.begin(), env.end(), loud);
  const auto last = std::find_if(env.rbegin(), env.rend(), loud);
  return static_cast<double>(env.rend() - last - (first - env.begin())) * 0.005;
}

k3dplay::Render render_reporting(json motion, bool mute_at_max,
                                 std::optional<k3dplay::Vec> position = std::nullopt) {
  json source = {{"tone", {{"freq", 1000}, {"duration", 1}}}, {"on_end", "report"}};
  source.update(motion);
  json scene = one_source(source, 2.0);
  scene["mute_at_max"] = mute_at_max;
  k3dplay::Scene sc = kt::scene(scene.dump());
  if (position) sc.sources[0].motion.position = *position;
  return k3dplay::render_scene(sc, kt::options());
}

TEST_P(Extreme, SampleEndsReportsItsEndAndIsNeverLouderThanAtItsMinimumDistance) {
  const ExtremeCase& c = GetParam();
  static const double at_min =
      loudest_db(kt::signal(render_reporting({{"position", {0, 0, 1}}}, true)));
  const k3dplay::Render r = render_reporting(c.motion, c.mute_at_max, c.position);
  // Sped up, the data runs out sooner, and so does the module's estimate of its end.
  ASSERT_EQ(r.ends.size(), 1u);
  EXPECT_LT(r.ends[0].seconds, 1.2);
  const Signal s = kt::signal(r);
  if (c.at_most_db < -200) {
    EXPECT_LT(loudest_db(s), -200.0);
  } else {
    EXPECT_LT(loudest_db(s), at_min + c.at_most_db + 0.5);
    EXPECT_GT(loudest_db(s), at_min + c.at_most_db - 3);
  }
  if (c.sounds_for) {
    EXPECT_NEAR(sounding_seconds(s), *c.sounds_for, 0.015);
  }
  // Nothing sounds on after the end.
  EXPECT_LT(kt::signal(r, r.ends[0].seconds + 0.1).total_db(), -200.0);
}

constexpr double kInf = std::numeric_limits<double>::infinity();

// 50 units ahead, coming closer (the module holds it there and only the speed counts).
json approaching(double times_speed_of_sound) {
  return {{"position", {0, 0, 50}}, {"velocity", {0, 0, -times_speed_of_sound * kSound}}};
}

// Heard at most at DirectSound's highest frequency: one second of 22050 Hz data lasts this.
constexpr double kFastest = 22050.0 / 100000;
const double kAt50 = 20 * std::log10(1.0 / 50);
const double kAtMax = 20 * std::log10(1.0 / 200);  // k3dplay's default maximum distance

INSTANTIATE_TEST_SUITE_P(
    Cases, Extreme,
    testing::Values(
        ExtremeCase{
            "nine_tenths_of_the_speed_of_sound", approaching(0.9), true, kAt50, kFastest, {}},
        ExtremeCase{"ninety_nine_hundredths", approaching(0.99), true, kAt50, kFastest, {}},
        ExtremeCase{"the_speed_of_sound", approaching(1.0), true, kAt50, kFastest, {}},
        // 340 units a second: unbounded, the voice ran round its buffer several times between
        // two service ticks, sounded on and never reported its end.
        ExtremeCase{"at_340_units_a_second",
                    {{"position", {0, 0, 50}}, {"velocity", {0, 0, -340}}},
                    true,
                    kAt50,
                    kFastest,
                    {}},
        // Right through the listener at the speed of sound, 60 ms in.
        ExtremeCase{"passing_at_the_speed_of_sound",
                    {{"path",
                      {{{"t", 0}, {"position", {0, 0, 20}}},
                       {{"t", 1}, {"position", {0, 0, 20 - kSound}}}}}},
                    true,
                    0,
                    std::nullopt,
                    {}},
        ExtremeCase{"at_1e38_muted", {{"position", {1e38, 0, 0}}}, true, -300, {}, {}},
        ExtremeCase{"at_1e38_held", {{"position", {1e38, 0, 0}}}, false, kAtMax, 1.0, {}},
        ExtremeCase{"at_infinity_muted", json::object(), true, -300, {}, k3dplay::Vec{kInf, 0, 0}},
        ExtremeCase{"at_infinity_held", json::object(), false, kAtMax, 1.0,
                    k3dplay::Vec{0, 0, -kInf}}),
    rt::CaseName());

// ---- Dead reckoning -------------------------------------------------------------------------

TEST(AutoUpdate, TheModuleMovesASourceByItsVelocityPerSecond) {
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "auto_update" : "velocity only");
    json source = steady_tone(300);
    source["position"] = {-5, 0, 2};
    source["velocity"] = {10, 0, -1};
    source["auto_update"] = on;
    const k3dplay::Render r = kt::render(one_source(source, 1.05).dump());
    // Track points every 20 ms: point 50 is at 1 s, after ten 100 ms steps of the module.
    ASSERT_GT(r.sources[0].points.size(), 50u);
    const k3dplay::Vec at = r.sources[0].points[50];
    EXPECT_NEAR(at.x, on ? 5.0 : -5.0, 1e-3);
    EXPECT_NEAR(at.z, on ? 1.0 : 2.0, 1e-3);
  }
}

// Paths are followed block by block from the segment the last block was in: the module gets
// the places the path gives at each block's time, wherever its keys fall among the blocks
// (several in one block, more between two track points than there are blocks, one on a
// block's start, a path that starts late and ends early, a single key), for the sources and
// the listener alike.
TEST(PathMotion, TheModuleGetsThePathsPlaceAtEveryBlock) {
  json keys = json::array();
  const std::vector<std::pair<double, double>> times_and_x{
      {0.0125, -6}, {0.013, 4}, {0.0131, -2}, {0.02, 5},   {0.041, 1},  {0.043, -1}, {0.045, 2},
      {0.047, -2},  {0.049, 3}, {0.051, -3},  {0.053, 4},  {0.055, -4}, {0.057, 5},  {0.1, 5},
      {0.3337, -3}, {0.34, 1},  {0.5, 1},     {0.5001, 7}, {0.77, -7}};
  for (const auto& [t, x] : times_and_x)
    keys.push_back({{"t", t}, {"position", {x, 0.5 * x, 3 - x}}});
  json source = steady_tone(300);
  source["path"] = keys;
  json still = steady_tone(400);
  still["path"] = json::array({{{"t", 0.4}, {"position", {2, 0, -2}}}});
  json scene = one_source(source, 1.0);
  scene["sources"].push_back(still);
  scene["listener"] = {{"path", keys}};
  const k3dplay::Scene parsed = kt::scene(scene.dump());
  const k3dplay::Render r = k3dplay::render_scene(parsed, kt::options());
  const auto check = [&](const k3dplay::Track& track, const k3dplay::Path& path) {
    SCOPED_TRACE(track.name);
    ASSERT_GE(track.points.size(), 40u);
    for (std::size_t k = 0; k < track.points.size(); ++k) {
      // The block's time as the render counts it, in whole microseconds.
      const double t =
          static_cast<double>(std::llround(static_cast<double>(k) * r.track_step * 1e6)) / 1e6;
      const k3dplay::Vec want = path.position_at(t);
      EXPECT_EQ(static_cast<float>(track.points[k].x), static_cast<float>(want.x)) << k;
      EXPECT_EQ(static_cast<float>(track.points[k].y), static_cast<float>(want.y)) << k;
      EXPECT_EQ(static_cast<float>(track.points[k].z), static_cast<float>(want.z)) << k;
    }
  };
  check(r.sources[0], *parsed.sources[0].motion.path);
  check(r.sources[1], *parsed.sources[1].motion.path);
  check(r.listener, *parsed.listener.path);
}

// ---- Distance -------------------------------------------------------------------------------

struct DistanceCase {
  const char* name;
  double distance, min, max, rolloff;
  bool mute_at_max;
  std::optional<double> gain;  // nullopt: silent
};

class Distance : public testing::TestWithParam<DistanceCase> {};

double level_at(double distance, double min, double max, double rolloff, bool mute) {
  json source = steady_tone(500);
  source["position"] = {0, 0, distance};
  source["distances"] = {{"min", min}, {"max", max}};
  json scene = one_source(source);
  scene["factors"] = {{"rolloff", rolloff}};
  scene["mute_at_max"] = mute;
  return kt::signal(kt::render(scene.dump()), 0.2).total_db();
}

TEST_P(Distance, LevelFollowsTheDistanceModel) {
  const DistanceCase& c = GetParam();
  static const double reference = level_at(1, 1, 100, 1, true);
  const double level = level_at(c.distance, c.min, c.max, c.rolloff, c.mute_at_max);
  if (!c.gain) {
    EXPECT_LT(level, reference - 90) << level << " dB";
  } else {
    EXPECT_NEAR(level - reference, 20 * std::log10(*c.gain), 1.0);
  }
}

double model(double d, double min, double rolloff) { return min / (min + rolloff * (d - min)); }

INSTANTIATE_TEST_SUITE_P(
    Model, Distance,
    testing::Values(DistanceCase{"twice_min", 2, 1, 100, 1, true, model(2, 1, 1)},
                    DistanceCase{"eight_times_min", 8, 1, 100, 1, true, model(8, 1, 1)},
                    DistanceCase{"inside_min", 0.5, 1, 100, 1, true, 1.0},
                    DistanceCase{"larger_min", 8, 2, 100, 1, true, model(8, 2, 1)},
                    DistanceCase{"rolloff_2", 3, 1, 100, 2, true, model(3, 1, 2)},
                    DistanceCase{"beyond_max_muted", 12, 1, 10, 1, true, std::nullopt},
                    DistanceCase{"beyond_max_held", 12, 1, 10, 1, false, model(10, 1, 1)}),
    rt::CaseName());

// ---- Loop block -----------------------------------------------------------------------------

// 100 ms of silence, the loop block (a 50 ms burst and 100 ms of silence), 100 ms of silence.
std::filesystem::path burst_file(const kt::ScratchDir& dir) {
  constexpr unsigned rate = 22050;
  std::vector<float> pcm(static_cast<std::size_t>(0.35 * rate), 0.0f);
  for (std::size_t i = static_cast<std::size_t>(0.1 * rate);
       i < static_cast<std::size_t>(0.15 * rate); ++i)
    pcm[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / rate));
  const auto file = dir / "burst.wav";
  k3dplay::write_wav(file, pcm, 1, rate);
  return file;
}

// Bursts heard: rises of the 5 ms envelope through a level 30 dB under its peak.
int bursts(const Signal& s) {
  const std::size_t window = s.rate / 200;
  std::vector<double> env;
  for (std::size_t at = 0; at + window <= s.frames(); at += window)
    env.push_back(s.frames_between(at, at + window).total_db());
  const double peak = *std::max_element(env.begin(), env.end());
  int count = 0;
  bool on = false;
  for (double e : env) {
    if (!on && e > peak - 30) ++count;
    on = e > peak - 30;
  }
  return count;
}

struct LoopCase {
  const char* name;
  int count;
  double duration;
  int heard;
};

class LoopBlock : public testing::TestWithParam<LoopCase> {};

TEST_P(LoopBlock, IsHeardAsOftenAsTheLoopCountSays) {
  const LoopCase& c = GetParam();
  kt::ScratchDir dir;
  const json source = {{"file", burst_file(dir).filename().string()},
                       {"loop", {{"count", c.count}, {"from", 0.1}, {"to", 0.25}}}};
  const Signal s = kt::signal(kt::render(one_source(source, c.duration).dump(), "pan", dir.path()));
  EXPECT_EQ(bursts(s), c.heard);
}

INSTANTIATE_TEST_SUITE_P(Counts, LoopBlock,
                         testing::Values(LoopCase{"once", 1, 0.6, 1}, LoopCase{"three", 3, 0.9, 3},
                                         LoopCase{"five", 5, 1.2, 5},
                                         // Forever: a burst every 150 ms from 100 ms on.
                                         LoopCase{"forever", 0, 0.95, 6}),
                         rt::CaseName());

// ---- Speaker layouts ------------------------------------------------------------------------

struct LayoutCase {
  const char* name;
  int channels;
  int speaker_type;  // what the module reports after K3D_set_3D_speaker_type
  int loudest;       // for a source behind on the left
};

class Layouts : public testing::TestWithParam<LayoutCase> {};

TEST_P(Layouts, SetTheOutputAndTheModulesSpeakerType) {
  const LayoutCase& c = GetParam();
  json source = steady_tone(800);
  source["position"] = {-3, 0, -3};
  json scene = one_source(source);
  scene["speakers"] = c.name;
  const k3dplay::Render r = kt::render(scene.dump());
  ASSERT_EQ(r.channels, c.channels);
  EXPECT_EQ(r.speaker_type, c.speaker_type);
  const Signal s = kt::signal(r, 0.2);
  for (int ch = 0; ch < c.channels; ++ch) {
    if (ch == c.loudest) continue;
    EXPECT_GT(s.level_db(c.loudest), s.level_db(ch)) << "channel " << ch;
  }
}

INSTANTIATE_TEST_SUITE_P(Speakers, Layouts,
                         testing::Values(LayoutCase{"stereo", 2, 0, kLeft},
                                         LayoutCase{"headphones", 2, 1, kLeft},
                                         LayoutCase{"quad", 4, 3, 2},  // BL
                                         LayoutCase{"5.1", 6, 4, 4},   // SL
                                         LayoutCase{"7.1", 8, 5, 4}),  // BL
                         [](const auto& p) {
                           std::string n = p.param.name;
                           std::replace(n.begin(), n.end(), '.', '_');
                           return "layout_" + n;
                         });

// ---- Repeatability --------------------------------------------------------------------------

TEST(Repeatability, TheSameSceneRendersToTheSameBytes) {
  kt::ScratchDir dir;
  const std::string scene = R"({
    "duration": 0.8,
    "listener": {"path": [{"t": 0, "position": [0, 0, 0]}, {"t": 0.8, "position": [1, 0, 2]}]},
    "sources": [
      {"noise": {"duration": 0.5, "seed": 3}, "loop": {"count": 0, "from": 0.1, "to": 0.4},
       "path": [{"t": 0, "position": [-4, 0, 6]}, {"t": 0.8, "position": [4, 0, 1]}]},
      {"sweep": {"from": 200, "to": 4000, "duration": 0.6}, "position": [2, 1, -1], "start": 0.1}
    ]})";
  for (const char* provider : {"pan", "full"}) {
    SCOPED_TRACE(provider);
    const auto render_to = [&](const char* name) {
      const k3dplay::Render r = kt::render(scene, provider);
      k3dplay::write_wav(dir / name, r.samples, r.channels, r.rate);
      std::ifstream in(dir / name, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string a = render_to("a.wav"), b = render_to("b.wav");
    ASSERT_GT(a.size(), 44u + 2 * 2 * 0.8 * 48000 - 1);
    EXPECT_TRUE(a == b);
    EXPECT_GT(kt::signal(kt::render(scene, provider)).total_db(), -40.0);
  }
}

// ---- Capacity ---------------------------------------------------------------------------

// The provider's 32 samples count sources sounding at once: each has one from its start until
// a while after it has ended, and gives it back.
TEST(Capacity, AHundredSourcesOneAfterAnotherRenderOnAnHrtfProvider) {
  json sources = json::array();
  for (int i = 0; i < 100; ++i) {
    // Appended, not "s" + to_string: GCC 12 at -O3 warns falsely (-Wrestrict) on the latter.
    std::string name = "s";
    name += std::to_string(i);
    sources.push_back({{"name", name},
                       {"tone", {{"freq", 400 + 5 * i}, {"duration", 0.05}, {"rate", 44100}}},
                       {"start", 0.1 * i},
                       {"position", {i % 2 ? 2 : -2, 0, 1}}});
  }
  const k3dplay::Render r =
      kt::render(json{{"duration", 10.2}, {"sources", sources}}.dump(), "light");
  EXPECT_GT(r.most_at_once, 1);
  EXPECT_LE(r.most_at_once, 32);
  for (std::size_t i = 0; i < 100; ++i) {
    SCOPED_TRACE("source " + std::to_string(i));
    const k3dplay::Track& t = r.sources[i];
    const auto first_held = std::find(t.held.begin(), t.held.end(), true) - t.held.begin();
    const auto last_held = t.held.rend() - std::find(t.held.rbegin(), t.held.rend(), true);
    // Held from its start, given back within a second, heard in between.
    EXPECT_NEAR(static_cast<double>(first_held) * r.track_step, 0.1 * static_cast<double>(i),
                0.021);
    EXPECT_LT(static_cast<double>(last_held) * r.track_step, 0.1 * static_cast<double>(i) + 1.0);
    EXPECT_TRUE(std::find(t.playing.begin(), t.playing.end(), true) != t.playing.end());
  }
  const Signal tail = kt::signal(r, 9.9, 9.98);
  EXPECT_GT(tail.total_db(), -40.0);  // the last one too
}

// ---- End of sample --------------------------------------------------------------------------

class EndOfSample : public testing::TestWithParam<double> {};

// The module estimates the end of 20000 bytes of 16-bit 22050 Hz data from its two first
// fills: 16384 bytes (371 ms) and 3616 (81 ms); the callback comes at the first 50 ms service
// tick at or after that.
TEST_P(EndOfSample, IsReportedAtTheServiceTickAfterTheModulesEstimate) {
  const double start = GetParam();
  const json source = {{"tone", {{"freq", 440}, {"duration", 10000.0 / 22050}}},
                       {"start", start},
                       {"on_end", "report"}};
  const k3dplay::Scene sc = kt::scene(one_source(source, 1.2).dump());
  ASSERT_EQ(sc.sources[0].sound.byte_count(), 20000u);
  std::vector<double> heard;
  k3dplay::RunOptions o = kt::options();
  o.on_end = [&](const k3dplay::Source&, double t) { heard.push_back(t); };
  const k3dplay::Render r = k3dplay::render_scene(sc, o);

  const double estimate_ms = std::round(start * 1000) + 452;
  const double expected = std::ceil(estimate_ms / 50) * 50 / 1000;
  ASSERT_EQ(r.ends.size(), 1u);
  EXPECT_EQ(r.ends[0].source, 0u);
  EXPECT_DOUBLE_EQ(r.ends[0].seconds, expected);
  EXPECT_EQ(heard, std::vector<double>{expected});
}

INSTANTIATE_TEST_SUITE_P(StartTimes, EndOfSample, testing::Values(0.0, 0.1, 0.2, 0.325),
                         [](const auto& p) {
                           return "start_" +
                                  std::to_string(static_cast<int>(std::round(p.param * 1000))) +
                                  "ms";
                         });

}  // namespace
