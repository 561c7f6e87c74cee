// Injected results and the lost state.
#include <cstring>
#include <functional>
#include <stdexcept>

#include "tests/dsound/scripted/ds_fixture.h"

namespace dstest {
namespace {

using FaultTest = DsTest;

// Runs one Lock and Unlock pair over the first 16 bytes and folds both results into one. A
// negative result from Lock returns at once, as there is then no region to hand back; success
// codes, including positive ones, go on to Unlock, whose result is returned.
HRESULT lock_and_unlock(ds::IDirectSoundBuffer* b) {
  void *p1 = nullptr, *p2 = nullptr;
  DWORD n1 = 0, n2 = 0;
  const HRESULT hr = b->Lock(0, 16, &p1, &n1, &p2, &n2, 0);
  if (hr < 0) return hr;
  return b->Unlock(p1, n1, p2, n2);
}

// Three lifetimes side by side: one call when no count is given, a fixed count of three, and no
// end until the injections are cleared.
TEST_F(FaultTest, InjectionsRunForTheirNumberOfCalls) {
  Voice v = voice();
  sys.inject("Lock", ds::DSERR_BUFFERLOST);
  sys.inject("SetVolume", ds::DSERR_GENERIC, 3);
  sys.inject("Play", ds::DSERR_OUTOFMEMORY, scripted::always);
  // Counts injections still waiting, not the failures they will cause: one call, three calls and
  // endless make 3.
  EXPECT_EQ(sys.injections_left(), 3u);

  // Both outputs start with junk, so the null and the zero below prove that the failing Lock wrote
  // them.
  void* p1 = &p1;
  DWORD n1 = 7;
  EXPECT_EQ(v.buf->Lock(0, 16, &p1, &n1, nullptr, nullptr, 0), ds::DSERR_BUFFERLOST);
  EXPECT_EQ(p1, nullptr);
  EXPECT_EQ(n1, 0u);
  // The single Lock injection was used up above, so this pair reaches the real buffer.
  EXPECT_EQ(lock_and_unlock(v.buf), ds::DS_OK);

  // -100, -200 and -300 are all valid volumes, so only the injection can explain the failures.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(v.buf->SetVolume(-100 * (i + 1)), ds::DSERR_GENERIC);
  EXPECT_EQ(v.handle->volume(), 0);  // a failure has no effect
  EXPECT_EQ(v.buf->SetVolume(-400), ds::DS_OK);
  EXPECT_EQ(v.handle->volume(), -400);

  for (int i = 0; i < 20; ++i) EXPECT_EQ(v.buf->Play(0, 0, 1), ds::DSERR_OUTOFMEMORY);
  EXPECT_FALSE(v.handle->playing());
  // Lock's and SetVolume's injections have run out; Play's does not count down and stays until it
  // is cleared.
  EXPECT_EQ(sys.injections_left(), 1u);
  sys.clear_injections();
  EXPECT_EQ(v.buf->Play(0, 0, 1), ds::DS_OK);
  // The 24 injected failures (1 Lock, 3 SetVolume, 20 Play) are not held against the client.
  EXPECT_TRUE(sys.errors().empty());
}

// Buffers are numbered from 1 in order of creation, so a is buffer 1 and b is buffer 2.
TEST_F(FaultTest, InjectionsTargetOneBufferOrAnyOfAKind) {
  Voice a = voice(), b = voice();
  ds::IDirectSound3DListener* l = listener();
  // The last argument narrows an unqualified name to buffer 2, as the "buf1." prefix in the next
  // line does for buffer 1.
  sys.inject("Lock", ds::DSERR_GENERIC, scripted::always, 2);
  sys.inject("buf1.Stop", ds::DSERR_GENERIC, scripted::always);
  sys.inject("3d.SetPosition", ds::DSERR_GENERIC, 2);

  EXPECT_EQ(lock_and_unlock(a.buf), ds::DS_OK);
  EXPECT_EQ(lock_and_unlock(b.buf), ds::DSERR_GENERIC);
  EXPECT_EQ(a.buf->Stop(), ds::DSERR_GENERIC);
  EXPECT_EQ(b.buf->Stop(), ds::DS_OK);
  // "3d." spares the listener's method of the same name; the two calls go to either buffer.
  EXPECT_EQ(l->SetPosition(1, 2, 3, 0), ds::DS_OK);
  // Both buffers draw on one count of 2: b takes the first failure, a the second, and a's next
  // call succeeds.
  EXPECT_EQ(b.b3d->SetPosition(1, 2, 3, 0), ds::DSERR_GENERIC);
  EXPECT_EQ(a.b3d->SetPosition(1, 2, 3, 0), ds::DSERR_GENERIC);
  EXPECT_EQ(a.b3d->SetPosition(1, 2, 3, 0), ds::DS_OK);

  // An unqualified name reaches every kind of object that has the method.
  sys.inject("SetPosition", ds::DSERR_GENERIC, 2);
  EXPECT_EQ(l->SetPosition(4, 5, 6, 0), ds::DSERR_GENERIC);
  EXPECT_EQ(a.b3d->SetPosition(4, 5, 6, 0), ds::DSERR_GENERIC);
  // Still the values of the call that succeeded; the refused 4, 5, 6 left no trace.
  EXPECT_EQ(sys.listener_applied().position, (scripted::Vec3{1, 2, 3}));
  l->Release();
}

// A success code only replaces the result that is returned: the call still does its work, whereas
// an injected failure skips it.
TEST_F(FaultTest, InjectedSuccessCodesDoTheWork) {
  sys.inject("CreateSoundBuffer", ds::DS_NO_VIRTUALIZATION);
  HRESULT hr = 0;
  ds::IDirectSoundBuffer* b = create(desc(), &hr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(hr, ds::DS_NO_VIRTUALIZATION);
  // The creation record keeps the code the client saw, not a plain DS_OK.
  EXPECT_EQ(sys.creations().at(0).result, ds::DS_NO_VIRTUALIZATION);

  sys.inject("SetVolume", 1);
  EXPECT_EQ(b->SetVolume(-10000), 1);
  EXPECT_EQ(sys.buffer(1).volume(), -10000);
  // An injected success does not hide a real failure.
  sys.inject("SetVolume", 1);
  // DirectSound volumes run from -10000 to 0, so 1 is refused, and that refusal wins over the
  // injected success.
  EXPECT_EQ(b->SetVolume(1), ds::DSERR_INVALIDPARAM);
  b->Release();
}

TEST_F(FaultTest, RefusedInterfacesComeBackNull) {
  sys.inject("primary.QueryInterface", ds::E_NOINTERFACE);
  void* p = &p;
  EXPECT_EQ(sys.primary()->QueryInterface(ds::IID_IDirectSound3DListener, &p), ds::E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  // A refused query must not count a reference, or the client would owe a Release for a pointer it
  // never got.
  EXPECT_EQ(sys.refcount(sys.listener_interface()), 0);

  // Built by hand because voice() asks for the 3D interface itself and would use up the injection
  // meant for the query below.
  Voice v;
  v.buf = create(desc());
  sys.inject("buf.QueryInterface", ds::E_NOINTERFACE);
  p = &p;
  EXPECT_EQ(v.buf->QueryInterface(ds::IID_IDirectSound3DBuffer, &p), ds::E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(sys.buffer(1).refcount_3d(), 0);
  // The next one is served.
  EXPECT_EQ(v.buf->QueryInterface(ds::IID_IDirectSound3DBuffer, &p), ds::DS_OK);
  EXPECT_EQ(p, sys.buffer(1).ds_3d_buffer());
  static_cast<ds::IDirectSound3DBuffer*>(p)->Release();
  v.buf->Release();
}

// A bad pattern throws when it is injected, so a typing slip cannot leave a test waiting for a
// fault that never comes.
TEST_F(FaultTest, MethodPatternsAreChecked) {
  // Covers a misspelt method, methods of another kind of object, buffer numbers that are zero or
  // not a number, an unknown prefix, and AddRef and Release, which return counts instead of an
  // HRESULT.
  const char* bad[] = {"Lokc",      "buf.CommitDeferredSettings", "listener.Lock", "buf0.Lock",
                       "bufx.Lock", "speaker.GetSpeakerConfig",   "AddRef",        "buf1.Release"};
  for (const char* m : bad) {
    SCOPED_TRACE(m);
    EXPECT_THROW(sys.inject(m, ds::DSERR_GENERIC), std::invalid_argument);
  }
  // The pattern names buffer 1 and the last argument names buffer 2; the contradiction is refused.
  EXPECT_THROW(sys.inject("buf1.Lock", ds::DSERR_GENERIC, 1, 2), std::invalid_argument);
  EXPECT_THROW(sys.inject("Lock", ds::DSERR_GENERIC, 0), std::invalid_argument);
  EXPECT_EQ(sys.injections_left(), 0u);
}

TEST_F(FaultTest, UnsupportedMethodsTakeNoInjection) {
  Voice v = voice();
  sys.inject("Lock", ds::DSERR_GENERIC);
  void* p1 = nullptr;
  DWORD n1 = 0;
  // The primary belongs to the host: its Lock is not served, and does not use the injection.
  EXPECT_EQ(sys.primary()->Lock(0, 16, &p1, &n1, nullptr, nullptr, 0), ds::DSERR_UNSUPPORTED);
  EXPECT_EQ(sys.injections_left(), 1u);
  EXPECT_EQ(lock_and_unlock(v.buf), ds::DSERR_GENERIC);
}

TEST_F(FaultTest, LostBufferRefusesEveryCallUntilRestored) {
  Voice v = voice();
  ASSERT_EQ(v.buf->Play(0, 0, ds::DSBPLAY_LOOPING), ds::DS_OK);
  // Lost while looping, so that the status below can show the loss next to the playing flags.
  v.handle->lose();

  DWORD d = 0;
  LONG vol = 0;
  struct Case {
    const char* what;
    std::function<HRESULT()> call;
  };
  // Each call is wrapped in a lambda so that it runs inside the loop, under its own trace. Unlock
  // gets null regions with no lock held, and the loss is still what it reports.
  const Case refused[] = {
      {"Lock", [&] { return lock_and_unlock(v.buf); }},
      {"Unlock", [&] { return v.buf->Unlock(nullptr, 0, nullptr, 0); }},
      {"Play", [&] { return v.buf->Play(0, 0, 1); }},
      {"Stop", [&] { return v.buf->Stop(); }},
      {"SetCurrentPosition", [&] { return v.buf->SetCurrentPosition(0); }},
      {"GetCurrentPosition", [&] { return v.buf->GetCurrentPosition(&d, &d); }},
      {"SetVolume", [&] { return v.buf->SetVolume(-1); }},
      {"GetVolume", [&] { return v.buf->GetVolume(&vol); }},
      {"SetFrequency", [&] { return v.buf->SetFrequency(8000); }},
      {"GetFrequency", [&] { return v.buf->GetFrequency(&d); }},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), ds::DSERR_BUFFERLOST);
  }
  // What still works: references, the status, the 3D interface.
  void* p = nullptr;
  EXPECT_EQ(v.buf->QueryInterface(ds::IID_IDirectSoundBuffer, &p), ds::DS_OK);
  // Gives back the reference that the query above added, which leaves the voice's own.
  EXPECT_EQ(v.buf->Release(), 1u);
  EXPECT_EQ(v.buf->GetStatus(&d), ds::DS_OK);
  EXPECT_EQ(d, ds::DSBSTATUS_PLAYING | ds::DSBSTATUS_LOOPING | ds::DSBSTATUS_BUFFERLOST);
  EXPECT_EQ(v.b3d->SetPosition(1, 1, 1, 0), ds::DS_OK);

  // Losing keeps playback going; nothing refused above took effect.
  advance_ms(100);
  // 22050 samples of 2 bytes are 44100 bytes a second, so 4410 in 100 ms. Had the refused
  // SetFrequency(8000) taken effect, the cursor would be at 1600.
  EXPECT_EQ(v.handle->cursors().play, 4410u);
  EXPECT_EQ(v.handle->volume(), 0);

  // The first Restore fails and leaves the buffer lost, so a client has to try again; the second
  // one is real.
  sys.inject("Restore", ds::DSERR_BUFFERLOST);
  EXPECT_EQ(v.buf->Restore(), ds::DSERR_BUFFERLOST);
  EXPECT_TRUE(v.handle->lost());
  EXPECT_EQ(v.buf->Stop(), ds::DSERR_BUFFERLOST);
  EXPECT_EQ(v.buf->Restore(), ds::DS_OK);
  EXPECT_FALSE(v.handle->lost());
  EXPECT_EQ(v.buf->Stop(), ds::DS_OK);
  // DSERR_BUFFERLOST is a state the client has to cope with, not a mistake of its own, so none of
  // the refusals is listed.
  EXPECT_TRUE(sys.errors().empty());
}

TEST_F(FaultTest, LossBetweenLockAndUnlockIsRepairedByRestoreAndRetry) {
  Voice v = voice(64, pcm(1, 8, 8000));
  void *p1 = nullptr, *p2 = nullptr;
  DWORD n1 = 0, n2 = 0;
  ASSERT_EQ(v.buf->Lock(0, 8, &p1, &n1, &p2, &n2, 0), ds::DS_OK);
  std::memset(p1, 0x42, n1);
  v.handle->lose();
  // This failure does not end the lock: the regions and the bytes in them stay valid, and the same
  // four arguments are accepted once the buffer is restored.
  EXPECT_EQ(v.buf->Unlock(p1, n1, p2, n2), ds::DSERR_BUFFERLOST);
  ASSERT_EQ(v.buf->Restore(), ds::DS_OK);
  ASSERT_EQ(v.buf->Unlock(p1, n1, p2, n2), ds::DS_OK);
  // Eight bytes, not sixteen: the Unlock that failed recorded no write.
  EXPECT_EQ(v.handle->stream(), std::vector<std::uint8_t>(8, 0x42));
}

}  // namespace
}  // namespace dstest
