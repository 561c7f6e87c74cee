// Keeps every playing sample's voice fed from the timer thread.
#pragma once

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
// True when this fill marked a sample that was exactly SAMPLE_PLAYING done.
bool fill_half(Sample3D& s, U32 half, U32 count);
// The sample's data has all been copied into its voice and the estimated end of its playback
// has passed; now() is asked only once the data has all been copied.
template <class Now>
bool reached_end(const Sample3D& s, Now&& now) {
  const U32 pos = rd(s.pos);
  return pos != 0 && pos == rd(s.length) && now() >= rd(s.end_time_ms);
}
void service_tick(ProviderState& p, U32 user);
