// What an activation really puts in effect, said at info level: the 3D algorithm asked for
// and what DirectSound answered, the speaker configuration, the output format, the slots.
#pragma once

#include <cstddef>

#include "platform/dsound.h"
#include "platform/types.h"

struct ProviderState;

// After the algorithm probe; asks DirectSound for its speakers and format only when the log
// is at info or finer.
void log_activation_banner(const ProviderState& p, HRESULT probe_result);

// What is known of the output from the primary buffer's format (told: whether it gave one), in
// words that do not claim more: DirectSound's unset default says nothing of what is heard.
void output_text(char* out, std::size_t size, bool told, const ds::WAVEFORMATEX& format);
