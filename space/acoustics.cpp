/*
 * Turns gains, distances, cones, listener factors and speaker types into DirectSound calls and
 * answers the matching queries. A sample setter stores its values in the Sample3D record first and
 * then sends them through with_live_voice, so a slot without a live voice still remembers them and
 * the getters can answer from the record. Distances and cones are sent deferred and take effect at
 * the commit. Listener factors and the speaker type have no record here: they are written to and
 * read from DirectSound itself.
 */
#include "space/acoustics.h"

#include <cmath>
#include <limits>

#include "platform/host_lock.h"
#include "provider/provider.h"
#include "provider/provider_state.h"
#include "sample/sample3d.h"
#include "sample/voice.h"
#include "space/positioning.h"

// The volume curve: 33.3 dB per decade of gain, in hundredths of a decibel; -100 dB (0.001)
// and below is silence, and a gain within 0.0001 of 1 is full level.
static constexpr float MILLIBELS_PER_DECADE = 3333.3333f;
static constexpr float SILENT_GAIN = 0.001f;
static constexpr float FULL_GAIN = 0.9999f;

// Works in decades: log10(2) times log2(gain) is log10(gain), then scaled by 3333.33. A gain of
// 0.5 gives -0.30103 decades, hence -1003; just above 0.001 it gives about -10000, so the curve
// meets the silent level without a jump.
S32 to_millibels(float gain) {
  // Written so that NaN lands on silence too.
  if (!(gain > SILENT_GAIN)) return ds::DSBVOLUME_MIN;
  // Gains above 1 end here as well, so no positive level is returned.
  if (gain >= FULL_GAIN) return ds::DSBVOLUME_MAX;
  const long double log10_of_2 = 0.301029995663981195213738894724493027L;
  const long double decibels = log10_of_2 * std::log2(static_cast<long double>(gain));
  const float scaled = static_cast<float>(MILLIBELS_PER_DECADE * decibels);
  return round_to_int(scaled);
}

S32 round_to_int(float value) {
  // Every ordered comparison with NaN is false, so without this test it would reach the cast
  // below, which is undefined for it.
  if (std::isnan(value)) return 0;
  const float r = std::nearbyint(value);  // default rounding: nearest, ties to even
  // 2^31 is exact as a float while the largest S32 is not, so the bound is tested with >=. -2^31
  // fits in S32, which is why the lower test is strict.
  if (r >= 2147483648.0f) return std::numeric_limits<S32>::max();
  if (r < -2147483648.0f) return std::numeric_limits<S32>::min();
  return static_cast<S32>(r);
}

// A changed factor must be stored before the call, as the product is built afresh from the record.
// Volume 1 with obstruction 0.5, occlusion 0.5 and no exclusion makes 0.25, sent as -2007; a
// single attenuation of 1 silences the voice.
void apply_volume(Sample3D& s) {
  with_live_voice(s, [&](ds::IDirectSoundBuffer* b, ds::IDirectSound3DBuffer*) {
    const float gain = rd(s.volume) * (1.0f - rd(s.obstruction)) * (1.0f - rd(s.occlusion)) *
                       (1.0f - rd(s.exclusion));
    b->SetVolume(to_millibels(gain));
  });
}

static void commit(ProviderState& p) {
  if (ds::IDirectSound3DListener* l = rd(p.listener_3d)) l->CommitDeferredSettings();
}

void apply_cone(ProviderState& p, Sample3D& s) {
  with_live_voice(s, [&](ds::IDirectSoundBuffer*, ds::IDirectSound3DBuffer* b3) {
    b3->SetConeAngles(static_cast<DWORD>(round_to_int(rd(s.cone_inner))),
                      static_cast<DWORD>(round_to_int(rd(s.cone_outer))), ds::DS3D_DEFERRED);
    b3->SetConeOutsideVolume(to_millibels(rd(s.cone_outer_volume)), ds::DS3D_DEFERRED);
    // Called inside the lambda, so that the voice use also keeps the listener alive.
    commit(p);
  });
}

void K3D_set_3D_sample_distances(ProviderState& p, H3DSAMPLE sample, float max_distance,
                                 float min_distance) {
  Sample3D* s = own_sample(p, sample);
  if (!in_use(s)) return;
  wr(s->max_distance, max_distance);
  wr(s->min_distance, min_distance);
  with_live_voice(*s, [&](ds::IDirectSoundBuffer*, ds::IDirectSound3DBuffer* b3) {
    b3->SetMaxDistance(max_distance, ds::DS3D_DEFERRED);
    b3->SetMinDistance(min_distance, ds::DS3D_DEFERRED);
    commit(p);
  });
}

void K3D_STDCALL K3D_3D_sample_distances(H3DSAMPLE sample, float* max_distance,
                                         float* min_distance) {
  Sample3D* s = as_sample(sample);
  // For a slot not in use neither output is written; otherwise a null pointer just skips its
  // value.
  if (!in_use(s)) return;
  if (max_distance) *max_distance = rd(s->max_distance);
  if (min_distance) *min_distance = rd(s->min_distance);
}

// One body for obstruction, occlusion and exclusion: the member pointer picks the field. The store
// precedes apply_volume, which reads the factors back.
static void set_attenuation(H3DSAMPLE sample, Relaxed<float> Sample3D::*field, float value) {
  Sample3D* s = as_sample(sample);
  if (!in_use(s)) return;
  wr(s->*field, value);
  apply_volume(*s);
}

// A slot not in use answers 0, the same as no attenuation.
static float attenuation(H3DSAMPLE sample, Relaxed<float> Sample3D::*field) {
  Sample3D* s = as_sample(sample);
  return in_use(s) ? rd(s->*field) : 0.0f;
}

