#include "sample/entries.h"

#include <cstdint>

#include "platform/host_lock.h"
#include "platform/log.h"
#include "provider/holds.h"
#include "provider/provider_state.h"
#include "sample/streaming.h"
#include "sample/voice.h"
#include "space/acoustics.h"
#include "space/positioning.h"

// Activation may have cleared the slot while the caller waited for it; a cleared slot is
// left alone, as a free one is. Returns whether the slot was halted, and moved on by to.
static bool halt_sample(Sample3D& s, void (*to)(Sample3D&)) {
  SlotHold hold(s);
  const bool halted = rd(s.status) != SAMPLE_FREE;
  if (halted) {
    to(s);
    halt_voice(s);
  }
  return halted;
}

// A new voice gets its 3D defaults through the entries that set them, so that the slot reads
// what the voice was sent. Each step looks at the status again: a slot released meanwhile by
// another thread is given no more of them, but for the orientation and the velocity, which
// the positioning entries send whatever the status. The sequence is kept call for call, as
// DirectSound has always been sent it for a new voice: the attenuations the slot's last user
// left are cleared one at a time, each followed by the volume it leaves, as their setters
// would send it, so a new voice gets four SetVolume calls, the first ones still carrying
// what is left.
static void apply_voice_defaults(ProviderState& p, Sample3D& s) {
  const auto allocated = [&] { return rd(s.status) != SAMPLE_FREE; };
  K3D_set_3D_sample_distances(p, &s, K3D_DEFAULT_MAX_DISTANCE, K3D_DEFAULT_MIN_DISTANCE);
  if (allocated()) apply_volume(s);
  if (allocated()) {
    wr(s.exclusion, 0.0f);
    apply_volume(s);
    wr(s.obstruction, 0.0f);
    apply_volume(s);
    wr(s.occlusion, 0.0f);
    apply_volume(s);
  }
  K3D_set_3D_orientation(p, &s, 0.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f);
  K3D_set_3D_velocity_vector(p, &s, 0.0f, 0.0f, 0.0f);
  if (allocated()) {
    wr(s.cone_inner, K3D_DEFAULT_CONE_ANGLE);
    wr(s.cone_outer, K3D_DEFAULT_CONE_ANGLE);
    wr(s.cone_outer_volume, K3D_DEFAULT_CONE_OUTER_VOLUME);
    apply_cone(p, s);
  }
}

// The slot is taken under its busy counter, so that activation cannot clear it while its
// reset values are read to make a voice, and two threads cannot take the same slot.
H3DSAMPLE K3D_allocate_3D_sample_handle(ProviderState& p) {
  for (S32 i = 0; i < rd(p.slot_count); ++i) {
    Sample3D& s = p.slots[i];
    if (rd(s.status) != SAMPLE_FREE) continue;
    SlotHold hold(s);
    if (rd(s.status) != SAMPLE_FREE) continue;
    sample_reset(s);
    wr(s.eos_callback, nullptr);
    if (!rd(s.voice)) {
      if (obtain_voice(p, s) == VOICE_FAILED) {
        status_free(s);
        return nullptr;
      }
      apply_voice_defaults(p, s);
    }
    return &s;
  }
  K3D_WARN(p.variant->name, "K3D_allocate_3D_sample_handle", "all %ld samples are taken",
           static_cast<long>(rd(p.slot_count)));
  return nullptr;
}

// What the slot cannot play is refused before anything in it changes.
static const char* refusal(const K3DSampleInfo* info) {
  if (!info) return "Null sample descriptor";
  if (info->format != 1) return "Not linear PCM data";
  if (info->channels != 1) return "Not monaural data";
  if (info->bits != 8 && info->bits != 16) return "Not 8- or 16-bit data";
  if (info->rate == 0) return "Sample rate of 0 Hz";
  // A kept voice would refuse the rate and go on at the old one; a new one would not be made.
  if (info->rate < ds::DSBFREQUENCY_MIN || info->rate > ds::DSBFREQUENCY_MAX) {
    return "Sample rate outside 100..100000 Hz";
  }
  // Taken, it would be a sample that never plays, reported as a success.
  if (!info->data && info->length != 0) return "Null data with a nonzero length";
  return nullptr;
}

