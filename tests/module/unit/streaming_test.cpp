// The streaming service on the scripted DirectSound and the virtual clock: what each half of a
// voice receives, looping, the end of a sample and its callback, and the stall watchdog.
#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <initializer_list>
#include <optional>
#include <thread>

#include "platform/os.h"
#include "provider/holds.h"

#include "debug_output.h"
#include "provider_fixture.h"
#include "sample/streaming.h"

namespace {

using ::testing::ElementsAre;

// PCM given to a sample is copied into a looping voice of two 16384-byte halves. Starting fills
// both; after that each test ticks the service, which compares the play cursor with the one it
// last recorded and, on a crossing, refills the half just left. Silent refills are counted until
// they end the sample, while the callback follows a separate estimate of the end time. Tests that
// need an exact crossing pin the cursors with set_cursors; the others let them move with the
// virtual clock. Results are read from the voice's writes, its call log and the sample's fields.
std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& v, std::size_t from,
                                std::size_t to) {
  return {v.begin() + static_cast<std::ptrdiff_t>(from),
          v.begin() + static_cast<std::ptrdiff_t>(to)};
}

// The start must not be past the end of the list: a caller that passes size() - 2 needs at least
// two lines.
std::vector<std::string> slice_lines(const std::vector<std::string>& v, std::size_t from) {
  return {v.begin() + static_cast<std::ptrdiff_t>(from), v.end()};
}

// Log lines of one object whose method is one of the given ones.
std::vector<std::string> calls_of(const std::vector<std::string>& lines, const std::string& object,
                                  std::initializer_list<const char*> methods) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    for (const char* m : methods) {
      // A match must begin at the start of the line, and the "(" stops a method name from matching
      // a longer one. Lines keep their log order, so a caller can check the order of calls across
      // several methods.
      if (line.rfind(object + "." + m + "(", 0) == 0) out.push_back(line);
    }
  }
  return out;
}

// True for an empty vector as well, so the caller has to be sure of the length by other means.
bool all_equal(const std::vector<std::uint8_t>& v, std::uint8_t value) {
  return std::all_of(v.begin(), v.end(), [&](std::uint8_t b) { return b == value; });
}

// The callback receives just a U32, so it has no way to reach the fixture and counts in globals.
// SetUp clears them, or counts from one test would show up in the next.
int eos_calls = 0;
U32 eos_user_seen = 0;
void K3D_STDCALL count_eos(U32 user) {
  ++eos_calls;
  eos_user_seen = user;
}

class Streaming : public ProviderTest {
 protected:
  void SetUp() override {
    // The base must run first: it sets up the providers and starts the host that activation needs.
    ProviderTest::SetUp();
    eos_calls = 0;
    eos_user_seen = 0;
    activate();
  }
  // The caller keeps its PCM alive while the sample uses it.
  const std::vector<std::uint8_t>& keep(std::vector<std::uint8_t> data) {
    kept.push_back(std::move(data));
    return kept.back();
  }
  // Adding to the end of a deque leaves references to its elements valid, so data from an earlier
  // keep() can still be used after a later one. As a fixture member it also outlives TearDown,
  // where the providers are unloaded.
  std::deque<std::vector<std::uint8_t>> kept;
  // Writes made through Unlock since the voice was cleared at creation.
  std::vector<scripted::Write> fills(const Sample3D* s) {
    // Works on a copy, so dropping the clearing write leaves the voice's own record whole. Index 0
    // is then the first half filled by the first start.
    std::vector<scripted::Write> w = voice_of(s).writes();
    w.erase(w.begin());
    return w;
  }
};

