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
