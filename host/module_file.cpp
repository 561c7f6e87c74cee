// The only file that includes a system loader header.
#include "host/module_file.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace khost_internal {

#if defined(_WIN32)

namespace {

// Has to be called straight after the call that failed: the error code is per thread, and a later
// system call may overwrite it. For the same reason the code is read before FormatMessageA runs.
std::string last_error_text() {
  const DWORD code = GetLastError();
  char text[512] = {};
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, text, sizeof text, nullptr);
  // A code without a system message gives n = 0, so code 126 would then read " (error 126)".
  std::string out(text, n);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
    out.pop_back();
  return out + " (error " + std::to_string(code) + ")";
}

}  // namespace

void* module_file_open(const char* path, std::string* why) {
  HMODULE m = LoadLibraryA(path);
  if (!m) *why = last_error_text();
  return reinterpret_cast<void*>(m);
}

AnyFunction module_file_entry(void* file, std::string* why) {
  HMODULE m = reinterpret_cast<HMODULE>(file);
  // A stdcall export keeps its decorated name unless a .def file strips it; MinGW's linker
  // leaves off the leading underscore.
  FARPROC f = nullptr;
  // The first name that resolves wins; if none does, the error text describes the last name tried.
  for (const char* name : {"_PLG_Main@8", "PLG_Main", "PLG_Main@8"})
    if (!f) f = GetProcAddress(m, name);
  if (!f) {
    *why = last_error_text();
    return nullptr;
  }
  return reinterpret_cast<AnyFunction>(f);
}

void module_file_close(void* file) { FreeLibrary(reinterpret_cast<HMODULE>(file)); }

#else

void* module_file_open(const char* path, std::string* why) {
  // RTLD_NOW makes an unresolved function import fail here, with a reason, instead of at its first
  // call.
  void* f = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!f) {
    const char* e = dlerror();
    *why = e ? e : "unknown reason";
  }
  return f;
}

AnyFunction module_file_entry(void* file, std::string* why) {
  // Clears any older error, so that the dlerror below can only speak of this dlsym.
  dlerror();
  void* f = dlsym(file, "PLG_Main");
  if (!f) {
    const char* e = dlerror();
    *why = e ? e : "PLG_Main is null";
    return nullptr;
  }
  return reinterpret_cast<AnyFunction>(f);
}

void module_file_close(void* file) { dlclose(file); }

#endif

}  // namespace khost_internal
