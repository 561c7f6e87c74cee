/*
 * Gives the module one set of system calls with two implementations, Win32 and POSIX, chosen when
 * it is compiled. An output file goes through os_file_create, os_file_write and os_file_close; the
 * caller owns the handle in between, and a failure to open or write leaves a readable reason in
 * the caller's buffer. Text results are bounded by the size passed in, and environment values that
 * do not fit are reported as too long, not cut. On POSIX the calls for the module's folder, the
 * Windows version and loading libraries are stubs that report nothing found.
 */
#include "platform/os.h"

#if defined(_WIN32)

extern "C" {
__declspec(dllimport) void K3D_STDCALL Sleep(unsigned long ms);
__declspec(dllimport) void K3D_STDCALL OutputDebugStringA(const char* text);
__declspec(dllimport) int K3D_STDCALL DisableThreadLibraryCalls(void* module);
__declspec(dllimport) unsigned long K3D_STDCALL
    GetEnvironmentVariableA(const char* name, char* out, unsigned long size);
__declspec(dllimport) unsigned long K3D_STDCALL GetCurrentProcessId(void);
__declspec(dllimport) void* K3D_STDCALL
    CreateFileA(const char* path, unsigned long access, unsigned long share, void* security,
                unsigned long disposition, unsigned long flags, void* templ);
__declspec(dllimport) int K3D_STDCALL WriteFile(void* file, const void* bytes, unsigned long count,
                                                unsigned long* written, void* overlapped);
__declspec(dllimport) int K3D_STDCALL CloseHandle(void* handle);
__declspec(dllimport) unsigned long K3D_STDCALL GetCurrentThreadId(void);
__declspec(dllimport) unsigned long K3D_STDCALL
    GetModuleFileNameA(void* module, char* out, unsigned long size);
__declspec(dllimport) int K3D_STDCALL
    ReadFile(void* file, void* bytes, unsigned long count, unsigned long* read, void* overlapped);
__declspec(dllimport) unsigned long K3D_STDCALL GetVersion(void);
__declspec(dllimport) unsigned int K3D_STDCALL SetErrorMode(unsigned int mode);
__declspec(dllimport) void* K3D_STDCALL
    LoadLibraryExA(const char* path, void* file, unsigned long flags);
__declspec(dllimport) void* K3D_STDCALL GetProcAddress(void* module, const char* name);
__declspec(dllimport) int K3D_STDCALL FreeLibrary(void* module);
__declspec(dllimport) unsigned long K3D_STDCALL GetLastError(void);
__declspec(dllimport) unsigned long K3D_STDCALL GetFileType(void* file);
__declspec(dllimport) unsigned long K3D_STDCALL
    FormatMessageA(unsigned long flags, const void* source, unsigned long id,
                   unsigned long language, char* out, unsigned long size, void* arguments);
__declspec(dllimport) void K3D_STDCALL DebugBreak(void);
__declspec(dllimport) void* K3D_STDCALL GetModuleHandleA(const char* name);
}

namespace {
// Set when the library is attached and null before. os_module_folder depends on it, since a null
// module would name the program's own file to the system.
void* module_handle = nullptr;
}

// The library entry point: the module wants no call for each thread the host starts.
extern "C" int K3D_STDCALL DllMain(void* module, unsigned long reason, void*) {
  if (reason == 1) {  // DLL_PROCESS_ATTACH
    module_handle = module;
    DisableThreadLibraryCalls(module);
  }
  // Zero on attach would make the system give up loading the library.
  return 1;
}

void os_sleep_ms(U32 ms) { Sleep(ms); }
std::uintptr_t os_thread_id() { return GetCurrentThreadId(); }
U32 os_thread_number() { return GetCurrentThreadId(); }
void os_debug_break() { DebugBreak(); }
void os_debug_output(const char* text) { OutputDebugStringA(text); }

// The module imports its host's functions from kvr32.dll.
void* os_host_function(const char* name) {
  // Finds the host only if the process has already loaded it; nothing is loaded and no reference
  // is taken.
  void* host = GetModuleHandleA("kvr32.dll");
  return host ? GetProcAddress(host, name) : nullptr;
}

EnvValue os_environment_value(const char* name, char* out, U32 size, U32* length) {
  // The count has two meanings: without the terminator when the value fits, with it when it does
  // not. For a size of 32, 31 characters return 31 and are ENV_SET; 40 characters return 41, so
  // the length becomes 40 and the result ENV_TOO_LONG.
  const unsigned long n = GetEnvironmentVariableA(name, out, size);
  if (length) *length = n >= size && n > 0 ? static_cast<U32>(n - 1) : static_cast<U32>(n);
  // Zero comes back for a missing variable and for an empty one, so the last error has to decide.
  if (n == 0) return GetLastError() == 203 ? ENV_UNSET : ENV_EMPTY;  // ERROR_ENVVAR_NOT_FOUND
  return n < size ? ENV_SET : ENV_TOO_LONG;
}

