/*
 * Answers a provider's startup, shutdown, error, attribute and preference calls from the
 * ProviderState it is given. Startup and shutdown move one atomic count and, when refused, leave a
 * constant text for K3D_error to return. The sample query starts from a sample handle instead, and
 * reads the slot's voice under the host lock.
 */
#include "provider/provider.h"

#include <atomic>
#include <cstring>

#include "platform/host_lock.h"
#include "provider/provider_state.h"
#include "sample/sample3d.h"
#include "sample/voice.h"

// constinit has the table filled before any code runs. The order matters: renderer_open takes a
// provider's index from its place here, and index 0 is the one without HRTF.
constinit ProviderState providers[PROVIDER_COUNT] = {
    initial_provider_state(&provider_variants[0]),
    initial_provider_state(&provider_variants[1]),
    initial_provider_state(&provider_variants[2]),
};

ds::IDirectSound* current_direct_sound(const ProviderState& p) {
  ds::IDirectSound* const kept = rd(p.direct_sound);
  // A null is returned as it is, without asking the host, even while inactive.
  if (!kept || rd(p.active)) return kept;
  ds::IDirectSound* direct_sound = nullptr;
  ds::IDirectSoundBuffer* primary_buffer = nullptr;
  KSN_get_DirectSound_info(0, &direct_sound, &primary_buffer);
  return direct_sound;
}

std::intptr_t PROVIDER_query_attribute(ProviderState& p, S32 token) {
  switch (token) {
    case K3D_ATTR_NAME: return reinterpret_cast<std::intptr_t>(p.variant->name);
    case K3D_ATTR_VERSION: return PROVIDER_VERSION;
    case K3D_ATTR_MAX_SAMPLES: return rd(p.slot_count);
    case K3D_ATTR_MUTE_AT_MAX: return rd(p.mute_at_max);
    default: return 0;
  }
}

// Threads may start up and shut down at once: the count and the text change atomically.
S32 K3D_startup(ProviderState& p) {
  // fetch_add returns the count before the call. A second startup sees 1 and is told "Already
  // started", yet the count is now 2, so it takes two shutdowns to reach 0.
  if (p.startup_count.atomic().fetch_add(1, std::memory_order_relaxed) == 0) {
    wr(p.error_text, nullptr);
    return K3D_RESULT_OK;
  }
  wr(p.error_text, "Already started");
  return K3D_RESULT_ALREADY;
}

const char* K3D_error(ProviderState& p) { return rd(p.error_text); }

S32 K3D_shutdown(ProviderState& p) {
  std::atomic_ref<S32> count = p.startup_count.atomic();
  S32 seen = count.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so zero is tested again before each try. With a count of 1 and
  // two threads shutting down, one gets OK and the other is refused; the count does not go below
  // zero.
  while (seen != 0) {
    if (count.compare_exchange_weak(seen, seen - 1, std::memory_order_relaxed))
      return K3D_RESULT_OK;
  }
  wr(p.error_text, "Not initialized");
  return K3D_RESULT_REFUSED;
}

S32 K3D_set_provider_preference(ProviderState& p, S32 token, const void* value) {
  if (token == K3D_PREF_MUTE_AT_MAX && value) {
    // The caller's value may be unaligned; voices being made read the field meanwhile.
    U32 mute = 0;
    std::memcpy(&mute, value, sizeof mute);
    wr(p.mute_at_max, mute);
  }
  // The answer is the same for an unknown token or a null value, which change nothing.
  return K3D_PREFERENCE_RESULT;
}

std::intptr_t K3D_STDCALL K3D_3D_sample_query_attribute(H3DSAMPLE sample, S32 token) {
  Sample3D* s = as_sample(sample);
  if (!in_use(s) || token != K3D_SAMPLE_ATTR_DS_BUFFER) return 0;
  // Under the host lock the voice can be neither replaced nor freed while it is read.
  return with_host_lock([&] {
    VoiceUse use(*s);
    VoiceBuffer* v = rd(s->voice);
    return v ? reinterpret_cast<std::intptr_t>(rd(v->ds_3d_buffer)) : std::intptr_t{0};
  });
}

S32 K3D_STDCALL K3D_3D_set_sample_preference(H3DSAMPLE, S32, const void*) {
  return K3D_PREFERENCE_RESULT;
}
