// What the usual host (host.cpp) asks of the program that loaded it. A host built with the
// platform's own compiler exports nothing but its twenty module-facing functions here, so
// its other side goes the other way: the program exports these two and the host finds them.
#pragma once

#include "platform/types.h"

extern "C" {
// Called for every table a module registers; the entries live only for the call.
using UsualHostRegistered = void (*)(U32 provider, const char* name, S32 count,
                                     const InterfaceEntry* entries);
// Fills the output's IDirectSound and primary buffer (no reference added for the host).
using UsualHostOutput = void (*)(void** direct_sound, void** primary_buffer);
}

inline constexpr char kUsualHostRegistered[] = "usual_host_registered";
inline constexpr char kUsualHostOutput[] = "usual_host_output";