TEST_F(Streaming, StartPrimesBothHalvesAndSilentRefillsEndTheSample) {
  const std::vector<std::uint8_t> data = pattern(20000);
  Sample3D* s = with_data(data, 16, 22050);
  scripted::Buffer& voice = voice_of(s);
  // With the cursors pinned, crossings happen where the test sets them and not as the clock moves.
  voice.set_cursors(0, 0);
  K3D_start_3D_sample(s);

  std::vector<scripted::Write> w = fills(s);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].offset, 0u);
  EXPECT_EQ(w[0].bytes, slice(data, 0, 16384));
  EXPECT_EQ(w[1].offset, 16384u);
  // 20000 - 16384 leaves 3616 bytes for the second half; the rest of it is filled with zero, which
  // is silence for 16-bit data.
  EXPECT_EQ(slice(w[1].bytes, 0, 3616), slice(data, 16384, 20000));
  EXPECT_TRUE(all_equal(slice(w[1].bytes, 3616, 16384), 0));
  // The second priming fill found the end, but playing resets the count.
  EXPECT_EQ(rd(s->tail_fills), 0);
  EXPECT_EQ(rd(s->status), SAMPLE_PLAYING);
  EXPECT_TRUE(voice.playing());
  EXPECT_TRUE(voice.looping());

  tick();  // records the cursors only
  // The positions alternate between the halves, so each of the four ticks sees a crossing: 17000
  // lies in the second half and refills the first, 100 does the reverse.
  const DWORD cursors[] = {17000, 100, 17000, 100};
  for (int refill = 1; refill <= 4; ++refill) {
    voice.set_cursors(cursors[refill - 1], cursors[refill - 1] + 600);
    tick();
    w = fills(s);
    ASSERT_EQ(w.size(), 2u + static_cast<unsigned>(refill));
    EXPECT_TRUE(all_equal(w.back().bytes, 0)) << "refill " << refill;
    // The fourth silent refill ends the sample and clears the count in the same tick, so the
    // counts 1, 2 and 3 can be seen but 4 cannot.
    if (refill < 4) {
      EXPECT_EQ(rd(s->tail_fills), refill);
      EXPECT_EQ(rd(s->status), SAMPLE_PLAYING);
    }
  }
  EXPECT_EQ(rd(s->status), SAMPLE_DONE);
  EXPECT_EQ(rd(s->tail_fills), 0);
  EXPECT_FALSE(voice.playing());
  const std::vector<std::string> lines = sys.lines_for(voice.name());
  // The voice is stopped before it is rewound, and these are its last two calls.
  EXPECT_THAT(slice_lines(lines, lines.size() - 2),
              ElementsAre(voice.name() + ".Stop()", voice.name() + ".SetCurrentPosition(0)"));
}

TEST_F(Streaming, CallbackFiresOnceAtTheEstimatedEndAndStatusCarriesTheFlag) {
  const std::vector<std::uint8_t> data = pattern(20000);
  Sample3D* s = with_data(data, 16, 22050);
  K3D_set_3D_EOS(77, s, &count_eos);
  K3D_start_3D_sample(s);  // at 0 ms: 371 + 81 ms of audio copied
  // At 44100 bytes a second, 16384 bytes last 371 ms and the remaining 3616 last 81 ms, each
  // rounded down.
  EXPECT_EQ(rd(s->end_time_ms), 452u);

  U32 fired_at = 0;
  U32 done_at = 0;
  // The limit of 40 ticks is 2 s. The fourth silent refill comes at about 1500 ms, so a sample
  // that never ends fails the test and does not hang it.
  for (int i = 0; i < 40 && !done_at; ++i) {
    tick();
    if (eos_calls == 1 && !fired_at) fired_at = KSN_ms_count();
    if (fired_at && !done_at) {
      if (rd(s->status) == SAMPLE_DONE) {
        done_at = KSN_ms_count();
      } else {
        EXPECT_EQ(rd(s->status), SAMPLE_PLAYING | EOS_SIGNALLED) << "at " << KSN_ms_count();
      }
    }
  }
  EXPECT_EQ(fired_at, 500u);  // the first tick at or past 452 ms
  EXPECT_EQ(eos_user_seen, 77u);
  EXPECT_GT(done_at, fired_at);
  // Another 500 ms of ticks after the end must not call back again.
  tick(10);
  EXPECT_EQ(eos_calls, 1);
}

