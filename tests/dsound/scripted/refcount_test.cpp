// Reference counts, leaks, over-releases and the host's own objects.
#include <gmock/gmock.h>

#include <memory>
#include <stdexcept>

#include "tests/dsound/scripted/ds_fixture.h"

namespace dstest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using RefcountTest = DsTest;

// A buffer and its 3D interface keep separate counts, and both must reach zero before the buffer
// counts as released.
TEST_F(RefcountTest, EveryInterfaceCountsItsOwnReferences) {
  Voice v = voice();
  EXPECT_EQ(sys.refcount(v.buf), 1);
  EXPECT_EQ(sys.refcount(v.b3d), 1);
  void* p = nullptr;
  // A query made on the 3D interface adds its reference to the buffer, taking it from 1 to 2; the
  // AddRef below makes 3.
  ASSERT_EQ(v.b3d->QueryInterface(ds::IID_IDirectSoundBuffer, &p), ds::DS_OK);
  EXPECT_EQ(p, v.buf);  // from the 3D interface back to its buffer
  EXPECT_EQ(v.buf->AddRef(), 3u);
  // There is one listener object: both queries return the same pointer, and each adds a reference
  // that needs its own Release.
  ds::IDirectSound3DListener* l1 = listener();
  ds::IDirectSound3DListener* l2 = listener();
  EXPECT_EQ(l1, l2);
  EXPECT_EQ(sys.refcount(l1), 2);

  // The listener comes first, then the buffer and its 3D interface, each with the number of
  // references still owed.
  EXPECT_THAT(sys.leaks(),
              ElementsAre("listener: 2 references", "buf1: 3 references", "3d1: 1 reference"));
  EXPECT_EQ(v.buf->Release(), 2u);
  EXPECT_EQ(v.buf->Release(), 1u);
  EXPECT_EQ(v.buf->Release(), 0u);
  EXPECT_EQ(v.b3d->Release(), 0u);
  l1->Release();
  l2->Release();
  EXPECT_TRUE(sys.leaks().empty());
  EXPECT_TRUE(v.handle->released());
  EXPECT_TRUE(sys.over_releases().empty());
  EXPECT_TRUE(sys.host_objects_untouched());
}

TEST_F(RefcountTest, ReleaseAtZeroIsRecordedAndHarmless) {
  Voice v = voice();
  v.b3d->Release();
  v.buf->Release();
  // An extra Release returns 0 and leaves the count at 0; it does not wrap round to a huge
  // unsigned number.
  EXPECT_EQ(v.buf->Release(), 0u);
  EXPECT_EQ(v.b3d->Release(), 0u);
  ds::IDirectSound3DListener* l = listener();
  l->Release();
  EXPECT_EQ(l->Release(), 0u);
  EXPECT_EQ(sys.refcount(v.buf), 0);
  // One entry for each extra Release, in the order made: buffer, 3D interface, listener.
  EXPECT_EQ(sys.over_releases().size(), 3u);
  EXPECT_THAT(sys.over_releases()[0], HasSubstr("buf1"));
  EXPECT_THAT(sys.over_releases()[2], HasSubstr("listener"));
  EXPECT_EQ(v.handle->stream().size(), 0u);  // the handle outlives the buffer
}

TEST_F(RefcountTest, The3DInterfaceKeepsTheBufferAlive) {
  Voice v = voice();
  ASSERT_EQ(v.buf->Play(0, 0, ds::DSBPLAY_LOOPING), ds::DS_OK);
  // Drops the buffer's own count to 0 while the 3D interface still holds 1, so the buffer lives on
  // and keeps playing.
  v.buf->Release();
  EXPECT_FALSE(v.handle->released());
  EXPECT_TRUE(v.handle->playing());
  EXPECT_EQ(v.b3d->SetPosition(1, 2, 3, 0), ds::DS_OK);
  // The buffer interface itself was given back: using it is the client's fault.
  EXPECT_EQ(v.buf->Stop(), ds::DSERR_GENERIC);
  // The refused Stop had no effect.
  EXPECT_TRUE(v.handle->playing());
  ASSERT_EQ(sys.errors().size(), 1u);
  EXPECT_THAT(sys.errors()[0], HasSubstr("buf1.Stop"));

  v.b3d->Release();  // the last reference: the buffer falls silent
  EXPECT_TRUE(v.handle->released());
  EXPECT_FALSE(v.handle->playing());
  // With both counts at zero the 3D interface refuses calls as well, and the last position that
  // was accepted stays readable through the handle.
  EXPECT_EQ(v.b3d->SetPosition(0, 0, 0, 0), ds::DSERR_GENERIC);
  EXPECT_EQ(v.handle->applied_3d().position, (scripted::Vec3{1, 2, 3}));
}

