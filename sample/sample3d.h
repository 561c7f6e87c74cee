// One slot of a provider's sample table. A sample handle is the address of a slot.
#pragma once

#include "entry/k3d_api.h"
#include "platform/relaxed.h"
#include "platform/types.h"

struct ProviderState;
struct VoiceBuffer;

struct Vec3 {
  float x, y, z;
};

// The three coordinates of a shared vector are three relaxed fields: a reader may see a mix of
// two writes, as it always could.
template <>
class Relaxed<Vec3> {
 public:
  constexpr Relaxed() = default;
  constexpr explicit Relaxed(Vec3 v) : x_(v.x), y_(v.y), z_(v.z) {}
  constexpr Vec3 load() const { return {x_.load(), y_.load(), z_.load()}; }
  constexpr void store(Vec3 v) {
    x_.store(v.x);
    y_.store(v.y);
    z_.store(v.z);
  }

 private:
  Relaxed<float> x_, y_, z_;
};

inline constexpr U32 NO_CURSOR = 0xFFFFFFFFu;    // last_play_cursor: no reading yet
inline constexpr U32 LOOP_TO_END = 0xFFFFFFFFu;  // loop_end: the end of the data

struct Sample3D {
  Relaxed<U32> object_kind;  // 0: a sample, for the 3D object dispatch
  Relaxed<S32> index;
  Relaxed<U32> status;
  Relaxed<const std::uint8_t*> data;  // the caller's PCM, not owned
  Relaxed<U32> length;
  Relaxed<U32> pos;         // next byte to copy into the voice
  Relaxed<S32> loop_count;  // passes still to play, the current one included; 0 = forever
  Relaxed<U32> loop_start;
  Relaxed<U32> loop_end;
  Relaxed<float> volume;
  Relaxed<U32> playback_rate;
  Relaxed<S32> channels;
  Relaxed<S32> bytes_per_sample;
  Relaxed<S32> tail_fills;  // half fills made since the data ran out
  Relaxed<Vec3> position;
  Relaxed<Vec3> front;  // orientation: where the sample's cone points
  Relaxed<Vec3> top;
  Relaxed<Vec3> velocity;  // units per millisecond
  Relaxed<U32> auto_update;
  Relaxed<float> max_distance;
  Relaxed<float> min_distance;
  Relaxed<VoiceBuffer*> voice;
  Relaxed<U32> last_play_cursor;
  Relaxed<U32> last_write_cursor;
  Relaxed<U32> cursor_change_ms;
  Relaxed<U32> end_time_ms;
  Relaxed<float> obstruction;
  Relaxed<float> occlusion;
  Relaxed<float> exclusion;
  Relaxed<float> cone_inner;
  Relaxed<float> cone_outer;
  Relaxed<float> cone_outer_volume;
  Relaxed<S32> busy;  // the busy counter (provider/holds.h)
  Relaxed<K3D_EOS_CALLBACK> eos_callback;
  Relaxed<U32> eos_user;
};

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
