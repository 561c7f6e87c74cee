// Host start and stop, preferences, error text, the global lock, memory, the output and the
// call log.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <unordered_set>

#include "host/internal.h"

using namespace khost_internal;

namespace {

struct Output {
  bool open = false;
  bool has_direct_sound = false;
  ds::IDirectSound* direct_sound = nullptr;
  ds::IDirectSoundBuffer* primary = nullptr;
};

struct Host {
  std::mutex m;  // guards everything below; never held while calling out of the host
  bool started = false;
  KHostOptions options{};
  // The numbers modules use are small: those are atomics, read on every DirectSound call
  // without the mutex; any other number lives in the map.
  std::atomic<S32> small_preferences[64] = {};
  std::map<S32, S32> preferences;
  char error[256] = {};
  std::unordered_set<void*> blocks;
  std::unordered_set<void*> earlier_blocks;  // handed out before the last startup
  int fail_countdown = 0;
  Output output;
  // Serializes opening and closing the output, which call the application's functions.
  std::mutex output_change;
};

// Never destroyed: a module unloaded late in process exit may still call in.
Host& host() {
  static Host* h = new Host;
  return *h;
}

bool small_preference(const Host& h, S32 number) {
  return number >= 0 && static_cast<std::size_t>(number) < std::size(h.small_preferences);
}

S32 preference_locked(Host& h, S32 number) {
  if (small_preference(h, number))
    return h.small_preferences[number].load(std::memory_order_relaxed);
  auto it = h.preferences.find(number);
  return it == h.preferences.end() ? 0 : it->second;
}

// Caller holds the mutex.
S32 set_preference_locked(Host& h, S32 number, S32 value) {
  if (small_preference(h, number))
    return h.small_preferences[number].exchange(value, std::memory_order_relaxed);
  const S32 old = preference_locked(h, number);
  h.preferences[number] = value;
  return old;
}

void default_preferences(Host& h) {
  for (auto& p : h.small_preferences) p.store(0, std::memory_order_relaxed);
  h.preferences.clear();
  set_preference_locked(h, KSN_PREF_LOCK_PROTECTION, 1);
  set_preference_locked(h, KSN_PREF_USE_DIRECTSOUND, 1);
  set_preference_locked(h, KSN_PREF_USE_WAVEOUT, 0);
}

// ---- Call log ----

constexpr const char* kFunctionNames[] = {
    "PLG_alloc_provider_handle",
    "PLG_register_interface",
    "PLG_unregister_interface",
    "KSN_get_preference",
    "KSN_set_preference",
    "KSN_digital_handle_release",
    "KSN_digital_handle_reacquire",
    "KSN_get_DirectSound_info",
    "KSN_lock",
    "KSN_unlock",
    "KSN_set_error",
    "KSN_register_timer",
    "KSN_set_timer_period",
    "KSN_set_timer_frequency",
    "KSN_start_timer",
    "KSN_stop_timer",
    "KSN_release_timer_handle",
    "KSN_mem_alloc_lock",
    "KSN_mem_free_lock",
    "KSN_ms_count",
};
constexpr auto kFunctions = static_cast<std::size_t>(HostFn::count);
static_assert(std::size(kFunctionNames) == kFunctions, "one name per HostFn");

// Counters are plain atomics so that a quiet call costs one add. Lines, and the counts of
// logged calls, change only under the mutex: a clear never separates a line from its count.
struct Log {
  std::mutex m;
  std::deque<std::string> lines;  // a deque keeps earlier lines in place as it grows
  std::atomic<std::uint64_t> counts[kFunctions] = {};
  std::atomic<bool> all{false};
};

Log& log() {
  static Log* l = new Log;
  return *l;
}

std::atomic<std::uint64_t>& counter(Log& l, HostFn function) {
  return l.counts[static_cast<std::size_t>(function)];
}

void record_line(Log& l, HostFn function, const std::string& a) {
  std::lock_guard lk(l.m);
  counter(l, function).fetch_add(1, std::memory_order_relaxed);
  l.lines.push_back(std::string(kFunctionNames[static_cast<std::size_t>(function)]) + "(" + a +
                    ")");
}

// ---- Output ----

// Opens the output in the mode the preferences choose now. Caller holds output_change.
void open_output(Host& h) {
  KHostOptions opts;
  bool wants_direct_sound;
  {
    std::lock_guard lk(h.m);
    if (h.output.open) return;
    opts = h.options;
    wants_direct_sound = preference_locked(h, KSN_PREF_USE_WAVEOUT) == 0 &&
                         preference_locked(h, KSN_PREF_USE_DIRECTSOUND) != 0;
  }
  ds::IDirectSound* direct_sound = nullptr;
  ds::IDirectSoundBuffer* primary = nullptr;
  const bool have = wants_direct_sound && opts.open_output &&
                    opts.open_output(opts.output_user, &direct_sound, &primary) == 0;
  std::lock_guard lk(h.m);
  h.output.open = true;
  h.output.has_direct_sound = have;
  h.output.direct_sound = have ? direct_sound : nullptr;
  h.output.primary = have ? primary : nullptr;
}

// Caller holds output_change.
void close_output(Host& h) {
  Output was;
  KHostOptions opts;
  {
    std::lock_guard lk(h.m);
    if (!h.output.open) return;
    was = h.output;
    opts = h.options;
    h.output = Output{};
  }
  if (was.has_direct_sound && opts.close_output)
    opts.close_output(opts.output_user, was.direct_sound, was.primary);
}

thread_local int lock_depth = 0;

std::recursive_mutex& global_lock() {
  static std::recursive_mutex* m = new std::recursive_mutex;
  return *m;
}

}  // namespace

