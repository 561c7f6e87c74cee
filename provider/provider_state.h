// All state of one provider. Nothing is shared between the three providers.
#pragma once

#include <cstdint>

#include "platform/dsound.h"
#include "platform/host.h"
#include "platform/host_lock.h"
#include "sample/sample3d.h"
#include "sample/voice_use.h"

struct ListenerObject {
  U32 object_kind;  // always 1
};

// What distinguishes the three providers.
struct ProviderVariant {
  const char* name;
  ds::GUID algorithm;
  S32 capacity;
  // This provider's own timer callbacks, bound to its state.
  KSN_TIMER_CALLBACK service_callback;
  KSN_TIMER_CALLBACK auto_update_callback;
};

inline constexpr S32 MAX_SLOTS = 64;
inline constexpr U32 PROVIDER_VERSION = 0x102;

struct ProviderState {
  Relaxed<const char*> error_text;  // a constant text or null
  Relaxed<S32> startup_count;
  Relaxed<U32> mute_at_max;
  Relaxed<ds::IDirectSound*> direct_sound;           // borrowed from the host
  Relaxed<ds::IDirectSoundBuffer*> primary_buffer;   // borrowed from the host
  Relaxed<ds::IDirectSound3DListener*> listener_3d;  // owned while active
  HTIMER auto_update_timer;
  HTIMER service_timer;
  Sample3D slots[MAX_SLOTS];  // the first variant->capacity are used
  Relaxed<S32> slot_count;
  Relaxed<bool> active;
  VoiceBuffer* voice_list;
  ListenerObject listener_object;
  Relaxed<Vec3> listener_position;
  Relaxed<Vec3> listener_velocity;
  Relaxed<Vec3> listener_front;
  Relaxed<Vec3> listener_top;
  Relaxed<U32> listener_auto_update;
  const ProviderVariant* variant;
  // Records given up or left by deactivation, freed once no slot can point at them.
  VoiceBuffer* retired_voices;
  // Held (non-zero) while one thread activates or deactivates (provider/holds.h).
  Relaxed<S32> activation_gate;
  // The thread inside this provider's end-of-sample callback, or 0.
  Relaxed<std::uintptr_t> callback_thread;
  // Setters using a voice or the listener without a busy counter, plus VOICE_TEARDOWN while
  // one thread releases or frees what they use (provider/holds.h).
  Relaxed<S32> voice_users;
  // While active on the built-in renderer (provider/renderer.h): its handle, and the host's
  // objects, which direct_sound and primary_buffer stand in for meanwhile.
  Relaxed<void*> renderer;
  Relaxed<ds::IDirectSound*> host_direct_sound;
  Relaxed<ds::IDirectSoundBuffer*> host_primary_buffer;
  // Which renderer the last activation used and why, for the banner.
  char renderer_note[256];
};

constexpr ProviderState initial_provider_state(const ProviderVariant* variant) {
  ProviderState s{};
  wr(s.mute_at_max, 1);
  s.listener_object.object_kind = 1;
  s.variant = variant;
  return s;
}

inline constexpr int PROVIDER_COUNT = 3;
extern const ProviderVariant provider_variants[PROVIDER_COUNT];
extern ProviderState providers[PROVIDER_COUNT];

// Runs f(listener) under the host lock when the provider holds its 3D listener (while active).
// The listener cannot be released meanwhile, whatever host preference 18 says.
template <class F>
void with_listener(ProviderState& p, F&& f) {
  with_host_lock([&] {
    VoiceUse use(&p);
    if (ds::IDirectSound3DListener* l = rd(p.listener_3d)) f(l);
  });
}
