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
}

namespace {
void* module_handle = nullptr;
}

// The library entry point: the module wants no call for each thread the host starts.
extern "C" int K3D_STDCALL DllMain(void* module, unsigned long reason, void*) {
  if (reason == 1) {  // DLL_PROCESS_ATTACH
    module_handle = module;
    DisableThreadLibraryCalls(module);
  }
  return 1;
}

void os_sleep_ms(U32 ms) { Sleep(ms); }
std::uintptr_t os_thread_id() { return GetCurrentThreadId(); }
void os_debug_output(const char* text) { OutputDebugStringA(text); }

bool os_environment(const char* name, char* out, U32 size) {
  const unsigned long n = GetEnvironmentVariableA(name, out, size);
  return n > 0 && n < size;
}

U32 os_process_id() { return GetCurrentProcessId(); }

OsFile os_file_create(const char* path) {
  constexpr unsigned long ACCESS_WRITE = 0x40000000, SHARE_READ_WRITE = 3, CREATE_OR_TRUNCATE = 2,
                          ATTRIBUTES_NORMAL = 0x80;
  void* h = CreateFileA(path, ACCESS_WRITE, SHARE_READ_WRITE, nullptr, CREATE_OR_TRUNCATE,
                        ATTRIBUTES_NORMAL, nullptr);
  return h == reinterpret_cast<void*>(-1) ? nullptr : h;  // INVALID_HANDLE_VALUE
}

bool os_file_write(OsFile file, const char* bytes, U32 count) {
  while (count > 0) {
    unsigned long written = 0;
    if (!WriteFile(file, bytes, count, &written, nullptr) || written == 0) return false;
    bytes += written;
    count -= static_cast<U32>(written);
  }
  return true;
}

void os_file_close(OsFile file) { CloseHandle(file); }

bool os_module_folder(char* out, U32 size) {
  if (!module_handle || size < 2) return false;
  const unsigned long n = GetModuleFileNameA(module_handle, out, size);
  if (n == 0 || n >= size) return false;
  unsigned long cut = n;
  while (cut > 0 && out[cut - 1] != '\\' && out[cut - 1] != '/') --cut;
  if (cut == 0) return false;
  out[cut] = '\0';
  return true;
}

namespace {
constexpr unsigned long kGenericRead = 0x80000000, kShareRead = 1, kOpenExisting = 3;
}

bool os_file_exists(const char* path) {
  void* h = CreateFileA(path, kGenericRead, kShareRead, nullptr, kOpenExisting, 0x80, nullptr);
  if (h == reinterpret_cast<void*>(-1)) return false;
  CloseHandle(h);
  return true;
}

long os_read_file(const char* path, char* out, U32 size) {
  if (size == 0) return -1;
  void* h = CreateFileA(path, kGenericRead, kShareRead, nullptr, kOpenExisting, 0x80, nullptr);
  if (h == reinterpret_cast<void*>(-1)) return -1;
  U32 n = 0;
  for (;;) {
    unsigned long got = 0;
    if (n + 1 >= size || !ReadFile(h, out + n, size - 1 - n, &got, nullptr) || got == 0) break;
    n += static_cast<U32>(got);
  }
  CloseHandle(h);
  out[n] = '\0';
  return static_cast<long>(n);
}

U32 os_windows_version() {
  const unsigned long v = GetVersion();
  return static_cast<U32>((v & 0xFF) << 8 | (v >> 8 & 0xFF));
}

void* os_library_load(const char* path, U32* error) {
  constexpr unsigned long kAlteredSearchPath = 0x8;  // LOAD_WITH_ALTERED_SEARCH_PATH
  // SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX: older Windows would show a box for an
  // import the DLL cannot find.
  const unsigned int before = SetErrorMode(0x8001);
  void* library = LoadLibraryExA(path, nullptr, kAlteredSearchPath);
  if (!library && error) *error = static_cast<U32>(GetLastError());
  SetErrorMode(before);
  return library;
}

void* os_library_symbol(void* library, const char* name) { return GetProcAddress(library, name); }

void os_library_free(void* library) { FreeLibrary(library); }

#else

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <pthread.h>

int wsprintfA(char* out, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(out, 1025, format, ap);
  va_end(ap);
  return n < 1024 ? n : 1024;
}

void os_sleep_ms(U32 ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {}
}

std::uintptr_t os_thread_id() {
  static_assert(sizeof(pthread_t) <= sizeof(std::uintptr_t));
  return static_cast<std::uintptr_t>(pthread_self());
}

void os_debug_output(const char* text) {
  std::fputs(text, stderr);
  std::fflush(stderr);
}

bool os_environment(const char* name, char* out, U32 size) {
  const char* v = std::getenv(name);
  if (!v || !*v || std::strlen(v) >= size) return false;
  std::memcpy(out, v, std::strlen(v) + 1);
  return true;
}

U32 os_process_id() { return static_cast<U32>(getpid()); }

// The descriptor plus one, so that descriptor 0 is not taken for "none".
OsFile os_file_create(const char* path) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  return fd < 0 ? nullptr : reinterpret_cast<OsFile>(static_cast<std::intptr_t>(fd) + 1);
}

static int descriptor(OsFile file) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(file) - 1);
}

bool os_file_write(OsFile file, const char* bytes, U32 count) {
  while (count > 0) {
    const ssize_t n = write(descriptor(file), bytes, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    count -= static_cast<U32>(n);
  }
  return true;
}

void os_file_close(OsFile file) { close(descriptor(file)); }

bool os_module_folder(char*, U32) { return false; }

bool os_file_exists(const char* path) { return access(path, F_OK) == 0; }

long os_read_file(const char* path, char* out, U32 size) {
  if (size == 0) return -1;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  U32 n = 0;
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

U32 os_windows_version() { return 0; }

void* os_library_load(const char*, U32* error) {
  if (error) *error = 0;
  return nullptr;
}

void* os_library_symbol(void*, const char*) { return nullptr; }

void os_library_free(void*) {}

#endif