// One SetFrequency of the slot's rate, as the rate entry has always sent it; DS_OK without a
// live voice.
static HRESULT push_rate(Sample3D& s) {
  const U32 rate = rd(s.playback_rate);
  HRESULT hr = ds::DS_OK;
  with_live_voice(s, [&](ds::IDirectSoundBuffer* b, ds::IDirectSound3DBuffer*) {
    hr = b->SetFrequency(static_cast<DWORD>(rate));
  });
  return hr;
}

S32 K3D_set_3D_sample_data(ProviderState& p, H3DSAMPLE sample, const K3DSampleInfo* info) {
  Sample3D* s = own_sample(p, sample);
  if (!in_use(s)) return 0;
  if (const char* why = refusal(info)) {
    if (!info)
      K3D_WARN(p.variant->name, "K3D_set_3D_sample_data", "descriptor refused: %s", why);
    else
      K3D_WARN(p.variant->name, "K3D_set_3D_sample_data",
               "descriptor refused: %s (format %ld, data 0x%lx, length %lu, rate %lu, bits %ld, "
               "channels %ld)",
               why, static_cast<long>(info->format),
               static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(info->data)),
               static_cast<unsigned long>(info->length), static_cast<unsigned long>(info->rate),
               static_cast<long>(info->bits), static_cast<long>(info->channels));
    KSN_set_error(why);
    return 0;
  }
  wr(s->eos_callback, nullptr);
  SlotHold hold(*s);
  // Freed or cleared by activation while this call waited for the slot.
  if (rd(s->status) == SAMPLE_FREE) return 0;
  sample_reset(*s);
  wr(s->data, static_cast<const std::uint8_t*>(info->data));
  wr(s->length, info->length);
  wr(s->playback_rate, info->rate);
  wr(s->bytes_per_sample, info->bits / 8);
  wr(s->channels, info->channels);
  const ObtainResult obtained = obtain_voice(p, *s);
  if (obtained == VOICE_NEW) apply_voice_defaults(p, *s);
  // A kept voice was made at the old data's rate; the new data plays at its own.
  if (obtained == VOICE_KEPT) push_rate(*s);
  return obtained != VOICE_FAILED;
}

S32 K3D_active_3D_sample_count(ProviderState& p) {
  S32 n = 0;
  for (S32 i = 0; i < rd(p.slot_count); ++i) n += rd(p.slots[i].status) == SAMPLE_PLAYING;
  return n;
}

void K3D_STDCALL K3D_release_3D_sample_handle(H3DSAMPLE sample) {
  Sample3D* s = as_sample(sample);
  if (!in_use(s)) return;
  // Free while still held: a start on another thread waiting for the slot then finds it free
  // and leaves it, instead of playing a voice that this release would then mark free.
  halt_sample(*s, status_free);
}

// Start and resume share everything but the status test and where the data continues.
static bool has_data(const Sample3D& s) { return rd(s.length) != 0 && rd(s.data) != nullptr; }

static void play_from(Sample3D& s, bool rewind_data) {
  if (!halt_sample(s, status_done)) return;
  if (rewind_data) wr(s.pos, 0);
  SlotHold hold(s);
  // Released, cleared or given other data between the halt and this hold.
  if (rd(s.status) == SAMPLE_FREE || !has_data(s)) return;
  fill_half(s, 0);
  fill_half(s, 1);
  // The service starts afresh from the play: no cursor reading from before it (another start
  // may have played the voice while this one waited for the slot), and the priming fills
  // count no silent tail.
  wr(s.last_play_cursor, NO_CURSOR);
  wr(s.tail_fills, 0);
  voice_play(s);
  status_playing(s);
}

void K3D_STDCALL K3D_start_3D_sample(H3DSAMPLE sample) {
  Sample3D* s = as_sample(sample);
  if (!in_use(s) || !has_data(*s)) return;
  play_from(*s, true);
}

void K3D_STDCALL K3D_resume_3D_sample(H3DSAMPLE sample) {
  Sample3D* s = as_sample(sample);
  if (!in_use(s) || rd(s->status) == SAMPLE_PLAYING || !has_data(*s)) return;
  play_from(*s, false);
}

void K3D_STDCALL K3D_stop_3D_sample(H3DSAMPLE sample) {
  Sample3D* s = as_sample(sample);
  if (s && rd(s->status) == SAMPLE_PLAYING) halt_sample(*s, status_stopped);
}

