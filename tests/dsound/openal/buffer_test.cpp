// Secondary buffers: cursors, transport, streaming through Lock/Unlock, descriptor checks.
#include <gtest/gtest.h>

#include <functional>

#include "tests/dsound/openal/render_support.h"

namespace {

using rt::Ref;
using rt::Scene;
using rt::Signal;

// Drives the OpenAL renderer through the DirectSound interfaces and checks cursors, status bits,
// returned codes and the rendered sound. Time moves only when a test calls scene.render, so a
// cursor can be predicted to the byte: frames rendered times bytes per frame, modulo this size.
// Positions and lock sizes are in bytes while render counts frames, which is why halves and
// doubles appear throughout for 16-bit mono. Parameterised suites repeat the same checks over
// sample rates, over both Lock paths and over malformed descriptors.
constexpr DWORD kSize = rt::kBufferBytes;

// A failed creation is recorded but does not stop the test, so the returned reference can then be
// empty.
Ref<ds::IDirectSoundBuffer> make_buffer(Scene& scene, unsigned rate = 48000, int bits = 16,
                                        DWORD flags = rt::kFlags3D) {
  ds::WAVEFORMATEX format = rt::pcm_mono(rate, bits);
  // The algorithm has to follow the flags: asking for a 3D algorithm without CTRL3D is refused, as
  // the algorithm_without_3d case below shows.
  const ds::DSBUFFERDESC desc = rt::buffer_desc(
      flags, kSize, &format,
      flags & ds::DSBCAPS_CTRL3D ? ds::DS3DALG_NO_VIRTUALIZATION : ds::DS3DALG_DEFAULT);
  Ref<ds::IDirectSoundBuffer> b;
  EXPECT_EQ(scene.renderer.direct_sound()->CreateSoundBuffer(&desc, b.out(), nullptr), ds::DS_OK);
  return b;
}

DWORD play_cursor(ds::IDirectSoundBuffer* b) {
  DWORD play = 0, write = 0;
  EXPECT_EQ(b->GetCurrentPosition(&play, &write), ds::DS_OK);
  return play;
}

// Straight ahead of the listener at the minimum distance, looping.
void play_ahead(ds::IDirectSoundBuffer* b) {
  Ref<ds::IDirectSound3DBuffer> b3d;
  // A fatal assertion leaves just this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // stop as well.
  ASSERT_EQ(b->QueryInterface(ds::IID_IDirectSound3DBuffer, b3d.out_void()), ds::DS_OK);
  b3d->SetPosition(0, 0, 1, ds::DS3D_IMMEDIATE);
  ASSERT_EQ(b->Play(0, 0, ds::DSBPLAY_LOOPING), ds::DS_OK);
}

struct CursorCase {
  const char* name;
  unsigned rate;
  int bits;
  DWORD set_frequency;     // 0: leave it
  // Bytes per sample times play rate over the 48000 Hz output: 16-bit at 24000 gives 2 * 24000 /
  // 48000 = 1, and 8-bit at 96000 gives 1 * 96000 / 48000 = 2.
  double bytes_per_frame;  // of output, exact for these rates
};

class Cursor : public testing::TestWithParam<CursorCase> {};

TEST_P(Cursor, AdvancesExactlyWithRenderedFramesAndWraps) {
  const CursorCase& c = GetParam();
  Scene scene;
  auto b = make_buffer(scene, c.rate, c.bits);
  if (c.set_frequency) {
    ASSERT_EQ(b->SetFrequency(c.set_frequency), ds::DS_OK);
  }
  ASSERT_EQ(b->Play(0, 0, ds::DSBPLAY_LOOPING), ds::DS_OK);
  // Larger than the renderer's initial 10 ms guess, so the write lead must follow it.
  constexpr std::size_t kBlock = 2000;
  bool wrapped = false;
  DWORD previous = 0;
  // The slowest cases move 2000 bytes a block, so 18 blocks make 36000 bytes, enough to pass the
  // end of the buffer once.
  for (std::size_t k = 1; k <= 18; ++k) {
    scene.render(kBlock);
    // Worked out from the total rendered rather than from the last reading, so a small drift per
    // block would add up and show.
    const auto expected =
        static_cast<DWORD>(static_cast<std::uint64_t>(k * kBlock * c.bytes_per_frame) % kSize);
    DWORD play = 0, write = 0;
    ASSERT_EQ(b->GetCurrentPosition(&play, &write), ds::DS_OK);
    ASSERT_EQ(play, expected) << c.name << " after block " << k;
    // The write cursor leads by at least the block the renderer will take next.
    const DWORD lead = (write + kSize - play) % kSize;
    EXPECT_GE(lead, kBlock * c.bytes_per_frame);
    EXPECT_LT(lead, kSize);
    wrapped = wrapped || play < previous;
    previous = play;
  }
  EXPECT_TRUE(wrapped);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, Cursor,
    testing::Values(CursorCase{"pcm16", 48000, 16, 0, 2.0}, CursorCase{"pcm8", 48000, 8, 0, 1.0},
                    CursorCase{"pcm16_played_at_half_speed", 48000, 16, 24000, 1.0},
                    CursorCase{"pcm16_half_rate_buffer", 24000, 16, 0, 1.0},
                    CursorCase{"pcm8_played_at_double_speed", 48000, 8, 96000, 2.0}),
    rt::CaseName());

TEST(Transport, StopPausesPlayResumesAndSetCurrentPositionMoves) {
  Scene scene;
  auto b = make_buffer(scene);
  // Starts with bits set, so a GetStatus that writes nothing cannot pass for a stopped buffer.
  DWORD status = 0xFF;
  b->GetStatus(&status);
  EXPECT_EQ(status, 0u);

  ASSERT_EQ(b->Play(0, 0, ds::DSBPLAY_LOOPING), ds::DS_OK);
  b->GetStatus(&status);
  EXPECT_EQ(status, ds::DSBSTATUS_PLAYING | ds::DSBSTATUS_LOOPING);
  // 1000 frames of 16-bit mono are 2000 bytes; the second render, after Stop, must add nothing.
  scene.render(1000);
  ASSERT_EQ(b->Stop(), ds::DS_OK);
  scene.render(1000);
  EXPECT_EQ(play_cursor(b.get()), 2000u);  // held while stopped
  b->GetStatus(&status);
  EXPECT_EQ(status, 0u);

  ASSERT_EQ(b->Play(0, 0, ds::DSBPLAY_LOOPING), ds::DS_OK);
  scene.render(500);
  EXPECT_EQ(play_cursor(b.get()), 3000u);
  // Play on a playing buffer keeps its place.
  ASSERT_EQ(b->Play(0, 0, ds::DSBPLAY_LOOPING), ds::DS_OK);
  scene.render(500);
  EXPECT_EQ(play_cursor(b.get()), 4000u);

  ASSERT_EQ(b->SetCurrentPosition(20001), ds::DS_OK);  // rounded to a whole sample
  scene.render(100);
  // 20001 falls back to 20000, and 100 frames add 200 bytes.
  EXPECT_EQ(play_cursor(b.get()), 20200u);
  b->Stop();
  // A move made while stopped shows at once and is where Play starts: 101 becomes 100, then 50
  // frames lead to 200.
  ASSERT_EQ(b->SetCurrentPosition(101), ds::DS_OK);
  EXPECT_EQ(play_cursor(b.get()), 100u);
  b->Play(0, 0, ds::DSBPLAY_LOOPING);
  scene.render(50);
  EXPECT_EQ(play_cursor(b.get()), 200u);
  // The last valid offset is kSize - 1; the size itself is refused, not wrapped to 0.
  EXPECT_EQ(b->SetCurrentPosition(kSize), ds::DSERR_INVALIDPARAM);
}

// Cursors are read from OpenAL once per render block; every call that moves them in between
// must still show at once, for this buffer only.
TEST(Transport, CursorsRereadWithinOneBlockFollowEveryMove) {
  Scene scene;
  auto a = make_buffer(scene);
  auto b = make_buffer(scene);
  ASSERT_EQ(a->Play(0, 0, ds::DSBPLAY_LOOPING), ds::DS_OK);
  ASSERT_EQ(b->Play(0, 0, ds::DSBPLAY_LOOPING), ds::DS_OK);
  scene.render(1000);
  EXPECT_EQ(play_cursor(a.get()), 2000u);
  EXPECT_EQ(play_cursor(b.get()), 2000u);

  ASSERT_EQ(a->SetCurrentPosition(10000), ds::DS_OK);
  EXPECT_EQ(play_cursor(a.get()), 10000u);
  EXPECT_EQ(play_cursor(b.get()), 2000u);

  DWORD play = 0, write = 0;
  ASSERT_EQ(a->GetCurrentPosition(&play, &write), ds::DS_OK);
  // No wrap to allow for here: play stands at 10000, well short of the end.
  const DWORD lead = write - play;
  ASSERT_EQ(a->SetFrequency(24000), ds::DS_OK);
  ASSERT_EQ(a->GetCurrentPosition(&play, &write), ds::DS_OK);
  EXPECT_EQ(play, 10000u);
  EXPECT_LT(write - play, lead);  // half the rate, about half the lead

  ASSERT_EQ(a->Stop(), ds::DS_OK);
  EXPECT_EQ(play_cursor(a.get()), 10000u);
  // Moved while stopped and then started with no render in between, so a stale cached cursor would
  // still say 10000.
  ASSERT_EQ(a->SetCurrentPosition(500), ds::DS_OK);
  ASSERT_EQ(a->Play(0, 0, ds::DSBPLAY_LOOPING), ds::DS_OK);
  EXPECT_EQ(play_cursor(a.get()), 500u);
  scene.render(100);
  EXPECT_EQ(play_cursor(a.get()), 600u);  // 100 frames at half speed
  EXPECT_EQ(play_cursor(b.get()), 2200u);

  // Switched to a one-shot while playing: its end is still noticed.
  ASSERT_EQ(b->Play(0, 0, 0), ds::DS_OK);
  // kSize / 2 frames is a full pass of 16-bit samples, more than remains after byte 2200, so the
  // end falls inside this single render.
  scene.render(kSize / 2);
  DWORD status = 0xFF;
  b->GetStatus(&status);
  EXPECT_EQ(status, 0u);
  // A one-shot that runs out goes back to the start, unlike Stop, which keeps the place.
  EXPECT_EQ(play_cursor(b.get()), 0u);
}

TEST(Transport, NonLoopingPlayStopsAtTheEnd) {
  Scene scene;
  auto voice = scene.tone(1000);
  voice.b3d->SetPosition(0, 0, 1, ds::DS3D_IMMEDIATE);
  voice.buffer->Stop();
  // (32768 - 8000) / 2 = 12384 frames remain, so the 16000 rendered below hold both the tone and
  // the silence after it.
  voice.buffer->SetCurrentPosition(8000);  // 12384 frames before the end
  ASSERT_EQ(voice.buffer->Play(0, 0, 0), ds::DS_OK);
  DWORD status = 0;
  voice.buffer->GetStatus(&status);
  // PLAYING without LOOPING: the flag must follow the latest Play call.
  EXPECT_EQ(status, ds::DSBSTATUS_PLAYING);
  const Signal s = scene.render(16000);
  EXPECT_GT(s.frames_between(1000, 12000).total_db(), -20.0);
  // Starts 116 frames after the end, so the cut itself is left out of the silence check.
  EXPECT_LT(s.frames_between(12500, 16000).total_db(), -200.0);
  voice.buffer->GetStatus(&status);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(play_cursor(voice.buffer.get()), 0u);
}

// Lock hands out the AL buffer's own mapped memory where OpenAL Soft allows it, else a copy
// that Unlock uploads: both must behave alike.
struct PathCase {
  const char* name;
  bool map_buffers;
};

// Runs every test twice, with mapping allowed and with it turned off, so a change to one path
// cannot part from the other unnoticed.
class Streaming : public testing::TestWithParam<PathCase> {
 protected:
  static aldsound::Options options() {
    aldsound::Options o;
    o.map_buffers = GetParam().map_buffers;
    return o;
  }
};

TEST_P(Streaming, TakesThePathAsked) {
  Scene scene(options());
  // OpenAL Soft 1.19 has the extension: asked for, the mapping must be in use.
  EXPECT_EQ(scene.renderer.maps_buffers(), GetParam().map_buffers);
}

TEST_P(Streaming, NewBuffersHoldSilence) {
  Scene scene(options());
  auto pcm16 = make_buffer(scene, 48000, 16);
  // Silence in 8-bit PCM is 128, not 0, so a buffer merely filled with zeros would fail here.
  auto pcm8 = make_buffer(scene, 48000, 8);
  for (auto* b : {pcm16.get(), pcm8.get()}) ASSERT_NO_FATAL_FAILURE(play_ahead(b));
  // kSize frames play the 8-bit buffer through once and the 16-bit one twice, so every byte is
  // heard.
  EXPECT_LT(scene.render(kSize).total_db(), -200.0);
}

TEST_P(Streaming, UnlockedWritesAreHeardInThePlayingBuffer) {
  Scene scene(options());
  auto b = make_buffer(scene);  // silent
  ASSERT_NO_FATAL_FAILURE(play_ahead(b.get()));
  scene.render(1000);
  DWORD play = 0, write = 0;
  ASSERT_EQ(b->GetCurrentPosition(&play, &write), ds::DS_OK);
  rt::write_tone_at(b.get(), write, 9600, 1000, 48000);
  // Halving turns the byte distance between the cursors into frames, the wait before the tone is
  // reached. Its 9600 bytes last 4800 frames.
  const std::size_t tone_from = (write - play) / 2, tone_to = tone_from + 4800;
  const Signal s = scene.render(tone_to + 2000);
  // The three windows prove that the tone begins where it was written and nowhere else; the
  // 10-frame margins skip its edges.
  EXPECT_LT(s.frames_between(0, tone_from).total_db(), -200.0);
  EXPECT_GT(s.frames_between(tone_from + 10, tone_to - 10).total_db(), -15.0);
  EXPECT_LT(s.frames_between(tone_to + 10, tone_to + 2000).total_db(), -200.0);

  // A region that wraps comes back in two parts, both of which reach OpenAL.
  b->SetCurrentPosition(kSize - 2000);
  void* p1 = nullptr;
  void* p2 = nullptr;
  DWORD n1 = 0, n2 = 0;
  // 2000 bytes are left before the end, so the other 2000 come from the start of the buffer
  // through p2.
  ASSERT_EQ(b->Lock(kSize - 2000, 4000, &p1, &n1, &p2, &n2, 0), ds::DS_OK);
  EXPECT_EQ(n1, 2000u);
  EXPECT_EQ(n2, 2000u);
  ASSERT_EQ(b->Unlock(p1, n1, p2, n2), ds::DS_OK);
  rt::write_tone_at(b.get(), kSize - 2000, 4000, 1000, 48000);
  const Signal w = scene.render(2000);
  // The first 1000 frames come from the end of the buffer and the next 1000 from its start.
  // Measured apart, a lost second part cannot hide behind the first; 20 frames are skipped on
  // either side of the seam.
  EXPECT_GT(w.frames_between(20, 980).total_db(), -15.0);
  EXPECT_GT(w.frames_between(1020, 1980).total_db(), -15.0);
}

// A region the next render block reads is only heard once it is unlocked: never half old,
// half new.
TEST_P(Streaming, WritesWhereTheMixerReadsLandAtUnlock) {
  Scene scene(options());
  auto b = make_buffer(scene);
  ASSERT_NO_FATAL_FAILURE(play_ahead(b.get()));
  scene.render(1000);
  DWORD play = 0, write = 0;
  ASSERT_EQ(b->GetCurrentPosition(&play, &write), ds::DS_OK);
  void* p1 = nullptr;
  void* p2 = nullptr;
  DWORD n1 = 0, n2 = 0;
  // Locks at the play cursor, not the write cursor, so the region is exactly what the next render
  // reads.
  ASSERT_EQ(b->Lock(play, 4800, &p1, &n1, &p2, &n2, 0), ds::DS_OK);
  ASSERT_EQ(n1, 4800u);
  auto* pcm = static_cast<std::int16_t*>(p1);
  // A square wave with a 40-frame period, loud enough that any of it leaking out early would break
  // the silence check.
  for (DWORD i = 0; i < n1 / 2; ++i)
    pcm[i] = static_cast<std::int16_t>(i % 40 < 20 ? 12000 : -12000);
  EXPECT_LT(scene.render(1000).total_db(), -200.0);  // still locked
  ASSERT_EQ(b->Unlock(p1, n1, p2, n2), ds::DS_OK);
  // The locked render moved the cursor on, so it goes back to hear the same bytes again, now with
  // the new data.
  b->SetCurrentPosition(play);
  EXPECT_GT(scene.render(1000).frames_between(10, 990).total_db(), -15.0);
}

TEST_P(Streaming, LockAndUnlockCheckTheirArguments) {
  Scene scene(options());
  auto b = make_buffer(scene);
  void* p1 = nullptr;
  void* p2 = nullptr;
  DWORD n1 = 0, n2 = 0;
  // An offset at the end, a length beyond the whole buffer and a length of zero are refused rather
  // than clipped.
  EXPECT_EQ(b->Lock(kSize, 16, &p1, &n1, &p2, &n2, 0), ds::DSERR_INVALIDPARAM);
  EXPECT_EQ(b->Lock(0, kSize + 2, &p1, &n1, &p2, &n2, 0), ds::DSERR_INVALIDPARAM);
  EXPECT_EQ(b->Lock(0, 0, &p1, &n1, &p2, &n2, 0), ds::DSERR_INVALIDPARAM);
  // With this flag the zero length, refused just above, no longer counts and the whole buffer
  // comes back in one part.
  ASSERT_EQ(b->Lock(0, 0, &p1, &n1, &p2, &n2, 0x2 /* entire */), ds::DS_OK);
  EXPECT_EQ(n1, kSize);
  EXPECT_EQ(n2, 0u);
  std::int16_t elsewhere[8] = {};
  EXPECT_EQ(b->Unlock(elsewhere, sizeof elsewhere, nullptr, 0), ds::DSERR_INVALIDPARAM);
  // Starts inside the locked region but would run 16 bytes past its end. Neither refused Unlock
  // may end the lock, since the proper one below must still succeed.
  EXPECT_EQ(b->Unlock(static_cast<char*>(p1) + 16, kSize, nullptr, 0), ds::DSERR_INVALIDPARAM);
  EXPECT_EQ(b->Unlock(p1, n1, nullptr, 0), ds::DS_OK);
  void* const base = p1;  // not playing: the buffer's own memory

  b->Play(0, 0, ds::DSBPLAY_LOOPING);
  scene.render(480);
  DWORD play = 0, write = 0;
  b->GetCurrentPosition(&play, &write);
  ASSERT_EQ(b->Lock(0, 64, &p1, &n1, &p2, &n2, 0x1 /* from the write cursor */), ds::DS_OK);
  ASSERT_NE(p1, nullptr);
  // The offset of 0 passed to Lock is ignored under this flag, so the distance from the buffer's
  // base must equal the write cursor.
  EXPECT_EQ(static_cast<char*>(p1) - static_cast<char*>(base), static_cast<std::ptrdiff_t>(write));
  EXPECT_EQ(b->Unlock(p1, n1, p2, n2), ds::DS_OK);
}

INSTANTIATE_TEST_SUITE_P(Paths, Streaming,
                         testing::Values(PathCase{"mapped", true}, PathCase{"copied", false}),
                         rt::CaseName());

struct DescCase {
  const char* name;
  // Spoils one aspect of a descriptor that is otherwise valid, so a refusal can be traced to that
  // aspect.
  std::function<void(ds::DSBUFFERDESC&, ds::WAVEFORMATEX&)> change;
  HRESULT expected;
};

class Descriptor : public testing::TestWithParam<DescCase> {};

TEST_P(Descriptor, IsValidatedBeforeABufferIsMade) {
  const DescCase& c = GetParam();
  Scene scene;
  ds::WAVEFORMATEX format = rt::pcm_mono(22050, 16);
  ds::DSBUFFERDESC desc = rt::buffer_desc(rt::kFlags3D, kSize, &format);
  c.change(desc, format);
  Ref<ds::IDirectSoundBuffer> b;
  EXPECT_EQ(scene.renderer.direct_sound()->CreateSoundBuffer(&desc, b.out(), nullptr), c.expected)
      << c.name;
  // A refused call must leave the reference empty, and a successful one must fill it.
  EXPECT_EQ(static_cast<bool>(b), !ds::failed(c.expected));
}

// A well-formed GUID that names none of the known algorithms.
const ds::GUID kOtherGuid = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};

