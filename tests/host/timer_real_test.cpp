// Timers on the real clock: one host thread runs the callbacks.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "tests/host/host_fixture.h"

#if defined(_WIN32)
extern "C" {
__declspec(dllimport) void* K3D_STDCALL GetCurrentThread(void);
__declspec(dllimport) int K3D_STDCALL GetThreadPriority(void* thread);
}
#else
#include <pthread.h>
#include <sched.h>
#endif

using namespace std::chrono_literals;

namespace {

// Generous: only a hang should ever reach it.
constexpr auto patience = 20s;

// What the callbacks see and do; one set per test.
struct Probe {
  std::mutex m;
  std::condition_variable cv;
  int calls = 0;
  bool inside = false;
  std::thread::id thread;
  bool gate_open = true;  // closed: a callback waits in it
  int entered = 0;
  int self_action = 0;  // 1: stop own timer, 2: release it
  bool returned_from_self_action = false;

  template <class Pred>
  bool wait_for(Pred p) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, patience, p);
  }
};

Probe* probe = nullptr;

void K3D_STDCALL tick(U32 user) {
  Probe& p = *probe;
  {
    std::unique_lock lk(p.m);
    p.inside = true;
    p.thread = std::this_thread::get_id();
    ++p.entered;
    p.cv.notify_all();
    p.cv.wait(lk, [&] { return p.gate_open; });
  }
  // A little work with the state marked busy, so a stop that does not wait is caught.
  std::this_thread::sleep_for(1ms);
  int action;
  {
    std::lock_guard lk(p.m);
    action = p.self_action;
  }
  if (action == 1) KSN_stop_timer(static_cast<HTIMER>(user));
  if (action == 2) KSN_release_timer_handle(static_cast<HTIMER>(user));
  std::lock_guard lk(p.m);
  if (action) p.returned_from_self_action = true;
  ++p.calls;
  p.inside = false;
  p.cv.notify_all();
}

class RealTimers : public HostTest {
 protected:
  void SetUp() override {
    probe = &state;
    start(KHOST_CLOCK_REAL);
  }
  void TearDown() override {
    {
      std::lock_guard lk(state.m);
      state.gate_open = true;
      state.cv.notify_all();
    }
    HostTest::TearDown();
    probe = nullptr;
  }
  HTIMER running_timer(U32 period_us) {
    const HTIMER h = KSN_register_timer(tick);
    KSN_set_timer_period(h, period_us);
    KSN_start_timer(h);
    return h;
  }
  int calls() {
    std::lock_guard lk(state.m);
    return state.calls;
  }
  Probe state;
};

}  // namespace

TEST_F(RealTimers, CallbacksRunOnTheHostTimerThread) {
  const HTIMER h = running_timer(2000);
  ASSERT_TRUE(state.wait_for([&] { return state.calls >= 3; }));
  // The host counts a callback when it returns; stop waits for one still running.
  KSN_stop_timer(h);
  EXPECT_GE(khost_timer_callbacks(), 3u);
  std::lock_guard lk(state.m);
  EXPECT_NE(state.thread, std::this_thread::get_id());
}

TEST_F(RealTimers, SpeedupDividesPeriods) {
  khost_shutdown();
  start(KHOST_CLOCK_REAL, 100000);
  running_timer(100000000);  // 100 s, run at 1 ms
  EXPECT_TRUE(state.wait_for([&] { return state.calls >= 3; }));
}

// Stop and release both promise that the callback is not running when they return and never
// runs again.
TEST_F(RealTimers, NoCallbackAfterStopOrReleaseReturns) {
  for (int round = 0; round < 40; ++round) {
    const bool release = round % 2;
    const HTIMER h = running_timer(500);
    const int target = calls() + 2;
    ASSERT_TRUE(state.wait_for([&] { return state.calls >= target; }));
    if (release)
      KSN_release_timer_handle(h);
    else
      KSN_stop_timer(h);
    int after;
    {
      std::lock_guard lk(state.m);
      EXPECT_FALSE(state.inside) << (release ? "release" : "stop") << " returned mid-callback";
      after = state.calls;
    }
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(calls(), after) << (release ? "released" : "stopped") << " timer still called";
    if (!release) KSN_release_timer_handle(h);
  }
  EXPECT_EQ(khost_timer_count(), 0);
}

