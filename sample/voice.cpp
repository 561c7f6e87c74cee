#include "sample/voice.h"

#include <cstring>
#include <new>

#include "platform/log.h"
#include "platform/os.h"
#include "provider/provider.h"
#include "provider/provider_state.h"

namespace {

S32 users_load(ProviderState& p) { return p.voice_users.atomic().load(std::memory_order_acquire); }
bool users_swap(ProviderState& p, S32& expected, S32 desired) {
  return p.voice_users.atomic().compare_exchange_weak(expected, desired, std::memory_order_acq_rel);
}

// Both sides hold for a few DirectSound calls at most: spin a little before sleeping.
void pause(unsigned& spins) {
  if (++spins > 64) os_sleep_ms(1);
}

ProviderState* provider_of(const Sample3D& s) {
  for (ProviderState& p : providers) {
    if (&s >= &p.slots[0] && &s < &p.slots[MAX_SLOTS]) return &p;
  }
  return nullptr;
}

}  // namespace

VoiceUse::VoiceUse(ProviderState* p) : p_(p) {
  if (!p_) return;
  unsigned spins = 0;
  S32 seen = users_load(*p_);
  for (;;) {
    if (seen & VOICE_TEARDOWN) {
      pause(spins);
      seen = users_load(*p_);
    } else if (users_swap(*p_, seen, seen + 1)) {
      return;
    }
  }
}

VoiceUse::VoiceUse(const Sample3D& s) : VoiceUse(provider_of(s)) {}

VoiceUse::~VoiceUse() {
  if (p_) p_->voice_users.atomic().fetch_sub(1, std::memory_order_release);
}

// Teardowns of one provider take turns: whoever holds the flag waits only for uses, which
// wait for nothing once counted, so neither waiter can be waiting on the other.
VoiceTeardown::VoiceTeardown(ProviderState& p) : p_(p) {
  unsigned spins = 0;
  S32 seen = users_load(p_);
  for (;;) {
    if (seen & VOICE_TEARDOWN) {
      pause(spins);
      seen = users_load(p_);
    } else if (users_swap(p_, seen, seen | VOICE_TEARDOWN)) {
      break;
    }
  }
  spins = 0;
  while (users_load(p_) != VOICE_TEARDOWN) pause(spins);
}

VoiceTeardown::~VoiceTeardown() {
  p_.voice_users.atomic().fetch_and(~VOICE_TEARDOWN, std::memory_order_release);
}

void release_voice_interfaces(VoiceBuffer* v) {
  if (ds::IDirectSound3DBuffer* b3 = rd(v->ds_3d_buffer)) {
    b3->Release();
    wr(v->ds_3d_buffer, nullptr);
  }
  if (ds::IDirectSoundBuffer* b = rd(v->ds_buffer)) {
    b->Release();
    wr(v->ds_buffer, nullptr);
  }
}

void free_voice_records(VoiceBuffer* head) {
  while (head) {
    VoiceBuffer* next = head->next;
    KSN_mem_free_lock(head);
    head = next;
  }
}

// A Lock that succeeded with other lengths than asked is given back unwritten, not left held.
static void give_back(ds::IDirectSoundBuffer* b, HRESULT hr, void* p1, DWORD n1, void* p2,
                      DWORD n2) {
  if (!ds::failed(hr)) with_host_lock([&] { return b->Unlock(p1, n1, p2, n2); });
}

// For a caller that holds the host lock over all of it already.
static void clear_voice_held(VoiceBuffer* v) {
  ds::IDirectSoundBuffer* b = v ? rd(v->ds_buffer) : nullptr;
  if (!b) return;
  void* p1 = nullptr;
  void* p2 = nullptr;
  DWORD n1 = 0, n2 = 0;
  const HRESULT hr =
      with_lost_retry_held(b, [&] { return b->Lock(0, VOICE_BYTES, &p1, &n1, &p2, &n2, 0); });
  if (hr != ds::DS_OK || n1 != VOICE_BYTES || !p1) {
    // Given back unwritten, as give_back does.
    if (!ds::failed(hr)) b->Unlock(p1, n1, p2, n2);
    return;
  }
  std::memset(p1, v->bits == 16 ? 0 : 0x80, VOICE_BYTES);
  b->Unlock(p1, n1, p2, n2);
}

