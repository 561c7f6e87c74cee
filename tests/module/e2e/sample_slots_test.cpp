// Sample handles and sample data through the loaded module: which slot allocation hands out,
// what a slot keeps across release, which descriptors are refused, and when new data makes a
// new voice.
#include <string>
#include <vector>

#include "e2e/module_fixture.h"

namespace {

// The provider counts from 0 and indexes api; slots is how many allocations must succeed before
// the first null. The test frees handles 5 and 9, so slots has to be at least 10.
struct Capacity {
  int provider;
  int slots;
};

class SampleSlots : public ModuleTest, public ::testing::WithParamInterface<Capacity> {};

TEST_P(SampleSlots, HandedOutLowestFirstUntilExhaustedThenFreedSlotsComeBackLowestFirst) {
  K3DClient& c = api[GetParam().provider];
  const int capacity = GetParam().slots;
  activate(c);
  std::vector<H3DSAMPLE> handles;
  for (int i = 0; i < capacity; ++i) {
    H3DSAMPLE h = c.allocate();
    ASSERT_NE(h, nullptr) << "slot " << i << ": " << khost_last_error();
    handles.push_back(h);
  }
  // Slots are one table: lowest index first means equally spaced, rising addresses.
  const auto at = [&](int i) { return reinterpret_cast<std::uintptr_t>(handles[i]); };
  // The differences are unsigned. In an evenly spaced falling table each would wrap to the same
  // huge value and the loop would pass, so the first step is checked to be upward.
  ASSERT_GT(at(1), at(0));
  for (int i = 1; i < capacity; ++i) EXPECT_EQ(at(i) - at(i - 1), at(1) - at(0)) << i;
  EXPECT_EQ(sys.buffer_count(), static_cast<std::size_t>(capacity) + 1);  // the probe too

  khost_clear_error();
  EXPECT_EQ(c.allocate(), nullptr);
  EXPECT_STREQ(khost_last_error(), "");  // running out is not reported

  // The higher slot is freed first, and 5 still comes back before 9: the search goes by index, not
  // by which was freed first.
  c.release(handles[9]);
  c.release(handles[5]);
  EXPECT_EQ(c.allocate(), handles[5]);
  EXPECT_EQ(c.allocate(), handles[9]);
  EXPECT_EQ(c.allocate(), nullptr);
  EXPECT_EQ(sys.buffer_count(), static_cast<std::size_t>(capacity) + 1);  // voices reused
}

INSTANTIATE_TEST_SUITE_P(EachProvider, SampleSlots,
                         ::testing::Values(Capacity{0, 64}, Capacity{1, 32}, Capacity{2, 32}),
                         [](const auto& param_info) {
                           return "provider" + std::to_string(param_info.param.provider + 1);
                         });

class SampleData : public ModuleTest {};

TEST_F(SampleData, AReleasedSlotComesBackWithItsVoiceAndItsThreeDValues) {
  activate(p);
  const auto data = pcm(4000);
  H3DSAMPLE s = sample_with(data, 16, 11025);
  scripted::Buffer& buf = voice(s);
  p.set_position(s, 1.0f, 2.0f, 3.0f);
  p.set_velocity_vector(s, 0.5f, 0.0f, -0.25f);
  p.set_orientation(s, 0.0f, 0.0f, -1.0f, 0.0f, 1.0f, 0.0f);
  p.set_distances(s, 80.0f, 4.0f);
  p.set_cone(s, 90.0f, 180.0f, 0.5f);
  p.set_obstruction(s, 0.25f);
  p.set_occlusion(s, 0.5f);
  p.set_exclusion(s, 0.125f);
  p.set_volume(s, 0.5f);
  p.set_playback_rate(s, 11025);
  p.set_loop_count(s, 4);
  p.set_offset(s, 100);
  // Taken after the last setter and before the release, to show at the end that release and
  // reallocation left the buffer's own settings as they were.
  const scripted::Params3D params = buf.applied_3d();
  const LONG buffer_volume = buf.volume();
  const std::size_t buffers = sys.buffer_count();
  // Playing when released, so that the stop and the rewind checked below come from the release
  // itself.
  p.start(s);
  tick(3);

  p.release(s);
  EXPECT_FALSE(buf.playing());
  EXPECT_EQ(buf.cursors().play, 0u);
  const std::size_t writes = buf.write_count();
  tick(10);
  EXPECT_EQ(buf.write_count(), writes);
  EXPECT_EQ(p.status(s), SAMPLE_FREE);
  // The getters read 0 for a free slot whatever it still holds: obstruction gives 0 here and its
  // 0.25 again after the next allocation.
  EXPECT_EQ(p.volume(s), 0.0f);
  EXPECT_EQ(p.playback_rate(s), 0);
  EXPECT_EQ(p.offset(s), 0);
  EXPECT_EQ(p.length(s), 0);
  EXPECT_EQ(p.loop_count(s), 0);
  EXPECT_EQ(p.obstruction(s), 0.0f);
  khost_clear_error();
  EXPECT_EQ(give(p, s, data), 0);  // a free slot takes no data, and says nothing
  EXPECT_STREQ(khost_last_error(), "");

  ASSERT_EQ(p.allocate(), s);
  EXPECT_EQ(&voice(s), &buf);
  EXPECT_EQ(sys.buffer_count(), buffers);
  // The playback fields start over...
  EXPECT_EQ(p.status(s), SAMPLE_DONE);
  EXPECT_EQ(p.volume(s), 1.0f);
  // The field goes back to 22050 while the buffer, not told, still runs at 11025, as the last
  // check shows. Volume parts in the same way: 1.0 in the slot, the earlier level in the buffer.
  EXPECT_EQ(p.playback_rate(s), 22050);
  EXPECT_EQ(p.offset(s), 0);
  EXPECT_EQ(p.length(s), 0);
  EXPECT_EQ(p.loop_count(s), 1);
  // ...the 3D values stay, and so does what the buffer was last told.
  float x = 0, y = 0, z = 0;
  p.position(s, &x, &y, &z);
  EXPECT_EQ((scripted::Vec3{x, y, z}), (scripted::Vec3{1.0f, 2.0f, 3.0f}));
  p.velocity(s, &x, &y, &z);
  EXPECT_EQ((scripted::Vec3{x, y, z}), (scripted::Vec3{0.5f, 0.0f, -0.25f}));
  float fx = 0, fy = 0, fz = 0, ux = 0, uy = 0, uz = 0;
  p.orientation(s, &fx, &fy, &fz, &ux, &uy, &uz);
  EXPECT_EQ((scripted::Vec3{fx, fy, fz}), (scripted::Vec3{0.0f, 0.0f, -1.0f}));
  float max_distance = 0, min_distance = 0;
  p.distances(s, &max_distance, &min_distance);
  EXPECT_EQ(max_distance, 80.0f);
  EXPECT_EQ(min_distance, 4.0f);
  float inner = 0, outer = 0, outer_volume = 0;
  p.cone(s, &inner, &outer, &outer_volume);
  EXPECT_EQ(inner, 90.0f);
  EXPECT_EQ(outer, 180.0f);
  EXPECT_EQ(outer_volume, 0.5f);
  EXPECT_EQ(p.obstruction(s), 0.25f);
  EXPECT_EQ(p.occlusion(s), 0.5f);
  EXPECT_EQ(p.exclusion(s), 0.125f);
  EXPECT_EQ(buf.applied_3d(), params);
  EXPECT_EQ(buf.volume(), buffer_volume);
  EXPECT_EQ(buf.frequency(), 11025u);
}

struct Refusal {
  const char* what;
  // When set, a null pointer is passed and info is ignored.
  bool null_descriptor;
  K3DSampleInfo info;
  const char* text;
};

TEST_F(SampleData, RefusedDescriptorsChangeNothing) {
  activate(p);
  const auto old_data = pcm(1000);
  const auto new_data = pcm(4000);
  const void* d = new_data.data();
  const Refusal refusals[] = {
      {"format tag 2", false, {2, d, 4000, 44100, 16, 1}, "Not linear PCM data"},
      {"two channels", false, {1, d, 4000, 44100, 16, 2}, "Not monaural data"},
      {"the format is looked at first", false, {2, d, 4000, 44100, 16, 2}, "Not linear PCM data"},
      {"no descriptor", true, {}, "Null sample descriptor"},
      {"12 bits", false, {1, d, 4000, 44100, 12, 1}, "Not 8- or 16-bit data"},
      {"0 bits", false, {1, d, 4000, 44100, 0, 1}, "Not 8- or 16-bit data"},
      {"a rate of 0", false, {1, d, 4000, 0, 16, 1}, "Sample rate of 0 Hz"},
  };
  // The values set here differ from those of a fresh slot, so a refusal that reset one would show.
  // The rows share this slot without a new set-up between them.
  H3DSAMPLE s = sample_with(old_data, 16, 11025);
  p.set_loop_count(s, 2);
  p.set_offset(s, 10);
  p.set_eos(3, s, &record_eos);
  scripted::Buffer& buf = voice(s);
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    khost_clear_error();
    // Counts the calls on the whole scripted system, not just on this voice, so a refusal that
    // made another buffer would be caught too.
    const std::size_t calls = sys.log().size();
    EXPECT_EQ(p.set_data(s, r.null_descriptor ? nullptr : &r.info), 0);
    EXPECT_STREQ(khost_last_error(), r.text);
    EXPECT_EQ(sys.log().size(), calls);
    EXPECT_EQ(p.status(s), SAMPLE_DONE);
    EXPECT_EQ(p.length(s), 1000);
    EXPECT_EQ(p.playback_rate(s), 11025);
    EXPECT_EQ(p.offset(s), 10);
    EXPECT_EQ(p.loop_count(s), 2);
    EXPECT_EQ(&voice(s), &buf);
    // set_eos hands back the callback it replaces. Setting the same one both checks it and leaves
    // it in place for the next row.
    EXPECT_EQ(p.set_eos(3, s, &record_eos), &record_eos);  // the callback was kept
  }
}