INSTANTIATE_TEST_SUITE_P(
    Cases, Descriptor,
    testing::Values(
        DescCase{"valid", [](auto&, auto&) {}, ds::DS_OK},
        DescCase{"valid_8bit", [](auto&, auto& f) { f = rt::pcm_mono(11025, 8); }, ds::DS_OK},
        DescCase{"valid_without_algorithm_field",
                 [](auto& d, auto&) { d.dwSize = offsetof(ds::DSBUFFERDESC, guid3DAlgorithm); },
                 ds::DS_OK},
        DescCase{"valid_hrtf", [](auto& d, auto&) { d.guid3DAlgorithm = ds::DS3DALG_HRTF_LIGHT; },
                 ds::DS_OK},
        DescCase{"bad_size", [](auto& d, auto&) { d.dwSize = 12; }, ds::DSERR_INVALIDPARAM},
        DescCase{"no_format", [](auto& d, auto&) { d.lpwfxFormat = nullptr; },
                 ds::DSERR_INVALIDPARAM},
        DescCase{"not_pcm", [](auto&, auto& f) { f.wFormatTag = 3; }, ds::DSERR_INVALIDPARAM},
        DescCase{"stereo",
                 [](auto&, auto& f) {
                   // Block alignment and byte rate are changed to match, leaving the channel count
                   // as the sole reason to refuse.
                   f.nChannels = 2;
                   f.nBlockAlign = 4;
                   f.nAvgBytesPerSec = f.nSamplesPerSec * 4;
                 },
                 ds::DSERR_INVALIDPARAM},
        DescCase{"24_bit",
                 [](auto&, auto& f) {
                   // The dependent fields agree with 24 bits here too, so the sample size alone is
                   // at fault.
                   f.wBitsPerSample = 24;
                   f.nBlockAlign = 3;
                   f.nAvgBytesPerSec = f.nSamplesPerSec * 3;
                 },
                 ds::DSERR_INVALIDPARAM},
        DescCase{"block_align_wrong", [](auto&, auto& f) { f.nBlockAlign = 1; },
                 ds::DSERR_INVALIDPARAM},
        DescCase{"byte_rate_wrong", [](auto&, auto& f) { f.nAvgBytesPerSec = 1; },
                 ds::DSERR_INVALIDPARAM},
        DescCase{"rate_too_low", [](auto&, auto& f) { f = rt::pcm_mono(50, 16); },
                 ds::DSERR_INVALIDPARAM},
        DescCase{"no_bytes", [](auto& d, auto&) { d.dwBufferBytes = 0; }, ds::DSERR_INVALIDPARAM},
        DescCase{"half_a_sample", [](auto& d, auto&) { d.dwBufferBytes = kSize - 1; },
                 ds::DSERR_INVALIDPARAM},
        DescCase{"3d_with_pan", [](auto& d, auto&) { d.dwFlags |= ds::DSBCAPS_CTRLPAN; },
                 ds::DSERR_INVALIDPARAM},
        DescCase{"unknown_algorithm", [](auto& d, auto&) { d.guid3DAlgorithm = kOtherGuid; },
                 ds::DSERR_INVALIDPARAM},
        DescCase{"algorithm_without_3d",
                 [](auto& d, auto&) {
                   d.dwFlags &= ~ds::DSBCAPS_CTRL3D;
                   d.guid3DAlgorithm = ds::DS3DALG_HRTF_FULL;
                 },
                 ds::DSERR_INVALIDPARAM}),
    rt::CaseName());

