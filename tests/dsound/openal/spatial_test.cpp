// What the 3D settings do to the rendered sound: side, distance, cone, volume, Doppler,
// HRTF against panning, and deferred settings.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include "dsound/openal/openal_1_19.h"
#include "tests/dsound/openal/render_support.h"

namespace {

using aldsound::Layout;
using rt::PrintTo;
using rt::Scene;
using rt::Signal;

struct V3 {
  float x, y, z;
};

constexpr int kLeft = 0;
constexpr int kRight = 1;

struct SideCase {
  const char* name;
  V3 listener_front;
  V3 source;
  int louder;
};

class PanSide : public testing::TestWithParam<SideCase> {};

TEST_P(PanSide, SourceIsAtLeast6dBLouderOnItsSide) {
  const SideCase& c = GetParam();
  Scene scene;
  ASSERT_EQ(scene.listener->SetOrientation(c.listener_front.x, c.listener_front.y,
                                           c.listener_front.z, 0, 1, 0, ds::DS3D_IMMEDIATE),
            ds::DS_OK);
  auto voice = scene.tone(1000);
  voice.b3d->SetPosition(c.source.x, c.source.y, c.source.z, ds::DS3D_IMMEDIATE);
  const Signal s = scene.settle_and_measure();
  const int quieter = 1 - c.louder;
  EXPECT_GT(s.level_db(c.louder), -40.0);
  EXPECT_GE(s.level_db(c.louder) - s.level_db(quieter), 6.0) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Placement, PanSide,
    testing::Values(SideCase{"left", {0, 0, 1}, {-5, 0, 0}, kLeft},
                    SideCase{"right", {0, 0, 1}, {5, 0, 0}, kRight},
                    // Facing +x in left-handed coordinates puts +z on the left.
                    SideCase{"facing_x_plus_z_is_left", {1, 0, 0}, {0, 0, 5}, kLeft},
                    SideCase{"facing_minus_x_plus_z_is_right", {-1, 0, 0}, {0, 0, 5}, kRight}),
    rt::CaseName());

// ---- DirectSound's stereo pan ----------------------------------------------------------------

// Left and right as DirectSound pans a buffer without virtualization: constant power across the
// half circle, the azimuth (+ right) folded to the front.
struct PanGains {
  double left, right;
};
PanGains dsound_pan(double azimuth) {
  double a = std::remainder(azimuth, 360.0);
  if (a > 90) a = 180 - a;
  if (a < -90) a = -180 - a;
  return {std::sqrt((90 - a) / 180), std::sqrt((90 + a) / 180)};
}

double db(double gain) { return 20 * std::log10(gain); }
double volume_gain(LONG hundredths_db) { return std::pow(10.0, hundredths_db / 2000.0); }

// A tone's level at full volume: RMS of a 0.5 sine.
const double kToneDb = db(0.5 / std::sqrt(2.0));

struct LawCase {
  const char* name;
  Layout layout;
  V3 front, top;  // the listener's
  float height;   // of the source above the listener's horizontal plane
};

class StereoPanLaw : public testing::TestWithParam<LawCase> {};

// A 1 kHz tone two units away (horizontally) at every 15 degrees from straight ahead round
// the right to straight behind, and the same on the left.
TEST_P(StereoPanLaw, BalanceAndLevelFollowDirectSoundAtEveryAzimuth) {
  const LawCase& c = GetParam();
  aldsound::Options options;
  options.layout = c.layout;
  Scene scene(options);
  ASSERT_EQ(scene.listener->SetOrientation(c.front.x, c.front.y, c.front.z, c.top.x, c.top.y,
                                           c.top.z, ds::DS3D_IMMEDIATE),
            ds::DS_OK);
  // The listener's axes in world coordinates (left-handed: right = top x front, and the top
  // squared to the front).
  const auto norm = [](V3 v) {
    const float n = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    return V3{v.x / n, v.y / n, v.z / n};
  };
  const auto cross = [](V3 a, V3 b) {
    return V3{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
  };
  const V3 f = norm(c.front);
  const V3 r = norm(cross(c.top, f));
  const V3 u = cross(f, r);
  auto voice = scene.tone(1000);
  // Constant power: the whole level is the tone's, attenuated by distance only.
  const double expected_total = kToneDb + db(1.0 / std::hypot(2.0, c.height));
  for (int side : {1, -1}) {
    for (int a = 0; a <= 180; a += 15) {
      const double azimuth = side * a;
      const double t = azimuth * M_PI / 180;
      const float x = static_cast<float>(2 * std::sin(t)), z = static_cast<float>(2 * std::cos(t));
      voice.b3d->SetPosition(x * r.x + c.height * u.x + z * f.x, x * r.y + c.height * u.y + z * f.y,
                             x * r.z + c.height * u.z + z * f.z, ds::DS3D_IMMEDIATE);
      const Signal s = scene.settle_and_measure(4800);
      const PanGains want = dsound_pan(azimuth);
      SCOPED_TRACE(testing::Message() << c.name << ", azimuth " << azimuth);
      EXPECT_NEAR(s.total_db(), expected_total, 0.5);
      if (a == 90) {
        // One side only, exactly at 90 degrees.
        const int near = side > 0 ? kRight : kLeft;
        EXPECT_LT(s.level_db(1 - near), s.level_db(near) - 120);
        EXPECT_NEAR(s.level_db(near), expected_total, 0.5);
      } else {
        EXPECT_NEAR(s.level_db(kLeft) - s.level_db(kRight), db(want.left / want.right), 0.5)
            << "left " << s.level_db(kLeft) << " dB, right " << s.level_db(kRight) << " dB";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Placements, StereoPanLaw,
    testing::Values(LawCase{"stereo", Layout::Stereo, {0, 0, 1}, {0, 1, 0}, 0},
                    LawCase{"headphones", Layout::Headphones, {0, 0, 1}, {0, 1, 0}, 0},
                    // Height changes only the distance.
                    LawCase{"above", Layout::Stereo, {0, 0, 1}, {0, 1, 0}, 1.5f},
                    LawCase{"far_below", Layout::Stereo, {0, 0, 1}, {0, 1, 0}, -6},
                    // The listener's own axes count, not the world's: turned to face -x and
                    // leaning, with a top that is not square to the front.
                    LawCase{"turned_and_tilted", Layout::Stereo, {-1, 0, 0}, {0.3f, 1, 0.4f}, 1}),
    rt::CaseName());

TEST(StereoPan, FarChannelStillHearsTheSourceAtOneDegreeOffTheSide) {
  Scene scene;
  auto voice = scene.tone(1000);
  for (double azimuth : {89.0, 91.0, -89.0, -91.0}) {
    const double t = azimuth * M_PI / 180;
    voice.b3d->SetPosition(static_cast<float>(2 * std::sin(t)), 0,
                           static_cast<float>(2 * std::cos(t)), ds::DS3D_IMMEDIATE);
    const Signal s = scene.settle_and_measure(4800);
    const int far = azimuth > 0 ? kLeft : kRight;
    EXPECT_NEAR(s.level_db(far) - s.level_db(1 - far), db(std::sqrt(1.0 / 179)), 0.5) << azimuth;
  }
}

// The pan inverts 1.19's panner: only that version's AL_VERSION lets a device open.
TEST(StereoPan, OnlyTheOpenALSoftVersionItInvertsIsTakenForIt) {
  struct Case {
    const char* version;
    bool taken;
  };
  for (const Case c : {Case{"1.1 ALSOFT 1.19.1", true}, Case{"1.1 ALSOFT 1.19", true},
                       Case{"1.1 ALSOFT 1.19.0 extra", true}, Case{"1.1 ALSOFT 1.190", false},
                       Case{"1.1 ALSOFT 1.21.1", false}, Case{"1.1 ALSOFT 1.1", false},
                       Case{"1.19.1", false}, Case{"", false}}) {
    EXPECT_EQ(aldsound::openal_1_19::is_this_version(c.version), c.taken) << c.version;
  }
}

TEST(StereoPan, SourceStraightAboveOrBelowIsCentred) {
  Scene scene;
  scene.listener->SetPosition(3, 1, -2, ds::DS3D_IMMEDIATE);
  auto voice = scene.tone(1000);
  for (float dy : {4.0f, -4.0f}) {
    voice.b3d->SetPosition(3, 1 + dy, -2, ds::DS3D_IMMEDIATE);
    const Signal s = scene.settle_and_measure(4800);
    EXPECT_NEAR(s.level_db(kLeft), s.level_db(kRight), 0.01) << dy;
    EXPECT_NEAR(s.total_db(), kToneDb + db(1 / 4.0), 0.5) << dy;
  }
}

Signal render_side_scene(const ds::GUID& algorithm) {
  Scene scene;
  auto voice = scene.tone(1000, algorithm);
  voice.b3d->SetPosition(-5, 0, 0, ds::DS3D_IMMEDIATE);
  return scene.settle_and_measure();
}

TEST(Hrtf, KeepsTheSideButSoundsDifferentFromPanning) {
  const Signal pan = render_side_scene(ds::DS3DALG_NO_VIRTUALIZATION);
  for (const ds::GUID& algorithm : {ds::DS3DALG_HRTF_FULL, ds::DS3DALG_HRTF_LIGHT}) {
    const Signal hrtf = render_side_scene(algorithm);
    EXPECT_GE(hrtf.level_db(kLeft) - hrtf.level_db(kRight), 3.0);
    // Panning leaves the far ear (nearly) silent; a head model does not.
    EXPECT_GT(hrtf.level_db(kRight), pan.level_db(kRight) + 10.0);
    double diff = 0, ref = 0;
    for (std::size_t i = 0; i < pan.samples.size(); ++i) {
      const double d = hrtf.samples[i] - pan.samples[i];
      diff += d * d;
      ref += static_cast<double>(pan.samples[i]) * pan.samples[i];
    }
    EXPECT_GT(10 * std::log10(diff / ref), -20.0);
  }
}

TEST(Hrtf, MonoOutputAveragesTheEars) {
  auto hrtf_scene = [](Layout layout) {
    aldsound::Options options;
    options.layout = layout;
    Scene scene(options);
    auto voice = scene.tone(1000, ds::DS3DALG_HRTF_FULL);
    voice.b3d->SetPosition(-3, 0, 4, ds::DS3D_IMMEDIATE);
    return scene.settle_and_measure(4800);
  };
  const Signal stereo = hrtf_scene(Layout::Stereo);
  const Signal mono = hrtf_scene(Layout::Mono);
  ASSERT_EQ(mono.channels, 1);
  ASSERT_GT(mono.total_db(), -60.0);
  float worst = 0;
  for (std::size_t i = 0; i < mono.frames(); ++i)
    worst = std::max(worst, std::fabs(mono.samples[i] -
                                      0.5f * (stereo.samples[2 * i] + stereo.samples[2 * i + 1])));
  EXPECT_LT(worst, 1e-6f);
}

TEST(Hrtf, DefaultAlgorithmPans) {
  const Signal pan = render_side_scene(ds::DS3DALG_NO_VIRTUALIZATION);
  const Signal dflt = render_side_scene(ds::DS3DALG_DEFAULT);
  EXPECT_EQ(pan.samples, dflt.samples);
}

TEST(Hrtf, PanningAndHrtfBuffersMixIntoOneOutput) {
  auto pan_part = [](Scene& s) {
    auto v = s.tone(500, ds::DS3DALG_NO_VIRTUALIZATION);
    v.b3d->SetPosition(-5, 0, 0, ds::DS3D_IMMEDIATE);
    return v;
  };
  auto hrtf_part = [](Scene& s) {
    auto v = s.tone(1300, ds::DS3DALG_HRTF_FULL);
    v.b3d->SetPosition(4, 0, 2, ds::DS3D_IMMEDIATE);
    return v;
  };
  Scene a, b, both;
  auto va = pan_part(a);
  auto vb = hrtf_part(b);
  auto v1 = pan_part(both);
  auto v2 = hrtf_part(both);
  const Signal sa = a.render(4800), sb = b.render(4800), sab = both.render(4800);
  ASSERT_GT(sa.total_db(), -40.0);
  ASSERT_GT(sb.total_db(), -40.0);
  float worst = 0;
  for (std::size_t i = 0; i < sab.samples.size(); ++i)
    worst = std::max(worst, std::fabs(sab.samples[i] - (sa.samples[i] + sb.samples[i])));
  EXPECT_LT(worst, 1e-6f);
}

double dsound_gain(double min, double rolloff, double d) {
  return d <= min ? 1.0 : min / (min + rolloff * (d - min));
}

struct DistanceCase {
  float min, rolloff, near, far;
};

class Distance : public testing::TestWithParam<DistanceCase> {};

TEST_P(Distance, LevelFollowsTheDistanceModel) {
  const DistanceCase& c = GetParam();
  Scene scene;
  scene.listener->SetRolloffFactor(c.rolloff, ds::DS3D_IMMEDIATE);
  auto voice = scene.tone(1000);
  voice.b3d->SetMinDistance(c.min, ds::DS3D_IMMEDIATE);
  voice.b3d->SetPosition(0, 0, c.near, ds::DS3D_IMMEDIATE);
  const double near_db = scene.settle_and_measure().total_db();
  voice.b3d->SetPosition(0, 0, c.far, ds::DS3D_IMMEDIATE);
  const double far_db = scene.settle_and_measure().total_db();
  const double expected =
      20 * std::log10(dsound_gain(c.min, c.rolloff, c.near) / dsound_gain(c.min, c.rolloff, c.far));
  EXPECT_NEAR(near_db - far_db, expected, 0.25);
}

INSTANTIATE_TEST_SUITE_P(Model, Distance,
                         testing::Values(DistanceCase{1, 1, 2, 4},       // 6 dB per doubling
                                         DistanceCase{2, 1, 2, 8},       // min scales the curve
                                         DistanceCase{1, 2, 1, 3},       // rolloff steepens it
                                         DistanceCase{1, 0.5f, 2, 5},    // and flattens it
                                         DistanceCase{1, 0, 1, 50},      // rolloff 0: no change
                                         DistanceCase{4, 1, 0.5f, 4}));  // full level inside min

TEST(MaxDistance, HeldBeyondMaxUnlessMutedThere) {
  Scene scene;
  auto held = scene.tone(1000);
  held.b3d->SetMaxDistance(4, ds::DS3D_IMMEDIATE);
  held.b3d->SetPosition(0, 0, 4, ds::DS3D_IMMEDIATE);
  const double at_max = scene.settle_and_measure().total_db();
  held.b3d->SetPosition(0, 0, 8, ds::DS3D_IMMEDIATE);
  EXPECT_NEAR(scene.settle_and_measure().total_db(), at_max, 0.1);
  held.buffer->Stop();

  auto muted = scene.tone(1000, ds::DS3DALG_NO_VIRTUALIZATION, ds::DSBCAPS_MUTE3DATMAXDISTANCE);
  muted.b3d->SetMaxDistance(4, ds::DS3D_IMMEDIATE);
  muted.b3d->SetPosition(0, 0, 3.9f, ds::DS3D_IMMEDIATE);
  EXPECT_GT(scene.settle_and_measure().total_db(), at_max);
  muted.b3d->SetPosition(0, 0, 8, ds::DS3D_IMMEDIATE);
  EXPECT_LT(scene.settle_and_measure().total_db(), -100.0);
  // Geometry is looked at every block: the listener walking up brings it back.
  scene.listener->SetPosition(0, 0, 6, ds::DS3D_IMMEDIATE);
  EXPECT_NEAR(scene.settle_and_measure().total_db(), at_max + 20 * std::log10(4.0 / 2.0), 0.25);
  scene.listener->SetPosition(6, 0, 8, ds::DS3D_IMMEDIATE);  // level with it, but 6 away
  EXPECT_LT(scene.settle_and_measure().total_db(), -100.0);
}

TEST(Cone, OutsideVolumeAppliesWhenTheSourceFacesAway) {
  Scene scene;
  auto voice = scene.tone(1000);
  voice.b3d->SetPosition(0, 0, 5, ds::DS3D_IMMEDIATE);
  voice.b3d->SetConeAngles(60, 120, ds::DS3D_IMMEDIATE);
  voice.b3d->SetConeOutsideVolume(-1200, ds::DS3D_IMMEDIATE);
  voice.b3d->SetConeOrientation(0, 0, -1, ds::DS3D_IMMEDIATE);  // at the listener
  const double facing = scene.settle_and_measure().total_db();
  voice.b3d->SetConeOrientation(0, 0, 1, ds::DS3D_IMMEDIATE);
  const double away = scene.settle_and_measure().total_db();
  EXPECT_NEAR(facing - away, 12.0, 0.2);
}

// The same cone and distance wherever the panning comes from, with the listener moved and
// turned: the stand-in's own (stereo), OpenAL Soft's (quad) and HRTF.
struct PathCase {
  const char* name;
  Layout layout;
  const ds::GUID* algorithm;
};

class EveryPath : public testing::TestWithParam<PathCase> {};

TEST_P(EveryPath, ConeAndDistanceFollowTheListenersPlaceAndTurn) {
  const PathCase& c = GetParam();
  aldsound::Options options;
  options.layout = c.layout;
  Scene scene(options);
  // At (10, 0, 10) facing -x: a source at (5, 0, 10) is straight ahead, 5 away.
  scene.listener->SetPosition(10, 0, 10, ds::DS3D_IMMEDIATE);
  scene.listener->SetOrientation(-1, 0, 0, 0, 1, 0, ds::DS3D_IMMEDIATE);
  auto voice = scene.tone(1000, *c.algorithm);
  voice.b3d->SetPosition(5, 0, 10, ds::DS3D_IMMEDIATE);
  voice.b3d->SetConeAngles(60, 120, ds::DS3D_IMMEDIATE);
  voice.b3d->SetConeOutsideVolume(-1200, ds::DS3D_IMMEDIATE);
  voice.b3d->SetConeOrientation(1, 0, 0, ds::DS3D_IMMEDIATE);  // at the listener
  const double facing = scene.settle_and_measure().total_db();
  // 45 degrees off the listener: halfway between the 60 and 120 degree apertures, where the
  // gain is interpolated.
  voice.b3d->SetConeOrientation(1, 0, 1, ds::DS3D_IMMEDIATE);
  const double between = scene.settle_and_measure().total_db();
  voice.b3d->SetConeOrientation(-1, 0, 0, ds::DS3D_IMMEDIATE);
  const double away = scene.settle_and_measure().total_db();
  EXPECT_NEAR(facing - away, 12.0, 0.2);
  const double outside = volume_gain(-1200);
  EXPECT_NEAR(between - away, db((1 + outside) / 2 / outside), 0.2);
  voice.b3d->SetConeOrientation(1, 0, 0, ds::DS3D_IMMEDIATE);
  voice.b3d->SetPosition(-10, 0, 10, ds::DS3D_IMMEDIATE);  // 20 away, 4 times as far
  EXPECT_NEAR(facing - scene.settle_and_measure().total_db(), db(4), 0.25);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, EveryPath,
    testing::Values(PathCase{"stereo_pan", Layout::Stereo, &ds::DS3DALG_NO_VIRTUALIZATION},
                    PathCase{"quad_pan", Layout::Quad, &ds::DS3DALG_NO_VIRTUALIZATION},
                    PathCase{"stereo_hrtf", Layout::Stereo, &ds::DS3DALG_HRTF_FULL}),
    rt::CaseName());

// Every block tells a source only what changed since the last: what another setting put in
// between (heard from inside the head, muted at the maximum distance) must not pass for what
// the source still has.
class SentAgain : public testing::TestWithParam<PathCase> {};

TEST_P(SentAgain, PlaceAndLevelComeBackAfterWhatChangedThemInBetween) {
  const PathCase& c = GetParam();
  aldsound::Options options;
  options.layout = c.layout;
  Scene scene(options);
  auto voice = scene.tone(1000, *c.algorithm, ds::DSBCAPS_MUTE3DATMAXDISTANCE);
  voice.b3d->SetMaxDistance(8, ds::DS3D_IMMEDIATE);
  voice.b3d->SetPosition(5, 0, 0, ds::DS3D_IMMEDIATE);
  const Signal placed = scene.settle_and_measure();
  EXPECT_GE(placed.level_db(kRight) - placed.level_db(kLeft), 3.0);
  voice.b3d->SetMode(ds::DS3DMODE_DISABLE, ds::DS3D_IMMEDIATE);
  const Signal inside = scene.settle_and_measure();
  EXPECT_NEAR(inside.level_db(kRight), inside.level_db(kLeft), 1.0);
  // The same place as before the mode changed.
  voice.b3d->SetMode(ds::DS3DMODE_NORMAL, ds::DS3D_IMMEDIATE);
  const Signal back = scene.settle_and_measure();
  EXPECT_NEAR(back.level_db(kRight), placed.level_db(kRight), 0.1);
  EXPECT_NEAR(back.level_db(kLeft), placed.level_db(kLeft), 0.1);
  // Muted by the listener's walk away, then the same place and level again.
  scene.listener->SetPosition(-4, 0, 0, ds::DS3D_IMMEDIATE);
  EXPECT_LT(scene.settle_and_measure().total_db(), -100.0);
  scene.listener->SetPosition(0, 0, 0, ds::DS3D_IMMEDIATE);
  EXPECT_NEAR(scene.settle_and_measure().total_db(), placed.total_db(), 0.1);
  // A buffer made beyond its (default) maximum distance is muted from its first block.
  voice.buffer->Stop();
  scene.settle_and_measure();
  scene.listener->SetPosition(0, 0, 2e9f, ds::DS3D_IMMEDIATE);
  scene.render(240);
  auto far = scene.tone(1000, *c.algorithm, ds::DSBCAPS_MUTE3DATMAXDISTANCE);
  EXPECT_LT(scene.render(4800).total_db(), -100.0);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SentAgain,
    testing::Values(PathCase{"stereo_pan", Layout::Stereo, &ds::DS3DALG_NO_VIRTUALIZATION},
                    PathCase{"quad_pan", Layout::Quad, &ds::DS3DALG_NO_VIRTUALIZATION},
                    PathCase{"stereo_hrtf", Layout::Stereo, &ds::DS3DALG_HRTF_FULL}),
    rt::CaseName());

struct VolumeCase {
  LONG buffer, primary;
  double expected_db;
};

class Volume : public testing::TestWithParam<VolumeCase> {};

TEST_P(Volume, HundredthsOfDecibels) {
  const VolumeCase& c = GetParam();
  Scene scene;
  auto voice = scene.tone(1000);
  voice.b3d->SetPosition(0, 0, 1, ds::DS3D_IMMEDIATE);
  const double full = scene.settle_and_measure().total_db();
  ASSERT_EQ(voice.buffer->SetVolume(c.buffer), ds::DS_OK);
  ASSERT_EQ(scene.renderer.primary()->SetVolume(c.primary), ds::DS_OK);
  const double now = scene.settle_and_measure().total_db();
  if (c.expected_db < -200) {
    EXPECT_LT(now, -200.0);
  } else {
    EXPECT_NEAR(now - full, c.expected_db, 0.1);
  }
}

INSTANTIATE_TEST_SUITE_P(Gain, Volume,
                         testing::Values(VolumeCase{-600, 0, -6.0}, VolumeCase{-2500, 0, -25.0},
                                         VolumeCase{0, -1200, -12.0}, VolumeCase{-300, -300, -6.0},
                                         VolumeCase{-10000, 0, -300}));

struct DopplerCase {
  const char* name;
  float distance_factor, doppler_factor;
  float source_vz, listener_vz;  // the source sits ahead at z = 10
  double expected_ratio;
};

class Doppler : public testing::TestWithParam<DopplerCase> {};

TEST_P(Doppler, ShiftsTheHeardFrequency) {
  const DopplerCase& c = GetParam();
  Scene scene;
  scene.listener->SetDistanceFactor(c.distance_factor, ds::DS3D_DEFERRED);
  scene.listener->SetDopplerFactor(c.doppler_factor, ds::DS3D_DEFERRED);
  scene.listener->SetVelocity(0, 0, c.listener_vz, ds::DS3D_DEFERRED);
  auto voice = scene.tone(1000);
  voice.b3d->SetPosition(0, 0, 10, ds::DS3D_DEFERRED);
  voice.b3d->SetVelocity(0, 0, c.source_vz, ds::DS3D_DEFERRED);
  scene.listener->CommitDeferredSettings();
  const Signal s = scene.settle_and_measure(12000);
  EXPECT_NEAR(s.frequency(kLeft) / voice.frequency, c.expected_ratio, 0.003) << c.name;
}

constexpr float kTenth = 34.33f;  // a tenth of the speed of sound, in metres per second

INSTANTIATE_TEST_SUITE_P(
    Motion, Doppler,
    testing::Values(DopplerCase{"approaching", 1, 1, -kTenth, 0, 1 / 0.9},
                    DopplerCase{"receding", 1, 1, kTenth, 0, 1 / 1.1},
                    DopplerCase{"listener_approaching", 1, 1, 0, kTenth, 1.1},
                    // Units of half a metre: the same units per second are half as fast.
                    DopplerCase{"half_metre_units", 0.5f, 1, -kTenth, 0, 1 / 0.95},
                    DopplerCase{"doubled", 1, 2, -kTenth, 0, 1 / 0.8},
                    DopplerCase{"off", 1, 0, -kTenth, 0, 1.0}),
    rt::CaseName());

// A moving source's pitch is not sent while it keeps the voice's fixed-point step: that must
// be the step OpenAL plays, and the judgement must hold off at every edge of a step.
TEST(PitchStep, PitchesJudgedTheSameStepRenderTheSame) {
  struct Case {
    const char* name;
    DWORD a, b;  // buffer frequencies (Hz), on a 48000 Hz buffer and device
    bool same;
  };
  for (const Case c :
       {Case{"within_a_step", 48001, 48003, true}, Case{"a_step_apart", 48001, 48020, false}}) {
    const auto pitch = [](DWORD f) { return static_cast<float>(f / 48000.0); };
    EXPECT_EQ(aldsound::openal_1_19::same_step(pitch(c.a), pitch(c.b), 48000, 48000), c.same)
        << c.name;
    std::vector<float> rendered[2];
    for (int i = 0; i < 2; ++i) {
      Scene scene;
      auto voice = scene.tone(1000);
      ASSERT_EQ(voice.buffer->SetFrequency(i == 0 ? c.a : c.b), ds::DS_OK);
      rendered[i] = scene.render(9600).samples;
    }
    EXPECT_EQ(rendered[0] == rendered[1], c.same) << c.name;
  }
}

TEST(PitchStep, OnlyPitchesSurelyOnOneStepAreJudgedTheSame) {
  struct Case {
    const char* name;
    float a, b;
    unsigned buffer_rate, device_rate;
    bool same;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // On 48000 Hz at both ends a pitch of 1 is step 4096 exactly, each step 1/4096 of pitch.
  for (const Case c : {
           Case{"inside_a_step", 1.00002f, 1.00004f, 48000, 48000, true},
           Case{"inside_a_step_resampled", 1.0f, 1.00001f, 22050, 48000, true},
           Case{"across_a_whole_step", 0.99998f, 1.00002f, 48000, 48000, false},
           Case{"across_a_half_step", 1.0000977f, 1.0001465f, 48000, 48000, false},
           Case{"on_a_whole_step", 1.0f, 1.0f, 48000, 48000, false},
           Case{"not_yet_told", nan, 1.00002f, 48000, 48000, false},
           Case{"below_the_least_step", 0.0001f, 0.00011f, 48000, 48000, false},
           Case{"above_the_largest_step", 300.0f, 300.00001f, 48000, 48000, false},
       }) {
    EXPECT_EQ(aldsound::openal_1_19::same_step(c.a, c.b, c.buffer_rate, c.device_rate), c.same)
        << c.name;
    EXPECT_EQ(aldsound::openal_1_19::same_step(c.b, c.a, c.buffer_rate, c.device_rate), c.same)
        << c.name << " (swapped)";
  }
}

// Against the step itself as 1.19 works it out in float, both ways it may convert it to an
// integer, on nearby pitches at the rates it meets.
TEST(PitchStep, PitchesJudgedTheSameGiveOneStepWhicheverWayItIsWorkedOut) {
  const auto steps = [](float pitch, unsigned buffer_rate, unsigned device_rate) {
    const float ratio = static_cast<float>(buffer_rate) / static_cast<float>(device_rate);
    const float x = pitch * ratio * 4096.0f;
    return std::pair{std::lrint(x), static_cast<long>(x)};
  };
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> pitch(0.05f, 3.0f), nudge(-2e-4f, 2e-4f);
  int judged_same = 0;
  for (const unsigned buffer_rate : {8000u, 11025u, 22050u, 44100u, 48000u, 96000u}) {
    for (const unsigned device_rate : {44100u, 48000u}) {
      for (int i = 0; i < 20000; ++i) {
        const float a = pitch(rng), b = a * (1 + nudge(rng));
        if (!aldsound::openal_1_19::same_step(a, b, buffer_rate, device_rate)) continue;
        ++judged_same;
        ASSERT_EQ(steps(a, buffer_rate, device_rate), steps(b, buffer_rate, device_rate))
            << a << " " << b << " " << buffer_rate << "/" << device_rate;
      }
    }
  }
  EXPECT_GT(judged_same, 12 * 20000 / 4);  // most nearby pitches are skipped
}

// Names (case, algorithm) pairs: "<case>_pan" or "<case>_hrtf".
struct CaseAndAlgorithmName {
  template <typename Param>
  std::string operator()(const testing::TestParamInfo<Param>& info) const {
    return std::string(std::get<0>(info.param).name) +
           (std::get<1>(info.param) == &ds::DS3DALG_HRTF_FULL ? "_hrtf" : "_pan");
  }
};

// Off the axis only the speeds along the line between listener and source count; HRTF
// buffers get the same shift.
struct ProjectionCase {
  const char* name;
  V3 source, source_velocity, listener_velocity;
  DWORD mode;
  double expected_ratio;
};

class DopplerProjection
    : public testing::TestWithParam<std::tuple<ProjectionCase, const ds::GUID*>> {};

constexpr float kSpeed = 343.3f;

TEST_P(DopplerProjection, UsesTheSpeedsAlongTheLineBetweenListenerAndSource) {
  const auto& [c, algorithm] = GetParam();
  Scene scene;
  scene.listener->SetVelocity(c.listener_velocity.x, c.listener_velocity.y, c.listener_velocity.z,
                              ds::DS3D_IMMEDIATE);
  auto voice = scene.tone(1000, *algorithm);
  voice.b3d->SetMode(c.mode, ds::DS3D_IMMEDIATE);
  voice.b3d->SetPosition(c.source.x, c.source.y, c.source.z, ds::DS3D_IMMEDIATE);
  voice.b3d->SetVelocity(c.source_velocity.x, c.source_velocity.y, c.source_velocity.z,
                         ds::DS3D_IMMEDIATE);
  const Signal s = scene.settle_and_measure(12000);
  const int louder = s.level_db(kLeft) > s.level_db(kRight) ? kLeft : kRight;
  EXPECT_NEAR(s.frequency(louder) / voice.frequency / c.expected_ratio, 1.0, 0.005) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Motion, DopplerProjection,
    testing::Combine(
        testing::Values(
            // Ahead right at (6, 0, 8): the line's direction is (0.6, 0, 0.8).
            ProjectionCase{"source_across", {6, 0, 8}, {-kSpeed / 5, 0, 0}, {}, 0, 1 / 0.88},
            ProjectionCase{"source_receding", {6, 0, 8}, {0, 0, kSpeed / 4}, {}, 0, 1 / 1.2},
            ProjectionCase{"listener_across", {6, 0, 8}, {}, {kSpeed / 5, 0, 0}, 0, 1.12},
            // Moving together: nothing changes between them.
            ProjectionCase{"together", {6, 0, 8}, {0, 0, 50}, {0, 0, 50}, 0, 1.0},
            // Square to the line: no shift at all.
            ProjectionCase{"tangential", {0, 3, 4}, {0, 40, -30}, {}, 0, 1.0},
            // A head-relative source moves with the listener: only its own velocity counts.
            ProjectionCase{
                "head_relative", {6, 0, 8}, {-kSpeed / 5, 0, 0}, {0, 0, 100}, 1, 1 / 0.88}),
        testing::Values(&ds::DS3DALG_NO_VIRTUALIZATION, &ds::DS3DALG_HRTF_FULL)),
    CaseAndAlgorithmName());

// A buffer's frequency with Doppler stays within DirectSound's 100..100000 Hz, whatever the
// speeds: at and past the speed of sound the source would otherwise run through its buffer
// faster than anyone can refill it. Measured by the play cursor's advance.
struct BoundCase {
  const char* name;
  float source_vz;  // the source sits ahead at z = 10
  float listener_vz;
  unsigned rate;    // of the buffer
  double heard_hz;  // the frequency the cursor moves at
};

class DopplerBound : public testing::TestWithParam<std::tuple<BoundCase, const ds::GUID*>> {};

TEST_P(DopplerBound, KeepsTheHeardFrequencyWithinDirectSoundsRange) {
  const auto& [c, algorithm] = GetParam();
  Scene scene;
  scene.listener->SetVelocity(0, 0, c.listener_vz, ds::DS3D_IMMEDIATE);
  auto voice = scene.tone(1000, *algorithm, 0, c.rate);
  voice.b3d->SetPosition(0, 0, 10, ds::DS3D_IMMEDIATE);
  voice.b3d->SetVelocity(0, 0, c.source_vz, ds::DS3D_IMMEDIATE);
  scene.render(480);
  DWORD before = 0, after = 0, write = 0;
  ASSERT_EQ(voice.buffer->GetCurrentPosition(&before, &write), ds::DS_OK);
  constexpr std::size_t kFrames = 4800;  // 0.1 s: at most 10000 frames of the buffer
  const Signal s = scene.render(kFrames);
  ASSERT_EQ(voice.buffer->GetCurrentPosition(&after, &write), ds::DS_OK);
  const double moved =
      static_cast<double>((after + rt::kBufferBytes - before) % rt::kBufferBytes) / 2;
  EXPECT_NEAR(moved * 48000 / kFrames, c.heard_hz, c.heard_hz * 0.005) << c.name;
  EXPECT_GT(s.total_db(), -60.0);
}

INSTANTIATE_TEST_SUITE_P(
    Speeds, DopplerBound,
    testing::Combine(
        testing::Values(
            // Below the bound the formula holds: 0.9 of the speed of sound is ten times.
            BoundCase{"nine_tenths_8000", -0.9f * kSpeed, 0, 8000, 80000},
            BoundCase{"nine_tenths_22050", -0.9f * kSpeed, 0, 22050, 100000},
            BoundCase{"ninety_nine_hundredths", -0.99f * kSpeed, 0, 22050, 100000},
            BoundCase{"speed_of_sound", -kSpeed, 0, 22050, 100000},
            BoundCase{"supersonic", -2 * kSpeed, 0, 22050, 100000},
            // A listener running from the sound faster than it travels never hears it: the
            // lower bound.
            BoundCase{"listener_outruns_the_sound", 0, -2 * kSpeed, 22050, 100}),
        testing::Values(&ds::DS3DALG_NO_VIRTUALIZATION, &ds::DS3DALG_HRTF_FULL)),
    CaseAndAlgorithmName());

// Positions beyond float range are infinitely far: never louder than a far source at a
// finite place in the same direction, silent when the buffer mutes at its maximum distance.
struct FarCase {
  const char* name;
  V3 position;
  V3 finite_far;  // beyond the maximum distance, the same way (ahead for a NaN)
};

class OutOfRange : public testing::TestWithParam<std::tuple<FarCase, const ds::GUID*>> {};

TEST_P(OutOfRange, PositionIsHeardAsFarAwayAndNeverLouder) {
  const auto& [c, algorithm] = GetParam();
  Scene scene;
  auto held = scene.tone(1000, *algorithm);
  auto muted = scene.tone(1300, *algorithm, ds::DSBCAPS_MUTE3DATMAXDISTANCE);
  for (auto* v : {&held, &muted}) {
    v->b3d->SetMaxDistance(50, ds::DS3D_IMMEDIATE);
    v->b3d->SetPosition(c.finite_far.x, c.finite_far.y, c.finite_far.z, ds::DS3D_IMMEDIATE);
  }
  const double far_db = scene.settle_and_measure().total_db();
  ASSERT_GT(far_db, -60.0);
  // Moved there from the listener's own place, where each was at its loudest.
  for (auto* v : {&held, &muted}) v->b3d->SetPosition(0, 0, 0, ds::DS3D_IMMEDIATE);
  ASSERT_GT(scene.settle_and_measure().total_db(), far_db + 20);
  for (auto* v : {&held, &muted})
    ASSERT_EQ(v->b3d->SetPosition(c.position.x, c.position.y, c.position.z, ds::DS3D_IMMEDIATE),
              ds::DS_OK);
  EXPECT_NEAR(scene.settle_and_measure().total_db(), far_db, 0.5);
  // That was the held one alone, at its maximum distance's level.
  held.buffer->SetVolume(ds::DSBVOLUME_MIN);
  EXPECT_LT(scene.settle_and_measure().total_db(), -200.0);
}

constexpr float kInf = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Places, OutOfRange,
    testing::Combine(
        testing::Values(FarCase{"huge", {1e38f, 0, 0}, {100, 0, 0}},
                        FarCase{"huge_everywhere", {-3e38f, 3e38f, 3e38f}, {-60, 60, 60}},
                        FarCase{"infinite", {kInf, 0, 0}, {100, 0, 0}},
                        FarCase{"infinite_behind_left", {-kInf, 0, -kInf}, {-60, 0, -60}},
                        FarCase{"not_a_number", {std::nanf(""), 0, 0}, {0, 0, 100}}),
        testing::Values(&ds::DS3DALG_NO_VIRTUALIZATION, &ds::DS3DALG_HRTF_FULL)),
    CaseAndAlgorithmName());

TEST(OutOfRange, ListenerOutOfRangeHearsEverySourceAsFar) {
  for (const ds::GUID* algorithm : {&ds::DS3DALG_NO_VIRTUALIZATION, &ds::DS3DALG_HRTF_FULL}) {
    Scene scene;
    auto voice = scene.tone(1000, *algorithm);
    voice.b3d->SetMaxDistance(50, ds::DS3D_IMMEDIATE);
    voice.b3d->SetPosition(-60, 60, 0, ds::DS3D_IMMEDIATE);
    const double far_db = scene.settle_and_measure().total_db();
    voice.b3d->SetPosition(0, 0, 0, ds::DS3D_IMMEDIATE);
    ASSERT_EQ(scene.listener->SetPosition(kInf, -kInf, 0, ds::DS3D_IMMEDIATE), ds::DS_OK);
    EXPECT_NEAR(scene.settle_and_measure().total_db(), far_db, 0.5);
  }
}

TEST(Deferred, HeldUntilCommitWhileImmediateSettingsApplyAtOnce) {
  Scene scene;
  auto voice = scene.tone(1000);
  voice.b3d->SetPosition(-5, 0, 0, ds::DS3D_IMMEDIATE);
  const Signal start = scene.settle_and_measure();
  ASSERT_GT(start.level_db(kLeft), start.level_db(kRight) + 6);

  voice.b3d->SetPosition(5, 0, 0, ds::DS3D_DEFERRED);
  const Signal held = scene.settle_and_measure();
  EXPECT_NEAR(held.level_db(kLeft), start.level_db(kLeft), 0.01);
  ds::D3DVECTOR reported{};
  voice.b3d->GetPosition(&reported);
  EXPECT_EQ(reported.x, 5);

  // An immediate listener change goes through; the buffer's held move still waits.
  scene.listener->SetRolloffFactor(0, ds::DS3D_IMMEDIATE);
  const Signal louder = scene.settle_and_measure();
  EXPECT_NEAR(louder.level_db(kLeft) - start.level_db(kLeft), 20 * std::log10(5.0), 0.25);
  EXPECT_GT(louder.level_db(kLeft), louder.level_db(kRight) + 6);

  scene.listener->CommitDeferredSettings();
  const Signal moved = scene.settle_and_measure();
  EXPECT_GT(moved.level_db(kRight), moved.level_db(kLeft) + 6);

  // Listener settings are held the same way.
  scene.listener->SetPosition(10, 0, 0, ds::DS3D_DEFERRED);
  scene.listener->SetDopplerFactor(1, ds::DS3D_IMMEDIATE);  // pushes the listener, not the move
  const Signal still = scene.settle_and_measure();
  EXPECT_GT(still.level_db(kRight), still.level_db(kLeft) + 6);
  scene.listener->CommitDeferredSettings();
  const Signal passed = scene.settle_and_measure();
  EXPECT_GT(passed.level_db(kLeft), passed.level_db(kRight) + 6);
}

}  // namespace

// Values DirectSound takes though they describe nothing physical: each is heard as the
// nearest sensible scene, the same sound as `like` gives, never a jump in pitch or level.
struct OddCase {
  const char* name;
  std::function<void(Scene&, Scene::Voice&)> odd;
  std::function<void(Scene&, Scene::Voice&)> like;
};

class OddValues : public testing::TestWithParam<std::tuple<OddCase, const ds::GUID*>> {};

TEST_P(OddValues, SoundAsTheNearestSensibleScene) {
  const auto& [c, algorithm] = GetParam();
  Signal heard[2];
  for (int i = 0; i < 2; ++i) {
    Scene scene;
    auto voice = scene.tone(1000, *algorithm);
    voice.b3d->SetPosition(-3, 0, 2, ds::DS3D_IMMEDIATE);
    (i == 0 ? c.odd : c.like)(scene, voice);
    heard[i] = scene.settle_and_measure();
  }
  ASSERT_GT(heard[1].total_db(), -60.0);
  for (int ch : {kLeft, kRight}) {
    EXPECT_NEAR(heard[0].level_db(ch), heard[1].level_db(ch), 0.1) << ch;
    EXPECT_NEAR(heard[0].frequency(ch), heard[1].frequency(ch), 1.0) << ch;
  }
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
const auto kNothing = [](Scene&, Scene::Voice&) {};

INSTANTIATE_TEST_SUITE_P(
    Taken, OddValues,
    testing::Combine(
        testing::Values(
            OddCase{"velocity_nan",
                    [](Scene&, Scene::Voice& v) { v.b3d->SetVelocity(kNaN, 0, 0, 0); }, kNothing},
            OddCase{"listener_velocity_nan",
                    [](Scene& s, Scene::Voice&) { s.listener->SetVelocity(0, kNaN, 0, 0); },
                    kNothing},
            OddCase{"max_distance_infinite",
                    [](Scene&, Scene::Voice& v) { v.b3d->SetMaxDistance(kInf, 0); },
                    [](Scene&, Scene::Voice& v) { v.b3d->SetMaxDistance(1e30f, 0); }},
            OddCase{"cone_aim_nan",
                    [](Scene&, Scene::Voice& v) {
                      v.b3d->SetConeAngles(30, 60, 0);
                      v.b3d->SetConeOutsideVolume(-3000, 0);
                      v.b3d->SetConeOrientation(kNaN, 0, 1, 0);
                    },
                    kNothing},
            // No right and left: the default orientation.
            OddCase{
                "front_and_top_parallel",
                [](Scene& s, Scene::Voice&) { s.listener->SetOrientation(1, 0, 0, 2, 0, 0, 0); },
                kNothing},
            OddCase{
                "front_of_no_length",
                [](Scene& s, Scene::Voice&) { s.listener->SetOrientation(0, 0, 0, 0, 1, 0, 0); },
                kNothing}),
        testing::Values(&ds::DS3DALG_NO_VIRTUALIZATION, &ds::DS3DALG_HRTF_FULL)),
    CaseAndAlgorithmName());