void clear_voice(VoiceBuffer* v) {
  HostLockHold hold;
  clear_voice_held(v);
}

// Records given up by earlier format changes are unlinked and freed here, under the host lock
// that also covers every reader of a sample's voice pointer; the one given up by the current
// call stays in the list until the next creation. Without that lock (host preference 18 off)
// nothing is freed here, as it never was; activation and unload free them instead.
static void free_ownerless_voices(ProviderState& p, const VoiceBuffer* keep) {
  VoiceBuffer** link = &p.voice_list;
  while (VoiceBuffer* v = *link) {
    if (v != keep && rd(v->owner) == nullptr && rd(v->ds_buffer) == nullptr) {
      *link = v->next;
      KSN_mem_free_lock(v);
    } else {
      link = &v->next;
    }
  }
}

// The slot's old record gives up its interfaces and its slot; then, with the host lock held,
// the records given up before it are freed. One teardown covers both.
static void give_up_voice(ProviderState& p, Sample3D& s, VoiceBuffer* old, bool locked) {
  if (!old && !locked) return;
  with_voice_teardown(p, [&] {
    if (old) {
      release_voice_interfaces(old);
      wr(old->owner, nullptr);
      wr(s.voice, nullptr);
    }
    if (locked) free_ownerless_voices(p, old);
  });
}

// The secondary buffer and its 3D interface for a new record; false, with the error set and
// nothing left held, when DirectSound gives either not.
static bool create_buffers(ProviderState& p, ds::IDirectSound* direct_sound, VoiceBuffer* v,
                           U32 rate) {
  ds::WAVEFORMATEX format =
      ds::pcm_format(static_cast<unsigned>(v->channels), rate, static_cast<unsigned>(v->bits));
  const ds::DSBUFFERDESC desc =
      ds::buffer_desc(VOICE_FLAGS | (rd(p.mute_at_max) ? ds::DSBCAPS_MUTE3DATMAXDISTANCE : 0),
                      VOICE_BYTES, &format, p.variant->algorithm);

  ds::IDirectSoundBuffer* buffer = nullptr;
  const HRESULT created = direct_sound->CreateSoundBuffer(&desc, &buffer, nullptr);
  if (ds::failed(created) || !buffer) {
    K3D_WARN(p.variant->name, "voice",
             "DirectSound CreateSoundBuffer failed with 0x%08lx (%s): the sample gets no voice",
             static_cast<unsigned long>(static_cast<U32>(created)), result_text(created));
    KSN_set_error("Could not create secondary DS buffer");
    return false;
  }
  wr(v->ds_buffer, buffer);

  void* b3 = nullptr;
  const HRESULT queried = buffer->QueryInterface(ds::IID_IDirectSound3DBuffer, &b3);
  if (ds::failed(queried) || !b3) {
    K3D_WARN(p.variant->name, "voice",
             "DirectSound gave no 3D buffer interface (0x%08lx, %s): the sample gets no voice",
             static_cast<unsigned long>(static_cast<U32>(queried)), result_text(queried));
    KSN_set_error("Could not obtain IDirectSound3DBuffer interface");
    buffer->Release();
    return false;
  }
  wr(v->ds_3d_buffer, static_cast<ds::IDirectSound3DBuffer*>(b3));
  return true;
}

