// Lock and Unlock: regions, where the bytes land, and the record of what was written.
#include <cstring>
#include <numeric>

#include "tests/dsound/scripted/ds_fixture.h"

namespace dstest {
namespace {

using LockTest = DsTest;

// Gives n bytes that rise by one from first, so counting(32, 1) is 1 to 32. Neighbouring bytes
// differ, and a shifted or swapped region shows up in a comparison.
std::vector<std::uint8_t> counting(std::size_t n, std::uint8_t first) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

// What one Lock call returned, kept together so that a test can pass it on to Unlock or alter one
// part of it.
struct Locked {
  HRESULT hr;
  void* p1;
  DWORD n1;
  void* p2;
  DWORD n2;
};

// Does not check the result: a caller must look at hr or the sizes before it writes through the
// pointers.
Locked lock(ds::IDirectSoundBuffer* b, DWORD offset, DWORD bytes, DWORD flags = 0) {
  Locked l{};
  l.hr = b->Lock(offset, bytes, &l.p1, &l.n1, &l.p2, &l.n2, flags);
  return l;
}

TEST_F(LockTest, WrappingLockGivesTwoRegionsThatLandAtTheEndAndTheStart) {
  Voice v = voice(64, pcm(1, 8, 8000));
  // 48 + 32 = 80 runs 16 past the end of the 64 bytes, so the lock splits into 16 bytes at the end
  // and 16 at the start.
  const Locked l = lock(v.buf, 48, 32);
  ASSERT_EQ(l.hr, ds::DS_OK);
  ASSERT_EQ(l.n1, 16u);
  ASSERT_EQ(l.n2, 16u);
  ASSERT_NE(l.p2, nullptr);
  const auto data = counting(32, 1);
  std::memcpy(l.p1, data.data(), 16);
  std::memcpy(l.p2, data.data() + 16, 16);
  EXPECT_TRUE(v.handle->locked());
  ASSERT_EQ(v.buf->Unlock(l.p1, l.n1, l.p2, l.n2), ds::DS_OK);
  EXPECT_FALSE(v.handle->locked());

  // Bytes that were never written read 0xA5, so bytes 16 to 47 also prove that nothing landed
  // outside the two regions.
  std::vector<std::uint8_t> expected(64, 0xA5);
  std::copy(data.begin(), data.begin() + 16, expected.begin() + 48);
  std::copy(data.begin() + 16, data.end(), expected.begin());
  EXPECT_EQ(v.handle->bytes(), expected);

  // One Unlock makes one record, even when it covers two regions.
  const auto w = v.handle->writes();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].offset, 48u);
  EXPECT_EQ(w[0].first, 16u);
  EXPECT_EQ(w[0].second, 16u);
  EXPECT_EQ(w[0].bytes, data);  // in stream order, not buffer order
}

TEST_F(LockTest, LockWithinTheBufferIsOneRegionHoldingTheCurrentBytes) {
  Voice v = voice(64, pcm(1, 8, 8000));
  Locked l = lock(v.buf, 8, 16);
  ASSERT_EQ(l.hr, ds::DS_OK);
  EXPECT_EQ(l.n1, 16u);
  EXPECT_EQ(l.p2, nullptr);
  EXPECT_EQ(l.n2, 0u);
  std::memset(l.p1, 0x11, 16);
  ASSERT_EQ(v.buf->Unlock(l.p1, 16, nullptr, 0), ds::DS_OK);

  l = lock(v.buf, 0, 64);  // the whole buffer, as a clear does
  ASSERT_EQ(l.n1, 64u);
  // The first lock wrote bytes 8 to 23; these four reads sit on either side of both its edges.
  const auto* p = static_cast<const std::uint8_t*>(l.p1);
  EXPECT_EQ(p[7], 0xA5);
  EXPECT_EQ(p[8], 0x11);
  EXPECT_EQ(p[23], 0x11);
  EXPECT_EQ(p[24], 0xA5);
  EXPECT_EQ(v.buf->Unlock(l.p1, l.n1, l.p2, l.n2), ds::DS_OK);
}

// With nowhere to report a second region, only the 16 bytes from 48 to the end are locked, and the
// other 16 asked for are left out.
TEST_F(LockTest, WrappingLockWithoutSecondPointerStopsAtTheEnd) {
  Voice v = voice(64, pcm(1, 8, 8000));
  void* p1 = nullptr;
  DWORD n1 = 0;
  ASSERT_EQ(v.buf->Lock(48, 32, &p1, &n1, nullptr, nullptr, 0), ds::DS_OK);
  EXPECT_EQ(n1, 16u);
  EXPECT_EQ(v.buf->Unlock(p1, n1, nullptr, 0), ds::DS_OK);
}