// ---- Internal ----

namespace khost_internal {

void log_call(HostFn function, const std::string& a) { record_line(log(), function, a); }

void quiet_call(HostFn function) {
  Log& l = log();
  if (l.all.load(std::memory_order_relaxed))
    record_line(l, function, "");
  else
    counter(l, function).fetch_add(1, std::memory_order_relaxed);
}

void quiet_call(HostFn function, long long number) {
  Log& l = log();
  if (l.all.load(std::memory_order_relaxed))
    record_line(l, function, num(number));
  else
    counter(l, function).fetch_add(1, std::memory_order_relaxed);
}

void log_reset() {
  Log& l = log();
  std::lock_guard lk(l.m);
  l.lines.clear();
  for (auto& c : l.counts) c.store(0, std::memory_order_relaxed);
}

void set_error_text(const std::string& text) {
  Host& h = host();
  std::lock_guard lk(h.m);
  const std::size_t n = std::min<std::size_t>(text.size(), sizeof h.error - 1);
  std::memcpy(h.error, text.data(), n);
  h.error[n] = '\0';
}

bool started() {
  Host& h = host();
  std::lock_guard lk(h.m);
  return h.started;
}

}  // namespace khost_internal

// ---- Start and stop ----

int khost_startup(const KHostOptions* options) {
  Host& h = host();
  {
    std::lock_guard lk(h.m);
    if (h.started) return -1;
    h.started = true;
    h.options = options ? *options : KHostOptions{};  // none: real clock, no DirectSound
    default_preferences(h);
    h.error[0] = '\0';
    // Blocks still out from an earlier run no longer count, but may still be given back: the
    // code holding them may outlive the run.
    h.earlier_blocks.merge(h.blocks);
    h.blocks.clear();
    h.fail_countdown = 0;
    h.output = Output{};
  }
  log_reset();
  log().all = false;
  broker_reset();
  timers_startup(h.options.clock, h.options.timer_speedup);
  std::lock_guard change(h.output_change);
  open_output(h);
  return 0;
}

void khost_shutdown(void) {
  Host& h = host();
  {
    std::lock_guard lk(h.m);
    if (!h.started) return;
  }
  timers_shutdown();
  {
    std::lock_guard change(h.output_change);
    close_output(h);
  }
  std::lock_guard lk(h.m);
  h.started = false;
}

// ---- Preferences, error text, output ----

S32 K3D_STDCALL KSN_get_preference(S32 number) {
  quiet_call(HostFn::KSN_get_preference, number);
  Host& h = host();
  if (small_preference(h, number))
    return h.small_preferences[number].load(std::memory_order_relaxed);
  std::lock_guard lk(h.m);
  return preference_locked(h, number);
}

S32 K3D_STDCALL KSN_set_preference(S32 number, S32 value) {
  log_call(HostFn::KSN_set_preference, args(num(number), num(value)));
  Host& h = host();
  std::lock_guard lk(h.m);
  return set_preference_locked(h, number, value);
}

int32_t khost_preference(int32_t number) {
  Host& h = host();
  std::lock_guard lk(h.m);
  return preference_locked(h, number);
}

void khost_set_preference(int32_t number, int32_t value) {
  Host& h = host();
  std::lock_guard lk(h.m);
  set_preference_locked(h, number, value);
}

