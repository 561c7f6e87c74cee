#include "sample/streaming.h"

#include <cstring>

#include "entry/trace.h"
#include "platform/host_lock.h"
#include "provider/holds.h"
#include "platform/os.h"
#include "provider/provider_state.h"
#include "sample/voice.h"

bool read_cursors(ds::IDirectSoundBuffer* buffer, DWORD* play, DWORD* write) {
  for (int attempt = 0; attempt < CURSOR_READ_ATTEMPTS; ++attempt) {
    DWORD play1 = 0, write1 = 0, play3 = 0, write3 = 0;
    if (ds::failed(buffer->GetCurrentPosition(&play1, &write1))) return false;
    buffer->GetCurrentPosition(&play3, &write3);
    buffer->GetCurrentPosition(&play3, &write3);
    if (play3 - play1 < CURSOR_TOLERANCE && write3 - write1 < CURSOR_TOLERANCE) {
      *play = play3;
      *write = write3;
      return true;
    }
  }
  return false;
}

U32 copy_passes(const LoopSource& src, LoopPlace& at, std::uint8_t* dest, U32 count) {
  U32 left = count;
  // A pass through the loop that yields no byte would repeat forever: the loop is then left
  // and the data plays on to its end.
  bool wrapped_empty = false;
  while (left != 0) {
    U32 end = src.length;
    if (at.loop_count != 1 && src.loop_end != LOOP_TO_END && src.loop_end < src.length) {
      end = src.loop_end;
    }
    // Offsets past the end (or a loop end before them) read nothing beyond the data.
    const U32 avail = (src.data && at.pos < end) ? end - at.pos : 0;
    if (avail == 0) {
      if (at.loop_count == 1) break;
      if (wrapped_empty) {
        at.loop_count = 1;
        continue;
      }
      at.pos = src.loop_start;
      // A negative count is counted down like any other, without overflow at the lowest one.
      if (at.loop_count != 0) {
        at.loop_count = static_cast<S32>(static_cast<U32>(at.loop_count) - 1u);
      }
      wrapped_empty = true;
      continue;
    }
    const U32 n = avail < left ? avail : left;
    std::memcpy(dest, src.data + at.pos, n);
    at.pos += n;
    dest += n;
    left -= n;
    wrapped_empty = false;
  }
  const U32 copied = count - left;
  std::memset(dest, src.bytes_per_sample == 2 ? 0 : 0x80, left);
  return copied;
}

// A fill that ran out of data counts towards the silent tail; the last one ends the sample.
// Returns whether it ended, and sets marked_done when the sample was exactly SAMPLE_PLAYING.
static bool count_silent_fill(Sample3D& s, bool& marked_done) {
  const S32 fills = rd(s.tail_fills);
  wr(s.tail_fills, fills + 1);
  if (fills < SILENT_TAIL) return false;
  marked_done = rd(s.status) == SAMPLE_PLAYING;
  status_done(s);
  return true;
}

// The copied bytes play after whatever was copied before them.
static void extend_end_time(Sample3D& s, U32 copied, S32 bytes_per_sample, U32 rate) {
  const U32 now = KSN_ms_count();
  const U32 end_time = rd(s.end_time_ms);
  const U32 from = now > end_time ? now : end_time;
  const U32 divisor = static_cast<U32>(bytes_per_sample) * rate;
  wr(s.end_time_ms, divisor ? from + copied * 1000u / divisor : from);
}

bool fill_half(Sample3D& s, U32 half) {
  void* p1 = nullptr;
  void* p2 = nullptr;
  DWORD n1 = 0, n2 = 0;
  if (!voice_lock(s, half * HALF_BYTES, HALF_BYTES, &p1, &n1, &p2, &n2)) return false;

  const LoopSource src{rd(s.data), rd(s.length), rd(s.loop_start), rd(s.loop_end),
                       rd(s.bytes_per_sample)};
  LoopPlace at{rd(s.pos), rd(s.loop_count)};
  const U32 copied = copy_passes(src, at, static_cast<std::uint8_t*>(p1), n1);
  wr(s.pos, at.pos);
  wr(s.loop_count, at.loop_count);

  bool finished = false;
  bool marked_done = false;
  if (copied != n1) finished = count_silent_fill(s, marked_done);
  if (copied != 0) extend_end_time(s, copied, src.bytes_per_sample, rd(s.playback_rate));

  voice_unlock(s, p1, n1, p2, n2);

  if (finished) halt_voice(s);
  return marked_done;
}

