// Keeps every playing sample's voice fed from the timer thread.
#pragma once

#include <cstdint>

#include "platform/dsound.h"
#include "sample/sample3d.h"

struct ProviderState;

inline constexpr U32 SERVICE_TICKS_PER_SECOND = 20;
inline constexpr U32 CURSOR_TOLERANCE = 1024;
inline constexpr U32 STALL_LIMIT_MS = 128;
inline constexpr S32 SILENT_TAIL = 3;
// Readings that keep moving are taken again, but not forever.
inline constexpr int CURSOR_READ_ATTEMPTS = 16;

// False when GetCurrentPosition fails or its readings keep moving.
bool read_cursors(ds::IDirectSoundBuffer* buffer, DWORD* play, DWORD* write);
// The part of a sample's data that copies read, and where they have got to in it.
struct LoopSource {
  const std::uint8_t* data;
  U32 length;
  U32 loop_start;
  U32 loop_end;  // LOOP_TO_END: the end of the data
  S32 bytes_per_sample;
};
struct LoopPlace {
  U32 pos;
  S32 loop_count;  // passes still to play, the current one included; 0 = forever
};

// Copies count bytes of the data into dest from at, through as many loop passes as at asks
// for, moving at on; what the data cannot fill is the format's silence. Returns the bytes
// copied from the data.
U32 copy_passes(const LoopSource& src, LoopPlace& at, std::uint8_t* dest, U32 count);
// Fills one half of the voice (0 or 1) from the sample's data, counts a fill that ran out of
// it, and halts the voice after the last silent one. True when this fill marked a sample
// that was exactly SAMPLE_PLAYING done.
bool fill_half(Sample3D& s, U32 half);
// The sample's data has all been copied into its voice and the estimated end of its playback
// has passed; now() is asked only once the data has all been copied.
template <class Now>
bool reached_end(const Sample3D& s, Now&& now) {
  const U32 pos = rd(s.pos);
  return pos != 0 && pos == rd(s.length) && now() >= rd(s.end_time_ms);
}
void service_tick(ProviderState& p, U32 user);