TEST_F(SampleData, EightBitDataReplacesTheVoiceSixteenBitAtAnotherRateKeepsItAtTheNewRate) {
  activate(p);
  H3DSAMPLE s = allocate(p);
  scripted::Buffer& first = voice(s);
  EXPECT_EQ(first.format().rate, 22050u);

  const auto sixteen = pcm(4000);
  ASSERT_EQ(give(p, s, sixteen, 16, 44100), 1);
  // Both formats are 16-bit, so the voice is kept and its frequency moves to 44100; the format it
  // was made with stays at 22050.
  EXPECT_EQ(&voice(s), &first);
  EXPECT_EQ(sys.buffer_count(), 2u);  // the probe and this voice
  EXPECT_EQ(p.playback_rate(s), 44100);
  EXPECT_EQ(first.frequency(), 44100u);  // the kept voice plays the new data at its rate
  EXPECT_EQ(first.format().rate, 22050u);

  const auto eight = pcm(3000);
  ASSERT_EQ(give(p, s, eight, 8, 11025), 1);
  scripted::Buffer& second = voice(s);
  ASSERT_NE(&second, &first);
  EXPECT_TRUE(first.released());
  EXPECT_EQ(second.format().bits, 8);
  EXPECT_EQ(second.format().rate, 11025u);
  // 0x80 is the middle of unsigned 8-bit data, so a new 8-bit voice holds silence; zeros would be
  // the lowest level.
  EXPECT_EQ(second.bytes(), std::vector<std::uint8_t>(kVoiceBytes, 0x80));

  // Marked before the start, because start itself already writes the first halves.
  second.mark();
  p.start(s);
  ASSERT_TRUE(play_out(second));
  EXPECT_EQ(second.stream_since_mark(), then_silence(eight, 6 * kHalf, 0x80));
}

