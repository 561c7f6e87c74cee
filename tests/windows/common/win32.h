// The few Windows services the programs here need. They live in their own file because
// <windows.h> and platform/dsound.h declare DWORD, LONG, HRESULT and the result codes
// differently and cannot both be seen by one translation unit.
#pragma once

#include <string>
#include <vector>

namespace win32 {

// DirectSoundCreate from dsound.dll, loaded at run time; null when either is missing.
void* find_direct_sound_create();
void* desktop_window();
// A function the program's own executable exports, or null.
void* program_function(const char* name);
// LoadLibraryA; null with the system's reason in *why.
void* load_library(const char* path, std::string* why);
void free_library(void* library);
// A DLL already loaded, by its file name (null: the program itself), or null.
void* loaded_library(const char* name);
// GetProcAddress, or null.
void* library_function(void* library, const char* name);
// The file a loaded DLL was loaded from ("" when none of that name is loaded); null: the
// program's own.
std::string loaded_module_path(const char* name);
void sleep_ms(unsigned ms);
// Monotonic seconds since some fixed moment.
double seconds();
// CPU time the whole process has used, user and kernel, in seconds (every thread: Wine runs
// DirectSound's mixer in the program's own process).
double process_cpu_seconds();

// From the call on, keeps the text of every OutputDebugStringA in the process (a vectored
// exception handler sees the exception it raises), whether or not a debugger listens.
void start_debug_capture();
std::vector<std::string> debug_lines();

}  // namespace win32