TEST(Descriptor, PrimaryDescriptorGivesThePrimaryBuffer) {
  Scene scene;
  ds::DSBUFFERDESC desc = rt::buffer_desc(ds::DSBCAPS_PRIMARYBUFFER | ds::DSBCAPS_CTRL3D, 0,
                                          nullptr, ds::DS3DALG_DEFAULT);
  Ref<ds::IDirectSoundBuffer> p;
  ASSERT_EQ(scene.renderer.direct_sound()->CreateSoundBuffer(&desc, p.out(), nullptr), ds::DS_OK);
  // The caller gets the renderer's existing primary buffer, not a second one.
  EXPECT_EQ(p.get(), scene.renderer.primary());
}

TEST(Controls, NeedTheirCapabilityAndARange) {
  Scene scene;
  // Made with CTRL3D alone, so volume and frequency are refused for want of the capability even
  // though both values are in range.
  auto plain = make_buffer(scene, 48000, 16, ds::DSBCAPS_CTRL3D);
  EXPECT_EQ(plain->SetVolume(-100), ds::DSERR_CONTROLUNAVAIL);
  EXPECT_EQ(plain->SetFrequency(22050), ds::DSERR_CONTROLUNAVAIL);

  auto b = make_buffer(scene);
  // The values sit one step outside the limits: volume runs from -10000 to 0 and frequency from
  // 100 to 100000, with 0 as a special case.
  EXPECT_EQ(b->SetVolume(1), ds::DSERR_INVALIDPARAM);
  EXPECT_EQ(b->SetVolume(-10001), ds::DSERR_INVALIDPARAM);
  EXPECT_EQ(b->SetFrequency(99), ds::DSERR_INVALIDPARAM);
  EXPECT_EQ(b->SetFrequency(100001), ds::DSERR_INVALIDPARAM);
  ASSERT_EQ(b->SetFrequency(22050), ds::DS_OK);
  ASSERT_EQ(b->SetFrequency(0), ds::DS_OK);  // back to the buffer's own rate
  DWORD f = 0;
  b->GetFrequency(&f);
  EXPECT_EQ(f, 48000u);

  Ref<ds::IDirectSound3DBuffer> b3d;
  ASSERT_EQ(b->QueryInterface(ds::IID_IDirectSound3DBuffer, b3d.out_void()), ds::DS_OK);
  // The inner cone angle may not exceed the outer, and neither may pass 360 degrees.
  EXPECT_EQ(b3d->SetConeAngles(200, 100, ds::DS3D_IMMEDIATE), ds::DSERR_INVALIDPARAM);
  EXPECT_EQ(b3d->SetConeAngles(10, 361, ds::DS3D_IMMEDIATE), ds::DSERR_INVALIDPARAM);
  EXPECT_EQ(b3d->SetMinDistance(-1, ds::DS3D_IMMEDIATE), ds::DSERR_INVALIDPARAM);
  // 7 is neither the immediate nor the deferred flag; the position itself is fine.
  EXPECT_EQ(b3d->SetPosition(0, 0, 1, 7), ds::DSERR_INVALIDPARAM);
  Ref<ds::IDirectSound3DListener> listener;
  ASSERT_EQ(
      scene.renderer.primary()->QueryInterface(ds::IID_IDirectSound3DListener, listener.out_void()),
      ds::DS_OK);
  // Parallel front and top are DirectSound's to take: heard from ahead (see the spatial tests).
  EXPECT_EQ(listener->SetOrientation(0, 0, 1, 0, 0, 2, ds::DS3D_IMMEDIATE), ds::DS_OK);
  EXPECT_EQ(listener->SetDistanceFactor(0, ds::DS3D_IMMEDIATE), ds::DSERR_INVALIDPARAM);
  EXPECT_EQ(listener->SetPosition(0, 0, 1, 7), ds::DSERR_INVALIDPARAM);

  // Without CTRL3D the buffer has no 3D interface at all, and the failed query must leave the
  // reference empty.
  auto flat = make_buffer(scene, 48000, 16, ds::DSBCAPS_CTRLVOLUME);
  Ref<ds::IDirectSound3DBuffer> none;
  EXPECT_EQ(flat->QueryInterface(ds::IID_IDirectSound3DBuffer, none.out_void()), ds::E_NOINTERFACE);
  EXPECT_FALSE(none);
}

TEST(Controls, MethodsTheModuleDoesNotUseAreUnsupported) {
  Scene scene;
  auto b = make_buffer(scene);
  LONG pan = 0;
  Ref<ds::IDirectSoundBuffer> dup;
  ds::WAVEFORMATEX format = rt::pcm_mono(48000, 16);
  EXPECT_EQ(b->SetPan(0), ds::DSERR_CONTROLUNAVAIL);  // made without CTRLPAN
  EXPECT_EQ(b->GetPan(&pan), ds::DSERR_UNSUPPORTED);
  EXPECT_EQ(b->SetFormat(&format), ds::DSERR_UNSUPPORTED);
  // Null arguments go in here and to the primary's Lock below, yet the answer is "unsupported",
  // not "invalid parameter".
  EXPECT_EQ(b->GetCaps(nullptr), ds::DSERR_UNSUPPORTED);
  EXPECT_EQ(scene.renderer.direct_sound()->DuplicateSoundBuffer(b.get(), dup.out()),
            ds::DSERR_UNSUPPORTED);
  EXPECT_EQ(scene.renderer.primary()->Lock(0, 4, nullptr, nullptr, nullptr, nullptr, 0),
            ds::DSERR_UNSUPPORTED);
}

}  // namespace
