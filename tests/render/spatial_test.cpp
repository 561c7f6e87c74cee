// What the 3D settings do to the rendered sound: side, distance, cone, volume, Doppler,
// HRTF against panning, and deferred settings.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/render/render_support.h"

namespace {

using rt::Scene;
using rt::Signal;
using aldsound::Layout;

struct V3 {
  float x, y, z;
};

// Channel index within a stereo frame. The left/right pair must stay 0 and 1, because PanSide
// finds the opposite channel as 1 - louder.
constexpr int kLeft = 0;
constexpr int kRight = 1;

struct SideCase {
  const char* name;
  V3 listener_front;
  V3 source;
  int louder;
};

class PanSide : public testing::TestWithParam<SideCase> {};

// Four placements cover both sides twice, two of them by turning the listener instead of moving
// the source, so a pan worked out from world x alone would fail.
TEST_P(PanSide, SourceIsAtLeast6dBLouderOnItsSide) {
  const SideCase& c = GetParam();
  Scene scene;
  // Up stays +y, and each front vector in the cases lies in the horizontal plane, so front and up
  // are at right angles.
  ASSERT_EQ(scene.listener->SetOrientation(c.listener_front.x, c.listener_front.y,
                                           c.listener_front.z, 0, 1, 0, ds::DS3D_IMMEDIATE),
            ds::DS_OK);
  auto voice = scene.tone(1000);
  voice.b3d->SetPosition(c.source.x, c.source.y, c.source.z, ds::DS3D_IMMEDIATE);
  const Signal s = scene.settle_and_measure();
  const int quieter = 1 - c.louder;
  // A floor on the louder side, so that the 6 dB difference below can't be met by two channels
  // that are both close to silence.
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

// Builds a new scene for each call, so two renders differ in nothing but the algorithm and can be
// compared sample by sample.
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
    // The margin is 3 dB here against 6 dB for panning, since a head model lets a good part of the
    // sound reach the far ear.
    EXPECT_GE(hrtf.level_db(kLeft) - hrtf.level_db(kRight), 3.0);
    // Panning leaves the far ear (nearly) silent; a head model does not.
    EXPECT_GT(hrtf.level_db(kRight), pan.level_db(kRight) + 10.0);
    // Energy of the difference relative to the energy of the panned signal. The limit of -20 dB is
    // a ratio of 0.01, so the two renders must differ by more than 1% of the panned energy. The
    // loop runs over the panned length and indexes both signals, so the renders must be equally
    // long.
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
    // Five units away and off to the left, so the ears get different signals and a mono output
    // that copied just one ear would not match the average.
    voice.b3d->SetPosition(-3, 0, 4, ds::DS3D_IMMEDIATE);
    return scene.settle_and_measure(4800);
  };
  const Signal stereo = hrtf_scene(Layout::Stereo);
  const Signal mono = hrtf_scene(Layout::Mono);
  ASSERT_EQ(mono.channels, 1);
  // Without this, a silent mono render could match a silent stereo one and pass.
  ASSERT_GT(mono.total_db(), -60.0);
  float worst = 0;
  // Stereo samples are interleaved: mono frame i is checked against stereo samples 2i (left) and
  // 2i + 1 (right), each weighted by half.
  for (std::size_t i = 0; i < mono.frames(); ++i)
    worst = std::max(worst, std::fabs(mono.samples[i] - 0.5f * (stereo.samples[2 * i] +
                                                                stereo.samples[2 * i + 1])));
  EXPECT_LT(worst, 1e-6f);
}

TEST(Hrtf, DefaultAlgorithmPans) {
  const Signal pan = render_side_scene(ds::DS3DALG_NO_VIRTUALIZATION);
  const Signal dflt = render_side_scene(ds::DS3DALG_DEFAULT);
  // Exact equality, not a tolerance: the default algorithm has to give the very same samples as
  // panning.
  EXPECT_EQ(pan.samples, dflt.samples);
}

