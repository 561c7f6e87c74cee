/*
 * Guards each sample slot with a busy counter, writes its status and start values, and turns
 * handles into slot pointers. SlotHold waits for a slot, SlotTry gives up at once, and
 * AllSlotsHold takes a provider's whole table. The handle lookups take no hold and read only the
 * provider's slot count, so a caller that needs a steady status must take one itself.
 */
#include "sample/sample3d.h"

#include <cstdint>

#include "platform/os.h"
#include "provider/holds.h"
#include "provider/provider_state.h"

static S32 busy_add(Sample3D& s, S32 delta) {
  return s.busy.atomic().fetch_add(delta, std::memory_order_acq_rel);
}

// Only the thread that moves the counter from 0 to 1 holds the slot. With a holder present, 1
// becomes 2, the test fails and the add is undone.
static bool busy_try(Sample3D& s) {
  if (busy_add(s, 1) + 1 == 1) return true;
  busy_add(s, -1);
  return false;
}

// Not reentrant: a thread that already holds the slot would wait here forever.
static void busy_wait(Sample3D& s) {
  while (!busy_try(s)) os_sleep_ms(1);
}

SlotHold::SlotHold(Sample3D& s) : s_(s) { busy_wait(s_); }

SlotHold::~SlotHold() { busy_add(s_, -1); }

SlotTry::SlotTry(Sample3D& s) : s_(s), held_(busy_try(s)) {}

SlotTry::~SlotTry() {
  if (held_) busy_add(s_, -1);
}

// The count is read once, so the destructor gives back exactly the slots taken here even if
// slot_count changes meanwhile.
AllSlotsHold::AllSlotsHold(ProviderState& p) : p_(p), count_(rd(p.slot_count)) {
  for (S32 i = 0; i < count_; ++i) {
    busy_wait(p_.slots[i]);
    status_done(p_.slots[i]);
  }
}

AllSlotsHold::~AllSlotsHold() {
  for (S32 i = 0; i < count_; ++i) busy_add(p_.slots[i], -1);
}

namespace {

// What allocation and new data give back their start values; activation clears them with
// every other field.
struct Playback {
  S32 loop_count;
  U32 loop_end;
  float volume;
  U32 playback_rate;
  S32 channels;
  S32 bytes_per_sample;
  U32 last_play_cursor;
};
constexpr Playback ALLOCATED = {1, LOOP_TO_END, 1.0f, K3D_DEFAULT_PLAYBACK_RATE, 1, 2, NO_CURSOR};
// The zero last_play_cursor is not NO_CURSOR, so the next service tick visits the slot once and
// stores NO_CURSOR.
constexpr Playback CLEARED = {};

void set_playback(Sample3D& s, const Playback& v) {
  wr(s.data, nullptr);
  wr(s.length, 0);
  wr(s.pos, 0);
  wr(s.tail_fills, 0);
  wr(s.loop_count, v.loop_count);
  wr(s.loop_start, 0);
  wr(s.loop_end, v.loop_end);
  wr(s.volume, v.volume);
  wr(s.playback_rate, v.playback_rate);
  wr(s.channels, v.channels);
  wr(s.bytes_per_sample, v.bytes_per_sample);
  wr(s.auto_update, 0);
  wr(s.last_play_cursor, v.last_play_cursor);
}

}  // namespace

void status_free(Sample3D& s) { wr(s.status, SAMPLE_FREE); }
void status_done(Sample3D& s) { wr(s.status, SAMPLE_DONE); }
void status_playing(Sample3D& s) { wr(s.status, SAMPLE_PLAYING); }
void status_stopped(Sample3D& s) { wr(s.status, SAMPLE_STOPPED); }
void status_end_signalled(Sample3D& s) { wr(s.status, SAMPLE_PLAYING | EOS_SIGNALLED); }

void sample_reset(Sample3D& s) {
  wr(s.object_kind, 0);
  status_done(s);
  set_playback(s, ALLOCATED);
}

// The busy counter must survive: zeroed under a holder, it would drop to -1 on release, and
// busy_try would then see 0 and fail forever. The voice pointer is dropped without releasing
// anything.
void sample_clear(Sample3D& s, S32 index) {
  wr(s.object_kind, 0);
  wr(s.index, index);
  set_playback(s, CLEARED);
  wr(s.position, Vec3{});
  wr(s.front, Vec3{});
  wr(s.top, Vec3{});
  wr(s.velocity, Vec3{});
  wr(s.max_distance, 0.0f);
  wr(s.min_distance, 0.0f);
  wr(s.voice, nullptr);
  wr(s.last_write_cursor, 0);
  wr(s.cursor_change_ms, 0);
  wr(s.end_time_ms, 0);
  wr(s.obstruction, 0.0f);
  wr(s.occlusion, 0.0f);
  wr(s.exclusion, 0.0f);
  wr(s.cone_inner, 0.0f);
  wr(s.cone_outer, 0.0f);
  wr(s.cone_outer_volume, 0.0f);
  wr(s.eos_callback, nullptr);
  wr(s.eos_user, 0);
  status_free(s);
}

// Addresses are compared as numbers: the handle may point anywhere.
Sample3D* own_sample(const ProviderState& p, const void* h) {
  const auto at = reinterpret_cast<std::uintptr_t>(h);
  const auto base = reinterpret_cast<std::uintptr_t>(&p.slots[0]);
  const S32 count = rd(p.slot_count);
  // An address below the table must go first, or the unsigned subtraction would wrap.
  if (!h || at < base || count <= 0) return nullptr;
  const std::uintptr_t offset = at - base;
  if (offset % sizeof(Sample3D) != 0) return nullptr;
  const std::uintptr_t index = offset / sizeof(Sample3D);
  // With 4 usable slots, index 3 passes and index 4 is refused.
  if (index >= static_cast<std::uintptr_t>(count)) return nullptr;
  return const_cast<Sample3D*>(&p.slots[index]);
}

Sample3D* as_sample(H3DSAMPLE h) {
  for (const ProviderState& p : providers) {
    if (Sample3D* s = own_sample(p, h)) return s;
  }
  return nullptr;
}
