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
void sleep_ms(unsigned ms);
// Monotonic seconds since some fixed moment.
double seconds();

// From the call on, keeps the text of every OutputDebugStringA in the process (a vectored
// exception handler sees the exception it raises), whether or not a debugger listens.
void start_debug_capture();
std::vector<std::string> debug_lines();

}  // namespace win32
