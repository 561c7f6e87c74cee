// A kvr32.dll as a host built with the platform's own compiler makes it: its twenty
// module-facing functions exported only under their decorated stdcall names (_KSN_lock@0,
// from the generated .def), nothing else. Written from the functions' description alone, it
// shares no code with the host stand-in. Registrations and the DirectSound objects go to and
// come from the program that loaded it (usual_host.h).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/types.h"
#include "tests/windows/common/win32.h"
#include "tests/windows/usual_host/usual_host.h"

extern "C" {
using TimerCallback = void(K3D_STDCALL*)(U32 user);

// These prototypes fix the C linkage and stdcall convention, and with them the decorated names:
// the number after @ is the bytes of arguments, so KSN_lock is @0 and the four-argument
// PLG_register_interface @16. Changing a parameter list changes the exported name.
U32 K3D_STDCALL PLG_alloc_provider_handle(U32);
S32 K3D_STDCALL PLG_register_interface(U32 provider, const char* name, S32 count,
                                       const InterfaceEntry* entries);
S32 K3D_STDCALL PLG_unregister_interface(U32 provider, const char*, S32, const InterfaceEntry*);
S32 K3D_STDCALL KSN_get_preference(S32 number);
S32 K3D_STDCALL KSN_set_preference(S32 number, S32 value);
S32 K3D_STDCALL KSN_digital_handle_release(U32);
S32 K3D_STDCALL KSN_digital_handle_reacquire(U32);
void K3D_STDCALL KSN_get_DirectSound_info(U32, void** direct_sound, void** primary);
void K3D_STDCALL KSN_lock(void);
void K3D_STDCALL KSN_unlock(void);
void K3D_STDCALL KSN_set_error(const char* text);
S32 K3D_STDCALL KSN_register_timer(TimerCallback callback);
void K3D_STDCALL KSN_set_timer_period(S32 timer, U32 microseconds);
void K3D_STDCALL KSN_set_timer_frequency(S32 timer, U32 per_second);
void K3D_STDCALL KSN_start_timer(S32 timer);
void K3D_STDCALL KSN_stop_timer(S32 timer);
void K3D_STDCALL KSN_release_timer_handle(S32 timer);
void* K3D_STDCALL KSN_mem_alloc_lock(U32 bytes);
void K3D_STDCALL KSN_mem_free_lock(void* block);
U32 K3D_STDCALL KSN_ms_count(void);
}

