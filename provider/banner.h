// What an activation really puts in effect, said at info level: the 3D algorithm asked for
// and what DirectSound answered, the speaker configuration, the output format, the slots.
#pragma once

#include "platform/types.h"

struct ProviderState;

// After the algorithm probe; asks DirectSound for its speakers and format only when the log
// is at info or finer.
void log_activation_banner(const ProviderState& p, HRESULT probe_result);