void K3D_STDCALL K3D_end_3D_sample(H3DSAMPLE sample) {
  Sample3D* s = as_sample(sample);
  if (!in_use(s)) return;
  halt_sample(*s, status_done);
}

void K3D_STDCALL K3D_set_3D_sample_volume(H3DSAMPLE sample, float volume) {
  Sample3D* s = as_sample(sample);
  if (!in_use(s)) return;
  wr(s->volume, volume);
  apply_volume(*s);
}

// The range set-data takes; a rate outside it, or one DirectSound refuses, leaves the slot at
// the rate it plays at, so that the end-time estimate follows what is heard.
void K3D_STDCALL K3D_set_3D_sample_playback_rate(H3DSAMPLE sample, S32 rate) {
  Sample3D* s = as_sample(sample);
  if (!in_use(s)) return;
  constexpr S32 lowest = ds::DSBFREQUENCY_MIN, highest = ds::DSBFREQUENCY_MAX;
  if (rate < lowest || rate > highest) {
    KSN_set_error("Sample rate outside 100..100000 Hz");
    return;
  }
  const U32 before = rd(s->playback_rate);
  wr(s->playback_rate, static_cast<U32>(rate));
  if (ds::failed(push_rate(*s))) {
    wr(s->playback_rate, before);
    KSN_set_error("DirectSound refused the sample rate");
  }
}

void K3D_STDCALL K3D_set_3D_sample_offset(H3DSAMPLE sample, S32 offset) {
  Sample3D* s = as_sample(sample);
  if (in_use(s)) wr(s->pos, static_cast<U32>(offset));
}

void K3D_STDCALL K3D_set_3D_sample_loop_count(H3DSAMPLE sample, S32 count) {
  Sample3D* s = as_sample(sample);
  if (in_use(s)) wr(s->loop_count, count);
}

void K3D_STDCALL K3D_set_3D_sample_loop_block(H3DSAMPLE sample, S32 start, S32 end) {
  Sample3D* s = as_sample(sample);
  if (!in_use(s)) return;
  const std::int64_t b = rd(s->bytes_per_sample) > 0 ? rd(s->bytes_per_sample) : 1;
  // The start moves to the nearest whole sample, halfway values going up.
  const std::int64_t rounded = b * ((start + b / 2) / b);
  wr(s->loop_start, static_cast<U32>(rounded));
  wr(s->loop_end, static_cast<U32>(end));
}

U32 K3D_STDCALL K3D_3D_sample_status(H3DSAMPLE sample) {
  Sample3D* s = as_sample(sample);
  if (!s) return 0;
  const U32 status = rd(s->status);
  if (!is_playing(status)) return status;
  return reached_end(*s, KSN_ms_count) ? SAMPLE_DONE : status;
}

float K3D_STDCALL K3D_3D_sample_volume(H3DSAMPLE sample) {
  Sample3D* s = as_sample(sample);
  return in_use(s) ? rd(s->volume) : 0.0f;
}

S32 K3D_STDCALL K3D_3D_sample_playback_rate(H3DSAMPLE sample) {
  Sample3D* s = as_sample(sample);
  return in_use(s) ? static_cast<S32>(rd(s->playback_rate)) : 0;
}

S32 K3D_STDCALL K3D_3D_sample_offset(H3DSAMPLE sample) {
  Sample3D* s = as_sample(sample);
  return in_use(s) ? static_cast<S32>(rd(s->pos)) : 0;
}

S32 K3D_STDCALL K3D_3D_sample_length(H3DSAMPLE sample) {
  Sample3D* s = as_sample(sample);
  return in_use(s) ? static_cast<S32>(rd(s->length)) : 0;
}

S32 K3D_STDCALL K3D_3D_sample_loop_count(H3DSAMPLE sample) {
  Sample3D* s = as_sample(sample);
  return in_use(s) ? rd(s->loop_count) : 0;
}

K3D_EOS_CALLBACK K3D_STDCALL K3D_set_3D_EOS(U32 client, H3DSAMPLE sample,
                                            K3D_EOS_CALLBACK callback) {
  Sample3D* s = as_sample(sample);
  if (!s) return nullptr;
  // Under the busy counter, so that the service reads the callback and its value as a pair.
  SlotHold hold(*s);
  const K3D_EOS_CALLBACK previous = rd(s->eos_callback);
  wr(s->eos_callback, callback);
  wr(s->eos_user, client);
  return previous;
}