U32 os_process_id() { return GetCurrentProcessId(); }

// Cuts text that is too long and still terminates it. A null or zero-sized buffer is left alone,
// so callers may pass no reason buffer.
static void copy_text(const char* text, char* out, U32 size) {
  if (!out || size == 0) return;
  U32 i = 0;
  for (; text[i] && i + 1 < size; ++i) out[i] = text[i];
  out[i] = '\0';
}

// The system's words for the last error, and its number, which is what searches find.
static void last_error_text(char* out, U32 size) {
  if (!out || size == 0) return;
  // Taken before any other system call, which could replace it.
  const unsigned long code = GetLastError();
  // Some system messages hold placeholders such as %1. No arguments are passed for them, so they
  // must be left as they are.
  constexpr unsigned long kFromSystem = 0x1000, kIgnoreInserts = 0x200;
  char words[256];
  unsigned long n =
      FormatMessageA(kFromSystem | kIgnoreInserts, nullptr, code, 0, words, sizeof words, nullptr);
  // System messages end in a full stop and a line break, which would split the log line: "Access
  // is denied." with its line break becomes "Access is denied (error 5)".
  while (n > 0 && (words[n - 1] == '\r' || words[n - 1] == '\n' || words[n - 1] == ' ' ||
                   words[n - 1] == '.'))
    --n;
  // n is 0 when the system has no words for the code; the number then stands alone.
  words[n] = '\0';
  char text[300];
  if (n)
    wsprintfA(text, "%s (error %lu)", words, code);
  else
    wsprintfA(text, "error %lu", code);
  copy_text(text, out, size);
}

FileOpen os_file_create(const char* path, bool exclusive, OsFile* file, char* reason,
                        U32 reason_size) {
  constexpr unsigned long kGenericWrite = 0x40000000, kShareRead = 1, kShareReadWrite = 3,
                          kCreateAlways = 2, kNormal = 0x80, kSharingViolation = 32, kTypeDisk = 1;
  *file = nullptr;
  // Shared for reading only, a second writer is refused before anything is emptied.
  void* h = CreateFileA(path, kGenericWrite, exclusive ? kShareRead : kShareReadWrite, nullptr,
                        kCreateAlways, kNormal, nullptr);
  if (h == reinterpret_cast<void*>(-1)) {  // INVALID_HANDLE_VALUE
    // Decided before last_error_text makes calls of its own. Only an exclusive open reports
    // FILE_TAKEN; otherwise a sharing violation is a plain failure.
    const bool taken = exclusive && GetLastError() == kSharingViolation;
    last_error_text(reason, reason_size);
    return taken ? FILE_TAKEN : FILE_FAILED;
  }
  // A device or pipe name can open successfully, so the kind is checked on the open handle. *file
  // is still null on this path.
  if (GetFileType(h) != kTypeDisk) {
    CloseHandle(h);
    copy_text("not a file on a disk (a pipe or a device)", reason, reason_size);
    return FILE_NOT_REGULAR;
  }
  *file = h;
  return FILE_OPENED;
}

bool os_file_write(OsFile file, const char* bytes, U32 count, char* reason, U32 reason_size) {
  // A write may take only part of the bytes, so the rest is offered again. Success with 0 bytes
  // counts as failure, otherwise the loop would never end.
  while (count > 0) {
    unsigned long written = 0;
    if (!WriteFile(file, bytes, count, &written, nullptr) || written == 0) {
      last_error_text(reason, reason_size);
      return false;
    }
    bytes += written;
    count -= static_cast<U32>(written);
  }
  return true;
}

void os_file_close(OsFile file) { CloseHandle(file); }

bool os_module_folder(char* out, U32 size) {
  if (!module_handle || size < 2) return false;
  const unsigned long n = GetModuleFileNameA(module_handle, out, size);
  // A count equal to the size means that the path was cut.
  if (n == 0 || n >= size) return false;
  unsigned long cut = n;
  while (cut > 0 && out[cut - 1] != '\\' && out[cut - 1] != '/') --cut;
  if (cut == 0) return false;
  // The last separator stays, so a file name can be appended directly: C:\Audio\mod.dll gives
  // C:\Audio\.
  out[cut] = '\0';
  return true;
}

namespace {
constexpr unsigned long kGenericRead = 0x80000000, kShareRead = 1, kOpenExisting = 3;
}

