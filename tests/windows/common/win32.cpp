/*
 * Turns Win32 calls into functions on plain C++ types, with module handles passed as void*. Most
 * hold no state of their own. The debug capture does: once start_debug_capture has run,
 * on_exception appends to debug_text and debug_lines reads it, both under debug_mutex.
 */
#include "win32.h"

#include <windows.h>

#include <mutex>

namespace win32 {

// The reference LoadLibraryA takes is kept, so the returned pointer stays valid.
void* find_direct_sound_create() {
  HMODULE dll = LoadLibraryA("dsound.dll");
  if (dll == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(dll, "DirectSoundCreate"));
}

void* desktop_window() { return GetDesktopWindow(); }

void* program_function(const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA(nullptr), name));
}

void* load_library(const char* path, std::string* why) {
  HMODULE m = LoadLibraryA(path);
  // Written only on failure, so on success *why keeps its old content.
  if (m == nullptr) *why = "error " + std::to_string(GetLastError());
  return reinterpret_cast<void*>(m);
}

void free_library(void* library) { FreeLibrary(reinterpret_cast<HMODULE>(library)); }

// Takes no reference, so the result is not one to hand to free_library.
void* loaded_library(const char* name) { return reinterpret_cast<void*>(GetModuleHandleA(name)); }

void* library_function(void* library, const char* name) {
  if (library == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(library), name));
}

std::string loaded_module_path(const char* name) {
  HMODULE m = GetModuleHandleA(name);
  if (m == nullptr) return "";
  char path[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameA(m, path, sizeof path);
  return std::string(path, n);
}

void sleep_ms(unsigned ms) { Sleep(ms); }

double process_cpu_seconds() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  const auto value = [](const FILETIME& f) {
    // FILETIME counts 100 ns units in two 32-bit halves; widening before the shift keeps the high
    // one. High 1, low 0 gives 4294967296 units, about 429.5 s.
    return (static_cast<unsigned long long>(f.dwHighDateTime) << 32 | f.dwLowDateTime) * 1e-7;
  };
  return value(kernel) + value(user);
}

double seconds() {
  // The frequency is fixed while the system runs, so one query serves every call.
  static const double frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart);
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) / frequency;
}

namespace {

std::mutex debug_mutex;
std::vector<std::string> debug_text;

LONG CALLBACK on_exception(EXCEPTION_POINTERS* e) {
  const EXCEPTION_RECORD* r = e->ExceptionRecord;
  if (r->ExceptionCode == DBG_PRINTEXCEPTION_C && r->NumberParameters >= 2 &&
      r->ExceptionInformation[1] != 0) {
    std::lock_guard lk(debug_mutex);
    debug_text.emplace_back(reinterpret_cast<const char*>(r->ExceptionInformation[1]));
  }
  // The system's own handling (the debugger, or nothing) goes on as before.
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void start_debug_capture() {
  // The static registers the handler once, however often this is called.
  static void* handler = AddVectoredExceptionHandler(1, on_exception);
  (void)handler;
}

std::vector<std::string> debug_lines() {
  std::lock_guard lk(debug_mutex);
  // A copy of everything since capture began; reading does not clear it.
  return debug_text;
}

}  // namespace win32