namespace {

using Clock = std::chrono::steady_clock;

// Handed out by counting up from 100, so no two calls get the same handle.
std::atomic<U32> next_provider{100};
// Recursive, so a thread that already holds the host lock can take it again; it must unlock as
// often as it locked.
std::recursive_mutex host_lock;
std::mutex state_mutex;  // preferences and error text
std::map<S32, S32> preferences{{18, 1}, {37, 1}, {38, 0}};
std::string error_text;
// Zero point of KSN_ms_count.
const Clock::time_point started = Clock::now();

template <class F>
F program_function(const char* name) {
  // Looks up a function exported by the loading program. Callers test the result for null before
  // using it.
  return reinterpret_cast<F>(win32::program_function(name));
}

// ---- Timers: one thread runs every started timer at its period. ----

struct Timer {
  TimerCallback callback = nullptr;
  Clock::duration period = std::chrono::milliseconds(100);
  // Only meaningful while started is true; KSN_start_timer sets it afresh.
  Clock::time_point due{};
  bool started = false;
};

// Guards timers, next_timer, timer_thread and timer_thread_ending. It is never held while a
// callback runs, so callbacks may call the timer functions.
std::mutex timer_mutex;
std::condition_variable timer_wake;
std::map<S32, Timer> timers;
S32 next_timer = 1;
std::thread timer_thread;
// Atomic because wait_for_callback reads it without timer_mutex.
std::atomic<std::thread::id> timer_thread_id{};
bool timer_thread_ending = false;
// Held while a callback runs, so that stop and release can wait one out.
std::recursive_mutex callback_mutex;

// Body of the timer thread. Each pass picks at most one due callback, runs it and looks again;
// with none due it sleeps until the earliest due time.
void run_timers() {
  timer_thread_id = std::this_thread::get_id();
  std::unique_lock lk(timer_mutex);
  while (!timer_thread_ending) {
    const Clock::time_point now = Clock::now();
    // Upper limit on the sleep: with no timer started the thread still looks again after 50 ms.
    Clock::time_point next = now + std::chrono::milliseconds(50);
    TimerCallback due_callback = nullptr;
    for (auto& [handle, t] : timers) {
      if (!t.started) continue;
      // The first due timer in handle order wins. Others that are due stay due and are taken by
      // the following passes.
      if (t.due <= now && !due_callback) {
        due_callback = t.callback;
        // Advancing from the old due time keeps the rate free of drift. If that is still past,
        // missed calls are dropped: period 10, due at 100 and now 125 gives 110, which is late, so
        // the next is 135.
        t.due += t.period;
        if (t.due <= now) t.due = now + t.period;  // late: skip what was missed
      }
      if (t.due < next) next = t.due;
    }
    if (due_callback) {
      // Taken before timer_mutex is let go. Otherwise a stop could slip in between, find no
      // callback running and return just before this one starts.
      std::lock_guard cb(callback_mutex);
      lk.unlock();
      due_callback(0);
      lk.lock();
      continue;
    }
    // Releases timer_mutex while asleep. Starting a timer, changing a period or ending the thread
    // notifies, so a new earlier time is not slept through.
    timer_wake.wait_until(lk, next);
  }
}

// Waits out a callback that is running, unless the caller is that callback.
void wait_for_callback() {
  // On the timer thread the running callback is the caller itself, so there is nothing to wait
  // for.
  if (std::this_thread::get_id() == timer_thread_id) return;
  std::lock_guard cb(callback_mutex);
}

}  // namespace