// A stop on another thread lands while the tick that finds the end holds the slot: it waits
// for the slot, and its status stands over the tick's; the stopped voice is not restarted and
// no second callback comes.
TEST_F(Streaming, StopLandingDuringTheEndTickStandsAndStaysStopped) {
  Sample3D* s = with_data(keep(pattern(2000)), 16, 22050);  // 45 ms of audio
  scripted::Buffer& voice = voice_of(s);
  K3D_set_3D_EOS(5, s, &count_eos);
  std::atomic<bool> armed{true};
  std::thread stopper;
  sys.on_call([&](const scripted::Call& c) {
    // The order of the tests matters: armed is consumed only by a cursor reading of this voice.
    // The exchange then makes the hook act once, so later readings start no second thread.
    if (c.object != voice.name() || c.method != "GetCurrentPosition" || !armed.exchange(false)) {
      return;
    }
    stopper = std::thread([&] { K3D_stop_3D_sample(s); });
    os_sleep_ms(20);  // the stop reads the status and waits for the slot meanwhile
  });
  K3D_start_3D_sample(s);
  tick();  // at 50 ms: past the end
  // The join has to wait until the tick has returned. Inside the hook it would deadlock, because
  // the stop waits for the slot that the tick still holds.
  stopper.join();
  // The hook refers to locals of this test, and TearDown still calls into the scripted system
  // after they are gone.
  sys.on_call(nullptr);
  EXPECT_EQ(eos_calls, 1);
  EXPECT_EQ(rd(s->status), SAMPLE_STOPPED);
  EXPECT_FALSE(voice.playing());
  tick(10);
  EXPECT_EQ(rd(s->status), SAMPLE_STOPPED);
  EXPECT_FALSE(voice.playing());
  EXPECT_EQ(eos_calls, 1);
}

TEST_F(Streaming, WithoutCallbackTheStatusStaysPlayingUntilDone) {
  Sample3D* s = with_data(keep(pattern(20000)), 16, 22050);
  K3D_start_3D_sample(s);
  std::vector<U32> seen;
  for (int i = 0; i < 40 && rd(s->status) != SAMPLE_DONE; ++i) {
    tick();
    seen.push_back(rd(s->status));
  }
  ASSERT_EQ(seen.back(), SAMPLE_DONE);
  // The final SAMPLE_DONE is dropped so that the rest can be compared for equality with
  // SAMPLE_PLAYING; a status that also carried EOS_SIGNALLED would fail.
  seen.pop_back();
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](U32 st) { return st == SAMPLE_PLAYING; }));
}

TEST_F(Streaming, LoopBlockIsHeardTheAskedNumberOfTimes) {
  const std::vector<std::uint8_t> data = pattern(1000);
  Sample3D* s = with_data(data, 8, 22050);
  K3D_set_3D_sample_loop_count(s, 3);
  K3D_set_3D_sample_loop_block(s, 200, 600);
  K3D_start_3D_sample(s);

  // The first pass plays 0 to 600, the second 200 to 600, and the third runs on from 200 to the
  // end at 1000: 600 + 400 + 800 = 1800 bytes, all within the first half.
  std::vector<std::uint8_t> expected = slice(data, 0, 600);
  for (int i = 0; i < 2; ++i) {
    const std::vector<std::uint8_t> tail = slice(data, 200, i == 0 ? 600 : 1000);
    expected.insert(expected.end(), tail.begin(), tail.end());
  }
  ASSERT_EQ(expected.size(), 1800u);
  const std::vector<std::uint8_t> half0 = fills(s)[0].bytes;
  EXPECT_EQ(slice(half0, 0, 1800), expected);
  // Silence is 0x80 for 8-bit data, not zero.
  EXPECT_TRUE(all_equal(slice(half0, 1800, 16384), 0x80));
  // The count goes down with each jump back, from 3 to 1, and stays at 1 for the last pass.
  EXPECT_EQ(K3D_3D_sample_loop_count(s), 1);
}

