// Windows only: the renderer's few system services (al_os.h).
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dsound/openal/al_os.h"

namespace aldsound::os {

// Answers the renderer's questions about its own location, environment and files through the ANSI
// Win32 calls and the C runtime. A failed lookup comes back as an empty string or nullopt, which
// the caller must test. The address of code_file itself tells Windows which module to name, so a
// DLL gets its own path and not the host program's; the module's reference count stays as it was.
std::string code_file() {
  HMODULE self = nullptr;
  if (!GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCSTR>(&code_file), &self))
    return {};
  char name[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameA(self, name, sizeof name);
  // A path that does not fit is cut and the call returns the buffer size, here 1040, so equality
  // counts as failure too.
  if (n == 0 || n >= sizeof name) return {};
  return std::string(name, n);
}

std::optional<std::string> environment(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string local_data_folder() {
  for (const char* name : {"LOCALAPPDATA", "APPDATA"}) {
    const std::optional<std::string> v = environment(name);
    if (v && !v->empty()) return *v;
  }
  return {};
}

void set_environment(const char* name, const char* value) {
  // "NAME=" removes it; the runtime's copy is what std::getenv and _wgetenv read.
  std::string entry = std::string(name) + "=" + (value ? value : "");
  _putenv(entry.c_str());
}

std::string temporary_file() {
  char folder[MAX_PATH + 1];
  const DWORD n = GetTempPathA(sizeof folder, folder);
  if (n == 0 || n > sizeof folder - 1) return {};
  char file[MAX_PATH + 16];
  // The 0 makes the call pick the name and create the file, which stays until the caller deletes
  // it.
  if (!GetTempFileNameA(folder, "ald", 0, file)) return {};
  return file;
}

std::string to_utf8(const std::string& native) {
  if (native.empty()) return {};
  // Each conversion runs twice, first to count and then to fill. Lengths are passed explicitly, so
  // no terminator is counted into the result.
  const int wide_n =
      MultiByteToWideChar(CP_ACP, 0, native.data(), static_cast<int>(native.size()), nullptr, 0);
  if (wide_n <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(wide_n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, native.data(), static_cast<int>(native.size()), wide.data(),
                      wide_n);
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_n, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_n, out.data(), n, nullptr, nullptr);
  return out;
}

bool raise_thread_priority() {
  return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL) != 0;
}

bool replace_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  // A name of its own, so two processes filling one cache never write into each other's.
  static LONG counter = 0;
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, ".part-%lu-%ld", GetCurrentProcessId(),
                InterlockedIncrement(&counter));
  const std::string temporary = path + suffix;
  const HANDLE h = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  for (std::size_t at = 0; ok && at < bytes.size();) {
    DWORD written = 0;
    // At most 1 MiB a call: 2.5 MiB goes out as 1, 1 and 0.5. A write of nothing ends the loop as
    // a failure.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - at, 1u << 20));
    ok = WriteFile(h, bytes.data() + at, want, &written, nullptr) && written > 0;
    at += written;
  }
  // CloseHandle stands first so that it runs after a failed write too. The file was opened without
  // sharing, so it must be closed before it can be moved or deleted.
  ok = CloseHandle(h) && ok;
  if (ok) ok = MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
  if (!ok) DeleteFileA(temporary.c_str());
  return ok;
}

}  // namespace aldsound::os
