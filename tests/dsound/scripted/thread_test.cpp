// Calls from several threads at once, as the module's timer and application threads make
// them. Meant to run under ThreadSanitizer as well.
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/dsound/scripted/ds_fixture.h"

namespace dstest {
namespace {

using ThreadTest = DsTest;

TEST_F(ThreadTest, ConcurrentStreamingPositioningAndInspection) {
  constexpr int kVoices = 4;
  constexpr int kRounds = 300;
  std::vector<Voice> voices;
  for (int i = 0; i < kVoices; ++i) voices.push_back(voice(4096, pcm(1, 8, 22050)));
  ds::IDirectSound3DListener* l = listener();

  // The clock takes a lock of its own, like the host's, and one thread asks the System while
  // holding that lock: calling the clock under the System's mutex would deadlock.
  std::mutex host_mu;
  std::atomic<std::uint64_t> host_us{0};
  sys.set_clock([&] {
    std::lock_guard lk(host_mu);
    return host_us.load();
  });

  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  // One streaming thread per voice: lock a quarter, fill it with the voice's number, unlock.
  for (int i = 0; i < kVoices; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      ds::IDirectSoundBuffer* b = voices[static_cast<std::size_t>(i)].buf;
      b->Play(0, 0, ds::DSBPLAY_LOOPING);
      for (int r = 0; r < kRounds; ++r) {
        DWORD play = 0, write = 0;
        b->GetCurrentPosition(&play, &write);
        void *p1 = nullptr, *p2 = nullptr;
        DWORD n1 = 0, n2 = 0;
        if (b->Lock(static_cast<DWORD>(r % 4) * 1024, 1024, &p1, &n1, &p2, &n2, 0) == 0) {
          std::memset(p1, i + 1, n1);
          b->Unlock(p1, n1, p2, n2);
        }
      }
    });
  }
  // The application: moves sources and the listener, commits.
  threads.emplace_back([&] {
    while (!go) std::this_thread::yield();
    for (int r = 0; r < kRounds; ++r) {
      for (Voice& v : voices) v.b3d->SetMinDistance(static_cast<float>(r), ds::DS3D_DEFERRED);
      l->SetPosition(static_cast<float>(r), 0, 0, ds::DS3D_IMMEDIATE);
      l->CommitDeferredSettings();
    }
  });
  // The host: advances its clock, and looks at the System while holding its lock.
  threads.emplace_back([&] {
    while (!go) std::this_thread::yield();
    for (int r = 0; r < kRounds; ++r) {
      std::lock_guard lk(host_mu);
      host_us += 1000;
      (void)sys.count("GetCurrentPosition");
    }
  });
  // A test thread reading as it goes.
  threads.emplace_back([&] {
    while (!go) std::this_thread::yield();
    for (int r = 0; r < kRounds; ++r) {
      (void)voices[0].handle->cursors();
      (void)voices[1].handle->stream().size();
      (void)sys.count("Lock");
      (void)sys.leaks();
    }
  });
  go = true;
  for (std::thread& t : threads) t.join();

  for (int i = 0; i < kVoices; ++i) {
    SCOPED_TRACE(i);
    const scripted::Buffer& h = *voices[static_cast<std::size_t>(i)].handle;
    EXPECT_EQ(h.write_count(), static_cast<std::size_t>(kRounds));
    EXPECT_EQ(h.bytes(), std::vector<std::uint8_t>(4096, static_cast<std::uint8_t>(i + 1)));
    EXPECT_EQ(h.applied_3d().min_distance, static_cast<float>(kRounds - 1));
  }
  EXPECT_EQ(sys.count("Lock"), static_cast<std::size_t>(kVoices * kRounds));
  EXPECT_EQ(sys.count("CommitDeferredSettings"), static_cast<std::size_t>(kRounds));
  EXPECT_TRUE(sys.errors().empty()) << sys.errors().front();
  l->Release();
}

}  // namespace
}  // namespace dstest