// True means that the file could be opened for reading. A folder gives false, and so does a file
// that another handle has open for writing, because only reading is shared.
bool os_file_exists(const char* path) {
  void* h = CreateFileA(path, kGenericRead, kShareRead, nullptr, kOpenExisting, 0x80, nullptr);
  if (h == reinterpret_cast<void*>(-1)) return false;
  CloseHandle(h);
  return true;
}

// Returns the bytes read, without the terminator it adds, or -1 when the file does not open. A
// longer file is cut without notice: a size of 8 gets the first 7 bytes of a 20-byte file. Zero
// bytes are kept, so the count and not strlen gives the length.
long os_read_file(const char* path, char* out, U32 size) {
  if (size == 0) return -1;
  void* h = CreateFileA(path, kGenericRead, kShareRead, nullptr, kOpenExisting, 0x80, nullptr);
  if (h == reinterpret_cast<void*>(-1)) return -1;
  U32 n = 0;
  for (;;) {
    unsigned long got = 0;
    // Ends at a full buffer, the end of the file or a read error; after an error, what was read so
    // far is still returned.
    if (n + 1 >= size || !ReadFile(h, out + n, size - 1 - n, &got, nullptr) || got == 0) break;
    n += static_cast<U32>(got);
  }
  CloseHandle(h);
  out[n] = '\0';
  return static_cast<long>(n);
}

U32 os_windows_version() {
  const unsigned long v = GetVersion();
  // GetVersion has the major number in the lowest byte and the minor one above it. They are
  // swapped so that versions compare as numbers: 6.1 arrives as 0x0106 and leaves as 0x0601.
  return static_cast<U32>((v & 0xFF) << 8 | (v >> 8 & 0xFF));
}

void* os_library_load(const char* path, U32* error) {
  // Makes the system look for the library's own imports in the library's folder instead of the
  // program's. This flag needs a full path.
  constexpr unsigned long kAlteredSearchPath = 0x8;  // LOAD_WITH_ALTERED_SEARCH_PATH
  // SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX: older Windows would show a box for an
  // import the DLL cannot find.
  const unsigned int before = SetErrorMode(0x8001);
  void* library = LoadLibraryExA(path, nullptr, kAlteredSearchPath);
  // Read before SetErrorMode is called again, which could change it. *error is written only on
  // failure.
  if (!library && error) *error = static_cast<U32>(GetLastError());
  // The error mode belongs to the whole process, so the program's own setting is put back.
  SetErrorMode(before);
  return library;
}

void* os_library_symbol(void* library, const char* name) { return GetProcAddress(library, name); }

void os_library_free(void* library) { FreeLibrary(library); }

#else

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <ctime>

#include <pthread.h>

// Follows the Windows function's limit of 1024 characters plus the terminator. It is not told the
// size of out, so the caller must have room for the text. A text of 2000 characters is cut and
// returns 1024.
int wsprintfA(char* out, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(out, 1025, format, ap);
  va_end(ap);
  return n < 1024 ? n : 1024;
}

void os_sleep_ms(U32 ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // A signal ends nanosleep early and leaves the remaining time in ts, so the next round sleeps
  // only the rest.
  while (nanosleep(&ts, &ts) != 0) {}
}

std::uintptr_t os_thread_id() {
  // A wider pthread_t would lose bits in the cast, and two threads could then look the same.
  static_assert(sizeof(pthread_t) <= sizeof(std::uintptr_t));
  return static_cast<std::uintptr_t>(pthread_self());
}

// The number is asked of the system once per thread: it is a system call each time.
U32 os_thread_number() {
  // No thread has number 0, so 0 can stand for not asked yet.
  static thread_local U32 number = 0;
  if (!number) number = static_cast<U32>(syscall(SYS_gettid));
  return number;
}

// With neither a debugger nor a handler for it, this signal ends the process.
void os_debug_break() { std::raise(SIGTRAP); }

// Searches the symbols visible to the whole process, so the host's functions must be exported
// globally to be found.
void* os_host_function(const char* name) { return dlsym(RTLD_DEFAULT, name); }

void os_debug_output(const char* text) {
  std::fputs(text, stderr);
  // Brings the line out before a break that may follow, even if stderr was given a buffer.
  std::fflush(stderr);
}

EnvValue os_environment_value(const char* name, char* out, U32 size, U32* length) {
  const char* v = std::getenv(name);
  const std::size_t n = v ? std::strlen(v) : 0;
  if (length) *length = static_cast<U32>(n);
  if (!v) return ENV_UNSET;
  if (n == 0) return ENV_EMPTY;
  // A size of 32 holds 31 characters and the terminator. A longer value leaves out untouched, and
  // only its length is passed on.
  if (n >= size) return ENV_TOO_LONG;
  std::memcpy(out, v, n + 1);
  return ENV_SET;
}