TEST_F(RefcountTest, BufferWithout3DControlHasNo3DInterface) {
  // The flags 0x80A8 lack the 0x10 bit, DSBCAPS_CTRL3D, which kVoiceFlags has.
  ds::IDirectSoundBuffer* b = create(desc(4096, pcm(1, 16, 22050), 0x80A8, ds::DS3DALG_DEFAULT));
  ASSERT_NE(b, nullptr);
  void* p = &p;
  EXPECT_EQ(b->QueryInterface(ds::IID_IDirectSound3DBuffer, &p), ds::E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  // The refused query added no reference, so the single Release below is all that is owed.
  EXPECT_EQ(sys.buffer(1).refcount_3d(), 0);
  EXPECT_EQ(b->Release(), 0u);
}

TEST_F(RefcountTest, AnyCountChangeOnTheHostObjectsIsSeen) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; each gets the System
    // it should touch as an argument.
    void (*touch)(scripted::System& s);
  };
  // The paired AddRef and Release leaves the count where it was and is still noticed, so touches
  // are tracked and not just the final number. A QueryInterface for the object itself is noticed
  // too.
  const Case cases[] = {
      {"ds AddRef", [](scripted::System& s) { s.direct_sound()->AddRef(); }},
      {"ds Release", [](scripted::System& s) { s.direct_sound()->Release(); }},
      {"primary AddRef and Release",
       [](scripted::System& s) {
         s.primary()->AddRef();
         s.primary()->Release();
       }},
      {"ds QueryInterface",
       [](scripted::System& s) {
         void* p = nullptr;
         s.direct_sound()->QueryInterface(ds::IID_IUnknown, &p);
       }},
      {"primary QueryInterface",
       [](scripted::System& s) {
         void* p = nullptr;
         s.primary()->QueryInterface(ds::IID_IDirectSoundBuffer, &p);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new System for each case, so a touch from an earlier case cannot make a later one pass.
    scripted::System s;
    void* p = nullptr;
    s.primary()->QueryInterface(ds::IID_IDirectSound3DListener, &p);  // the listener is fine
    static_cast<ds::IDirectSound3DListener*>(p)->Release();
    EXPECT_TRUE(s.host_objects_untouched());
    c.touch(s);
    EXPECT_FALSE(s.host_objects_untouched());
  }
}

TEST_F(RefcountTest, OutputAdaptorsHandOutTheHostObjectsWithoutReferences) {
  ds::IDirectSound* d = nullptr;
  ds::IDirectSoundBuffer* p = nullptr;
  // The System travels as the first argument because open_output is static; a result of 0 means
  // success.
  ASSERT_EQ(scripted::System::open_output(&sys, &d, &p), 0);
  EXPECT_EQ(d, sys.direct_sound());
  EXPECT_EQ(p, sys.primary());
  EXPECT_TRUE(sys.output_open());
  // Still the host's own single reference: the client borrows both pointers and must not release
  // them.
  EXPECT_EQ(sys.refcount(d), 1);
  scripted::System::close_output(&sys, d, p);
  EXPECT_FALSE(sys.output_open());
  EXPECT_TRUE(sys.host_objects_untouched());

  sys.set_output_available(false);
  // d and p still hold the pointers from the first opening, so the nulls below show that a failed
  // opening clears them.
  EXPECT_NE(scripted::System::open_output(&sys, &d, &p), 0);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(p, nullptr);
}

TEST_F(RefcountTest, ForeignPointersAreRejected) {
  Voice v = voice();
  // A second System that made no buffers, so v.buf is a real interface but not one of its own.
  scripted::System other;
  EXPECT_THROW(other.refcount(v.buf), std::invalid_argument);
  EXPECT_THROW(other.buffer_of(v.buf), std::invalid_argument);
  EXPECT_THROW(sys.buffer_of(nullptr), std::invalid_argument);
  // Only buffer 1 exists. A number that is too high throws out_of_range, unlike a pointer that is
  // not known.
  EXPECT_THROW(sys.buffer(2), std::out_of_range);
  // Looking up by the 3D interface leads to the same handle as looking up by the buffer.
  EXPECT_EQ(&sys.buffer_of_3d(v.b3d), v.handle);
}

TEST(RefcountLifetime, SystemGoesAwayWithReferencesAndLocksOutstanding) {
  // Held by pointer, not taken from the fixture, so that the test can destroy it in its own body
  // and do so at a chosen moment.
  auto sys = std::make_unique<scripted::System>();
  ds::WAVEFORMATEX f = pcm(1, 16, 22050);
  ds::DSBUFFERDESC d{36, kVoiceFlags, 4096, 0, &f, ds::DS3DALG_NO_VIRTUALIZATION};
  ds::IDirectSoundBuffer* b = nullptr;
  ASSERT_EQ(sys->direct_sound()->CreateSoundBuffer(&d, &b, nullptr), ds::DS_OK);
  void* p = nullptr;
  b->QueryInterface(ds::IID_IDirectSound3DBuffer, &p);
  // Reusing p drops the only copy of the 3D interface pointer, so that reference can no longer be
  // given back.
  sys->primary()->QueryInterface(ds::IID_IDirectSound3DListener, &p);
  void* p1 = nullptr;
  DWORD n1 = 0;
  b->Lock(0, 4096, &p1, &n1, nullptr, nullptr, 0);
  b->Play(0, 0, ds::DSBPLAY_LOOPING);
  // The buffer, its 3D interface and the listener, one entry each; the open lock is not a
  // reference and adds none.
  EXPECT_EQ(sys->leaks().size(), 3u);
  // The buffer is locked and playing at this point. Its pointers, p1 among them, must not be used
  // after this line.
  sys.reset();  // a test that fails half-way ends like this; the sanitizers must stay quiet
}

}  // namespace
}  // namespace dstest