// A record with live interfaces in the given format, or null with the error set.
static VoiceBuffer* make_voice(ProviderState& p, ds::IDirectSound* direct_sound, S32 channels,
                               S32 bits, U32 rate) {
  void* memory = KSN_mem_alloc_lock(sizeof(VoiceBuffer));
  if (!memory) {
    K3D_WARN(p.variant->name, "voice",
             "the host gave no memory for a voice record: the sample gets no voice");
    KSN_set_error("Out of memory for a voice buffer record");
    return nullptr;
  }
  auto* v = new (memory) VoiceBuffer{};
  v->channels = channels;
  v->bits = bits;
  if (create_buffers(p, direct_sound, v, rate)) return v;
  KSN_mem_free_lock(v);
  return nullptr;
}

ObtainResult obtain_voice(ProviderState& p, Sample3D& s) {
  HostLockHold hold;
  const S32 channels = rd(s.channels);
  const S32 bits = rd(s.bytes_per_sample) * 8;

  VoiceBuffer* old = rd(s.voice);
  if (old && old->bits == bits && old->channels == channels) return VOICE_KEPT;
  give_up_voice(p, s, old, hold.locked);

  // An activation that found no DirectSound leaves none, yet the slots of an earlier
  // activation can still be allocated; and once inactive, the host may have closed the output
  // whose object activation took.
  ds::IDirectSound* const direct_sound = current_direct_sound(p);
  if (!direct_sound) {
    K3D_WARN(p.variant->name, "voice",
             "no DirectSound object (never activated?): the sample gets no voice");
    KSN_set_error("Could not create secondary DS buffer");
    return VOICE_FAILED;
  }
  VoiceBuffer* v = make_voice(p, direct_sound, channels, bits, rd(s.playback_rate));
  if (!v) return VOICE_FAILED;

  // Without the host lock another slot may be changing the list too.
  with_voice_teardown(p, [&] {
    v->next = p.voice_list;
    p.voice_list = v;
  });
  // Inside the one hold this call takes.
  clear_voice_held(v);
  wr(v->owner, &s);
  wr(s.voice, v);
  return VOICE_NEW;
}

bool voice_lock(Sample3D& s, U32 offset, U32 count, void** p1, DWORD* n1, void** p2, DWORD* n2) {
  VoiceBuffer* v = live_voice(s);
  if (!v) return false;
  ds::IDirectSoundBuffer* b = rd(v->ds_buffer);
  const HRESULT hr = with_lost_retry(b, [&] { return b->Lock(offset, count, p1, n1, p2, n2, 0); });
  if (hr == ds::DS_OK && *n1 + *n2 == count) return true;
  give_back(b, hr, *p1, *n1, *p2, *n2);
  return false;
}

void voice_unlock(Sample3D& s, void* p1, DWORD n1, void* p2, DWORD n2) {
  VoiceBuffer* v = live_voice(s);
  if (!v) return;
  ds::IDirectSoundBuffer* b = rd(v->ds_buffer);
  with_lost_retry(b, [&] { return b->Unlock(p1, n1, p2, n2); });
}

void voice_play(Sample3D& s) {
  VoiceBuffer* v = live_voice(s);
  if (!v) return;
  ds::IDirectSoundBuffer* b = rd(v->ds_buffer);
  with_lost_retry(b, [&] { return b->Play(0, 0, ds::DSBPLAY_LOOPING); });
}

void voice_stop(VoiceBuffer* v) {
  ds::IDirectSoundBuffer* b = v ? rd(v->ds_buffer) : nullptr;
  if (!b) return;
  with_lost_retry(b, [&] { return b->Stop(); });
}

void voice_rewind(VoiceBuffer* v) {
  ds::IDirectSoundBuffer* b = v ? rd(v->ds_buffer) : nullptr;
  if (!b) return;
  with_lost_retry(b, [&] { return b->SetCurrentPosition(0); });
}

void halt_voice(Sample3D& s, bool silence) {
  if (VoiceBuffer* v = rd(s.voice)) {
    voice_stop(v);
    if (silence) clear_voice(v);
    voice_rewind(v);
  }
  wr(s.last_play_cursor, NO_CURSOR);
  wr(s.tail_fills, 0);
}