TEST_F(Streaming, LoopCountZeroRepeatsTheBlockWithoutCountingDown) {
  const std::vector<std::uint8_t> data = pattern(1000);
  Sample3D* s = with_data(data, 8, 22050);
  K3D_set_3D_sample_loop_count(s, 0);
  K3D_set_3D_sample_loop_block(s, 200, 600);
  K3D_start_3D_sample(s);
  tick(60);  // 3 s: several refills at 743 ms a half
  const std::vector<std::uint8_t> stream = voice_of(s).stream(1);
  ASSERT_GT(stream.size(), 4u * 16384u);
  EXPECT_EQ(slice(stream, 0, 600), slice(data, 0, 600));
  // A half is not a whole number of 400-byte blocks, so some blocks span two fills. The one at
  // 16200 runs to 16600 across the boundary at 16384, which shows that the loop position carries
  // over from one fill to the next.
  for (std::size_t at = 600; at + 400 <= stream.size(); at += 400) {
    ASSERT_EQ(slice(stream, at, at + 400), slice(data, 200, 600)) << "at " << at;
  }
  EXPECT_EQ(K3D_3D_sample_loop_count(s), 0);
  EXPECT_EQ(rd(s->status), SAMPLE_PLAYING);
}

TEST_F(Streaming, DataEndingAtAHalfBoundaryCountsOnlyTheNextFill) {
  // Starting takes the first 32768 bytes, which leaves exactly one half for the first refill.
  Sample3D* s = with_data(keep(pattern(3 * 16384)), 16, 22050);
  scripted::Buffer& voice = voice_of(s);
  voice.set_cursors(0, 0);
  K3D_start_3D_sample(s);
  tick();
  voice.set_cursors(17000, 17600);
  tick();  // copies the last 16384 bytes exactly
  EXPECT_EQ(rd(s->pos), rd(s->length));
  // A fill that uses up the data without needing silence is not a tail fill, even though the
  // position has reached the length.
  EXPECT_EQ(rd(s->tail_fills), 0);
  voice.set_cursors(100, 700);
  tick();
  EXPECT_EQ(rd(s->tail_fills), 1);
  EXPECT_TRUE(all_equal(fills(s).back().bytes, 0));
}

TEST_F(Streaming, CursorAtExactlyTheMiddleStillCountsAsTheFirstHalf) {
  Sample3D* s = with_data(keep(pattern(100000)), 16, 22050);
  scripted::Buffer& voice = voice_of(s);
  voice.set_cursors(16000, 16600);
  K3D_start_3D_sample(s);
  tick();
  const std::size_t primed = voice.write_count();
  // The second half begins only past 16384: this position causes no refill, while 16400 below
  // refills the half at offset 0.
  voice.set_cursors(16384, 16984);
  tick();
  EXPECT_EQ(voice.write_count(), primed);
  voice.set_cursors(16400, 17000);
  tick();
  ASSERT_EQ(voice.write_count(), primed + 1);
  EXPECT_EQ(voice.writes().back().offset, 0u);
}

TEST_F(Streaming, FailedCursorReadingAtACrossingLosesThatRefill) {
  const std::vector<std::uint8_t> data = pattern(100000);
  Sample3D* s = with_data(data, 16, 22050);
  scripted::Buffer& voice = voice_of(s);
  voice.set_cursors(100, 700);
  K3D_start_3D_sample(s);
  tick();
  const std::size_t primed = voice.write_count();
  ASSERT_EQ(rd(s->pos), 32768u);

  // Fails one reading of this voice. The check that no injection is left proves that the tick did
  // try to read the cursors.
  sys.inject("GetCurrentPosition", ds::DSERR_GENERIC, 1, voice.id());
  sys.clear_log();
  voice.set_cursors(17000, 17600);
  tick();
  EXPECT_EQ(sys.injections_left(), 0u);
  EXPECT_EQ(sys.count("Lock"), 0u);
  // The failed reading also discards the recorded cursor, so the next good one has nothing to be
  // compared with and cannot count as a crossing.
  EXPECT_EQ(rd(s->last_play_cursor), NO_CURSOR);

  voice.set_cursors(17500, 18100);
  tick();  // only records
  EXPECT_EQ(sys.count("Lock"), 0u);
  EXPECT_EQ(rd(s->last_play_cursor), 17500u);
  // The crossing fell in the failed tick, and the cursor recorded after it is already past it.
  voice.set_cursors(18000, 18600);
  tick();
  EXPECT_EQ(sys.count("Lock"), 0u);
  EXPECT_EQ(voice.write_count(), primed);
  EXPECT_EQ(rd(s->pos), 32768u);

  // Nothing was skipped in the data: the next refills go on from where it stood.
  voice.set_cursors(100, 700);
  tick();
  ASSERT_EQ(voice.write_count(), primed + 1);
  EXPECT_EQ(voice.writes().back().offset, 16384u);
  EXPECT_EQ(voice.writes().back().bytes, slice(data, 32768, 49152));
  voice.set_cursors(17000, 17600);
  tick();
  ASSERT_EQ(voice.write_count(), primed + 2);
  EXPECT_EQ(voice.writes().back().offset, 0u);
  EXPECT_EQ(voice.writes().back().bytes, slice(data, 49152, 65536));
}

