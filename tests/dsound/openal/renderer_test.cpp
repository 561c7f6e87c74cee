// The renderer as a whole: determinism, layouts, HRTF availability, reference counting,
// threads and live output.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "tests/dsound/openal/render_support.h"

namespace {

using aldsound::Layout;
using aldsound::Options;
using rt::Ref;
using rt::Scene;
using rt::Signal;

// A busy scene: both algorithms, motion, Doppler, streaming writes between blocks.
std::vector<std::int16_t> busy_scene() {
  Scene scene;
  auto a = scene.tone(440, ds::DS3DALG_NO_VIRTUALIZATION, ds::DSBCAPS_MUTE3DATMAXDISTANCE);
  auto b = scene.tone(660, ds::DS3DALG_HRTF_FULL);
  auto c = scene.tone(880, ds::DS3DALG_DEFAULT, 0, 22050, 8);
  // With the listener at the origin, this buffer mutes from k = 40 on, where x reaches 30 and z =
  // 3 puts it just past the limit.
  a.b3d->SetMaxDistance(30, ds::DS3D_IMMEDIATE);
  b.b3d->SetVelocity(0, 0, -20, ds::DS3D_IMMEDIATE);
  c.buffer->SetFrequency(30000);
  std::vector<std::int16_t> out;
  std::vector<std::int16_t> block(480 * 2);
  for (int k = 0; k < 60; ++k) {
    // Every move in a block is deferred and then committed once, so the renderer sees the two
    // sources and the turned listener change together.
    a.b3d->SetPosition(-10.0f + k, 0, 3, ds::DS3D_DEFERRED);
    // Passes the listener's plane at k = 40 and ends at z = -9.5. The velocity set above only
    // feeds Doppler; it does not move the source.
    b.b3d->SetPosition(3, 1, 20.0f - k * 0.5f, ds::DS3D_DEFERRED);
    scene.listener->SetOrientation(std::sin(k * 0.05f), 0, std::cos(k * 0.05f), 0, 1, 0,
                                   ds::DS3D_DEFERRED);
    scene.listener->CommitDeferredSettings();
    if (k % 7 == 0) {
      DWORD play = 0, write = 0;
      c.buffer->GetCurrentPosition(&play, &write);
      void* p1 = nullptr;
      void* p2 = nullptr;
      DWORD n1 = 0, n2 = 0;
      // Locks at the write cursor, ahead of what is being played. The 2000 bytes may wrap round
      // the buffer's end, and then the second part is filled too.
      c.buffer->Lock(write, 2000, &p1, &n1, &p2, &n2, 0);
      // 0x80 is silence in unsigned 8-bit samples, and the two parts step away from it in opposite
      // directions. The last write, at k = 56, uses 184 and 72, so the values stay within a byte.
      std::memset(p1, 0x80 + k, n1);
      if (p2) std::memset(p2, 0x80 - k, n2);
      c.buffer->Unlock(p1, n1, p2, n2);
    }
    scene.renderer.render(block.data(), 480);
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

TEST(Determinism, SameCallsGiveTheSameBytes) {
  // Each call builds its own renderer, so state surviving from the first run would show up as a
  // difference in the second.
  const auto first = busy_scene();
  const auto second = busy_scene();
  ASSERT_EQ(first.size(), second.size());
  EXPECT_TRUE(first == second);
  // Two silent runs would also be equal; requiring more than half the samples to be nonzero rules
  // that out.
  std::size_t nonzero = 0;
  for (auto v : first) nonzero += v != 0;
  EXPECT_GT(nonzero, first.size() / 2);
}

// One placement and where it should be heard. An empty layout leaves the choice to speaker_config,
// and loudest is the index of the expected channel in the interleaved output.
struct LayoutCase {
  const char* name;
  std::optional<Layout> layout;
  DWORD speaker_config;  // set through IDirectSound before the first render
  float x, z;
  int channels;
  int loudest;
};

class Layouts : public testing::TestWithParam<LayoutCase> {};

TEST_P(Layouts, SourceLandsInTheNearestSpeaker) {
  const LayoutCase& c = GetParam();
  Options options;
  options.layout = c.layout;
  Scene scene(options);
  // Has to come before settle_and_measure, because the first render fixes the channel count.
  ASSERT_EQ(scene.renderer.direct_sound()->SetSpeakerConfig(c.speaker_config), ds::DS_OK);
  auto voice = scene.tone(1000);
  voice.b3d->SetPosition(c.x, 0, c.z, ds::DS3D_IMMEDIATE);
  const Signal s = scene.settle_and_measure();
  ASSERT_EQ(s.channels, c.channels);
  // An absolute floor, so that near silence cannot pass on the comparison below alone. The tone is
  // about -9 dB, and a source at (-5, -5) is 7.07 units away, which takes off another 17 dB before
  // panning.
  EXPECT_GT(s.level_db(c.loudest), -40.0);
  for (int ch = 0; ch < c.channels; ++ch) {
    // In the mono case this skips the only channel, so that case rests on the channel count and
    // the level above.
    if (ch == c.loudest) continue;
    EXPECT_GT(s.level_db(c.loudest), s.level_db(ch) + 3.0) << "channel " << ch;
  }
}

// DirectSound keeps the speaker geometry in the high word and the configuration in the low word,
// so this can be combined with a DSSPEAKER value by OR.
constexpr DWORD kWide = 0x00140000;

// The expected indices follow each layout's channel order: 2 and 3 are the back pair in quad, 4 is
// the left surround in 5.1 and 6 the left side in 7.1. The quad and 5.1 layouts are paired with a
// stereo configuration to show which of the two decides.
INSTANTIATE_TEST_SUITE_P(
    Speakers, Layouts,
    testing::Values(
        LayoutCase{"quad_back_left", Layout::Quad, kWide | ds::DSSPEAKER_STEREO, -5, -5, 4, 2},
        LayoutCase{"speaker_quad_back_right", std::nullopt, ds::DSSPEAKER_QUAD, 5, -5, 4, 3},
        LayoutCase{"surround51_side_left", Layout::Surround51, kWide | ds::DSSPEAKER_STEREO, -5, -5,
                   6, 4},
        LayoutCase{"speaker_71_side_left", std::nullopt, ds::DSSPEAKER_7POINT1, -5, 0, 8, 6},
        LayoutCase{"speaker_mono", std::nullopt, ds::DSSPEAKER_MONO, -5, 0, 1, 0},
        LayoutCase{"headphones_left", std::nullopt, ds::DSSPEAKER_HEADPHONE, -5, 0, 2, 0},
        // An explicit layout wins over the speaker configuration.
        LayoutCase{"explicit_stereo_ignores_51", Layout::Stereo, ds::DSSPEAKER_5POINT1, -5, 0, 2,
                   0}),
    rt::CaseName());

TEST(Layouts, HrtfBuffersFeedTheFrontPairOfAMultichannelOutput) {
  Options options;
  options.layout = Layout::Surround51;
  Scene scene(options);
  auto voice = scene.tone(1000, ds::DS3DALG_HRTF_FULL);
  voice.b3d->SetPosition(-5, 0, -5, ds::DS3D_IMMEDIATE);
  const Signal s = scene.settle_and_measure();
  EXPECT_GT(s.level_db(0), s.level_db(1));
  // The ear turned away from the source still has to hear it, as sound reaches both ears in a head
  // model.
  EXPECT_GT(s.level_db(1), -60.0);
  // -200 dB is far below any audible leak, so the centre, low-frequency and surround channels must
  // be practically empty.
  for (int ch = 2; ch < 6; ++ch) EXPECT_LT(s.level_db(ch), -200.0) << "channel " << ch;
}

TEST(Layouts, SpeakerConfigurationIsReportedAndFixedByTheFirstRender) {
  Scene scene;
  ds::IDirectSound* dsound = scene.renderer.direct_sound();
  DWORD config = 0;
  ASSERT_EQ(dsound->GetSpeakerConfig(&config), ds::DS_OK);
  EXPECT_EQ(config, 0x00140004u);
  EXPECT_EQ(dsound->SetSpeakerConfig(0), ds::DSERR_INVALIDPARAM);
  EXPECT_EQ(dsound->SetSpeakerConfig(8), ds::DSERR_INVALIDPARAM);

  ASSERT_EQ(dsound->SetSpeakerConfig(ds::DSSPEAKER_QUAD), ds::DS_OK);
  EXPECT_EQ(scene.renderer.channels(), 4);
  // Up to here a new configuration changes the channel count at once. After this render the next
  // one is still accepted and reported, but the output stays at 4 channels.
  scene.render(480);
  ASSERT_EQ(dsound->SetSpeakerConfig(ds::DSSPEAKER_5POINT1), ds::DS_OK);
  dsound->GetSpeakerConfig(&config);
  EXPECT_EQ(config, static_cast<DWORD>(ds::DSSPEAKER_5POINT1));
  EXPECT_EQ(scene.renderer.channels(), 4);  // an output stream keeps its channel count
  EXPECT_EQ(scene.render(480).channels, 4);
}

TEST(Renderer, RejectsRatesOpenAlCannotRender) {
  Options options;
  options.sample_rate = 1000;
  // The braces matter: with parentheses the statement would declare a variable named options
  // instead of constructing a renderer from it.
  EXPECT_THROW(aldsound::Renderer{options}, aldsound::Error);
}

TEST(References, EveryInterfaceCountsAndTheObjectLivesWhileAnyIsHeld) {
  Scene scene;
  ds::WAVEFORMATEX format = rt::pcm_mono(48000, 16);
  const ds::DSBUFFERDESC desc = rt::buffer_desc(rt::kFlags3D, rt::kBufferBytes, &format);
  ds::IDirectSoundBuffer* b = nullptr;
  ASSERT_EQ(scene.renderer.direct_sound()->CreateSoundBuffer(&desc, &b, nullptr), ds::DS_OK);
  ds::IDirectSound3DBuffer* b3d = nullptr;
  ASSERT_EQ(b->QueryInterface(ds::IID_IDirectSound3DBuffer, reinterpret_cast<void**>(&b3d)),
            ds::DS_OK);
  ds::IUnknown* unknown = nullptr;
  ASSERT_EQ(b3d->QueryInterface(ds::IID_IUnknown, reinterpret_cast<void**>(&unknown)), ds::DS_OK);
  EXPECT_EQ(unknown, static_cast<ds::IUnknown*>(b));  // one identity
  // b, b3d and unknown hold one reference each, so dropping one of the three leaves 2. The counts
  // below follow from that: up to 3, then 2, then 1 with b3d alone.
  EXPECT_EQ(unknown->Release(), 2u);
  EXPECT_EQ(b->AddRef(), 3u);
  EXPECT_EQ(b->Release(), 2u);
  EXPECT_EQ(b->Release(), 1u);
  // Only the 3D interface is left, and the buffer still works.
  EXPECT_EQ(b3d->SetPosition(1, 2, 3, ds::DS3D_IMMEDIATE), ds::DS_OK);
  scene.render(480);
  EXPECT_EQ(b3d->Release(), 0u);

  ds::IDirectSound3DListener* listener = nullptr;
  ASSERT_EQ(scene.renderer.primary()->QueryInterface(ds::IID_IDirectSound3DListener,
                                                     reinterpret_cast<void**>(&listener)),
            ds::DS_OK);
  EXPECT_EQ(listener->Release(), 2u);  // the renderer's own and the scene's listener
  ds::IDirectSound3DListener* wrong = nullptr;
  // The listener belongs to the primary buffer, so asking the device object for it fails and hands
  // out no pointer.
  EXPECT_EQ(scene.renderer.direct_sound()->QueryInterface(ds::IID_IDirectSound3DListener,
                                                          reinterpret_cast<void**>(&wrong)),
            ds::E_NOINTERFACE);
  EXPECT_EQ(wrong, nullptr);
}

TEST(References, OutputAdaptorsHandOutAndTakeBackOneReferenceEach) {
  aldsound::Renderer renderer;
  ds::IDirectSound* dsound = nullptr;
  ds::IDirectSoundBuffer* primary = nullptr;
  ASSERT_EQ(aldsound::open_output(&renderer, &dsound, &primary), 0);
  EXPECT_EQ(dsound, renderer.direct_sound());
  EXPECT_EQ(primary, renderer.primary());
  // AddRef returns the new count: the renderer's reference, the one open_output handed out and
  // this probe make 3. The Release after it undoes the probe.
  EXPECT_EQ(dsound->AddRef(), 3u);
  dsound->Release();
  EXPECT_EQ(primary->AddRef(), 3u);
  primary->Release();
  aldsound::close_output(&renderer, dsound, primary);
  // close_output has taken its reference back, so the same probe now counts 2.
  EXPECT_EQ(renderer.direct_sound()->AddRef(), 2u);
  renderer.direct_sound()->Release();
  EXPECT_NE(aldsound::open_output(nullptr, &dsound, &primary), 0);
}

TEST(References, LeaksAreReportedAndLeakedObjectsStaySafe) {
  ds::IDirectSoundBuffer* leaked = nullptr;
  ds::IDirectSound* leaked_dsound = nullptr;
  // Capturing has to start before the inner scope, since the report is written when the renderer
  // is destroyed at the end of it.
  testing::internal::CaptureStderr();
  {
    aldsound::Renderer renderer;
    ds::WAVEFORMATEX format = rt::pcm_mono(48000, 16);
    const ds::DSBUFFERDESC desc = rt::buffer_desc(rt::kFlags3D, rt::kBufferBytes, &format);
    ASSERT_EQ(renderer.direct_sound()->CreateSoundBuffer(&desc, &leaked, nullptr), ds::DS_OK);
    leaked->Play(0, 0, ds::DSBPLAY_LOOPING);
    leaked_dsound = renderer.direct_sound();
    // This extra reference keeps the object alive after the renderer has dropped its own.
    leaked_dsound->AddRef();
  }
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_NE(report.find("still referenced"), std::string::npos) << report;
  EXPECT_NE(report.find("1 secondary buffer"), std::string::npos) << report;
  DWORD play = 0;
  // With the renderer gone, the leaked objects still answer calls, but with failure codes.
  EXPECT_TRUE(ds::failed(leaked->GetCurrentPosition(&play, nullptr)));
  EXPECT_TRUE(ds::failed(leaked->Play(0, 0, ds::DSBPLAY_LOOPING)));
  Ref<ds::IDirectSoundBuffer> none;
  ds::WAVEFORMATEX format = rt::pcm_mono(48000, 16);
  const ds::DSBUFFERDESC desc = rt::buffer_desc(rt::kFlags3D, rt::kBufferBytes, &format);
  EXPECT_TRUE(ds::failed(leaked_dsound->CreateSoundBuffer(&desc, none.out(), nullptr)));
  // The test holds the last reference to each object, so these releases bring both counts to zero.
  EXPECT_EQ(leaked->Release(), 0u);
  EXPECT_EQ(leaked_dsound->Release(), 0u);
}

TEST(Threads, ModuleCallsOnOtherThreadsWhileRendering) {
  Scene scene;
  auto steady = scene.tone(500);
  std::atomic<bool> done{false};
  std::thread app([&] {
    ds::WAVEFORMATEX format = rt::pcm_mono(22050, 16);
    const ds::DSBUFFERDESC desc = rt::buffer_desc(rt::kFlags3D, 4096, &format);
    for (int i = 0; i < 200 && !done; ++i) {
      // Both Refs go out of scope on every pass, so buffers are created, played and destroyed
      // while the main thread renders.
      Ref<ds::IDirectSoundBuffer> b;
      ASSERT_EQ(scene.renderer.direct_sound()->CreateSoundBuffer(&desc, b.out(), nullptr),
                ds::DS_OK);
      Ref<ds::IDirectSound3DBuffer> b3d;
      b->QueryInterface(ds::IID_IDirectSound3DBuffer, b3d.out_void());
      b->Play(0, 0, ds::DSBPLAY_LOOPING);
      b3d->SetPosition(static_cast<float>(i % 9), 0, 1, ds::DS3D_DEFERRED);
      scene.listener->CommitDeferredSettings();
      void* p1 = nullptr;
      DWORD n1 = 0;
      // Locking the entire buffer from offset 0 cannot wrap, so no second part is asked for.
      b->Lock(0, 0, &p1, &n1, nullptr, nullptr, 0x2);
      std::memset(p1, i, n1);
      b->Unlock(p1, n1, nullptr, 0);
    }
  });
  // Polls the play cursor and moves the steady source between x = -2 and 2 while the other two
  // threads work.
  std::thread timer([&] {
    for (int i = 0; i < 2000 && !done; ++i) {
      DWORD play = 0, write = 0;
      steady.buffer->GetCurrentPosition(&play, &write);
      steady.b3d->SetPosition(static_cast<float>(i % 5) - 2, 0, 1, ds::DS3D_IMMEDIATE);
    }
  });
  for (int i = 0; i < 100; ++i) scene.render(256);
  // Both threads use scene, steady and done by reference, so they are told to stop and joined
  // before any of these is destroyed.
  done = true;
  app.join();
  timer.join();
  // The short-lived buffers are gone by now; the steady tone must have come through all this still
  // audible.
  EXPECT_GT(scene.render(2400).total_db(), -40.0);
}

// Run through ctest with ALSOFT_DRIVERS naming OpenAL Soft's null backend (a device every
// machine has) or a backend that does not exist; skipped otherwise.
TEST(LiveOutput, PlaysOnTheDefaultDeviceOrSaysThereIsNone) {
  const char* drivers = std::getenv("ALSOFT_DRIVERS");
  if (!drivers)
    GTEST_SKIP() << "run with ALSOFT_DRIVERS set (see tests/dsound/openal/CMakeLists.txt)";
  Options options;
  options.mode = aldsound::Mode::Live;
  // Any other value is taken to name a backend that does not exist, so opening the renderer must
  // throw an error that mentions the device.
  if (std::string(drivers) != "null") {
    try {
      aldsound::Renderer renderer(options);
      FAIL() << "a live renderer opened without an output device";
    } catch (const aldsound::Error& e) {
      EXPECT_NE(std::string(e.what()).find("device"), std::string::npos) << e.what();
    }
    return;
  }
  Scene scene(options);
  // In live mode the pump thread does the rendering, so rendering by hand is refused.
  EXPECT_THROW(scene.render(16), std::logic_error);
  auto voice = scene.tone(1000);
  DWORD start = 0;
  voice.buffer->GetCurrentPosition(&start, nullptr);
  // The pump thread moves the cursor by itself; wait for it without judging the speed.
  DWORD play = start;
  // Polls every 5 ms and gives up after about 5 seconds.
  for (int i = 0; i < 1000 && play == start; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    voice.buffer->GetCurrentPosition(&play, nullptr);
  }
  EXPECT_NE(play, start);
  // A speaker change restarts the stream in the new layout.
  ASSERT_EQ(scene.renderer.direct_sound()->SetSpeakerConfig(ds::DSSPEAKER_QUAD), ds::DS_OK);
  // The pump thread makes the switch on its own time, so the new channel count is polled for as
  // well.
  for (int i = 0; i < 1000 && scene.renderer.channels() != 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(scene.renderer.channels(), 4);
}

}  // namespace