static void report_stall(U32 now, DWORD play, DWORD write) {
  char text[256];
  // At most 33 characters for the three numbers: the text fits.
  wsprintfA(text,
            "Warning: DirectSound 3D playback reset due to non-moving playback cursor "
            "(buggy sound driver) time: %i play: %i write: %i.\n",
            static_cast<int>(now), static_cast<int>(play), static_cast<int>(write));
  os_debug_output(text);
}

struct Served {
  bool through;  // the slot was read and recorded this tick
  bool done;     // its refill marked a playing sample done
  U32 now;
};

static Served serve_slot(Sample3D& s) {
  VoiceBuffer* v = rd(s.voice);
  ds::IDirectSoundBuffer* b = v ? rd(v->ds_buffer) : nullptr;
  if (!is_playing(rd(s.status)) || !b) {
    wr(s.last_play_cursor, NO_CURSOR);
    return {};
  }
  DWORD play = 0, write = 0;
  if (!with_host_lock([&] { return read_cursors(b, &play, &write); })) {
    wr(s.last_play_cursor, NO_CURSOR);
    return {};
  }
  const U32 now = KSN_ms_count();
  const U32 last_play = rd(s.last_play_cursor);

  if (play == last_play && write == rd(s.last_write_cursor)) {
    if (now - rd(s.cursor_change_ms) > STALL_LIMIT_MS) {
      with_host_lock([&] {
        b->Play(0, 0, 0);
        b->Stop();
        return b->Play(0, 0, ds::DSBPLAY_LOOPING);
      });
      report_stall(now, play, write);
      wr(s.cursor_change_ms, now);
    }
  } else {
    wr(s.last_write_cursor, write);
    wr(s.cursor_change_ms, now);
  }

  // The status was found playing above and, the slot being held, is so still.
  bool done = false;
  if (last_play != NO_CURSOR) {
    if (play < last_play) {
      done = fill_half(s, 1);
    } else if (play > HALF_BYTES && last_play <= HALF_BYTES) {
      done = fill_half(s, 0);
    }
  }
  wr(s.last_play_cursor, play);
  return {true, done, now};
}

// Deactivation waits for this callback to return: the provider knows the thread, so that an
// activation or deactivation from inside does not wait for the gate held by it (activation.cpp).
static void call_back(ProviderState& p, K3D_EOS_CALLBACK callback, U32 user) {
  const std::uintptr_t outer = rd(p.callback_thread);
  wr(p.callback_thread, os_thread_id());
  // What the application did up to here is in the file, should the callback never return.
  if (tracing) trace_flush();
  callback(user);
  wr(p.callback_thread, outer);
}

// The callback to tell of the slot's end, if any, once the slot is served under its busy
// counter; a slot held elsewhere is skipped.
struct Tell {
  K3D_EOS_CALLBACK callback;
  U32 user;
};

static Tell serve_held(Sample3D& s) {
  SlotTry hold(s);
  if (!hold) return {};
  const Served served = serve_slot(s);
  // The callback and its value are set together under the busy counter: read them so too.
  // The end is marked told while still held: a stop or release waiting for the slot then
  // finds it so, instead of having its own status overwritten after it.
  const K3D_EOS_CALLBACK callback = rd(s.eos_callback);
  const U32 user = rd(s.eos_user);
  if (!callback || !served.through) return {};
  const bool tell =
      served.done || (rd(s.status) == SAMPLE_PLAYING && reached_end(s, [&] { return served.now; }));
  if (!tell) return {};
  if (!served.done) status_end_signalled(s);
  return {callback, user};
}

void service_tick(ProviderState& p, U32) {
  for (S32 i = 0; i < rd(p.slot_count); ++i) {
    Sample3D& s = p.slots[i];
    // An idle slot whose reading is already forgotten would only be locked and unlocked: two
    // atomic operations on each of up to 64 slots, most of a tick's cost when few play. Other
    // threads only ever store "none" there while ticks run, so once it reads "none" it stays so
    // while the status is looked at, and passing the slot over is what serving it would do.
    if (rd(s.last_play_cursor) == NO_CURSOR && !is_playing(rd(s.status))) continue;
    const Tell tell = serve_held(s);
    // The callback runs with neither the busy counter nor the host lock held.
    if (tell.callback) call_back(p, tell.callback, tell.user);
  }
}
