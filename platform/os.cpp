#include "platform/os.h"

#if defined(_WIN32)

extern "C" {
__declspec(dllimport) void K3D_STDCALL Sleep(unsigned long ms);
__declspec(dllimport) void K3D_STDCALL OutputDebugStringA(const char* text);
__declspec(dllimport) int K3D_STDCALL DisableThreadLibraryCalls(void* module);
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

#else

#include <cstdarg>
#include <cstdio>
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
  while (nanosleep(&ts, &ts) != 0) {
  }
}

std::uintptr_t os_thread_id() {
  static_assert(sizeof(pthread_t) <= sizeof(std::uintptr_t));
  return static_cast<std::uintptr_t>(pthread_self());
}

void os_debug_output(const char* text) {
  std::fputs(text, stderr);
  std::fflush(stderr);
}

#endif
