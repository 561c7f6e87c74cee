// The few operating-system services the module uses.
#pragma once

#include "platform/types.h"

void os_sleep_ms(U32 ms);
// Where a developer sees warnings: the debugger on Windows, standard error elsewhere.
void os_debug_output(const char* text);