TEST_F(RealTimers, StopWaitsForASlowCallbackToReturn) {
  state.gate_open = false;
  const HTIMER h = running_timer(1000);
  ASSERT_TRUE(state.wait_for([&] { return state.entered >= 1; }));

  std::atomic<bool> stop_returned{false};
  auto stopper = std::async(std::launch::async, [&] {
    KSN_stop_timer(h);
    stop_returned = true;
    std::lock_guard lk(state.m);
    return state.inside;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(stop_returned) << "stop returned while the callback was still running";
  {
    std::lock_guard lk(state.m);
    state.gate_open = true;
    state.cv.notify_all();
  }
  ASSERT_EQ(stopper.wait_for(patience), std::future_status::ready);
  EXPECT_FALSE(stopper.get());
  EXPECT_EQ(calls(), 1);
}

TEST_F(RealTimers, StopOrReleaseFromItsOwnCallbackDoesNotWaitForItself) {
  for (int action : {1, 2}) {
    {
      std::lock_guard lk(state.m);
      state.self_action = action;
      state.returned_from_self_action = false;
      state.calls = 0;
    }
    running_timer(1000);
    ASSERT_TRUE(state.wait_for([&] { return state.returned_from_self_action; }))
        << (action == 1 ? "stop" : "release") << " from its own callback hung";
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(calls(), 1);
  }
  EXPECT_EQ(khost_timer_count(), 1);  // the stopped one
}

TEST_F(RealTimers, ShutdownWithRunningTimersJoinsAndRestarts) {
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 4; ++i) running_timer(200 + 100 * i);
    std::this_thread::sleep_for(2ms);
    khost_shutdown();
    const int after = calls();
    EXPECT_FALSE(state.inside);
    start(KHOST_CLOCK_REAL);
    EXPECT_EQ(khost_timer_count(), 0);
    EXPECT_EQ(calls(), after) << "a timer of the previous run fired after restart";
  }
}

namespace {

// What scheduling the calling thread has: true for real-time.
bool runs_realtime() {
#if defined(_WIN32)
  return GetThreadPriority(GetCurrentThread()) == 15;  // THREAD_PRIORITY_TIME_CRITICAL
#else
  int policy = SCHED_OTHER;
  sched_param param{};
  pthread_getschedparam(pthread_self(), &policy, &param);
  return policy == SCHED_FIFO || policy == SCHED_RR;
#endif
}

std::atomic<int> realtime_seen{-1};
std::atomic<int> realtime_reported{-1};

void K3D_STDCALL note_scheduling(U32) {
  realtime_seen = runs_realtime() ? 1 : 0;
  realtime_reported = khost_timer_thread_realtime();
}

}  // namespace

TEST_F(RealTimers, TimerThreadRunsRealTimeWhereTheSystemAllowsIt) {
  realtime_seen = -1;
  const HTIMER h = KSN_register_timer(note_scheduling);
  KSN_set_timer_period(h, 1000);
  KSN_start_timer(h);
  const auto until = std::chrono::steady_clock::now() + patience;
  while (realtime_seen < 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  KSN_stop_timer(h);
  ASSERT_GE(realtime_seen, 0) << "no callback";
  // What the host reports is what the callbacks run with.
  EXPECT_EQ(realtime_reported.load(), realtime_seen.load());
#if !defined(_WIN32)
  // Where this process may have a real-time thread, the host's must be one.
  bool allowed = false;
  std::thread([&] {
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    allowed = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
  }).join();
  EXPECT_EQ(realtime_seen.load(), allowed ? 1 : 0);
#endif
  EXPECT_FALSE(runs_realtime()) << "the application's thread was changed";
}
