// Application-facing API of the host sound library stand-in ("kvr32").
//
// An application (or a test) starts the host, tells it where DirectSound comes from, loads a
// provider module from its file and then drives the module only through what the interface
// broker holds: providers, their named tables, and each entry's value (a function address, or
// an attribute/preference token). The same library exports the KSN_/PLG_ functions that the
// module imports (platform/host.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/host.h"

extern "C" {

// ---- Start and stop -------------------------------------------------------------------------

enum KHostClock {
  KHOST_CLOCK_REAL = 0,     // one host timer thread runs the callbacks in real time
  KHOST_CLOCK_VIRTUAL = 1,  // time moves only in khost_advance_ms, on the caller's thread
};

// Supplies the output's DirectSound objects when the host opens its output in DirectSound mode.
// Return 0 and set both pointers (the host keeps one reference to each and gives it back through
// the close function), or non-zero when no DirectSound could be made.
typedef int (*KHostOpenOutput)(void* user, ds::IDirectSound** direct_sound,
                               ds::IDirectSoundBuffer** primary);
typedef void (*KHostCloseOutput)(void* user, ds::IDirectSound* direct_sound,
                                 ds::IDirectSoundBuffer* primary);

typedef struct KHostOptions {
  int clock;                    // KHostClock
  KHostOpenOutput open_output;  // null: the output never has DirectSound
  KHostCloseOutput close_output;
  void* output_user;
  // Real clock only: timer periods are divided by this (1 or 0 = as asked). For stress tests.
  unsigned timer_speedup;
} KHostOptions;

// Starts the host: default preferences, empty broker, output opened (DirectSound mode by
// default). Returns 0, or -1 when already started.
KVR32_API int khost_startup(const KHostOptions* options);
// Unloads nothing by itself; stops every timer, closes the output, forgets all state.
KVR32_API void khost_shutdown(void);

// ---- Module loading -------------------------------------------------------------------------

typedef struct KHostModule KHostModule;
// Loads the module file, calls its PLG_Main with a new provider handle and 1. Null on failure
// (khost_last_error says why).
KVR32_API KHostModule* khost_load_module(const char* path);
// Calls PLG_Main with the same handle and 0, then unloads the file. Tables the module left
// registered are removed with it (its own unregister calls show in the log).
KVR32_API void khost_unload_module(KHostModule* module);
KVR32_API HPROVIDER khost_module_provider(const KHostModule* module);

// ---- Interface broker -----------------------------------------------------------------------

typedef struct KHostEntry {
  int32_t kind;  // ENTRY_FUNCTION, ENTRY_ATTRIBUTE, ENTRY_PREFERENCE
  const char* name;
  intptr_t value;
  int32_t subtype;
} KHostEntry;

// Providers that have at least one table registered, in order of first registration.
KVR32_API int khost_provider_count(void);
KVR32_API HPROVIDER khost_provider_at(int index);
// Tables registered under a provider, in registration order.
KVR32_API int khost_interface_count(HPROVIDER provider);
KVR32_API const char* khost_interface_name(HPROVIDER provider, int index);
// Entries of one table; -1 when the provider has no table of that name.
KVR32_API int khost_entry_count(HPROVIDER provider, const char* table);
KVR32_API int khost_entry_at(HPROVIDER provider, const char* table, int index, KHostEntry* out);
// Finds an entry of the given kind by name; returns 1 and its value, or 0.
KVR32_API int khost_find(HPROVIDER provider, const char* table, int32_t kind, const char* name,
                         intptr_t* value);
// Convenience: a function entry's address, or null.
KVR32_API void* khost_find_function(HPROVIDER provider, const char* table, const char* name);

// ---- Preferences, error text, output --------------------------------------------------------

KVR32_API int32_t khost_preference(int32_t number);
KVR32_API void khost_set_preference(int32_t number, int32_t value);
// The last text given to KSN_set_error (empty string when none); khost_clear_error empties it.
KVR32_API const char* khost_last_error(void);
KVR32_API void khost_clear_error(void);
// The output's current DirectSound objects (null when it has none).
KVR32_API ds::IDirectSound* khost_direct_sound(void);
KVR32_API ds::IDirectSoundBuffer* khost_primary_buffer(void);

// ---- Clock and timers -----------------------------------------------------------------------

// Host time in microseconds since startup (virtual or real). KSN_ms_count is this / 1000.
KVR32_API uint64_t khost_now_us(void);
// Virtual clock: moves time forward by ms, running every due timer callback in time order
// (ties in registration order) on the calling thread. No effect on the real clock.
KVR32_API void khost_advance_ms(uint32_t ms);
KVR32_API void khost_advance_us(uint64_t us);
// The smallest step the virtual clock has been moved by since startup, in microseconds: the
// application's own step, which a module that traces records (0 on the real clock, or before
// the first step). Modules look it up by name, as a host without it has none.
KVR32_API uint64_t khost_clock_step_us(void);
// Real clock: a late timer skips the periods it missed and keeps its cadence (next call at the
// first due + k * period after now). A new period for a started timer counts from now.
// Timers registered and not released.
KVR32_API int khost_timer_count(void);
// Callbacks run so far, over all timers.
KVR32_API uint64_t khost_timer_callbacks(void);
// Real clock: 1 when the timer thread runs with real-time scheduling, which it asks for as it
// starts (SCHED_FIFO or SCHED_RR at a modest priority on Linux, time-critical priority on
// Windows), 0 when the system refused (it then runs at normal priority). Known from the first
// callback on.
KVR32_API int khost_timer_thread_realtime(void);

// ---- Memory ---------------------------------------------------------------------------------

// The nth KSN_mem_alloc_lock from now (1 = the next one) returns null; 0 turns it off.
KVR32_API void khost_fail_allocation(int nth);
// Blocks handed out by KSN_mem_alloc_lock and not given back.
KVR32_API int khost_blocks_outstanding(void);

// ---- Call log -------------------------------------------------------------------------------

// Every host function the module called, one line each, formatted as
// "KSN_set_preference(38, 0)", "PLG_register_interface(2, KVR 3D audio services, 45)",
// "KSN_set_error(Not monaural data)". KSN_ms_count, KSN_lock/KSN_unlock and KSN_get_preference
// are counted but not logged unless khost_log_all(1) is set. A null text shows as "0" in the
// PLG_ lines and as nothing in KSN_set_error.
KVR32_API int khost_log_size(void);
KVR32_API const char* khost_log_line(int index);
KVR32_API void khost_log_clear(void);
KVR32_API void khost_log_all(int on);
// How often a host function has been called since startup or khost_log_clear.
KVR32_API uint64_t khost_call_count(const char* function);
// Current depth of the global lock held by the calling thread.
KVR32_API int khost_lock_depth(void);
}
