// A sample's life through the loaded module on the virtual clock: data in, streamed out into its
// voice half by half, the end-of-sample callback, the status the application reads meanwhile,
// and the playback controls.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "e2e/module_fixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class SampleRoad : public ModuleTest {};

TEST_F(SampleRoad, FromStartupToUnload) {
  ASSERT_EQ(p.startup(), 0);
  activate(p);
  const auto data = pcm(100000);  // about 2.3 s: many half refills
  H3DSAMPLE s = sample_with(data);
  ASSERT_NE(s, nullptr);
  scripted::Buffer& buf = voice(s);

  p.set_position(s, 3.0f, 0.0f, -4.0f);
  p.set_distances(s, 50.0f, 2.0f);
  EXPECT_EQ(buf.applied_3d().position, (scripted::Vec3{3.0f, 0.0f, -4.0f}));
  EXPECT_EQ(buf.applied_3d().max_distance, 50.0f);
  EXPECT_EQ(buf.applied_3d().min_distance, 2.0f);
  float max_distance = 0, min_distance = 0;
  p.distances(s, &max_distance, &min_distance);
  EXPECT_EQ(max_distance, 50.0f);
  EXPECT_EQ(min_distance, 2.0f);
  EXPECT_EQ(p.set_eos(77, s, &record_eos), nullptr);

  buf.mark();
  p.start(s);
  EXPECT_EQ(p.status(s), SAMPLE_PLAYING);
  EXPECT_EQ(p.offset(s), static_cast<S32>(kVoiceBytes));
  EXPECT_EQ(p.active_count(), 1);
  EXPECT_TRUE(buf.playing());
  EXPECT_TRUE(buf.looping());

  // Until the voice stops, what the application reads agrees with the callback: playing before
  // it, done from the tick that calls it (and no longer counted as active).
  for (int t = 1; t <= 400 && buf.playing(); ++t) {
    tick();
    const bool called = !eos_calls().empty();
    ASSERT_EQ(p.status(s), called ? SAMPLE_DONE : SAMPLE_PLAYING) << "tick " << t;
    ASSERT_EQ(p.active_count(), called ? 0 : 1) << "tick " << t;
  }
  ASSERT_FALSE(buf.playing());
  EXPECT_THAT(eos_calls(), ElementsAre(77u));
  // Seven halves carry the data; three of silence follow, the last of which marks it done.
  EXPECT_EQ(buf.stream_since_mark(), then_silence(data, 10 * kHalf));
  EXPECT_EQ(p.status(s), SAMPLE_DONE);
  EXPECT_EQ(p.offset(s), 100000);
  EXPECT_EQ(buf.cursors().play, 0u);  // rewound

  const std::size_t writes = buf.write_count();
  tick(20);
  EXPECT_EQ(eos_calls().size(), 1u);
  EXPECT_EQ(buf.write_count(), writes);

  p.release(s);
  EXPECT_EQ(p.status(s), SAMPLE_FREE);
  EXPECT_EQ(p.activate(0), 0) << khost_last_error();
  EXPECT_EQ(p.shutdown(), 0);
  unload();
  EXPECT_EQ(khost_provider_count(), 0);
}

TEST_F(SampleRoad, StopThenResumeGoesOnFromTheOffsetStopThenStartBeginsAgainEndSilences) {
  activate(p);
  const auto data = pcm(100000);
  H3DSAMPLE s = sample_with(data);
  scripted::Buffer& buf = voice(s);
  p.start(s);
  tick(20);  // a second: two halves refilled
  p.stop(s);
  EXPECT_EQ(p.status(s), SAMPLE_STOPPED);
  EXPECT_EQ(p.active_count(), 0);
  EXPECT_FALSE(buf.playing());
  EXPECT_EQ(buf.cursors().play, 0u);  // rewound: the halves primed on resume play from the top
  const U32 stopped_at = static_cast<U32>(p.offset(s));
  ASSERT_GT(stopped_at, kVoiceBytes);
  ASSERT_LT(stopped_at, data.size());

  // Nothing streams while stopped.
  const std::size_t writes = buf.write_count();
  tick(20);
  EXPECT_EQ(buf.write_count(), writes);
  EXPECT_EQ(p.offset(s), static_cast<S32>(stopped_at));

  buf.mark();
  p.resume(s);
  EXPECT_EQ(p.status(s), SAMPLE_PLAYING);
  EXPECT_TRUE(buf.playing());
  EXPECT_EQ(p.offset(s), static_cast<S32>(stopped_at + kVoiceBytes));
  ASSERT_TRUE(play_out(buf));
  const std::vector<std::uint8_t> rest(data.begin() + stopped_at, data.end());
  const std::vector<std::uint8_t> heard = buf.stream_since_mark();
  ASSERT_EQ(heard.size() % kHalf, 0u);
  EXPECT_EQ(heard, then_silence(rest, heard.size()));
  EXPECT_EQ(p.status(s), SAMPLE_DONE);

  p.start(s);
  tick(20);
  p.stop(s);
  buf.mark();
  p.start(s);
  EXPECT_EQ(p.offset(s), static_cast<S32>(kVoiceBytes));
  EXPECT_EQ(buf.stream_since_mark(),
            std::vector<std::uint8_t>(data.begin(), data.begin() + kVoiceBytes));

  // End silences it at once and reads done; nothing streams after it.
  tick(10);
  p.end(s);
  EXPECT_EQ(p.status(s), SAMPLE_DONE);
  EXPECT_EQ(p.active_count(), 0);
  EXPECT_FALSE(buf.playing());
  const std::size_t ended_writes = buf.write_count();
  tick(20);
  EXPECT_EQ(buf.write_count(), ended_writes);
}

