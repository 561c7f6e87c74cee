#include <atomic>

#include "platform/host_lock.h"
#include "platform/log.h"
#include "platform/os.h"
#include "provider/banner.h"
#include "provider/holds.h"
#include "provider/provider.h"
#include "provider/provider_state.h"
#include "provider/renderer.h"
#include "sample/streaming.h"
#include "sample/voice.h"
#include "space/positioning.h"

// Activation and deactivation of one provider run one at a time under the gate; a second
// caller waits for it, then finds the provider as the first left it. Inside, the order is that
// of provider/holds.h, timers stopped first (their callbacks only try busy counters and take
// the host lock). The thread inside this provider's end-of-sample callback may not wait, for
// deactivation waits in KSN_stop_timer for that callback to return.
GateHold::GateHold(ProviderState& p, bool may_refuse) : p_(p), held_(false) {
  for (;;) {
    S32 free_gate = 0;
    if (p_.activation_gate.atomic().compare_exchange_strong(free_gate, 1,
                                                            std::memory_order_acquire)) {
      held_ = true;
      return;
    }
    if (may_refuse && rd(p_.callback_thread) == os_thread_id()) return;
    os_sleep_ms(1);
  }
}

GateHold::~GateHold() {
  if (held_) p_.activation_gate.atomic().store(0, std::memory_order_release);
}

static S32 fail(const char* text, S32 code) {
  KSN_set_error(text);
  return code;
}

// The host's output must be DirectSound, not waveOut, for this provider.
static void ensure_direct_sound_output() {
  const S32 use_waveout = KSN_get_preference(KSN_PREF_USE_WAVEOUT);
  const S32 use_direct_sound = use_waveout == 0 ? KSN_get_preference(KSN_PREF_USE_DIRECTSOUND) : 0;
  if (use_waveout == 0 && use_direct_sound != 0) return;
  KSN_digital_handle_release(0);
  KSN_set_preference(KSN_PREF_USE_WAVEOUT, 0);
  KSN_set_preference(KSN_PREF_USE_DIRECTSOUND, 1);
  KSN_digital_handle_reacquire(0);
}

// Creating a small buffer with the provider's algorithm tells whether DirectSound will render
// with it; any substitute algorithm (a success code other than DS_OK) counts as refusal.
static bool probe_algorithm(ProviderState& p) {
  ds::WAVEFORMATEX format = ds::pcm_format(1, 11025, 16);
  const ds::DSBUFFERDESC desc =
      ds::buffer_desc(ds::DSBCAPS_STATIC | ds::DSBCAPS_CTRL3D, 1024, &format, p.variant->algorithm);
  ds::IDirectSoundBuffer* probe = nullptr;
  const HRESULT hr = rd(p.direct_sound)->CreateSoundBuffer(&desc, &probe, nullptr);
  if (probe) probe->Release();
  log_activation_banner(p, hr);
  return hr == ds::DS_OK;
}

// Releases the interfaces of every record in the voice list and moves the records to the
// retired list, to be freed once no slot points at them. The list changes under the host
// lock, like every other change of it, and the releases wait once for the setters using them.
static void retire_voices(ProviderState& p) {
  HostLockHold hold;
  VoiceTeardown teardown(p);
  while (VoiceBuffer* v = p.voice_list) {
    release_voice_interfaces(v);
    p.voice_list = v->next;
    v->next = p.retired_voices;
    p.retired_voices = v;
  }
}

// Frees the retired records once no slot points at them any more. Readers of a slot's voice
// pointer that hold no busy counter read it under the host lock and a voice use.
static void free_retired_voices(ProviderState& p) {
  with_host_lock([&] {
    VoiceTeardown teardown(p);
    free_voice_records(p.retired_voices);
    p.retired_voices = nullptr;
  });
}

// Entries on other threads read these while the host fills them in.
static S32 take_direct_sound(ProviderState& p) {
  ds::IDirectSound* direct_sound = nullptr;
  ds::IDirectSoundBuffer* primary_buffer = nullptr;
  KSN_get_DirectSound_info(0, &direct_sound, &primary_buffer);
  wr(p.direct_sound, direct_sound);
  wr(p.primary_buffer, primary_buffer);
  if (!direct_sound) {
    K3D_WARN(p.variant->name, "K3D_activate",
             "the host's output gives no DirectSound object: refused");
    return fail("K3D provider requires KSN_USE_WAVEOUT==NO", K3D_RESULT_NO_DIRECTSOUND);
  }
  return K3D_RESULT_OK;
}

// The listener comes from the primary buffer, and is given back when the probe refuses: its
// release waits for the setters using it, a teardown inside the host lock as everywhere.
static S32 open_listener(ProviderState& p) {
  const HRESULT listener_hr = with_host_lock([&] {
    if (!rd(p.primary_buffer)) return ds::E_NOINTERFACE;
    void* listener = nullptr;
    const HRESULT hr =
        rd(p.primary_buffer)->QueryInterface(ds::IID_IDirectSound3DListener, &listener);
    wr(p.listener_3d,
       ds::failed(hr) ? nullptr : static_cast<ds::IDirectSound3DListener*>(listener));
    return hr;
  });
  if (ds::failed(listener_hr) || !rd(p.listener_3d)) {
    K3D_WARN(p.variant->name, "K3D_activate",
             "DirectSound gave no 3D listener (0x%08lx, %s): refused",
             static_cast<unsigned long>(static_cast<U32>(listener_hr)), result_text(listener_hr));
    return fail("Failed to create DS3D listener object", K3D_RESULT_NO_DIRECTSOUND);
  }

  const bool probed = with_host_lock([&] {
    if (probe_algorithm(p)) return true;
    VoiceTeardown teardown(p);
    rd(p.listener_3d)->Release();
    wr(p.listener_3d, nullptr);
    return false;
  });
  if (!probed) {
    return fail("Unable to initialize DirectSound 3D 7+ support", K3D_RESULT_REFUSED);
  }
  return K3D_RESULT_OK;
}