// A format change whose voice cannot be made still takes the data: the slot keeps it with no
// voice at all, starts without touching DirectSound, and gets a voice again with its next data.
TEST_F(SampleData, NewDataWhoseVoiceCannotBeMadeIsKeptAndStartsWithoutADirectSoundCall) {
  activate(p);
  H3DSAMPLE s = sample_with(pcm(4000), 16, 22050);
  scripted::Buffer& first = voice(s);
  const auto eight = pcm(3000);
  // Injected only after the first voice exists, so it hits the creation that the change to 8 bits
  // calls for. It is used up there: the later give() succeeds.
  sys.inject("ds.CreateSoundBuffer", ds::DSERR_OUTOFMEMORY);
  khost_clear_error();
  // A 0 here does not mean that nothing changed, as it does for a refused descriptor: the length
  // and rate below are already the new ones.
  EXPECT_EQ(give(p, s, eight, 8, 11025), 0);
  EXPECT_STREQ(khost_last_error(), "Could not create secondary DS buffer");
  EXPECT_TRUE(first.released());
  EXPECT_EQ(p.sample_query_attribute(s, K3D_SAMPLE_ATTR_DS_BUFFER), 0);
  EXPECT_EQ(p.length(s), 3000);
  EXPECT_EQ(p.playback_rate(s), 11025);
  EXPECT_EQ(p.status(s), SAMPLE_DONE);

  const std::size_t calls = sys.log().size();
  // With no voice to fill, start still marks the slot playing, but the offset stays at 0, where a
  // slot with a voice would stand at 3000 at once.
  p.start(s);
  EXPECT_EQ(p.status(s), SAMPLE_PLAYING);
  EXPECT_EQ(p.offset(s), 0);  // nothing was copied anywhere
  EXPECT_EQ(sys.log().size(), calls) << sys.log_text();

  // Bits and rate equal what the slot already holds, yet a voice is made: having none is reason
  // enough, not just a change of format.
  ASSERT_EQ(give(p, s, eight, 8, 11025), 1) << khost_last_error();
  scripted::Buffer& second = voice(s);
  ASSERT_NE(&second, &first);
  EXPECT_EQ(second.format().bits, 8);
  EXPECT_EQ(second.format().rate, 11025u);
  second.mark();
  p.start(s);
  ASSERT_TRUE(play_out(second));
  EXPECT_EQ(second.stream_since_mark(), then_silence(eight, 6 * kHalf, 0x80));
}

}  // namespace