TEST_F(SampleRoad, LoopCountThreePlaysTheDataThreeTimesAndStartDoesNotRestoreIt) {
  activate(p);
  const auto data = pcm(20000);
  H3DSAMPLE s = sample_with(data);
  scripted::Buffer& buf = voice(s);
  p.set_loop_count(s, 3);
  buf.mark();
  p.start(s);
  EXPECT_EQ(p.loop_count(s), 2);  // the primed halves already wrapped once
  tick(10);                       // the next refill wraps again
  EXPECT_EQ(p.loop_count(s), 1);
  ASSERT_TRUE(play_out(buf));
  EXPECT_EQ(p.loop_count(s), 1);
  EXPECT_EQ(buf.stream_since_mark(), then_silence(concat(concat(data, data), data), 7 * kHalf));

  // The count was used up: started again, the data plays once.
  buf.mark();
  p.start(s);
  ASSERT_TRUE(play_out(buf));
  EXPECT_EQ(buf.stream_since_mark(), then_silence(data, 6 * kHalf));
}

// A 16-bit loop start is rounded up to a whole sample; an 8-bit one, and the loop end, odd or
// not, are taken as given. Seen in the first half: the data up to the loop end, then, after the
// wrap, from the loop start to the end of the data.
TEST_F(SampleRoad, LoopStartIsRoundedToAWholeSampleAndTheLoopEndIsKept) {
  activate(p);
  const auto data = pcm(1000);
  const auto bytes = [&](std::size_t from, std::size_t to) {
    return std::vector<std::uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(from),
                                     data.begin() + static_cast<std::ptrdiff_t>(to));
  };
  struct Case {
    S32 bits;
    S32 start;
    S32 end;
    std::size_t wraps_to;
  };
  const Case cases[] = {
      {16, 1, 601, 2},
      {16, 3, 601, 4},
      {16, 4, 601, 4},
      {8, 3, 601, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + "-bit, loop block " + std::to_string(c.start) + ".." +
                 std::to_string(c.end));
    H3DSAMPLE s = sample_with(data, c.bits);
    p.set_loop_count(s, 2);
    p.set_loop_block(s, c.start, c.end);
    scripted::Buffer& buf = voice(s);
    buf.mark();
    p.start(s);
    const auto expected =
        concat(bytes(0, static_cast<std::size_t>(c.end)), bytes(c.wraps_to, data.size()));
    EXPECT_EQ(buf.stream_since_mark(),
              then_silence(expected, kVoiceBytes, c.bits == 16 ? 0 : 0x80));
    p.release(s);
  }
}

