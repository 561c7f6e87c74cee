/*
 * Turns log calls into single text lines and sends them to a file or, failing that, to the debug
 * output. log_start resets everything, reads the variables, opens the file and only then reports
 * on the settings, so that those reports land where the log itself goes. Each line is built on the
 * caller's stack in write_line, and log_lock is held just while emit sends it out. The level, the
 * file and the break state are shared by all threads, and log_stop puts them back to off.
 */
#include "platform/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/host.h"
#include "platform/os.h"

int log_level = LOG_OFF;

namespace {

// Null means that the debug output takes the lines. emit sets it back to null after a failed
// write, so the file is not tried again until the next log_start.
OsFile log_file = nullptr;
SpinLock log_lock;
int break_level = LOG_OFF;
// Set by the first line that breaks, so that the debugger is entered once per log_start and not at
// every later line.
std::atomic<bool> broken{false};

// Indexed by level, so the order must match LOG_OFF to LOG_TRACE.
const char* const level_names[] = {"off", "error", "warn", "info", "trace"};

// The names, or OpenAL Soft's numbers: 3 is everything it says, as trace is here.
int parse_level(const char* v) {
  // The loop starts past "off", so that word gives -1; 0 is the value that means off.
  for (int i = LOG_ERROR; i <= LOG_TRACE; ++i)
    if (std::strcmp(v, level_names[i]) == 0) return i;
  // "3" gives LOG_TRACE, which is 4; LOG_INFO can be had by name only.
  static const int by_number[] = {LOG_OFF, LOG_ERROR, LOG_WARN, LOG_TRACE};
  if (v[0] >= '0' && v[0] <= '3' && v[1] == '\0') return by_number[v[0] - '0'];
  return -1;
}

// Under log_lock. A log file that takes no more gives way to the debug output, with the reason.
void emit(const char* text, U32 n, bool also_debug) {
  if (log_file) {
    char reason[160];
    if (os_file_write(log_file, text, n, reason, sizeof reason)) {
      if (also_debug) os_debug_output(text);
      return;
    }
    os_file_close(log_file);
    log_file = nullptr;
    char said[400];
    // Built by hand because log_lock is held and does not nest: log_setting would spin here
    // forever.
    std::snprintf(said, sizeof said,
                  "k3d th %lu %8lu ms error -: log: cannot write to K3D_LOGFILE any more: %s; "
                  "logging here instead\n",
                  static_cast<unsigned long>(os_thread_number()),
                  static_cast<unsigned long>(KSN_ms_count()), reason);
    os_debug_output(said);
  }
  // Reached without a file and also after a failed write, so the line that failed is sent again in
  // full.
  os_debug_output(text);
}

void write_line(int level, const char* provider, const char* entry, bool setting,
                const char* format, va_list ap) {
  char line[1400];
  int n = std::snprintf(
      line, 256, "k3d th %lu %8lu ms %-5s %s: %s: ", static_cast<unsigned long>(os_thread_number()),
      static_cast<unsigned long>(KSN_ms_count()), level_names[level], provider, entry);
  if (n < 0) return;
  // snprintf returns the length it wanted, not what it wrote. A long provider or entry name is cut
  // at 255 characters, and n has to follow.
  if (n > 255) n = 255;
  // One byte is kept back for the newline. After a prefix of 60 characters the text gets at most
  // 1338 and ends at 1398; the newline goes there and the terminator at 1399, the last byte.
  const int m = std::vsnprintf(line + n, sizeof line - static_cast<unsigned>(n) - 1, format, ap);
  if (m < 0) return;
  n += m;
  if (n > static_cast<int>(sizeof line) - 2) n = static_cast<int>(sizeof line) - 2;
  line[n++] = '\n';
  line[n] = '\0';
  {
    SpinHold hold(log_lock);
    emit(line, static_cast<U32>(n), setting);
  }
  // Smaller numbers are graver: with break_level at LOG_WARN (2), errors (1) stop as well, and at
  // LOG_OFF (0) no level does. The lock is already given back here.
  if (!setting && level <= break_level && !broken.exchange(true)) os_debug_break();
}

}  // namespace

void SpinLock::lock() {
  for (int spins = 0; held_.exchange(true, std::memory_order_acquire); ++spins) {
    // A holder preempted on a single core would otherwise be waited for a whole time slice.
    if (spins > 64) os_sleep_ms(0);
  }
}

bool path_with_pid(const char* pattern, char* out, U32 size) {
  char pid[16];
  std::snprintf(pid, sizeof pid, "%lu", static_cast<unsigned long>(os_process_id()));
  U32 n = 0;
  for (const char* c = pattern; *c; ++c) {
    const char* piece = c;
    U32 len = 1;
    if (c[0] == '%' && c[1] == 'p') {
      piece = pid;
      len = static_cast<U32>(std::strlen(pid));
      ++c;
    }
    // Equality is refused too, to leave a byte for the terminator: in process 1234 "a%p.txt"
    // becomes "a1234.txt", 9 characters, which needs a size of 10.
    if (n + len >= size) return false;
    std::memcpy(out + n, piece, len);
    n += len;
  }
  out[n] = '\0';
  return true;
}

