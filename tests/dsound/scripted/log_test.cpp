// The call log: its lines, filters and counts, and what counts as a client error.
#include <gmock/gmock.h>

#include "tests/dsound/scripted/ds_fixture.h"

namespace dstest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using LogTest = DsTest;

// Makes one call of many kinds in a fixed order, then compares the whole log, so a new, missing or
// reworded line fails the test.
TEST_F(LogTest, LinesReadLikeTheCallsMade) {
  ds::IDirectSoundBuffer* b =
      create(desc(32768, pcm(1, 16, 22050), 0x380B8, ds::DS3DALG_NO_VIRTUALIZATION));
  ASSERT_NE(b, nullptr);
  void* p = nullptr;
  b->QueryInterface(ds::IID_IDirectSound3DBuffer, &p);
  auto* b3d = static_cast<ds::IDirectSound3DBuffer*>(p);
  ds::IDirectSound3DListener* l = listener();

  b->SetVolume(-2007);
  void *p1 = nullptr, *p2 = nullptr;
  DWORD n1 = 0, n2 = 0;
  // The second half of the buffer, 16384 to 32767, ends exactly at the end and does not wrap; the
  // Unlock line therefore shows 16384 and 0.
  b->Lock(16384, 16384, &p1, &n1, &p2, &n2, 0);
  b->Unlock(p1, n1, p2, n2);
  b3d->SetConeAngles(90, 180, ds::DS3D_DEFERRED);
  b3d->SetPosition(1.5f, -2, 0.25f, ds::DS3D_IMMEDIATE);
  l->CommitDeferredSettings();
  b->Play(0, 0, ds::DSBPLAY_LOOPING);
  advance_ms(100);
  DWORD play = 0, write = 0;
  b->GetCurrentPosition(&play, &write);
  // Makes the Stop that follows fail, so that the log has a failing line to show.
  sys.buffer(1).lose();
  b->Stop();
  b3d->Release();
  b->Release();
  l->Release();

  // The format is printed field by field: tag 1, 1 channel, 22050 Hz, 44100 bytes a second, block
  // 2, 16 bits, extra size 0. Unlock shows sizes and no pointers, which would differ between runs.
  // After 100 ms play is at 4410, and write is 660 bytes, or 330 samples, ahead. Advancing the
  // clock and losing the buffer are the test's own acts and leave no line.
  EXPECT_THAT(
      sys.lines(),
      ElementsAre("ds.CreateSoundBuffer(flags=0x380B8, bytes=32768, fmt=1/1/22050/44100/2/16/0, "
                  "alg={C241333F-1C1B-11D2-94F5-00C04FC28ACA}) -> buf1",
                  "buf1.QueryInterface(IID_IDirectSound3DBuffer) -> 3d1",
                  "primary.QueryInterface(IID_IDirectSound3DListener) -> listener",
                  "buf1.SetVolume(-2007)", "buf1.Lock(16384, 16384, 0) -> 0",
                  "buf1.Unlock(16384, 0)", "3d1.SetConeAngles(90, 180, 1)",
                  "3d1.SetPosition(1.5, -2, 0.25, 0)", "listener.CommitDeferredSettings()",
                  "buf1.Play(0, 0, 1)", "buf1.GetCurrentPosition() -> 4410, 5070",
                  "buf1.Stop() -> DSERR_BUFFERLOST", "3d1.Release() -> 0", "buf1.Release() -> 0",
                  "listener.Release() -> 0"));

  // The same calls as records, counted from 0: 3 is SetVolume, 6 SetConeAngles and 11 the failed
  // Stop.
  const auto calls = sys.log();
  ASSERT_EQ(calls.size(), 15u);
  EXPECT_EQ(calls[3].kind, scripted::Kind::Buffer);
  EXPECT_EQ(calls[3].object_id, 1);
  EXPECT_EQ(calls[3].method, "SetVolume");
  EXPECT_EQ(calls[3].args, "-2007");
  EXPECT_EQ(calls[11].result, ds::DSERR_BUFFERLOST);
  EXPECT_EQ(calls[6].kind, scripted::Kind::Buffer3D);
  EXPECT_EQ(calls[6].object_id, 1);
}

