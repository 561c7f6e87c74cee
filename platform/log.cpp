/*
 * Formats log lines and sends them to a file or, with none open, to the system's debug output.
 * log_start takes its settings from the environment and opens the file before raising log_level,
 * the integer the logging macros test. log_write builds its line on its own stack and takes
 * log_lock just for the output, the same lock log_stop holds while it closes the file.
 */
#include "platform/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/host.h"
#include "platform/os.h"

int log_level = LOG_OFF;

namespace {

OsFile log_file = nullptr;
SpinLock log_lock;

const char* const level_names[] = {"off", "error", "warn", "info", "trace"};

int parse_level(const char* v) {
  for (int i = LOG_ERROR; i <= LOG_TRACE; ++i)
    if (std::strcmp(v, level_names[i]) == 0) return i;
  return -1;
}

void emit(const char* text, U32 n) {
  if (log_file)
    os_file_write(log_file, text, n);
  else
    os_debug_output(text);
}

}  // namespace

void SpinLock::lock() {
  // The acquire exchange pairs with unlock's release store, so the next holder sees the last one's
  // writes. Not recursive: a holder that locks again waits forever.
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
    // The test keeps a byte for the terminator: "a%p.log" with process id 123 makes 8 characters
    // and needs a size of 9.
    if (n + len >= size) return false;
    std::memcpy(out + n, piece, len);
    n += len;
  }
  out[n] = '\0';
  return true;
}

void log_start() {
  log_stop();
  char value[32];
  if (!os_environment("K3D_LOG", value, sizeof value)) return;
  const int level = parse_level(value);
  char pattern[1024], path[1100];
  const bool to_file = os_environment("K3D_LOGFILE", pattern, sizeof pattern);
  if (to_file && path_with_pid(pattern, path, sizeof path)) log_file = os_file_create(path);
  log_level = level < 0 ? LOG_WARN : level;
  if (level < 0)
    log_write(LOG_WARN, "-", "log", "K3D_LOG=%s is not one of error, warn, info, trace: warn",
              value);
  if (to_file && !log_file)
    log_write(LOG_ERROR, "-", "log", "cannot write K3D_LOGFILE=%s; logging here instead", pattern);
}

void log_stop() {
  SpinHold hold(log_lock);
  if (log_file) os_file_close(log_file);
  log_file = nullptr;
  log_level = LOG_OFF;
}

void log_write(int level, const char* provider, const char* entry, const char* format, ...) {
  char line[1400];
  int n = std::snprintf(line, 256,
                        "k3d %8lu ms %-5s %s: %s: ", static_cast<unsigned long>(KSN_ms_count()),
                        level_names[level], provider, entry);
  if (n < 0) return;
  if (n > 255) n = 255;
  va_list ap;
  va_start(ap, format);
  const int m = std::vsnprintf(line + n, sizeof line - static_cast<unsigned>(n) - 1, format, ap);
  va_end(ap);
  if (m < 0) return;
  n += m;
  // vsnprintf returns the length the text wanted, which may exceed the buffer. The cap of 1398
  // leaves line[1398] for the newline and line[1399] for the terminator.
  if (n > static_cast<int>(sizeof line) - 2) n = static_cast<int>(sizeof line) - 2;
  line[n++] = '\n';
  line[n] = '\0';
  SpinHold hold(log_lock);
  emit(line, static_cast<U32>(n));
}
