// Voice buffers: what DirectSound is asked for, when a voice is kept or replaced, and what a
// failed creation leaves behind.
#include <gmock/gmock.h>

#include "provider_fixture.h"

namespace {

// Gives a test an activated provider, because allocating a sample creates its voice at once. Tests
// then force or avoid a further creation through give(): the voice from allocation is 16-bit, so
// asking for 8 bits needs a new buffer, while asking for 16 bits only changes the playback rate.
// Results are read from the provider's voice list, the host's block count and the scripted
// DirectSound.
class Voices : public ProviderTest {
 protected:
  void SetUp() override {
    ProviderTest::SetUp();
    activate();
  }
  // Returns the entry's own result, 1 on success and 0 when no voice could be made, so callers
  // must check it. The length passed is the full 4000 bytes whatever the width: 4000 samples at 8
  // bits, 2000 at 16.
  S32 give(Sample3D* s, int bits, U32 rate) {
    K3DSampleInfo info{1, data, sizeof data, rate, bits, 1};
    return K3D_set_3D_sample_data(p, s, &info);
  }
  std::uint8_t data[4000] = {};
};

struct FormatCase {
  int bits;
  U32 rate;
  U32 avg_bytes;
  std::uint16_t block_align;
  // 8-bit PCM is unsigned with its midpoint at 0x80, while 16-bit PCM is signed and rests at 0.
  std::uint8_t silence;
};

class VoiceFormats : public Voices, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(VoiceFormats, NewVoiceHasTheSlotsFormatAndIsFilledWithSilence) {
  const FormatCase& c = GetParam();
  Sample3D* s = allocate();
  if (c.bits == 16 && c.rate == 22050) {
    // Allocation itself makes a 16-bit 22050 Hz voice.
  } else {
    ASSERT_EQ(give(s, c.bits, c.rate), 1);
  }
  const scripted::Buffer& v = voice_of(s);
  const scripted::Format f = v.format();
  EXPECT_EQ(f.tag, 1);
  EXPECT_EQ(f.channels, 1);
  EXPECT_EQ(f.rate, c.rate);
  EXPECT_EQ(f.avg_bytes, c.avg_bytes);
  EXPECT_EQ(f.block_align, c.block_align);
  EXPECT_EQ(f.bits, c.bits);
  EXPECT_EQ(f.extra, 0);
  // The size is fixed in bytes, not in time: 32768 bytes last about 3 s at 8-bit 11025 Hz but 0.74
  // s at 16-bit 22050 Hz.
  EXPECT_EQ(v.size(), 32768u);
  EXPECT_EQ(v.algorithm(), ds::DS3DALG_NO_VIRTUALIZATION);
  EXPECT_EQ(v.bytes(), std::vector<std::uint8_t>(32768, c.silence));
}

INSTANTIATE_TEST_SUITE_P(Table, VoiceFormats,
                         ::testing::Values(FormatCase{8, 11025, 11025, 1, 0x80},
                                           FormatCase{16, 22050, 44100, 2, 0},
                                           FormatCase{8, 44100, 44100, 1, 0x80}));

TEST_F(Voices, FlagsFollowMuteAtMaximumWhenTheBufferIsMade) {
  Sample3D* first = allocate();
  EXPECT_EQ(voice_of(first).flags(), 0x380B8u);
  const S32 off = 0;
  K3D_set_provider_preference(p, K3D_PREF_MUTE_AT_MAX, &off);
  Sample3D* second = allocate();
  // Differs from the first value only in bit 0x20000, the one the preference controls.
  EXPECT_EQ(voice_of(second).flags(), 0x180B8u);
  // Changing the preference does not remake a voice that already exists.
  EXPECT_EQ(voice_of(first).flags(), 0x380B8u);
}

TEST_F(Voices, SameWidthAtAnotherRateKeepsTheVoiceAtTheNewRateAnotherWidthReplacesIt) {
  Sample3D* s = allocate();
  VoiceBuffer* original = rd(s->voice);
  ASSERT_EQ(give(s, 16, 44100), 1);
  EXPECT_EQ(rd(s->voice), original);
  // The buffer keeps the format it was created with; only its playback frequency follows the data.
  EXPECT_EQ(voice_of(s).format().rate, 22050u);
  EXPECT_EQ(voice_of(s).frequency(), 44100u);
  for (U32 edge : {100u, 100000u}) {
    ASSERT_EQ(give(s, 16, edge), 1);
    EXPECT_EQ(voice_of(s).frequency(), edge);
  }

  ASSERT_EQ(give(s, 8, 11025), 1);
  VoiceBuffer* replaced = rd(s->voice);
  ASSERT_NE(replaced, original);
  // The old record stays behind the new head, released and ownerless.
  EXPECT_EQ(p.voice_list, replaced);
  EXPECT_EQ(replaced->next, original);
  EXPECT_EQ(rd(replaced->owner), s);
  EXPECT_EQ(rd(original->owner), nullptr);
  EXPECT_EQ(rd(original->ds_buffer), nullptr);
  EXPECT_EQ(rd(original->ds_3d_buffer), nullptr);
  // The old record's pointers are null by now, so its buffer has to be looked up by number.
  EXPECT_TRUE(sys.buffer(2).released());
}

TEST_F(Voices, RecordsGivenUpEarlierAreFreedAtTheNextCreation) {
  Sample3D* s = allocate();
  const int blocks = khost_blocks_outstanding();
  // Even passes ask for 8 bits and odd ones for 16, starting from a 16-bit voice, so each pass
  // changes the width and makes a new voice.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(give(s, i % 2 ? 16 : 8, 22050), 1);
  // The live voice and the one given up last.
  EXPECT_EQ(khost_blocks_outstanding(), blocks + 1);
  int listed = 0;
  for (VoiceBuffer* v = p.voice_list; v; v = v->next) ++listed;
  EXPECT_EQ(listed, 2);
}

TEST_F(Voices, WithoutTheHostLockGivenUpRecordsWaitForACreationUnderIt) {
  // Unlocked, another thread may hold any of them: none is freed.
  Sample3D* s = allocate();
  const int blocks = khost_blocks_outstanding();
  khost_set_preference(KSN_PREF_LOCK_PROTECTION, 0);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(give(s, i % 2 ? 16 : 8, 22050), 1);
  // Ten creations add ten records to the one already counted in the baseline.
  EXPECT_EQ(khost_blocks_outstanding(), blocks + 10);
  khost_set_preference(KSN_PREF_LOCK_PROTECTION, 1);
  // The loop ended on 16 bits, so 8 bits forces a creation. Of the twelve records then made, the
  // ten given up earlier are freed; the new one and the one just replaced remain, one above the
  // baseline.
  ASSERT_EQ(give(s, 8, 22050), 1);
  EXPECT_EQ(khost_blocks_outstanding(), blocks + 1);
}

struct CreationFailure {
  const char* method;
  const char* text;
};

class VoiceCreationFailures : public Voices,
                              public ::testing::WithParamInterface<CreationFailure> {};

TEST_P(VoiceCreationFailures, LeaveTheListUnchangedAndTheSlotWithoutAVoice) {
  Sample3D* s = allocate();
  VoiceBuffer* head = p.voice_list;
  const int blocks = khost_blocks_outstanding();
  // The method's first letter picks the error: "ds." calls fail for lack of memory, "buf." calls
  // for a missing interface.
  sys.inject(GetParam().method,
             GetParam().method[0] == 'd' ? ds::DSERR_OUTOFMEMORY : ds::E_NOINTERFACE);
  EXPECT_EQ(give(s, 8, 22050), 0);
  EXPECT_STREQ(khost_last_error(), GetParam().text);
  EXPECT_EQ(rd(s->voice), nullptr);
  // The slot stays allocated, unlike a failure during allocation, which leaves it SAMPLE_FREE.
  EXPECT_EQ(rd(s->status), SAMPLE_DONE);
  EXPECT_EQ(p.voice_list, head);
  // The voice that did not fit is gone, the failed record was given back.
  EXPECT_EQ(rd(head->owner), nullptr);
  EXPECT_EQ(khost_blocks_outstanding(), blocks);
  // No slot holds a voice now, so every buffer, the refused one included, is released.
  for (scripted::Buffer* b : sys.buffers()) EXPECT_TRUE(b->released()) << b->name();
}

INSTANTIATE_TEST_SUITE_P(Table, VoiceCreationFailures,
                         ::testing::Values(CreationFailure{"ds.CreateSoundBuffer",
                                                           "Could not create secondary DS buffer"},
                                           CreationFailure{
                                               "buf.QueryInterface",
                                               "Could not obtain IDirectSound3DBuffer interface"}));

TEST_F(Voices, FailedCreationAtAllocationLeavesTheSlotFree) {
  sys.inject("ds.CreateSoundBuffer", ds::DSERR_OUTOFMEMORY);
  EXPECT_EQ(K3D_allocate_3D_sample_handle(p), nullptr);
  EXPECT_STREQ(khost_last_error(), "Could not create secondary DS buffer");
  EXPECT_EQ(rd(p.slots[0].status), SAMPLE_FREE);
  EXPECT_EQ(p.voice_list, nullptr);
  // The injected failure is spent on the first attempt, so a retry succeeds and gets the same
  // slot.
  EXPECT_EQ(allocate(), &p.slots[0]);
}

TEST_F(Voices, RecordTheAllocatorCannotSupplyFailsWithoutTouchingDirectSound) {
  khost_fail_allocation(1);
  // Clears the calls made during set-up, so the count below covers this allocation alone.
  sys.clear_log();
  EXPECT_EQ(K3D_allocate_3D_sample_handle(p), nullptr);
  EXPECT_EQ(sys.count("CreateSoundBuffer"), 0u);
  EXPECT_STRNE(khost_last_error(), "");
  EXPECT_EQ(rd(p.slots[0].status), SAMPLE_FREE);
}

TEST_F(Voices, PlayWithoutAVoiceChangesNothing) {
  Sample3D* s = voiceless();
  // Arbitrary nonzero values, so that a reset to zero would show.
  wr(s->last_play_cursor, 123);
  wr(s->tail_fills, 2);
  voice_play(*s);
  EXPECT_EQ(rd(s->last_play_cursor), 123u);
  EXPECT_EQ(rd(s->tail_fills), 2);
}

}  // namespace