TEST_F(LogTest, CountsAndFiltersUseMethodPatterns) {
  Voice a = voice(), b = voice();
  ds::IDirectSound3DListener* l = listener();
  a.b3d->SetPosition(1, 0, 0, 0);
  b.b3d->SetPosition(2, 0, 0, 0);
  l->SetPosition(3, 0, 0, 0);
  a.buf->SetVolume(-1);
  b.buf->SetVolume(-2);

  // A bare method name adds up all kinds of object: two 3D buffers and the listener. The prefixes
  // below split the same three calls.
  EXPECT_EQ(sys.count("SetPosition"), 3u);
  EXPECT_EQ(sys.count("3d.SetPosition"), 2u);
  EXPECT_EQ(sys.count("3d2.SetPosition"), 1u);
  EXPECT_EQ(sys.count("listener.SetPosition"), 1u);
  EXPECT_EQ(sys.count("buf1.SetVolume"), 1u);
  // One query from each voice() and one from listener(), which asks the primary.
  EXPECT_EQ(sys.count("QueryInterface"), 3u);
  EXPECT_EQ(sys.count("Release"), 0u);
  // A known method that was not called counts 0, as Release does above, but a misspelt one throws;
  // otherwise a typing slip would pass as "not called".
  EXPECT_THROW(sys.count("SetPositoin"), std::invalid_argument);

  // The query that produced 3d2 is logged under buf2, the object it was made on, so it is not
  // listed here.
  EXPECT_THAT(sys.lines_for("3d2"), ElementsAre("3d2.SetPosition(2, 0, 0, 0)"));
  EXPECT_EQ(sys.lines_for("buf").size(), 4u);  // two QueryInterface, two SetVolume
  EXPECT_THAT(sys.lines_for("listener"), ElementsAre("listener.SetPosition(3, 0, 0, 0)"));
  // The predicate sees the arguments as the text that was logged, without brackets.
  const auto quiet = sys.filter([](const scripted::Call& c) { return c.args == "-2"; });
  ASSERT_EQ(quiet.size(), 1u);
  EXPECT_EQ(quiet[0].object, "buf2");

  sys.clear_log();
  EXPECT_TRUE(sys.log().empty());
  EXPECT_EQ(sys.buffer_count(), 2u);  // only the log went
  l->Release();
}

TEST_F(LogTest, UnsupportedAndRefusedCallsAreClientErrorsInjectedOnesAreNot) {
  Voice v = voice();
  LONG pan = 0;
  EXPECT_EQ(v.buf->GetPan(&pan), ds::DSERR_UNSUPPORTED);
  EXPECT_EQ(sys.direct_sound()->SetCooperativeLevel(nullptr, ds::DSSCL_PRIORITY),
            ds::DSERR_UNSUPPORTED);
  EXPECT_EQ(v.buf->SetVolume(1), ds::DSERR_INVALIDPARAM);
  // The same code as the real refusal above, this time for a valid volume. Only the real one may
  // appear in errors().
  sys.inject("SetVolume", ds::DSERR_INVALIDPARAM);
  EXPECT_EQ(v.buf->SetVolume(-1), ds::DSERR_INVALIDPARAM);

  // Flags of 0 ask for no controls, so the buffer is created but its volume and frequency calls
  // are refused. It is the second buffer, hence buf2 below.
  ds::IDirectSoundBuffer* plain = create(desc(4096, pcm(1, 16, 22050), 0, ds::DS3DALG_DEFAULT));
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->SetVolume(-1), ds::DSERR_CONTROLUNAVAIL);  // made without CTRLVOLUME
  EXPECT_EQ(plain->SetFrequency(8000), ds::DSERR_CONTROLUNAVAIL);
  plain->Release();

  // Listed in call order. "unsupported" marks methods the scripted objects do not serve, "refused"
  // those they serve but turned down for these arguments or this buffer.
  EXPECT_THAT(sys.errors(),
              ElementsAre("unsupported: buf1.GetPan() -> DSERR_UNSUPPORTED",
                          "unsupported: ds.SetCooperativeLevel(2) -> DSERR_UNSUPPORTED",
                          "refused: buf1.SetVolume(1) -> DSERR_INVALIDPARAM",
                          "refused: buf2.SetVolume(-1) -> DSERR_CONTROLUNAVAIL",
                          "refused: buf2.SetFrequency(8000) -> DSERR_CONTROLUNAVAIL"));
  EXPECT_THAT(sys.log_text(), HasSubstr("buf1.GetPan() -> DSERR_UNSUPPORTED\n"));
}

TEST(ResultNames, KnownCodesByNameOthersInHex) {
  EXPECT_EQ(scripted::result_name(0), "0");
  EXPECT_EQ(scripted::result_name(ds::DSERR_BUFFERLOST), "DSERR_BUFFERLOST");
  EXPECT_EQ(scripted::result_name(ds::DS_NO_VIRTUALIZATION), "DS_NO_VIRTUALIZATION");
  // A code without a name is printed as eight hex digits. The cast is there because the value is
  // too large for a signed 32-bit HRESULT.
  EXPECT_EQ(scripted::result_name(static_cast<HRESULT>(0x88780000u)), "0x88780000");
  EXPECT_EQ(scripted::guid_text(ds::DS3DALG_HRTF_FULL), "{C2413340-1C1B-11D2-94F5-00C04FC28ACA}");
}

}  // namespace
}  // namespace dstest
