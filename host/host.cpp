// Host start and stop, preferences, error text, the global lock, memory, the output and the
// call log.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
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

void default_preferences(std::map<S32, S32>& p) {
  p.clear();
  p[KSN_PREF_LOCK_PROTECTION] = 1;
  p[KSN_PREF_USE_DIRECTSOUND] = 1;
  p[KSN_PREF_USE_WAVEOUT] = 0;
}

S32 preference_locked(Host& h, S32 number) {
  auto it = h.preferences.find(number);
  return it == h.preferences.end() ? 0 : it->second;
}

// ---- Call log ----

struct Log {
  std::mutex m;
  std::deque<std::string> lines;  // a deque keeps earlier lines in place as it grows
  std::map<std::string, std::uint64_t, std::less<>> counts;
  std::atomic<bool> all{false};
};

Log& log() {
  static Log* l = new Log;
  return *l;
}

void record(const char* function, const std::string& a, bool quiet) {
  Log& l = log();
  std::lock_guard lk(l.m);
  ++l.counts[function];
  if (quiet && !l.all.load()) return;
  l.lines.push_back(std::string(function) + "(" + a + ")");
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

void log_call(const char* function, const std::string& a) { record(function, a, false); }
void quiet_call(const char* function, const std::string& a) { record(function, a, true); }

void log_reset() {
  Log& l = log();
  std::lock_guard lk(l.m);
  l.lines.clear();
  l.counts.clear();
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
    default_preferences(h.preferences);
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
  quiet_call("KSN_get_preference", num(number));
  Host& h = host();
  std::lock_guard lk(h.m);
  return preference_locked(h, number);
}

S32 K3D_STDCALL KSN_set_preference(S32 number, S32 value) {
  log_call("KSN_set_preference", args(num(number), num(value)));
  Host& h = host();
  std::lock_guard lk(h.m);
  const S32 old = preference_locked(h, number);
  h.preferences[number] = value;
  return old;
}

int32_t khost_preference(int32_t number) {
  Host& h = host();
  std::lock_guard lk(h.m);
  return preference_locked(h, number);
}

void khost_set_preference(int32_t number, int32_t value) {
  Host& h = host();
  std::lock_guard lk(h.m);
  h.preferences[number] = value;
}

void K3D_STDCALL KSN_set_error(const char* text) {
  std::string t = text ? text : "";
  if (t.size() > 255) t.resize(255);
  log_call("KSN_set_error", t);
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
  log_call("KSN_digital_handle_release", num(driver));
  Host& h = host();
  if (!started()) return 0;
  std::lock_guard change(h.output_change);
  close_output(h);
  return 1;
}

S32 K3D_STDCALL KSN_digital_handle_reacquire(U32 driver) {
  log_call("KSN_digital_handle_reacquire", num(driver));
  Host& h = host();
  if (!started()) return 0;
  std::lock_guard change(h.output_change);
  open_output(h);  // already open: stays as it is
  return 1;
}

void K3D_STDCALL KSN_get_DirectSound_info(U32 driver, ds::IDirectSound** direct_sound,
                                          ds::IDirectSoundBuffer** primary_buffer) {
  log_call("KSN_get_DirectSound_info", num(driver));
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
  quiet_call("KSN_lock", "");
  global_lock().lock();
  ++lock_depth;
}

void K3D_STDCALL KSN_unlock(void) {
  quiet_call("KSN_unlock", "");
  // An unlock without a matching lock is ignored rather than corrupting the mutex.
  if (lock_depth == 0) return;
  --lock_depth;
  global_lock().unlock();
}

int khost_lock_depth(void) { return lock_depth; }

// ---- Memory ----

void* K3D_STDCALL KSN_mem_alloc_lock(U32 bytes) {
  log_call("KSN_mem_alloc_lock", num(bytes));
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
  log_call("KSN_mem_free_lock", "");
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
  Log& l = log();
  std::lock_guard lk(l.m);
  auto it = l.counts.find(std::string_view(function));
  return it == l.counts.end() ? 0 : it->second;
}