void K3D_STDCALL KSN_set_error(const char* text) {
  std::string t = text ? text : "";
  if (t.size() > 255) t.resize(255);
  log_call(HostFn::KSN_set_error, t);
  set_error_text(t);
}

const char* khost_last_error(void) {
  Host& h = host();
  std::lock_guard lk(h.m);
  return h.error;
}

void khost_clear_error(void) { set_error_text(""); }

// There is one output; the driver number is not checked.
S32 K3D_STDCALL KSN_digital_handle_release(U32 driver) {
  log_call(HostFn::KSN_digital_handle_release, num(driver));
  Host& h = host();
  if (!started()) return 0;
  std::lock_guard change(h.output_change);
  close_output(h);
  return 1;
}

S32 K3D_STDCALL KSN_digital_handle_reacquire(U32 driver) {
  log_call(HostFn::KSN_digital_handle_reacquire, num(driver));
  Host& h = host();
  if (!started()) return 0;
  std::lock_guard change(h.output_change);
  open_output(h);  // already open: stays as it is
  return 1;
}

void K3D_STDCALL KSN_get_DirectSound_info(U32 driver, ds::IDirectSound** direct_sound,
                                          ds::IDirectSoundBuffer** primary_buffer) {
  log_call(HostFn::KSN_get_DirectSound_info, num(driver));
  Host& h = host();
  std::lock_guard lk(h.m);
  if (!h.output.open || !h.output.has_direct_sound) return;
  if (direct_sound) *direct_sound = h.output.direct_sound;
  if (primary_buffer) *primary_buffer = h.output.primary;
}

ds::IDirectSound* khost_direct_sound(void) {
  Host& h = host();
  std::lock_guard lk(h.m);
  return h.output.direct_sound;
}

ds::IDirectSoundBuffer* khost_primary_buffer(void) {
  Host& h = host();
  std::lock_guard lk(h.m);
  return h.output.primary;
}

// ---- Global lock ----

void K3D_STDCALL KSN_lock(void) {
  quiet_call(HostFn::KSN_lock);
  global_lock().lock();
  ++lock_depth;
}

void K3D_STDCALL KSN_unlock(void) {
  quiet_call(HostFn::KSN_unlock);
  // An unlock without a matching lock is ignored rather than corrupting the mutex.
  if (lock_depth == 0) return;
  --lock_depth;
  global_lock().unlock();
}

int khost_lock_depth(void) { return lock_depth; }

// ---- Memory ----

void* K3D_STDCALL KSN_mem_alloc_lock(U32 bytes) {
  log_call(HostFn::KSN_mem_alloc_lock, num(bytes));
  Host& h = host();
  {
    std::lock_guard lk(h.m);
    if (h.fail_countdown > 0 && --h.fail_countdown == 0) return nullptr;
  }
  void* block = std::malloc(bytes ? bytes : 1);  // a zero-byte request still gets a block
  if (!block) return nullptr;
  std::lock_guard lk(h.m);
  h.blocks.insert(block);
  return block;
}

void K3D_STDCALL KSN_mem_free_lock(void* block) {
  log_call(HostFn::KSN_mem_free_lock, "");
  if (!block) return;
  Host& h = host();
  std::lock_guard lk(h.m);
  // A block the host did not hand out is left alone.
  if (h.blocks.erase(block) == 0 && h.earlier_blocks.erase(block) == 0) return;
  std::free(block);
}

void khost_fail_allocation(int nth) {
  Host& h = host();
  std::lock_guard lk(h.m);
  h.fail_countdown = nth > 0 ? nth : 0;
}

int khost_blocks_outstanding(void) {
  Host& h = host();
  std::lock_guard lk(h.m);
  return static_cast<int>(h.blocks.size());
}

// ---- Call log ----

int khost_log_size(void) {
  Log& l = log();
  std::lock_guard lk(l.m);
  return static_cast<int>(l.lines.size());
}

const char* khost_log_line(int index) {
  Log& l = log();
  std::lock_guard lk(l.m);
  if (index < 0 || static_cast<std::size_t>(index) >= l.lines.size()) return nullptr;
  return l.lines[static_cast<std::size_t>(index)].c_str();
}

void khost_log_clear(void) { log_reset(); }

void khost_log_all(int on) { log().all = on != 0; }

uint64_t khost_call_count(const char* function) {
  if (!function) return 0;
  for (std::size_t i = 0; i < kFunctions; ++i)
    if (std::strcmp(kFunctionNames[i], function) == 0)
      return log().counts[i].load(std::memory_order_relaxed);
  return 0;  // not a host function: never called
}
