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
}

// The library entry point: the module wants no call for each thread the host starts.
extern "C" int K3D_STDCALL DllMain(void* module, unsigned long reason, void*) {
  if (reason == 1) DisableThreadLibraryCalls(module);  // DLL_PROCESS_ATTACH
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

#endif
