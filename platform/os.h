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

// Where the log and the trace go. Each write reaches the system at once, so a crash leaves
// everything written before it.
using OsFile = void*;
// The variable's value into out (NUL-terminated); false when it is unset, empty or too long.
bool os_environment(const char* name, char* out, U32 size);
U32 os_process_id();
// Made anew (emptied if it exists); null when it cannot be.
OsFile os_file_create(const char* path);
bool os_file_write(OsFile file, const char* bytes, U32 count);
void os_file_close(OsFile file);