void K3D_STDCALL K3D_set_3D_sample_obstruction(H3DSAMPLE sample, float value) {
  set_attenuation(sample, &Sample3D::obstruction, value);
}
float K3D_STDCALL K3D_3D_sample_obstruction(H3DSAMPLE sample) {
  return attenuation(sample, &Sample3D::obstruction);
}
void K3D_STDCALL K3D_set_3D_sample_occlusion(H3DSAMPLE sample, float value) {
  set_attenuation(sample, &Sample3D::occlusion, value);
}
float K3D_STDCALL K3D_3D_sample_occlusion(H3DSAMPLE sample) {
  return attenuation(sample, &Sample3D::occlusion);
}
void K3D_STDCALL K3D_set_3D_sample_exclusion(H3DSAMPLE sample, float value) {
  set_attenuation(sample, &Sample3D::exclusion, value);
}
float K3D_STDCALL K3D_3D_sample_exclusion(H3DSAMPLE sample) {
  return attenuation(sample, &Sample3D::exclusion);
}

void K3D_set_3D_sample_cone(ProviderState& p, H3DSAMPLE sample, float inner, float outer,
                            float outer_volume) {
  Sample3D* s = own_sample(p, sample);
  if (!in_use(s)) return;
  wr(s->cone_inner, inner);
  wr(s->cone_outer, outer);
  wr(s->cone_outer_volume, outer_volume);
  // Reads the three fields back from the record, so they must be stored by now.
  apply_cone(p, *s);
}

void K3D_STDCALL K3D_3D_sample_cone(H3DSAMPLE sample, float* inner, float* outer,
                                    float* outer_volume) {
  Sample3D* s = as_sample(sample);
  if (!in_use(s)) return;
  if (inner) *inner = rd(s->cone_inner);
  if (outer) *outer = rd(s->cone_outer);
  if (outer_volume) *outer_volume = rd(s->cone_outer_volume);
}

// The listener factors live in DirectSound; the module keeps no copy.
template <class Get>
static float factor(ProviderState& p, Get&& get) {
  // Stays the answer when get is not run or writes nothing.
  float value = 1.0f;
  with_listener(p, [&](ds::IDirectSound3DListener* l) { get(l, &value); });
  return value;
}

void K3D_set_3D_rolloff_factor(ProviderState& p, float f) {
  with_listener(p,
                [&](ds::IDirectSound3DListener* l) { l->SetRolloffFactor(f, ds::DS3D_IMMEDIATE); });
}
float K3D_3D_rolloff_factor(ProviderState& p) {
  return factor(p, [](ds::IDirectSound3DListener* l, float* v) { l->GetRolloffFactor(v); });
}
void K3D_set_3D_doppler_factor(ProviderState& p, float f) {
  with_listener(p,
                [&](ds::IDirectSound3DListener* l) { l->SetDopplerFactor(f, ds::DS3D_IMMEDIATE); });
}
float K3D_3D_doppler_factor(ProviderState& p) {
  return factor(p, [](ds::IDirectSound3DListener* l, float* v) { l->GetDopplerFactor(v); });
}
void K3D_set_3D_distance_factor(ProviderState& p, float f) {
  with_listener(
      p, [&](ds::IDirectSound3DListener* l) { l->SetDistanceFactor(f, ds::DS3D_IMMEDIATE); });
}
float K3D_3D_distance_factor(ProviderState& p) {
  return factor(p, [](ds::IDirectSound3DListener* l, float* v) { l->GetDistanceFactor(v); });
}

// The speaker types K3D_SPEAKER_STEREO..K3D_SPEAKER_7_1 and the DirectSound layouts they
// stand for.
static constexpr DWORD speaker_layouts[K3D_SPEAKER_LAYOUTS] = {
    ds::DSSPEAKER_STEREO, ds::DSSPEAKER_HEADPHONE, ds::DSSPEAKER_SURROUND,
    ds::DSSPEAKER_QUAD,   ds::DSSPEAKER_5POINT1,   ds::DSSPEAKER_7POINT1};

void K3D_set_3D_speaker_type(ProviderState& p, S32 type) {
  // Unsigned, so a negative type fails the range test instead of indexing before the table. A type
  // beyond the table is a raw DirectSound configuration moved up by K3D_SPEAKER_OTHER_OFFSET.
  const U32 t = static_cast<U32>(type);
  const DWORD config =
      t < U32{K3D_SPEAKER_LAYOUTS} ? speaker_layouts[t] : t - U32{K3D_SPEAKER_OTHER_OFFSET};
  with_host_lock([&] {
    if (ds::IDirectSound* d = current_direct_sound(p)) d->SetSpeakerConfig(config);
  });
}

S32 K3D_3D_speaker_type(ProviderState& p) {
  // Without DirectSound, or when it cannot tell, the answer is plain stereo.
  DWORD config = ds::DSSPEAKER_STEREO;
  with_host_lock([&] {
    ds::IDirectSound* d = current_direct_sound(p);
    if (d && ds::failed(d->GetSpeakerConfig(&config))) config = ds::DSSPEAKER_STEREO;
  });
  for (U32 t = 0; t < U32{K3D_SPEAKER_LAYOUTS}; ++t) {
    if (ds::speaker_layout(config) == speaker_layouts[t]) return static_cast<S32>(t);
  }
  // The whole configuration goes back, moved up by the offset. K3D_set_3D_speaker_type takes the
  // offset off again, so the answer can be handed back to restore the same setting, provided it
  // does not fall among the table's indexes.
  return static_cast<S32>(config + U32{K3D_SPEAKER_OTHER_OFFSET});
}
