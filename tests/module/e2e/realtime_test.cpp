// The loaded module on the host's real clock: the streaming service runs on the host's timer
// thread while the application keeps calling in, and the end-of-sample callback itself calls
// sample entries from that thread. The busy counter is always taken before the host lock and
// the callback runs with neither held, so none of this may deadlock.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "e2e/module_fixture.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// What the callback sees, shared with the test's thread.
struct Watch {
  std::mutex m;
  std::condition_variable cv;
  int calls = 0;
  std::vector<U32> users;
  std::vector<U32> statuses;  // read by the callback through the entry
  std::thread::id thread;
  std::size_t second_play_from = 0;  // the voice's write count when it was started again
  K3DClient* api = nullptr;
  H3DSAMPLE sample = nullptr;
  scripted::Buffer* voice = nullptr;
};

Watch& watch() {
  static Watch w;
  return w;
}

// The first end restarts the sample, the second releases it; both from the timer thread.
void K3D_STDCALL on_end(U32 user) {
  Watch& w = watch();
  const U32 status = w.api->status(w.sample);
  int call = 0;
  {
    std::lock_guard lk(w.m);
    call = ++w.calls;
    w.users.push_back(user);
    w.statuses.push_back(status);
    w.thread = std::this_thread::get_id();
    if (call == 1) w.second_play_from = w.voice->write_count();
  }
  if (call == 1) w.api->start(w.sample);
  if (call == 2) w.api->release(w.sample);
  w.cv.notify_all();
}

class RealTime : public ModuleTest {
 protected:
  int host_clock() const override { return KHOST_CLOCK_REAL; }

  // Waits for done() while the application keeps working on the module. A timer thread that
  // stops making progress is a deadlock: teardown would hang on it, so the run ends here.
  template <class Done, class Work>
  bool wait_while_working(Done done, Work work, std::chrono::seconds timeout = 10s) {
    Watch& w = watch();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lk(w.m);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) break;
      w.cv.wait_for(lk, 5ms);
      lk.unlock();
      work();
      lk.lock();
    }
    if (done()) return true;
    lk.unlock();
    const std::uint64_t callbacks = khost_timer_callbacks();
    std::this_thread::sleep_for(1s);
    if (khost_timer_callbacks() == callbacks) {
      std::fprintf(stderr, "the host's timer thread is stuck: deadlock\n");
      std::fflush(nullptr);
      std::abort();
    }
    return false;
  }
};

TEST_F(RealTime, EndOfSampleCallbackCallsSampleEntriesFromTheTimerThread) {
  activate(p);
  const auto data = pcm(13230);  // 0.3 s
  const auto other_data = pcm(100000);
  H3DSAMPLE s = sample_with(data);
  H3DSAMPLE other = sample_with(other_data);
  ASSERT_NE(s, nullptr);
  ASSERT_NE(other, nullptr);
  Watch& w = watch();
  {
    std::lock_guard lk(w.m);
    w.calls = 0;
    w.users.clear();
    w.statuses.clear();
    w.second_play_from = 0;
    w.api = &p;
    w.sample = s;
    w.voice = &voice(s);
  }
  scripted::Buffer& buf = *w.voice;
  ASSERT_EQ(p.set_eos(42, s, &on_end), nullptr);
  p.set_loop_count(other, 0);
  p.start(other);

  const std::size_t first_play_from = buf.write_count();
  p.start(s);
  // Meanwhile the application moves the sample and stops and resumes another one, contending
  // with the service for that one's busy counter.
  float x = 0;
  const auto keep_working = [&] {
    x += 0.25f;
    p.set_position(s, x, 0.0f, 1.0f);
    p.status(s);
    p.active_count();
    p.stop(other);
    p.resume(other);
  };
  ASSERT_TRUE(wait_while_working([&] { return w.calls >= 2; }, keep_working))
      << "end-of-sample callbacks seen: " << w.calls;

  // Some more ticks go by: the released sample calls back no more.
  const std::uint64_t after = khost_timer_callbacks() + 20;
  EXPECT_TRUE(wait_while_working([&] { return khost_timer_callbacks() >= after; }, keep_working));
  p.stop(other);

  std::lock_guard lk(w.m);
  EXPECT_EQ(w.calls, 2);
  EXPECT_THAT(w.users, ElementsAre(42u, 42u));
  EXPECT_THAT(w.statuses, ElementsAre(SAMPLE_DONE, SAMPLE_DONE));
  EXPECT_NE(w.thread, std::this_thread::get_id());
  EXPECT_EQ(p.status(s), SAMPLE_FREE);
  EXPECT_FALSE(buf.playing());
  // Both play-throughs gave the voice the whole data, the first one followed by silence only.
  const std::vector<std::uint8_t> first = buf.stream(first_play_from);
  const std::size_t first_bytes = (w.second_play_from - first_play_from) * kHalf;
  ASSERT_GE(first.size(), first_bytes + data.size());
  EXPECT_EQ(std::vector<std::uint8_t>(first.begin(), first.begin() + first_bytes),
            then_silence(data, first_bytes));
  EXPECT_EQ(std::vector<std::uint8_t>(first.begin() + first_bytes,
                                      first.begin() + first_bytes + data.size()),
            data);
}

}  // namespace
