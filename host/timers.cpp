// The host clock and its timers.
//
// Virtual clock: time moves only inside khost_advance_us, which runs due callbacks on the
// caller's thread. Real clock: one host thread runs them as they fall due.
//
// A late real timer does not catch up on the periods it missed: its next call is the first
// point of its original cadence (due + k * period) that lies after now, so a stall costs at
// most one late call instead of a burst.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "host/internal.h"

#if defined(_WIN32)
extern "C" {
__declspec(dllimport) void* K3D_STDCALL GetCurrentThread(void);
__declspec(dllimport) int K3D_STDCALL SetThreadPriority(void* thread, int priority);
}
#else
#include <pthread.h>
#include <sched.h>
#endif

using namespace khost_internal;

namespace {

// Whether the running timer thread got real-time scheduling.
std::atomic<int> g_realtime{0};

// The timer thread feeds audio: on a machine busy with other work it must still run on time,
// so it asks for real-time scheduling as hosts of audio timers do. Where the system does not
// grant it, the thread runs as before.
bool ask_for_realtime() {
#if defined(_WIN32)
  constexpr int kThreadPriorityTimeCritical = 15;
  return SetThreadPriority(GetCurrentThread(), kThreadPriorityTimeCritical) != 0;
#else
  // Modest: above every normal thread, below what the system keeps for itself.
  constexpr int kPriority = 10;
  for (const int policy : {SCHED_FIFO, SCHED_RR}) {
    sched_param param{};
    param.sched_priority =
        std::clamp(kPriority, sched_get_priority_min(policy), sched_get_priority_max(policy));
    if (pthread_setschedparam(pthread_self(), policy, &param) == 0) return true;
  }
  return false;
#endif
}

using Clock = std::chrono::steady_clock;

struct Timer {
  KSN_TIMER_CALLBACK callback;
  U32 period_us = 100000;
  bool started = false;
  std::uint64_t due_us = 0;
};

struct Timers {
  std::mutex m;
  std::condition_variable changed;   // wakes the timer thread
  std::condition_variable returned;  // a callback has returned
  // These four change under the mutex but are atomics, so that the clock is read without it:
  // modules ask for the time on every voice of every tick.
  std::atomic<bool> active{false};
  std::atomic<int> clock{KHOST_CLOCK_REAL};
  unsigned speedup = 1;
  std::atomic<Clock::time_point> epoch{};
  std::atomic<std::uint64_t> virtual_now_us{0};
  std::atomic<std::uint64_t> smallest_step_us{0};
  std::map<HTIMER, Timer> timers;  // ordered by handle, which is registration order
  HTIMER next_handle = 1;
  std::uint64_t callbacks = 0;
  // The callback running right now, and on which thread.
  HTIMER running = 0;
  std::thread::id running_on;
  std::thread thread;
  unsigned generation = 0;  // tells a timer thread of an earlier run to stop
};

Timers& timers() {
  static Timers* t = new Timers;
  return *t;
}

// Needs no mutex.
std::uint64_t now_of(const Timers& t) {
  if (!t.active) return 0;
  if (t.clock == KHOST_CLOCK_VIRTUAL) return t.virtual_now_us;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t.epoch.load()).count());
}

std::uint64_t period_of(const Timers& t, const Timer& timer) {
  std::uint64_t p = timer.period_us;
  if (t.clock == KHOST_CLOCK_REAL && t.speedup > 1) p /= t.speedup;
  return p ? p : 1;  // a zero period would spin
}

// The started timer due first; ties go to the earlier registration.
std::map<HTIMER, Timer>::iterator earliest(Timers& t) {
  auto best = t.timers.end();
  for (auto it = t.timers.begin(); it != t.timers.end(); ++it)
    if (it->second.started && (best == t.timers.end() || it->second.due_us < best->second.due_us))
      best = it;
  return best;
}

// Runs one callback with the mutex let go, so that it can call back into the host.
void run_callback(Timers& t, std::unique_lock<std::mutex>& lk, HTIMER handle,
                  KSN_TIMER_CALLBACK callback) {
  t.running = handle;
  t.running_on = std::this_thread::get_id();
  lk.unlock();
  callback(static_cast<U32>(handle));
  lk.lock();
  t.running = 0;
  t.running_on = std::thread::id();
  ++t.callbacks;
  t.returned.notify_all();
}

// After stop or release the timer's callback must not be running anywhere, except on this
// very thread (a callback stopping its own timer would wait for itself).
void wait_until_not_running(Timers& t, std::unique_lock<std::mutex>& lk, HTIMER handle) {
  const auto self = std::this_thread::get_id();
  t.returned.wait(lk, [&] { return t.running != handle || t.running_on == self; });
}

void timer_thread(unsigned generation) {
  g_realtime = ask_for_realtime() ? 1 : 0;
  Timers& t = timers();
  std::unique_lock lk(t.m);
  while (t.active && t.generation == generation) {
    auto it = earliest(t);
    if (it == t.timers.end()) {
      t.changed.wait(lk);
      continue;
    }
    const std::uint64_t now = now_of(t);
    Timer& timer = it->second;
    if (timer.due_us > now) {
      t.changed.wait_until(lk, t.epoch.load() + std::chrono::microseconds(timer.due_us));
      continue;
    }
    const std::uint64_t period = period_of(t, timer);
    std::uint64_t next = timer.due_us + period;
    if (next <= now) next += ((now - next) / period + 1) * period;
    timer.due_us = next;
    run_callback(t, lk, it->first, timer.callback);
  }
}

}  // namespace