// New data of the same format keeps the voice and does not stop it: the voice is only given
// the new data's rate and goes on playing what it holds, unfed, and the sample reads done, so
// stop passes it by. Only a start (or end, or release) reaches the voice again.
TEST_F(SampleRoad, NewDataOfTheSameFormatWhilePlayingLeavesTheVoiceRunningUnfedUntilTheNextStart) {
  activate(p);
  const auto old_data = pcm(100000);
  auto new_data = pcm(40000);
  std::reverse(new_data.begin(), new_data.end());
  H3DSAMPLE s = sample_with(old_data);
  scripted::Buffer& buf = voice(s);
  p.start(s);
  tick(10);
  const auto calls = [&] { return sys.lines_for(buf.name()).size(); };
  const std::size_t before = calls() + 1;

  ASSERT_EQ(give(p, s, new_data), 1);
  EXPECT_EQ(&voice(s), &buf);
  ASSERT_EQ(calls(), before);
  EXPECT_EQ(sys.lines_for(buf.name()).back(), buf.name() + ".SetFrequency(22050)");
  EXPECT_TRUE(buf.playing());
  EXPECT_EQ(p.status(s), SAMPLE_DONE);
  EXPECT_EQ(p.active_count(), 0);
  EXPECT_EQ(p.length(s), 40000);
  EXPECT_EQ(p.offset(s), 0);

  const std::size_t writes = buf.write_count();
  tick(40);
  EXPECT_EQ(buf.write_count(), writes);
  EXPECT_EQ(calls(), before);
  p.stop(s);
  EXPECT_EQ(calls(), before);
  EXPECT_EQ(p.status(s), SAMPLE_DONE);
  EXPECT_TRUE(buf.playing());

  buf.mark();
  p.start(s);
  const std::vector<std::string> lines = sys.lines_for(buf.name());
  const std::vector<std::string> started(lines.begin() + static_cast<std::ptrdiff_t>(before),
                                         lines.end());
  ASSERT_GE(started.size(), 3u);
  EXPECT_EQ(started[0], buf.name() + ".Stop()");
  EXPECT_EQ(started[1], buf.name() + ".SetCurrentPosition(0)");
  EXPECT_THAT(started.back(), ::testing::StartsWith(buf.name() + ".Play("));
  EXPECT_EQ(p.status(s), SAMPLE_PLAYING);
  EXPECT_EQ(buf.cursors().play, 0u);
  EXPECT_EQ(p.offset(s), static_cast<S32>(kVoiceBytes));
  ASSERT_TRUE(play_out(buf));
  const std::vector<std::uint8_t> heard = buf.stream_since_mark();
  ASSERT_EQ(heard.size() % kHalf, 0u);
  EXPECT_EQ(heard, then_silence(new_data, heard.size()));
}

TEST_F(SampleRoad, StatusReadsDoneOnceTheEstimatedEndHasPassedBeforeTheServiceMarksIt) {
  activate(p);
  const auto data = pcm(20000);
  H3DSAMPLE s = sample_with(data);  // no callback: the status word stays playing
  scripted::Buffer& buf = voice(s);
  p.start(s);
  EXPECT_EQ(p.offset(s), 20000);  // all of it copied at once; only the time is left
  int playing_reads = 0;
  while (p.status(s) == SAMPLE_PLAYING && playing_reads < 100) {
    EXPECT_LT(buf.cursors().play, 20000u) << "reported playing after the voice played the data";
    ++playing_reads;
    tick();
  }
  EXPECT_GT(playing_reads, 1);
  ASSERT_EQ(p.status(s), SAMPLE_DONE);
  EXPECT_GE(buf.cursors().play, 20000u);
  // Not yet marked by the service: the voice still runs and the sample counts as active.
  EXPECT_TRUE(buf.playing());
  EXPECT_EQ(p.active_count(), 1);
  ASSERT_TRUE(play_out(buf));
  EXPECT_EQ(p.status(s), SAMPLE_DONE);
  EXPECT_EQ(p.active_count(), 0);
}

TEST_F(SampleRoad, ActiveCountCountsOnlySamplesThatAreExactlyPlaying) {
  activate(p);
  const auto long_data = pcm(100000);
  const auto short_data = pcm(2000);
  H3DSAMPLE playing = sample_with(long_data);
  H3DSAMPLE signalled = sample_with(short_data);
  H3DSAMPLE stopped = sample_with(long_data);
  H3DSAMPLE done = sample_with(long_data);
  H3DSAMPLE released = sample_with(long_data);
  p.set_eos(5, signalled, &record_eos);
  for (H3DSAMPLE s : {playing, signalled, stopped, released}) p.start(s);
  p.stop(stopped);
  p.release(released);
  tick();  // the short one's end time has passed: its callback fires
  ASSERT_THAT(eos_calls(), ElementsAre(5u));
  EXPECT_TRUE(voice(signalled).playing());  // still on its silent tail
  EXPECT_EQ(p.status(done), SAMPLE_DONE);
  EXPECT_EQ(p.active_count(), 1);
  p.stop(playing);
  EXPECT_EQ(p.active_count(), 0);
}