TEST_F(Streaming, FailedCursorReadingMakesNoCallbackThoughTheEndHasPassed) {
  // All of it fits in half 0: copied at start, due at 371 ms, when the cursor (moving on the
  // clock) enters half 1 on the tick at 400 ms.
  Sample3D* s = with_data(keep(pattern(16384)), 16, 22050);
  scripted::Buffer& voice = voice_of(s);
  K3D_set_3D_EOS(5, s, &count_eos);
  K3D_start_3D_sample(s);
  ASSERT_EQ(rd(s->pos), rd(s->length));
  ASSERT_EQ(rd(s->end_time_ms), 371u);
  // Stops at 350 ms, before the end time of 371 ms and with the cursor still in the first half.
  tick(7);
  ASSERT_EQ(eos_calls, 0);
  ASSERT_LE(rd(s->last_play_cursor), 16384u);

  sys.inject("GetCurrentPosition", ds::DSERR_GENERIC, 1, voice.id());
  sys.clear_log();
  tick();
  // These two conditions show that both a callback and a refill would be due at 400 ms, so their
  // absence below comes from the failed reading.
  ASSERT_GE(KSN_ms_count(), rd(s->end_time_ms));
  ASSERT_GT(voice.cursors().play, 16384u);
  EXPECT_EQ(sys.injections_left(), 0u);
  EXPECT_EQ(eos_calls, 0);
  EXPECT_EQ(rd(s->status), SAMPLE_PLAYING);
  EXPECT_EQ(sys.count("Lock"), 0u);
  EXPECT_EQ(rd(s->tail_fills), 0);

  tick();  // records only, and the callback is due
  EXPECT_EQ(eos_calls, 1);
  EXPECT_EQ(eos_user_seen, 5u);
  EXPECT_EQ(rd(s->status), SAMPLE_PLAYING | EOS_SIGNALLED);
  EXPECT_EQ(sys.count("Lock"), 0u);
}