static void place_listener(ProviderState& p) {
  H3DOBJECT listener = &p.listener_object;
  K3D_set_3D_position(p, listener, 0.0f, 0.0f, 0.0f);
  K3D_set_3D_orientation(p, listener, 0.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f);
  K3D_set_3D_velocity_vector(p, listener, 0.0f, 0.0f, 0.0f);
}

// The slots forget their records: those deactivation left, and those made for slots
// allocated while the provider was inactive, which still hold interfaces. In the holds' order:
// every busy counter first, then the host lock and a teardown for each record.
static void clear_slots(ProviderState& p) {
  {
    AllSlotsHold slots(p);
    retire_voices(p);
    for (S32 i = 0; i < rd(p.slot_count); ++i) sample_clear(p.slots[i], i);
  }
  free_retired_voices(p);
}

static void start_timers(ProviderState& p) {
  p.auto_update_timer = KSN_register_timer(p.variant->auto_update_callback);
  if (p.auto_update_timer < 0)
    K3D_WARN(p.variant->name, "K3D_activate",
             "the host registered no position update timer: nothing moves by its velocity");
  // The period goes in microseconds.
  KSN_set_timer_period(p.auto_update_timer, static_cast<U32>(AUTO_UPDATE_MS) * 1000);
  KSN_start_timer(p.auto_update_timer);
  p.service_timer = KSN_register_timer(p.variant->service_callback);
  if (p.service_timer < 0)
    K3D_WARN(p.variant->name, "K3D_activate",
             "the host registered no streaming timer: samples are not fed and never end");
  KSN_set_timer_frequency(p.service_timer, SERVICE_TICKS_PER_SECOND);
  KSN_start_timer(p.service_timer);
}

static S32 activate(ProviderState& p) {
  if (rd(p.active)) {
    K3D_WARN(p.variant->name, "K3D_activate", "already active: refused");
    return fail("K3D provider already activated", K3D_RESULT_ALREADY);
  }
  ensure_direct_sound_output();
  const S32 taken = take_direct_sound(p);
  if (taken != K3D_RESULT_OK) return taken;
  // The HRTF providers' built-in renderer stands in for the host's objects from here on.
  renderer_open(p);
  wr(p.slot_count, p.variant->capacity);
  const S32 opened = open_listener(p);
  if (opened != K3D_RESULT_OK) {
    renderer_close(p);
    return opened;
  }

  place_listener(p);
  clear_slots(p);
  start_timers(p);
  // The voice list is empty here but for voices made since the slots were cleared.
  wr(p.active, true);
  return K3D_RESULT_OK;
}

static S32 deactivate(ProviderState& p) {
  if (!rd(p.active)) {
    K3D_WARN(p.variant->name, "K3D_activate",
             "deactivating a provider that is not active: refused");
    return fail("K3D provider not activated", K3D_RESULT_REFUSED);
  }
  KSN_stop_timer(p.auto_update_timer);
  KSN_release_timer_handle(p.auto_update_timer);
  KSN_stop_timer(p.service_timer);
  KSN_release_timer_handle(p.service_timer);

  {
    AllSlotsHold slots(p);
    for (S32 i = 0; i < rd(p.slot_count); ++i) halt_voice(p.slots[i], /*silence=*/true);
    // Slots keep pointing at their records until the next activation clears the table; the
    // records wait in the retired list until then.
    retire_voices(p);
    // Free before given back, so that an entry waiting for the slot finds it free, not done.
    for (S32 i = 0; i < rd(p.slot_count); ++i) status_free(p.slots[i]);
  }

  if (rd(p.listener_3d)) {
    with_host_lock([&] {
      VoiceTeardown teardown(p);
      rd(p.listener_3d)->Release();
      wr(p.listener_3d, nullptr);
    });
  }
  renderer_close(p);
  wr(p.active, false);
  return K3D_RESULT_OK;
}

S32 K3D_activate(ProviderState& p, S32 enable) {
  GateHold gate(p, /*may_refuse=*/true);
  if (!gate.held()) {
    return fail("K3D provider is being activated or deactivated on another thread",
                enable ? K3D_RESULT_ALREADY : K3D_RESULT_REFUSED);
  }
  return enable ? activate(p) : deactivate(p);
}

void provider_unload(ProviderState& p) {
  GateHold gate(p, /*may_refuse=*/false);
  if (rd(p.active)) deactivate(p);
  // A slot allocated after deactivation may have been given a new voice.
  retire_voices(p);
  // No slot may keep pointing at a record that is freed.
  for (S32 i = 0; i < MAX_SLOTS; ++i) wr(p.slots[i].voice, nullptr);
  free_retired_voices(p);
}