TEST_F(SampleRoad, EndOfSampleCallbackHandsBackThePreviousOneAndNewDataClearsIt) {
  activate(p);
  const auto data = pcm(2000);
  H3DSAMPLE s = sample_with(data);
  EXPECT_EQ(p.set_eos(1, s, &record_eos), nullptr);
  EXPECT_EQ(p.set_eos(2, s, &other_eos), &record_eos);
  EXPECT_EQ(p.set_eos(3, s, nullptr), &other_eos);
  EXPECT_EQ(p.set_eos(4, s, &record_eos), nullptr);
  ASSERT_EQ(give(p, s, data), 1);
  EXPECT_EQ(p.set_eos(5, s, &record_eos), nullptr);
  // A reallocated slot starts without one too.
  p.release(s);
  ASSERT_EQ(p.allocate(), s);
  EXPECT_EQ(p.set_eos(6, s, &record_eos), nullptr);
  ASSERT_EQ(give(p, s, data), 1);
  EXPECT_EQ(p.set_eos(7, s, &record_eos), nullptr);
  p.start(s);
  ASSERT_TRUE(play_out(voice(s)));
  EXPECT_THAT(eos_calls(), ElementsAre(7u));
}

TEST_F(SampleRoad, StartWithoutDataDoesNothing) {
  activate(p);
  H3DSAMPLE s = allocate(p);
  const std::string name = voice(s).name();
  const std::size_t calls = sys.lines_for(name).size();
  p.start(s);
  p.resume(s);
  EXPECT_EQ(p.status(s), SAMPLE_DONE);
  EXPECT_EQ(p.offset(s), 0);
  EXPECT_EQ(sys.lines_for(name).size(), calls);
  EXPECT_FALSE(voice(s).playing());
}

TEST_F(SampleRoad, RightAfterStartTheOffsetIsTheLengthOrOneVoiceBuffer) {
  activate(p);
  for (U32 length : {1000u, kVoiceBytes, 50000u}) {
    SCOPED_TRACE(length);
    const auto data = pcm(length);
    H3DSAMPLE s = sample_with(data);
    p.start(s);
    EXPECT_EQ(static_cast<U32>(p.offset(s)), std::min(length, kVoiceBytes));
    p.release(s);
  }
}

// Entries that must leave a sample alone in the state it is in: no status change, no copy, no
// DirectSound call on its voice.
TEST_F(SampleRoad, StopAndResumeLeaveSamplesTheyDoNotApplyTo) {
  activate(p);
  const auto long_data = pcm(100000);
  const auto short_data = pcm(2000);
  struct Case {
    const char* what;
    std::function<H3DSAMPLE()> arrange;
    K3D_sample_fn entry;
  };
  const std::vector<Case> cases = {
      {"stop on a sample that is done", [&] { return sample_with(long_data); }, p.stop},
      {"stop on a stopped sample",
       [&] {
         H3DSAMPLE s = sample_with(long_data);
         p.start(s);
         tick(3);
         p.stop(s);
         return s;
       },
       p.stop},
      {"stop on a sample whose callback has fired",
       [&] {
         H3DSAMPLE s = sample_with(short_data);
         p.set_eos(9, s, &record_eos);
         p.start(s);
         for (int i = 0; i < 40 && eos_calls().empty(); ++i) tick();
         EXPECT_THAT(eos_calls(), ElementsAre(9u));
         return s;
       },
       p.stop},
      {"resume on a playing sample",
       [&] {
         H3DSAMPLE s = sample_with(long_data);
         p.start(s);
         tick(3);
         return s;
       },
       p.resume},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    eos_calls().clear();
    H3DSAMPLE s = c.arrange();
    scripted::Buffer& buf = voice(s);
    const U32 status = p.status(s);
    const S32 offset = p.offset(s);
    const bool was_playing = buf.playing();
    const std::size_t calls = sys.lines_for(buf.name()).size();
    c.entry(s);
    EXPECT_EQ(p.status(s), status);
    EXPECT_EQ(p.offset(s), offset);
    EXPECT_EQ(buf.playing(), was_playing);
    const std::vector<std::string> lines = sys.lines_for(buf.name());
    EXPECT_THAT(
        std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(calls), lines.end()),
        IsEmpty());
    if (was_playing) {
      ASSERT_TRUE(play_out(buf));
    }
    EXPECT_LE(eos_calls().size(), 1u);
  }
}

}  // namespace