TEST_F(Streaming, RefillWhoseLockFailsOrIsShortKeepsTheHalfAndThePosition) {
  struct Case {
    const char* name;
    HRESULT error;  // injected into the Lock, or
    DWORD cut;      // bytes the driver grants fewer than asked
  };
  // DS_OK is zero, so the second row injects no error and relies on the short grant alone.
  const Case cases[] = {{"generic error", ds::DSERR_GENERIC, 0}, {"one byte short", ds::DS_OK, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A refill of half 0 would copy the last 7232 bytes and count a first silent fill.
    const std::vector<std::uint8_t>& data = keep(pattern(40000));
    Sample3D* s = with_data(data, 16, 22050);
    scripted::Buffer& voice = voice_of(s);
    voice.set_cursors(100, 700);
    K3D_start_3D_sample(s);
    tick();
    const std::vector<std::uint8_t> before = voice.bytes();
    ASSERT_EQ(rd(s->pos), 32768u);
    ASSERT_EQ(rd(s->tail_fills), 0);

    voice.grant_short_locks(c.cut);  // for the refill's tick only
    if (c.error) sys.inject("Lock", c.error, 1, voice.id());
    sys.clear_log();
    voice.set_cursors(17000, 17600);
    tick();
    voice.grant_short_locks(0);
    // One Lock only: unlike a lost buffer, these failures are not retried within the tick.
    EXPECT_EQ(sys.count(voice.name() + ".Lock"), 1u);
    EXPECT_FALSE(voice.locked()) << "a lock granted short is given back";
    EXPECT_EQ(voice.bytes(), before);
    EXPECT_EQ(rd(s->pos), 32768u);
    EXPECT_EQ(rd(s->tail_fills), 0);
    EXPECT_EQ(rd(s->status), SAMPLE_PLAYING);

    const std::size_t written = voice.write_count();
    voice.set_cursors(100, 700);
    tick();
    // The next crossing fills the other half with the bytes the failed refill would have copied,
    // so no data is lost. It takes the last 7232 bytes, from 32768 to 40000, and counts as a tail
    // fill because silence makes up the rest.
    ASSERT_EQ(voice.write_count(), written + 1);
    const scripted::Write refill = voice.writes().back();
    EXPECT_EQ(refill.offset, 16384u);
    EXPECT_EQ(slice(refill.bytes, 0, 7232), slice(data, 32768, 40000));
    EXPECT_TRUE(all_equal(slice(refill.bytes, 7232, 16384), 0));
    EXPECT_EQ(rd(s->pos), 40000u);
    EXPECT_EQ(rd(s->tail_fills), 1);
    K3D_stop_3D_sample(s);  // its voice stays quiet through the next case's ticks
  }
}

TEST_F(Streaming, MovingCursorReadingsAreTakenAgain) {
  Sample3D* s = with_data(keep(pattern(1000)), 16, 22050);
  scripted::Buffer& voice = voice_of(s);
  // Readings are used in groups of three. The first group spreads from 1000 to 3000 and is
  // rejected; the second moves by 10 in all, and its last reading is the one returned.
  voice.script({{1000, 1100},
                {1500, 1600},
                {3000, 3100},  // moved 2000: again
                {3000, 3100},
                {3005, 3105},
                {3010, 3110}});
  sys.clear_log();
  DWORD play = 0, write = 0;
  ASSERT_EQ(read_cursors(voice.ds_buffer(), &play, &write), 1);
  EXPECT_EQ(play, 3010u);
  EXPECT_EQ(write, 3110u);
  EXPECT_EQ(sys.count("GetCurrentPosition"), 6u);
}

TEST_F(Streaming, CursorReadingsThatNeverSettleFailTheReading) {
  Sample3D* s = with_data(keep(pattern(1000)), 16, 22050);
  scripted::Buffer& voice = voice_of(s);
  std::vector<scripted::Cursors> moving;
  // Each position is 2000 bytes on from the one before, wrapping at the buffer's 32768. The script
  // holds one group of three more than the attempts can use, so the reading gives up while the
  // cursor is still moving.
  for (DWORD i = 0; i < 3 * CURSOR_READ_ATTEMPTS + 3; ++i) moving.push_back({i * 2000 % 32768, 0});
  voice.script(moving);
  DWORD play = 0, write = 0;
  EXPECT_EQ(read_cursors(voice.ds_buffer(), &play, &write), 0);
}

TEST_F(Streaming, FrozenCursorsRestartTheVoiceOncePerStretchWithAWarning) {
  Sample3D* s = with_data(keep(pattern(100000)), 16, 22050);
  scripted::Buffer& voice = voice_of(s);
  K3D_start_3D_sample(s);
  tick();  // 50 ms: the cursors are recorded
  voice.freeze();
  sys.clear_log();
  DebugOutputCapture debug_output;
  // The cursor was last seen to move at 50 ms. At 150 ms only 100 ms have passed, at 200 ms it is
  // 150 and the voice restarts. The wait then begins again from 200, so the second restart comes
  // at 350 ms.
  tick(6);  // 100..350 ms: restarts when more than 128 ms have passed without movement
  const std::string warnings = debug_output.finish();

  const std::string b = voice.name();
  // A restart plays without looping, stops, and plays again with looping, in that order.
  EXPECT_THAT(calls_of(sys.lines(), b, {"Play", "Stop"}),
              ElementsAre(b + ".Play(0, 0, 0)", b + ".Stop()", b + ".Play(0, 0, 1)",
                          b + ".Play(0, 0, 0)", b + ".Stop()", b + ".Play(0, 0, 1)"));
  // The cursors are still frozen, so reading them now gives the values that both warnings printed.
  const DWORD play = voice.cursors().play, write = voice.cursors().write;
  const std::string line =
      "Warning: DirectSound 3D playback reset due to non-moving playback "
      "cursor (buggy sound driver) time: 200 play: " +
      std::to_string(play) + " write: " + std::to_string(write) + ".\n";
  const std::string second =
      "Warning: DirectSound 3D playback reset due to non-moving playback "
      "cursor (buggy sound driver) time: 350 play: " +
      std::to_string(play) + " write: " + std::to_string(write) + ".\n";
  EXPECT_EQ(warnings, line + second);
}

TEST_F(Streaming, BusySlotIsSkippedAndTheMissedCrossingRefilledNextTick) {
  Sample3D* s = with_data(keep(pattern(100000)), 16, 22050);
  scripted::Buffer& voice = voice_of(s);
  voice.set_cursors(100, 700);
  K3D_start_3D_sample(s);
  tick();
  const std::size_t primed = voice.write_count();
  {
    SlotHold hold(*s);
    // The tick must skip a held slot and not wait for it: the hold ends only after the tick
    // returns, so waiting would hang here.
    voice.set_cursors(17000, 17600);
    tick();
    EXPECT_EQ(voice.write_count(), primed);
    // The skipped tick leaves the recorded cursor at 100, which is why the next one still sees the
    // move to 17000 as a crossing.
    EXPECT_EQ(rd(s->last_play_cursor), 100u);
  }
  tick();
  ASSERT_EQ(voice.write_count(), primed + 1);
  EXPECT_EQ(voice.writes().back().offset, 0u);
}

TEST_F(Streaming, SlotLockWaitsForTheHolder) {
  Sample3D* s = allocate();
  std::atomic<bool> released{false};
  std::atomic<bool> got_it_early{false};
  // Declared outside the block so that it can be joined once the hold is gone; a join inside would
  // wait for a thread that is waiting for the slot.
  std::optional<std::thread> waiter;
  {
    SlotHold hold(*s);
    waiter.emplace([&] {
      SlotHold second(*s);
      if (!released) got_it_early = true;
    });
    os_sleep_ms(20);
    // Set before the hold ends, so a waiter that enters in its proper turn sees true. The sleep
    // gives it time to try too early; a late start cannot make the test fail.
    released = true;
  }
  waiter->join();
  EXPECT_FALSE(got_it_early);
  EXPECT_EQ(rd(s->busy), 0);
}

TEST_F(Streaming, LostBufferIsRestoredOnceAndTheCallRepeated) {
  Sample3D* s = with_data(keep(pattern(1000)), 16, 22050);
  sys.inject("Lock", ds::DSERR_BUFFERLOST, 1, voice_of(s).id());
  sys.clear_log();
  K3D_start_3D_sample(s);
  const std::string b = voice_of(s).name();
  // The lost Lock is repeated with the same arguments after one Restore, and the second half then
  // locks at the first try.
  EXPECT_THAT(calls_of(sys.lines(), b, {"Lock", "Restore"}),
              ElementsAre(b + ".Lock(0, 16384, 0) -> DSERR_BUFFERLOST", b + ".Restore()",
                          b + ".Lock(0, 16384, 0) -> 0", b + ".Lock(16384, 16384, 0) -> 0"));
  EXPECT_EQ(sys.count("Restore"), 1u);
}

TEST_F(Streaming, BufferThatStaysLostFailsTheCallInsteadOfSpinning) {
  Sample3D* s = with_data(keep(pattern(1000)), 16, 22050);
  voice_of(s).lose();
  // Restore fails however often it is called, so only the limit on retries can end each call.
  sys.inject("Restore", ds::DSERR_GENERIC, scripted::always, voice_of(s).id());
  sys.clear_log();
  // Stop, rewind, two fills and play each give up after their retries.
  K3D_start_3D_sample(s);
  EXPECT_EQ(sys.count("Restore"), static_cast<std::size_t>(5 * LOST_RETRIES));
  // Starting sets the status to playing even though none of the voice's calls succeeded.
  EXPECT_EQ(rd(s->status), SAMPLE_PLAYING);
}

}  // namespace