TEST_F(LockTest, BadLocksAreRefusedWithEmptyRegions) {
  Voice v = voice(64, pcm(1, 8, 8000));
  struct Case {
    const char* what;
    DWORD offset, bytes, flags;
  };
  // The nearest values past each limit: 63 is the last valid offset, 64 the largest size and 1 the
  // smallest.
  const Case cases[] = {
      {"offset at the end", 64, 1, 0},
      {"more than the buffer", 0, 65, 0},
      {"nothing", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    void* p1 = &p1;
    DWORD n1 = 99;
    void* p2 = &p2;
    DWORD n2 = 99;
    EXPECT_EQ(v.buf->Lock(c.offset, c.bytes, &p1, &n1, &p2, &n2, c.flags), ds::DSERR_INVALIDPARAM);
    EXPECT_EQ(p1, nullptr);
    EXPECT_EQ(n1, 0u);
    EXPECT_EQ(p2, nullptr);
    EXPECT_EQ(n2, 0u);
  }
  EXPECT_FALSE(v.handle->locked());
  // Each refusal counts as one client error.
  EXPECT_EQ(sys.errors().size(), std::size(cases));
}

TEST_F(LockTest, UnlockMustMatchALock) {
  Voice v = voice(64, pcm(1, 8, 8000));
  Locked l = lock(v.buf, 48, 32);
  std::uint8_t elsewhere[16] = {};

  // Each of the three calls spoils one argument only: the first pointer, the first size (17 of 16
  // locked), then the second pointer.
  EXPECT_EQ(v.buf->Unlock(elsewhere, 16, l.p2, 16), ds::DSERR_INVALIDPARAM);
  EXPECT_EQ(v.buf->Unlock(l.p1, 17, l.p2, 16), ds::DSERR_INVALIDPARAM);
  EXPECT_EQ(v.buf->Unlock(l.p1, 16, elsewhere, 16), ds::DSERR_INVALIDPARAM);
  EXPECT_EQ(v.handle->write_count(), 0u);
  EXPECT_TRUE(v.handle->locked());  // still waiting for a proper Unlock

  // Fewer bytes than locked: only those are written.
  std::memset(l.p1, 0x22, 16);
  std::memset(l.p2, 0x33, 16);
  // Four bytes from offset 48 fill 48 to 51, so 52 keeps its old value; a second size of 0 keeps
  // the 0x33 bytes out of the start of the buffer.
  ASSERT_EQ(v.buf->Unlock(l.p1, 4, l.p2, 0), ds::DS_OK);
  const auto bytes = v.handle->bytes();
  EXPECT_EQ(bytes[51], 0x22);
  EXPECT_EQ(bytes[52], 0xA5);
  EXPECT_EQ(bytes[0], 0xA5);

  // The short Unlock ended the whole lock, so the same pointer no longer matches anything.
  EXPECT_EQ(v.buf->Unlock(l.p1, 4, nullptr, 0), ds::DSERR_INVALIDPARAM);  // twice
  EXPECT_EQ(sys.errors().size(), 4u);
}

TEST_F(LockTest, StreamConcatenatesWritesFromAnIndexOrAMark) {
  Voice v = voice(64, pcm(1, 8, 8000));
  // Writes data at offset through one lock, split where the lock wraps. ASSERT_EQ needs a function
  // that returns void, which this lambda does.
  auto write = [&](DWORD offset, const std::vector<std::uint8_t>& data) {
    Locked l = lock(v.buf, offset, static_cast<DWORD>(data.size()));
    std::memcpy(l.p1, data.data(), l.n1);
    // Without a wrap p2 is null, and memcpy must not be given a null pointer even for zero bytes.
    if (l.n2) std::memcpy(l.p2, data.data() + l.n1, l.n2);
    ASSERT_EQ(v.buf->Unlock(l.p1, l.n1, l.p2, l.n2), ds::DS_OK);
  };
  // The ranges 0 to 31, 100 to 131 and 200 to 239 do not overlap, so every byte tells which write
  // it came from.
  const auto a = counting(32, 0), b = counting(32, 100), c = counting(40, 200);
  write(0, a);
  write(32, b);
  v.handle->mark();
  // 16 bytes go to the end and 24 over the start of a. The stream still holds all of a, since it
  // is built from the writes and not from the buffer.
  write(48, c);  // wraps

  std::vector<std::uint8_t> all = a;
  all.insert(all.end(), b.begin(), b.end());
  all.insert(all.end(), c.begin(), c.end());
  EXPECT_EQ(v.handle->stream(), all);
  EXPECT_EQ(v.handle->stream(2), c);
  EXPECT_EQ(v.handle->stream_since_mark(), c);
  // An index equal to the number of writes gives an empty stream, not an error.
  EXPECT_TRUE(v.handle->stream(3).empty());
}

}  // namespace
}  // namespace dstest