// Checks that mixing is a plain sum. Each voice is rendered alone in its own scene, then both
// together in a third, and the joint output must equal the two single ones added sample by sample.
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
  // All three scenes render the same number of frames from their start, so index i is the same
  // moment in each.
  const Signal sa = a.render(4800), sb = b.render(4800), sab = both.render(4800);
  ASSERT_GT(sa.total_db(), -40.0);
  ASSERT_GT(sb.total_db(), -40.0);
  float worst = 0;
  for (std::size_t i = 0; i < sab.samples.size(); ++i)
    worst = std::max(worst, std::fabs(sab.samples[i] - (sa.samples[i] + sb.samples[i])));
  EXPECT_LT(worst, 1e-6f);
}

// Expected linear gain at distance d: 1 up to min, then falling with the distance beyond it. With
// min 1, rolloff 2 and d 3 it is 1 / (1 + 2 * 2) = 0.2, about -14 dB. With rolloff 0 it stays min
// / min = 1 at any distance, which needs min above 0.
double dsound_gain(double min, double rolloff, double d) {
  return d <= min ? 1.0 : min / (min + rolloff * (d - min));
}

struct DistanceCase {
  float min, rolloff, near, far;
};

class Distance : public testing::TestWithParam<DistanceCase> {};

// Compares two levels of one voice in one scene, so the tone's own level cancels out and just the
// change with distance is left. For min 2, rolloff 1, near 2 and far 8 the gains are 1 and 0.25,
// so 12.04 dB are expected.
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
                         testing::Values(DistanceCase{1, 1, 2, 4},     // 6 dB per doubling
                                         DistanceCase{2, 1, 2, 8},     // min scales the curve
                                         DistanceCase{1, 2, 1, 3},     // rolloff steepens it
                                         DistanceCase{1, 0.5f, 2, 5},  // and flattens it
                                         DistanceCase{1, 0, 1, 50},    // rolloff 0: no change
                                         DistanceCase{4, 1, 0.5f, 4}));  // full level inside min

TEST(MaxDistance, HeldBeyondMaxUnlessMutedThere) {
  Scene scene;
  auto held = scene.tone(1000);
  held.b3d->SetMaxDistance(4, ds::DS3D_IMMEDIATE);
  held.b3d->SetPosition(0, 0, 4, ds::DS3D_IMMEDIATE);
  const double at_max = scene.settle_and_measure().total_db();
  held.b3d->SetPosition(0, 0, 8, ds::DS3D_IMMEDIATE);
  EXPECT_NEAR(scene.settle_and_measure().total_db(), at_max, 0.1);
  // Silences the first voice, so that the levels from here on are those of the muting one alone.
  held.buffer->Stop();

  auto muted = scene.tone(1000, ds::DS3DALG_NO_VIRTUALIZATION, ds::DSBCAPS_MUTE3DATMAXDISTANCE);
  muted.b3d->SetMaxDistance(4, ds::DS3D_IMMEDIATE);
  // Just inside the maximum of 4, so still audible, and slightly louder than the level the first
  // voice had at 4.
  muted.b3d->SetPosition(0, 0, 3.9f, ds::DS3D_IMMEDIATE);
  EXPECT_GT(scene.settle_and_measure().total_db(), at_max);
  muted.b3d->SetPosition(0, 0, 8, ds::DS3D_IMMEDIATE);
  EXPECT_LT(scene.settle_and_measure().total_db(), -100.0);
  // Geometry is looked at every block: the listener walking up brings it back.
  scene.listener->SetPosition(0, 0, 6, ds::DS3D_IMMEDIATE);
  // The source is still at z = 8, so the listener at 6 is 2 away. Half the distance of the
  // reference at 4 doubles the gain: +6.02 dB.
  EXPECT_NEAR(scene.settle_and_measure().total_db(), at_max + 20 * std::log10(4.0 / 2.0), 0.25);
  scene.listener->SetPosition(6, 0, 8, ds::DS3D_IMMEDIATE);  // level with it, but 6 away
  EXPECT_LT(scene.settle_and_measure().total_db(), -100.0);
}

