// The module's log: K3D_LOG=error|warn|info|trace or 0..3 (off when unset), K3D_LOGFILE=PATH
// (%p becomes the process id) and K3D_LOG_BREAK=warn|error, all read once, when the module is
// loaded. Off, nothing is formatted, read or written: the macros below test one integer.
#pragma once

#include <atomic>

#include "platform/dsound.h"
#include "platform/types.h"

enum : int { LOG_OFF = 0, LOG_ERROR = 1, LOG_WARN = 2, LOG_INFO = 3, LOG_TRACE = 4 };

extern int log_level;

// Reads the variables and opens the file; log_stop closes it.
void log_start();
void log_stop();

// One line: the thread, host milliseconds, level, provider (or "-"), entry, and the text.
// The first at or above K3D_LOG_BREAK's level stops in the debugger once written.
void log_write(int level, const char* provider, const char* entry, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 4, 5)))
#endif
    ;
// A line about a setting, whatever the level: where the log goes, and also on standard error
// (the debugger output on Windows) when the log goes to a file, where it may not be looked at.
void log_setting(int level, const char* entry, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

#define K3D_LOG_AT(level, provider, entry, ...) \
  (log_level >= (level) ? log_write((level), (provider), (entry), __VA_ARGS__) : void())
#define K3D_ERROR(provider, entry, ...) K3D_LOG_AT(LOG_ERROR, provider, entry, __VA_ARGS__)
#define K3D_WARN(provider, entry, ...) K3D_LOG_AT(LOG_WARN, provider, entry, __VA_ARGS__)
#define K3D_INFO(provider, entry, ...) K3D_LOG_AT(LOG_INFO, provider, entry, __VA_ARGS__)

// Serialises writers from any application thread and the host's timer thread. The module
// links no thread library, so this is an atomic flag; the sections it guards are short.
class SpinLock {
 public:
  void lock();
  bool try_lock() { return !held_.exchange(true, std::memory_order_acquire); }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

struct SpinHold {
  explicit SpinHold(SpinLock& l) : lock(l) { lock.lock(); }
  ~SpinHold() { lock.unlock(); }
  SpinHold(const SpinHold&) = delete;
  SpinHold& operator=(const SpinHold&) = delete;
  SpinLock& lock;
};

// A DirectSound result by name, for "failed with 0x88780096 (DSERR_BUFFERLOST)".
inline const char* result_text(HRESULT hr) {
  const char* n = ds::result_code_name(hr);
  return n ? n : "unnamed code";
}

// A path with each %p replaced by the process id; false when it does not fit.
bool path_with_pid(const char* pattern, char* out, U32 size);
