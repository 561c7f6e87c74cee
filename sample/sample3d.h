// One slot of a provider's sample table. A sample handle is the address of a slot.
#pragma once

#include <atomic>

#include "entry/k3d_api.h"
#include "platform/types.h"

struct ProviderState;
struct VoiceBuffer;

struct Vec3 {
  float x, y, z;
};

inline constexpr U32 NO_CURSOR = 0xFFFFFFFFu;    // last_play_cursor: no reading yet
inline constexpr U32 LOOP_TO_END = 0xFFFFFFFFu;  // loop_end: the end of the data

struct Sample3D {
  U32 object_kind;  // 0: a sample, for the 3D object dispatch
  S32 index;
  U32 status;
  const std::uint8_t* data;  // the caller's PCM, not owned
  U32 length;
  U32 pos;         // next byte to copy into the voice
  S32 loop_count;  // passes still to play, the current one included; 0 = forever
  U32 loop_start;
  U32 loop_end;
  float volume;
  U32 playback_rate;
  S32 channels;
  S32 bytes_per_sample;
  S32 tail_fills;  // half fills made since the data ran out
  Vec3 position;
  Vec3 front;  // orientation: where the sample's cone points
  Vec3 top;
  Vec3 velocity;  // units per millisecond
  U32 auto_update;
  float max_distance;
  float min_distance;
  VoiceBuffer* voice;
  U32 last_play_cursor;
  U32 last_write_cursor;
  U32 cursor_change_ms;
  U32 end_time_ms;
  float obstruction;
  float occlusion;
  float exclusion;
  float cone_inner;
  float cone_outer;
  float cone_outer_volume;
  S32 busy;  // changed only atomically
  K3D_EOS_CALLBACK eos_callback;
  U32 eos_user;
};

// The timer thread and the application's threads share slots; fields read by one while the
// other writes them without the busy counter go through relaxed atomic accesses.
template <class T>
inline T rd(const T& field) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}
template <class T, class V>
inline void wr(T& field, V value) {
  std::atomic_ref<T>(field).store(static_cast<T>(value), std::memory_order_relaxed);
}
inline Vec3 rd(const Vec3& v) { return {rd(v.x), rd(v.y), rd(v.z)}; }
inline void wr(Vec3& v, Vec3 value) {
  wr(v.x, value.x);
  wr(v.y, value.y);
  wr(v.z, value.z);
}

// Handles are the caller's input and are checked before anything is read through them. A
// shared entry takes a slot of any provider's table, a bound entry only one of its own
// provider's; anything else (another provider's slot, the listener, a pointer into a slot or
// past the usable slots) comes back as null, which every entry ignores.
Sample3D* as_sample(H3DSAMPLE h);
Sample3D* own_sample(const ProviderState& p, const void* h);
// The slot is allocated (any status but exactly SAMPLE_FREE).
inline bool in_use(const Sample3D* s) { return s && rd(s->status) != SAMPLE_FREE; }
// SAMPLE_PLAYING with or without EOS_SIGNALLED: only the low byte of the status is compared.
inline bool is_playing(U32 status) { return (status & SAMPLE_STATE_MASK) == SAMPLE_PLAYING; }

// The busy counter: entries wait for it, the streaming service tries it once.
void slot_lock(Sample3D& s);
void slot_unlock(Sample3D& s);
bool slot_try_lock(Sample3D& s);
// The status changes only through these, each the one place that moves a slot to its state,
// and only by a holder of the slot's busy counter (activation holds them all): so a holder
// reads a status no other thread can change under it. Readers without it see one relaxed
// store per change.
void status_free(Sample3D& s);     // released, cleared, or its allocation failed
void status_done(Sample3D& s);     // allocated, given data, ended, or halted to start again
void status_playing(Sample3D& s);  // started or resumed
void status_stopped(Sample3D& s);  // stopped while playing
// Playing, and its end has been told to the callback.
void status_end_signalled(Sample3D& s);

// Gives the playback fields their allocation values.
void sample_reset(Sample3D& s);
// Gives every field but the busy counter its activation value, one atomic store each (other
// threads may read the slot meanwhile), the status SAMPLE_FREE last.
void sample_clear(Sample3D& s, S32 index);