namespace khost_internal {

void timers_startup(int clock, unsigned speedup) {
  Timers& t = timers();
  std::lock_guard lk(t.m);
  t.clock = clock == KHOST_CLOCK_VIRTUAL ? KHOST_CLOCK_VIRTUAL : KHOST_CLOCK_REAL;
  t.speedup = speedup;
  t.epoch = Clock::now();
  t.virtual_now_us = 0;
  t.smallest_step_us = 0;
  t.active = true;  // last: a reader without the mutex sees the clock complete
  t.timers.clear();
  t.next_handle = 1;
  t.callbacks = 0;
  ++t.generation;
  g_realtime = 0;
  if (t.clock == KHOST_CLOCK_REAL) t.thread = std::thread(timer_thread, t.generation);
}

void timers_shutdown() {
  Timers& t = timers();
  std::thread thread;
  {
    std::lock_guard lk(t.m);
    t.active = false;
    ++t.generation;
    thread = std::move(t.thread);
    t.changed.notify_all();
  }
  if (thread.joinable()) {
    // Shut down from inside a callback: that thread ends by itself once the callback returns.
    if (thread.get_id() == std::this_thread::get_id())
      thread.detach();
    else
      thread.join();
  }
  std::lock_guard lk(t.m);
  t.timers.clear();
}

}  // namespace khost_internal

uint64_t khost_now_us(void) { return now_of(timers()); }

U32 K3D_STDCALL KSN_ms_count(void) {
  quiet_call(HostFn::KSN_ms_count);
  return static_cast<U32>(khost_now_us() / 1000);
}

uint64_t khost_clock_step_us(void) {
  const Timers& t = timers();
  return t.active && t.clock == KHOST_CLOCK_VIRTUAL ? t.smallest_step_us.load() : 0;
}

void khost_advance_ms(uint32_t ms) { khost_advance_us(static_cast<uint64_t>(ms) * 1000); }

void khost_advance_us(uint64_t us) {
  Timers& t = timers();
  std::unique_lock lk(t.m);
  if (!t.active || t.clock != KHOST_CLOCK_VIRTUAL) return;
  if (us && (t.smallest_step_us == 0 || us < t.smallest_step_us)) t.smallest_step_us = us;
  const std::uint64_t target = t.virtual_now_us + us;
  for (;;) {
    auto it = earliest(t);
    if (it == t.timers.end() || it->second.due_us > target) break;
    Timer& timer = it->second;
    t.virtual_now_us = timer.due_us;
    timer.due_us += period_of(t, timer);
    run_callback(t, lk, it->first, timer.callback);
    if (!t.active) return;  // the callback shut the host down
  }
  if (t.virtual_now_us < target) t.virtual_now_us = target;
}

int khost_timer_count(void) {
  Timers& t = timers();
  std::lock_guard lk(t.m);
  return static_cast<int>(t.timers.size());
}

int khost_timer_thread_realtime(void) { return g_realtime.load(); }

uint64_t khost_timer_callbacks(void) {
  Timers& t = timers();
  std::lock_guard lk(t.m);
  return t.callbacks;
}

HTIMER K3D_STDCALL KSN_register_timer(KSN_TIMER_CALLBACK callback) {
  log_call(HostFn::KSN_register_timer, "");
  Timers& t = timers();
  std::lock_guard lk(t.m);
  if (!t.active || !callback) return -1;
  const HTIMER handle = t.next_handle++;
  t.timers[handle] = Timer{callback};
  return handle;
}

namespace {

// A started timer given a new period counts it from now.
void set_period(HTIMER handle, U32 microseconds) {
  Timers& t = timers();
  std::lock_guard lk(t.m);
  auto it = t.timers.find(handle);
  if (it == t.timers.end()) return;
  Timer& timer = it->second;
  timer.period_us = microseconds;
  if (timer.started) {
    timer.due_us = now_of(t) + period_of(t, timer);
    t.changed.notify_all();
  }
}

}  // namespace

void K3D_STDCALL KSN_set_timer_period(HTIMER timer, U32 microseconds) {
  log_call(HostFn::KSN_set_timer_period, args(num(timer), num(microseconds)));
  set_period(timer, microseconds);
}

void K3D_STDCALL KSN_set_timer_frequency(HTIMER timer, U32 per_second) {
  log_call(HostFn::KSN_set_timer_frequency, args(num(timer), num(per_second)));
  if (per_second == 0) return;  // no such period
  set_period(timer, 1000000 / per_second);
}

// Starting a running timer leaves its schedule alone.
void K3D_STDCALL KSN_start_timer(HTIMER timer) {
  log_call(HostFn::KSN_start_timer, num(timer));
  Timers& t = timers();
  std::lock_guard lk(t.m);
  auto it = t.timers.find(timer);
  if (it == t.timers.end() || it->second.started) return;
  it->second.started = true;
  it->second.due_us = now_of(t) + period_of(t, it->second);
  t.changed.notify_all();
}

void K3D_STDCALL KSN_stop_timer(HTIMER timer) {
  log_call(HostFn::KSN_stop_timer, num(timer));
  Timers& t = timers();
  std::unique_lock lk(t.m);
  auto it = t.timers.find(timer);
  if (it == t.timers.end()) return;
  it->second.started = false;
  t.changed.notify_all();
  wait_until_not_running(t, lk, timer);
}

void K3D_STDCALL KSN_release_timer_handle(HTIMER timer) {
  log_call(HostFn::KSN_release_timer_handle, num(timer));
  Timers& t = timers();
  std::unique_lock lk(t.m);
  if (t.timers.erase(timer) == 0) return;
  t.changed.notify_all();
  wait_until_not_running(t, lk, timer);
}
