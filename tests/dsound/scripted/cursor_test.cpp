// Play and write cursors: moving with the clock, set by hand, scripted, frozen.
#include "tests/dsound/scripted/ds_fixture.h"

namespace dstest {
namespace {

// 16-bit mono at 22050 Hz: 44100 bytes a second, 16384 frames in 32768 bytes, and a
// 15 ms write lead of 330 frames = 660 bytes.
class CursorTest : public DsTest {
 protected:
  void SetUp() override { v = voice(); }
  Voice v;
};

TEST_F(CursorTest, PlayCursorAdvancesAtTheByteRateAndTheWriteCursorLeads) {
  EXPECT_EQ(position(v.buf).play, 0u);
  advance_ms(100);
  EXPECT_EQ(position(v.buf).play, 0u);  // not playing yet

  ASSERT_EQ(v.buf->Play(0, 0, ds::DSBPLAY_LOOPING), ds::DS_OK);
  advance_ms(100);
  Reading r = position(v.buf);
  EXPECT_EQ(r.hr, ds::DS_OK);
  EXPECT_EQ(r.play, 4410u);
  EXPECT_EQ(r.write, 4410u + 660u);
  EXPECT_EQ(v.handle->write_lead(), 660u);

  sys.set_time_us(sys.now_us() + 1);  // a fraction of a frame does not show
  EXPECT_EQ(position(v.buf).play, 4410u);
}

TEST_F(CursorTest, SetFrequencyChangesTheRateFromThatMomentOn) {
  ASSERT_EQ(v.buf->Play(0, 0, ds::DSBPLAY_LOOPING), ds::DS_OK);
  advance_ms(100);  // 2205 frames at 22050
  ASSERT_EQ(v.buf->SetFrequency(44100), ds::DS_OK);
  advance_ms(50);  // 2205 more at 44100
  EXPECT_EQ(position(v.buf).play, 8820u);
  EXPECT_EQ(v.handle->write_lead(), 1322u);  // 15 ms is now 661 frames

  ASSERT_EQ(v.buf->SetFrequency(0), ds::DS_OK);  // back to the format's rate
  EXPECT_EQ(v.handle->frequency(), 22050u);
  advance_ms(100);
  EXPECT_EQ(position(v.buf).play, 8820u + 4410u);

  EXPECT_EQ(v.buf->SetFrequency(99), ds::DSERR_INVALIDPARAM);
  EXPECT_EQ(v.buf->SetFrequency(100001), ds::DSERR_INVALIDPARAM);
  EXPECT_EQ(v.handle->frequency(), 22050u);
}

TEST_F(CursorTest, LoopingPlayWrapsAndSoDoesTheWriteCursor) {
  ASSERT_EQ(v.buf->Play(0, 0, ds::DSBPLAY_LOOPING), ds::DS_OK);
  advance_ms(1000);  // 22050 frames = one lap of 16384 and 5666 more
  EXPECT_EQ(position(v.buf).play, 11332u);
  EXPECT_TRUE(v.handle->playing());
  EXPECT_TRUE(v.handle->looping());

  ASSERT_EQ(v.buf->SetCurrentPosition(32768 - 200), ds::DS_OK);
  const Reading r = position(v.buf);
  EXPECT_EQ(r.play, 32568u);
  EXPECT_EQ(r.write, 460u);  // 32568 + 660 - 32768
}

TEST_F(CursorTest, OneShotPlayStopsAtTheEndWithThePositionBackAtZero) {
  ASSERT_EQ(v.buf->Play(0, 0, 0), ds::DS_OK);
  advance_ms(500);
  EXPECT_EQ(position(v.buf).play, 22050u);
  EXPECT_TRUE(v.handle->playing());
  EXPECT_FALSE(v.handle->looping());

  advance_ms(500);  // the buffer lasts 743 ms
  const Reading r = position(v.buf);
  EXPECT_EQ(r.play, 0u);
  EXPECT_EQ(r.write, 0u);
  DWORD status = 0xFF;
  ASSERT_EQ(v.buf->GetStatus(&status), ds::DS_OK);
  EXPECT_EQ(status, 0u);

  ASSERT_EQ(v.buf->Play(0, 0, ds::DSBPLAY_LOOPING), ds::DS_OK);  // plays again from 0
  advance_ms(100);
  EXPECT_EQ(position(v.buf).play, 4410u);
  ASSERT_EQ(v.buf->GetStatus(&status), ds::DS_OK);
  EXPECT_EQ(status, ds::DSBSTATUS_PLAYING | ds::DSBSTATUS_LOOPING);
}

TEST_F(CursorTest, StopHoldsThePositionAndPlayResumesFromIt) {
  ASSERT_EQ(v.buf->Play(0, 0, ds::DSBPLAY_LOOPING), ds::DS_OK);
  advance_ms(100);
  ASSERT_EQ(v.buf->Stop(), ds::DS_OK);
  advance_ms(1000);
  Reading r = position(v.buf);
  EXPECT_EQ(r.play, 4410u);
  EXPECT_EQ(r.write, 4410u);  // no lead on a stopped buffer

  ASSERT_EQ(v.buf->SetCurrentPosition(1001), ds::DS_OK);  // whole frames only
  EXPECT_EQ(position(v.buf).play, 1000u);
  ASSERT_EQ(v.buf->Play(0, 0, ds::DSBPLAY_LOOPING), ds::DS_OK);
  advance_ms(100);
  EXPECT_EQ(position(v.buf).play, 5410u);
  EXPECT_EQ(v.buf->SetCurrentPosition(32768), ds::DSERR_INVALIDPARAM);
}

TEST_F(CursorTest, CursorsFollowAWiredClock) {
  std::uint64_t host_us = 5000000;
  sys.set_clock([&] { return host_us; });
  ASSERT_EQ(v.buf->Play(0, 0, ds::DSBPLAY_LOOPING), ds::DS_OK);
  host_us += 100000;
  EXPECT_EQ(position(v.buf).play, 4410u);
  advance_ms(500);  // the manual clock no longer counts
  EXPECT_EQ(position(v.buf).play, 4410u);
  host_us -= 50000;  // a clock that steps back reads as the latest time seen
  EXPECT_EQ(position(v.buf).play, 4410u);
}

TEST_F(CursorTest, ManualCursorsStayAsSetAndNeedNotBeSane) {
  ASSERT_EQ(v.buf->Play(0, 0, ds::DSBPLAY_LOOPING), ds::DS_OK);
  v.handle->set_cursors(100, 40000);
  advance_ms(100);
  ASSERT_EQ(v.buf->SetCurrentPosition(0), ds::DS_OK);
  Reading r = position(v.buf);
  EXPECT_EQ(r.play, 100u);
  EXPECT_EQ(r.write, 40000u);
  EXPECT_EQ(v.handle->cursor_mode(), scripted::CursorMode::Manual);

  v.handle->use_auto();  // the playback underneath went on
  EXPECT_EQ(position(v.buf).play, 0u);
  advance_ms(100);
  EXPECT_EQ(position(v.buf).play, 4410u);
}

TEST_F(CursorTest, ScriptedReadingsComeOnePerCallThenTheLastRepeats) {
  v.handle->script({{0, 660}, {4096, 4756}});
  v.handle->script({{8192, 8852}});  // appends
  EXPECT_EQ(v.handle->script_left(), 3u);
  EXPECT_EQ(v.handle->cursors(), (scripted::Cursors{0, 660}));  // a peek takes nothing
  EXPECT_EQ(v.handle->script_left(), 3u);

  const DWORD expected[][2] = {{0, 660}, {4096, 4756}, {8192, 8852}, {8192, 8852}, {8192, 8852}};
  for (const auto& e : expected) {
    const Reading r = position(v.buf);
    EXPECT_EQ(r.play, e[0]);
    EXPECT_EQ(r.write, e[1]);
  }
  EXPECT_EQ(v.handle->script_left(), 0u);
  EXPECT_EQ(v.handle->cursor_mode(), scripted::CursorMode::Manual);

  // A failed call takes no reading.
  v.handle->script({{1, 2}, {3, 4}});
  sys.inject("GetCurrentPosition", ds::DSERR_GENERIC);
  EXPECT_EQ(position(v.buf).hr, ds::DSERR_GENERIC);
  EXPECT_EQ(position(v.buf).play, 1u);
}

TEST_F(CursorTest, FrozenCursorsIgnoreTimePlayStopAndRewind) {
  ASSERT_EQ(v.buf->Play(0, 0, ds::DSBPLAY_LOOPING), ds::DS_OK);
  advance_ms(100);
  v.handle->freeze();
  advance_ms(100);
  ASSERT_EQ(v.buf->Stop(), ds::DS_OK);
  ASSERT_EQ(v.buf->SetCurrentPosition(0), ds::DS_OK);
  ASSERT_EQ(v.buf->Play(0, 0, ds::DSBPLAY_LOOPING), ds::DS_OK);
  advance_ms(100);
  Reading r = position(v.buf);
  EXPECT_EQ(r.play, 4410u);
  EXPECT_EQ(r.write, 5070u);
  EXPECT_TRUE(v.handle->frozen());
  EXPECT_TRUE(v.handle->playing());  // the status still tells the truth

  v.handle->freeze(false);
  advance_ms(100);
  EXPECT_EQ(position(v.buf).play, 8820u);
}

TEST_F(CursorTest, FrozenOneShotNeverReachesTheEnd) {
  ASSERT_EQ(v.buf->Play(0, 0, 0), ds::DS_OK);
  v.handle->freeze();
  advance_ms(5000);
  EXPECT_TRUE(v.handle->playing());
  EXPECT_EQ(position(v.buf).play, 0u);
}

TEST_F(CursorTest, WriteLeadCanBeSetPerBufferOrForNewBuffers) {
  v.handle->set_write_lead(2048);
  ASSERT_EQ(v.buf->Play(0, 0, ds::DSBPLAY_LOOPING), ds::DS_OK);
  EXPECT_EQ(position(v.buf).write, 2048u);

  sys.set_default_write_lead_ms(10);
  Voice other = voice();
  EXPECT_EQ(other.handle->write_lead(), 440u);  // 220 frames
  EXPECT_EQ(v.handle->write_lead(), 2048u);
}

}  // namespace
}  // namespace dstest