TEST(Cone, OutsideVolumeAppliesWhenTheSourceFacesAway) {
  Scene scene;
  auto voice = scene.tone(1000);
  voice.b3d->SetPosition(0, 0, 5, ds::DS3D_IMMEDIATE);
  // Full angles in degrees, centred on the cone's direction: inside ends 30 degrees off the axis
  // and outside begins at 60. The two orientations below put the listener at 0 and at 180 degrees,
  // clear of the transition between them.
  voice.b3d->SetConeAngles(60, 120, ds::DS3D_IMMEDIATE);
  // In hundredths of a decibel, so -1200 gives the 12 dB expected below.
  voice.b3d->SetConeOutsideVolume(-1200, ds::DS3D_IMMEDIATE);
  voice.b3d->SetConeOrientation(0, 0, -1, ds::DS3D_IMMEDIATE);  // at the listener
  const double facing = scene.settle_and_measure().total_db();
  voice.b3d->SetConeOrientation(0, 0, 1, ds::DS3D_IMMEDIATE);
  const double away = scene.settle_and_measure().total_db();
  EXPECT_NEAR(facing - away, 12.0, 0.2);
}

// Buffer and primary volumes are in hundredths of a decibel, expected_db in whole ones, relative
// to the level before either is set. Attenuations add up: -300 on both gives -6 dB. An expected_db
// under -200 marks a case that must be silent and is not a level to hit.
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
  // Taken literally, -10000 would be -100 dB, but the lowest volume has to mute the buffer, so the
  // absolute level is checked and must be far below that.
  if (c.expected_db < -200) {
    EXPECT_LT(now, -200.0);
  } else {
    EXPECT_NEAR(now - full, c.expected_db, 0.1);
  }
}

INSTANTIATE_TEST_SUITE_P(Gain, Volume,
                         testing::Values(VolumeCase{-600, 0, -6.0}, VolumeCase{-2500, 0, -25.0},
                                         VolumeCase{0, -1200, -12.0},
                                         VolumeCase{-300, -300, -6.0},
                                         VolumeCase{-10000, 0, -300}));

// The expected ratio is (c + listener_vz) / (c + source_vz), with c = 343.3 m/s and both speeds
// first scaled by the distance and Doppler factors. A source at -34.33 gives 343.3 / 308.97 = 1 /
// 0.9; with half-metre units it moves at 17.165 m/s, giving 1 / 0.95.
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
  // Has to come after the last deferred call and before the render: until then neither the
  // listener's nor the buffer's values above are in effect.
  scene.listener->CommitDeferredSettings();
  const Signal s = scene.settle_and_measure(12000);
  // The tolerance is tight enough to tell a moving source (1 / 0.9 = 1.111) from a moving listener
  // (1.1) at the same speed.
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
  // The getter reports the new position although the sound still comes from the old one.
  EXPECT_EQ(reported.x, 5);

  // An immediate listener change goes through; the buffer's held move still waits.
  scene.listener->SetRolloffFactor(0, ds::DS3D_IMMEDIATE);
  const Signal louder = scene.settle_and_measure();
  // At distance 5 the gain was 1/5; without rolloff it is 1, so the level rises by 20 * log10(5),
  // about 14 dB. Had the held move gone through as well, the left channel would have dropped
  // instead.
  EXPECT_NEAR(louder.level_db(kLeft) - start.level_db(kLeft), 20 * std::log10(5.0), 0.25);
  EXPECT_GT(louder.level_db(kLeft), louder.level_db(kRight) + 6);

  // The commit is made on the listener but also releases the move held on the buffer.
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
  // The source is still at x = 5 and the listener now at 10, which puts the source 5 units to its
  // left.
  EXPECT_GT(passed.level_db(kLeft), passed.level_db(kRight) + 6);
}

}  // namespace