namespace {

// What K3D_LOG and K3D_LOG_BREAK say, and how they were read.
struct LevelSetting {
  EnvValue log, stop;
  char value[32], stop_value[32];
  U32 length = 0;
  int level = LOG_OFF;  // -1: not a level
  bool stop_known = true;
};

// Also sets break_level, so it has to run after log_stop, which clears it.
LevelSetting read_levels() {
  LevelSetting l;
  l.log = os_environment_value("K3D_LOG", l.value, sizeof l.value, &l.length);
  l.level = l.log == ENV_SET ? parse_level(l.value) : l.log == ENV_TOO_LONG ? -1 : LOG_OFF;
  l.stop = os_environment_value("K3D_LOG_BREAK", l.stop_value, sizeof l.stop_value);
  const bool warn = l.stop == ENV_SET && std::strcmp(l.stop_value, "warn") == 0;
  const bool error = l.stop == ENV_SET && std::strcmp(l.stop_value, "error") == 0;
  l.stop_known = l.stop != ENV_SET || warn || error;
  break_level = warn ? LOG_WARN : error ? LOG_ERROR : LOG_OFF;
  return l;
}

void say_levels(const LevelSetting& l) {
  if (l.log == ENV_EMPTY)
    log_setting(LOG_WARN, "log",
                "K3D_LOG is set but empty: the log stays off (it takes error, warn, info, trace "
                "or 0..3)");
  else if (l.log == ENV_TOO_LONG)
    log_setting(LOG_WARN, "log",
                "K3D_LOG is %lu characters long, not one of error, warn, info, trace or 0..3: "
                "warn",
                static_cast<unsigned long>(l.length));
  else if (l.level < 0)
    log_setting(LOG_WARN, "log", "K3D_LOG=%s is not one of error, warn, info, trace or 0..3: warn",
                l.value);
  if (!l.stop_known)
    log_setting(LOG_WARN, "log", "K3D_LOG_BREAK=%s is not warn or error: no break", l.stop_value);
  else if (l.stop == ENV_TOO_LONG || l.stop == ENV_EMPTY)
    log_setting(LOG_WARN, "log", "K3D_LOG_BREAK is %s: no break",
                l.stop == ENV_EMPTY ? "empty" : "longer than warn or error");
}

}  // namespace

void log_start() {
  log_stop();
  const LevelSetting l = read_levels();
  // A break asked for needs the lines it breaks at.
  log_level = l.level < 0 ? LOG_WARN : l.level < break_level ? break_level : l.level;
  char pattern[1024], path[1100];
  U32 path_length = 0;
  const EnvValue f = os_environment_value("K3D_LOGFILE", pattern, sizeof pattern, &path_length);
  bool expanded = false;
  FileOpen opened = FILE_FAILED;
  char reason[160] = "";
  // With the log off no file is created or emptied.
  if (log_level != LOG_OFF && f == ENV_SET) {
    expanded = path_with_pid(pattern, path, sizeof path);
    if (expanded) opened = os_file_create(path, false, &log_file, reason, sizeof reason);
  }
  // Comes before the test for LOG_OFF, because an empty K3D_LOG is reported although it leaves the
  // log off.
  say_levels(l);
  if (log_level == LOG_OFF) return;
  if (f == ENV_TOO_LONG)
    log_setting(LOG_ERROR, "log",
                "K3D_LOGFILE is %lu characters long, more than 1023: logging here instead",
                static_cast<unsigned long>(path_length));
  else if (f == ENV_SET && !expanded)
    log_setting(LOG_ERROR, "log",
                "K3D_LOGFILE=%s is too long once %%p is replaced: logging here instead", pattern);
  else if (f == ENV_SET && opened != FILE_OPENED)
    log_setting(LOG_ERROR, "log", "cannot write K3D_LOGFILE=%s: %s; logging here instead", pattern,
                reason);
  else if (f == ENV_EMPTY)
    log_setting(LOG_WARN, "log", "K3D_LOGFILE is set but empty: logging here");
}

void log_stop() {
  // Under the lock no writer can be in the middle of using the file that is closed here.
  SpinHold hold(log_lock);
  if (log_file) os_file_close(log_file);
  log_file = nullptr;
  log_level = LOG_OFF;
  break_level = LOG_OFF;
  broken = false;
}

void log_write(int level, const char* provider, const char* entry, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  write_line(level, provider, entry, false, format, ap);
  va_end(ap);
}

void log_setting(int level, const char* entry, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  write_line(level, "-", entry, true, format, ap);
  va_end(ap);
}
