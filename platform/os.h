// The few operating-system services the module uses.
#pragma once

#include <cstdint>

#include "platform/types.h"

void os_sleep_ms(U32 ms);

// Tells the calling thread from every other thread alive now; never 0.
std::uintptr_t os_thread_id();

// The system's text formatter: at most 1024 characters and the terminator.
#if defined(_WIN32)
extern "C" __declspec(dllimport) int __cdecl wsprintfA(char* out, const char* format, ...);
#else
int wsprintfA(char* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
#endif

// Where a developer sees warnings: the debugger on Windows, standard error elsewhere.
void os_debug_output(const char* text);

// The system's own number for the calling thread, as its debugger and other logs show it.
U32 os_thread_number();

// A function the host library exports under that name, or null: for what only some hosts
// offer, which the module does not import.
void* os_host_function(const char* name);

// Stops in the debugger (Windows) or raises SIGTRAP (elsewhere).
void os_debug_break();

// Where the log and the trace go. Each write reaches the system at once.
using OsFile = void*;
enum EnvValue { ENV_UNSET, ENV_EMPTY, ENV_TOO_LONG, ENV_SET };
// The variable's value into out (NUL-terminated) when it is ENV_SET; *length (when given) its
// length in characters, also when too long.
EnvValue os_environment_value(const char* name, char* out, U32 size, U32* length = nullptr);
// The value when it is set, not empty and fits.
inline bool os_environment(const char* name, char* out, U32 size) {
  return os_environment_value(name, out, size) == ENV_SET;
}
U32 os_process_id();
enum FileOpen {
  FILE_OPENED,
  FILE_FAILED,       // the system refused: the reason says why
  FILE_NOT_REGULAR,  // a FIFO, a device or a folder: closed again, nothing written to it
  FILE_TAKEN,        // another process holds it (opened with `exclusive`)
};
// Made anew (emptied if it exists) without blocking, when it is a regular file; with
// `exclusive`, also only when no other process holds it so, which it then does until closed.
// On anything but FILE_OPENED, reason holds the system's words (or what the file is).
FileOpen os_file_create(const char* path, bool exclusive, OsFile* file, char* reason,
                        U32 reason_size);
// On failure, reason (when given) holds the system's words.
bool os_file_write(OsFile file, const char* bytes, U32 count, char* reason = nullptr,
                   U32 reason_size = 0);
void os_file_close(OsFile file);

// The folder the module's file is in, with a trailing separator; false when it cannot be told
// (or off Windows, where the module has no files beside it to look for).
bool os_module_folder(char* out, U32 size);
bool os_file_exists(const char* path);
// Up to size - 1 bytes of the file, NUL-terminated; -1 when it cannot be read.
long os_read_file(const char* path, char* out, U32 size);
// Windows' version as major * 0x100 + minor (0x0501 for XP, 0x0600 for Vista); 0 elsewhere.
U32 os_windows_version();
// A DLL loaded by full path, its own imports looked for in its folder first; null with the
// system's error code in *error. No error box: a DLL that does not load fails quietly.
void* os_library_load(const char* path, U32* error);
void* os_library_symbol(void* library, const char* name);
void os_library_free(void* library);