U32 os_process_id() { return static_cast<U32>(getpid()); }

static void copy_text(const char* text, char* out, U32 size) {
  if (!out || size == 0) return;
  std::snprintf(out, size, "%s", text);
}

// For modes already known not to be regular files; the last text covers the kinds not listed.
static const char* kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO, not a regular file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device, not a regular file";
  if (S_ISDIR(mode)) return "a folder, not a regular file";
  if (S_ISSOCK(mode)) return "a socket, not a regular file";
  return "not a regular file";
}

// The descriptor plus one, so that descriptor 0 is not taken for "none". What is not a
// regular file is not written to at all: a FIFO nobody reads would block, a device such as
// /dev/full takes nothing.
FileOpen os_file_create(const char* path, bool exclusive, OsFile* file, char* reason,
                        U32 reason_size) {
  *file = nullptr;
  struct stat st;
  // A failed stat is no error here: the file may not exist yet, and open then creates it or gives
  // the reason.
  if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
    copy_text(kind_of(st.st_mode), reason, reason_size);
    return FILE_NOT_REGULAR;
  }
  // Not emptied yet: another process may hold it. Without blocking, should it have become a
  // FIFO meanwhile.
  const int fd = open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) {
    copy_text(std::strerror(errno), reason, reason_size);
    return FILE_FAILED;
  }
  // Asked of the descriptor, because the path may have come to name something else since the stat
  // above.
  if (fstat(fd, &st) != 0) {
    copy_text(std::strerror(errno), reason, reason_size);
    close(fd);
    return FILE_FAILED;
  }
  if (!S_ISREG(st.st_mode)) {
    copy_text(kind_of(st.st_mode), reason, reason_size);
    close(fd);
    return FILE_NOT_REGULAR;
  }
  // This lock is advisory: it keeps out only those who also ask for it, so an open that is not
  // exclusive goes ahead regardless. It lasts until the descriptor is closed.
  if (exclusive && flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // errno is tested first, since the calls below may change it.
    const bool taken = errno == EWOULDBLOCK;
    copy_text(std::strerror(errno), reason, reason_size);
    close(fd);
    return taken ? FILE_TAKEN : FILE_FAILED;
  }
  // Emptied only once the lock is held, so a file in use by another exclusive opener keeps its
  // contents.
  if (ftruncate(fd, 0) != 0) {
    copy_text(std::strerror(errno), reason, reason_size);
    close(fd);
    return FILE_FAILED;
  }
  // Non-blocking mode was wanted for the open alone; later writes are to wait as usual.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  *file = reinterpret_cast<OsFile>(static_cast<std::intptr_t>(fd) + 1);
  return FILE_OPENED;
}

// Undoes the plus one of os_file_create: handle 1 is descriptor 0. A null handle would give -1.
static int descriptor(OsFile file) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(file) - 1);
}

bool os_file_write(OsFile file, const char* bytes, U32 count, char* reason, U32 reason_size) {
  while (count > 0) {
    const ssize_t n = write(descriptor(file), bytes, count);
    // Interrupted by a signal before anything was written: the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    // Zero is treated as a failure, since repeating it could go on forever. After a partial write,
    // say 60 of 100 bytes, the loop offers the other 40.
    if (n <= 0) {
      copy_text(n < 0 ? std::strerror(errno) : "nothing was written", reason, reason_size);
      return false;
    }
    bytes += n;
    count -= static_cast<U32>(n);
  }
  return true;
}

void os_file_close(OsFile file) { close(descriptor(file)); }

bool os_module_folder(char*, U32) { return false; }

// Asks only whether the path exists, so a folder or an unreadable file gives true.
bool os_file_exists(const char* path) { return access(path, F_OK) == 0; }

long os_read_file(const char* path, char* out, U32 size) {
  if (size == 0) return -1;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  U32 n = 0;
  // One byte stays free for the terminator. As in the Windows version, a longer file is cut and a
  // read error returns what came before it.
  while (n + 1 < size) {
    const ssize_t got = read(fd, out + n, size - 1 - n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    n += static_cast<U32>(got);
  }
  close(fd);
  out[n] = '\0';
  return static_cast<long>(n);
}

// Zero is lower than any real version, so a test for at least some Windows version fails here.
U32 os_windows_version() { return 0; }

// Always fails, with 0 as the error, so the two functions below have no library to work on.
void* os_library_load(const char*, U32* error) {
  if (error) *error = 0;
  return nullptr;
}

void* os_library_symbol(void*, const char*) { return nullptr; }

void os_library_free(void*) {}

#endif