extern "C" {

U32 K3D_STDCALL PLG_alloc_provider_handle(U32) { return next_provider++; }

S32 K3D_STDCALL PLG_register_interface(U32 provider, const char* name, S32 count,
                                       const InterfaceEntry* entries) {
  const auto registered = program_function<UsualHostRegistered>(kUsualHostRegistered);
  // A count of 0 may come with null entries; a missing program function, a null name or a negative
  // count is refused with 0.
  if (!registered || !name || count < 0 || (count > 0 && !entries)) return 0;
  registered(provider, name, count, entries);
  return 1;
}

S32 K3D_STDCALL PLG_unregister_interface(U32, const char*, S32, const InterfaceEntry*) { return 1; }

S32 K3D_STDCALL KSN_get_preference(S32 number) {
  std::lock_guard lk(state_mutex);
  const auto it = preferences.find(number);
  // A number that was never set reads as 0.
  return it == preferences.end() ? 0 : it->second;
}

S32 K3D_STDCALL KSN_set_preference(S32 number, S32 value) {
  std::lock_guard lk(state_mutex);
  // Returns the previous value. Indexing creates an unknown number with 0, so its first set
  // returns 0, the same as a get would.
  const S32 old = preferences[number];
  preferences[number] = value;
  return old;
}

S32 K3D_STDCALL KSN_digital_handle_release(U32) { return 1; }
S32 K3D_STDCALL KSN_digital_handle_reacquire(U32) { return 1; }

void K3D_STDCALL KSN_get_DirectSound_info(U32, void** direct_sound, void** primary) {
  const auto output = program_function<UsualHostOutput>(kUsualHostOutput);
  void* d = nullptr;
  void* p = nullptr;
  if (output) output(&d, &p);
  if (!d) return;  // no DirectSound: both left as they were
  if (direct_sound) *direct_sound = d;
  if (primary) *primary = p;
}

void K3D_STDCALL KSN_lock(void) { host_lock.lock(); }
void K3D_STDCALL KSN_unlock(void) { host_lock.unlock(); }

void K3D_STDCALL KSN_set_error(const char* text) {
  std::lock_guard lk(state_mutex);
  // Keeps its own copy, so the caller's text need not outlive the call; null clears it.
  error_text = text ? text : "";
}

S32 K3D_STDCALL KSN_register_timer(TimerCallback callback) {
  std::lock_guard lk(timer_mutex);
  if (!callback) return -1;
  // Handles count up from 1 and are not reused after a release. The new timer is stopped, with a
  // period of 100 ms, until it is started.
  const S32 handle = next_timer++;
  timers[handle].callback = callback;
  // One thread serves all timers and is created when a timer is registered while none exists.
  if (!timer_thread.joinable()) {
    timer_thread_ending = false;
    timer_thread = std::thread(run_timers);
  }
  return handle;
}

void K3D_STDCALL KSN_set_timer_period(S32 timer, U32 microseconds) {
  std::lock_guard lk(timer_mutex);
  const auto it = timers.find(timer);
  // A zero period is ignored and the old one kept.
  if (it == timers.end() || microseconds == 0) return;
  it->second.period = std::chrono::microseconds(microseconds);
  // Counts the new period from now, so time already waited under the old one is dropped.
  it->second.due = Clock::now() + it->second.period;
  timer_wake.notify_all();
}

void K3D_STDCALL KSN_set_timer_frequency(S32 timer, U32 per_second) {
  // Whole microseconds: 60 per second becomes 16666. Above 1000000 per second the quotient is 0,
  // which the period function ignores.
  if (per_second != 0) KSN_set_timer_period(timer, 1000000 / per_second);
}

void K3D_STDCALL KSN_start_timer(S32 timer) {
  std::lock_guard lk(timer_mutex);
  const auto it = timers.find(timer);
  // Starting a running timer changes nothing, so its next call is not pushed back.
  if (it == timers.end() || it->second.started) return;
  it->second.started = true;
  it->second.due = Clock::now() + it->second.period;
  timer_wake.notify_all();
}

void K3D_STDCALL KSN_stop_timer(S32 timer) {
  {
    std::lock_guard lk(timer_mutex);
    const auto it = timers.find(timer);
    if (it == timers.end()) return;
    it->second.started = false;
  }
  // Must come after timer_mutex is released: the timer thread takes that mutex again before it
  // lets callback_mutex go, so waiting with it held would deadlock. Once this returns to another
  // thread, the callback is no longer running.
  wait_for_callback();
}

void K3D_STDCALL KSN_release_timer_handle(S32 timer) {
  // Receives the thread object so that the join happens outside timer_mutex, which the thread
  // needs in order to see the ending flag. A callback releasing the last timer skips this, as a
  // thread cannot join itself.
  std::thread ending;
  {
    std::lock_guard lk(timer_mutex);
    if (timers.erase(timer) == 0) return;
    // The last timer gone, its thread ends: nothing of the host runs once the module is idle.
    if (timers.empty() && timer_thread.joinable() &&
        std::this_thread::get_id() != timer_thread_id) {
      timer_thread_ending = true;
      timer_wake.notify_all();
      ending = std::move(timer_thread);
    }
  }
  wait_for_callback();
  if (ending.joinable()) ending.join();
}

// Zero-filled. A request for 0 bytes gets 1, so that null means only that memory ran out.
void* K3D_STDCALL KSN_mem_alloc_lock(U32 bytes) { return std::calloc(1, bytes ? bytes : 1); }
void K3D_STDCALL KSN_mem_free_lock(void* block) { std::free(block); }

U32 K3D_STDCALL KSN_ms_count(void) {
  // The cast keeps the low 32 bits, so the count wraps to 0 after about 49.7 days.
  return static_cast<U32>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
}

}  // extern "C"
