// Links only if the import library takes a host function whose argument bytes are not its
// own: KSN_set_error takes one 32-bit argument (_KSN_set_error@4), not two.
#include "platform/types.h"

extern "C" __declspec(dllimport) void K3D_STDCALL KSN_set_error(const char* text, U32 extra);

extern "C" void K3D_STDCALL probe() { KSN_set_error("x", 0); }
