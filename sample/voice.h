// A slot's DirectSound secondary buffer with its 3D interface, and the buffer operations every
// other part of the module uses.
#pragma once

#include <cstdint>

#include "platform/dsound.h"
#include "platform/host_lock.h"
#include "platform/log.h"
#include "sample/sample3d.h"
#include "sample/voice_use.h"

struct ProviderState;

struct VoiceBuffer {
  S32 channels;
  S32 bits;
  Relaxed<ds::IDirectSoundBuffer*> ds_buffer;       // none once released
  Relaxed<ds::IDirectSound3DBuffer*> ds_3d_buffer;  // none once released
  Relaxed<Sample3D*> owner;
  VoiceBuffer* next;
};

inline constexpr U32 VOICE_BYTES = K3D_VOICE_BYTES;
inline constexpr U32 HALF_BYTES = VOICE_BYTES / 2;
inline constexpr DWORD VOICE_FLAGS = ds::DSBCAPS_LOCSOFTWARE | ds::DSBCAPS_CTRL3D |
                                     ds::DSBCAPS_CTRLFREQUENCY | ds::DSBCAPS_CTRLVOLUME |
                                     ds::DSBCAPS_GLOBALFOCUS | ds::DSBCAPS_GETCURRENTPOSITION2;

// A lost buffer is restored and the call repeated, but not forever: a buffer that stays lost
// makes the call fail with DSERR_BUFFERLOST. Each call, and each Restore, is made through
// bracket.
inline constexpr int LOST_RETRIES = 8;

template <class Bracket, class Call>
HRESULT retry_lost(ds::IDirectSoundBuffer* buffer, Bracket&& bracket, Call&& call) {
  HRESULT hr = bracket(call);
  for (int retry = 0; hr == ds::DSERR_BUFFERLOST && retry < LOST_RETRIES; ++retry) {
    K3D_WARN("-", "DirectSound", "buffer 0x%lx lost (DSERR_BUFFERLOST): restored, call made again",
             static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(buffer)));
    bracket([&] { return buffer->Restore(); });
    hr = bracket(call);
  }
  return hr;
}

// Each call under its own hold of the host lock.
template <class Call>
HRESULT with_lost_retry(ds::IDirectSoundBuffer* buffer, Call&& call) {
  return retry_lost(
      buffer, [](auto&& f) { return with_host_lock(f); }, call);
}

// For a caller that holds the host lock over all the calls already.
template <class Call>
HRESULT with_lost_retry_held(ds::IDirectSoundBuffer* buffer, Call&& call) {
  return retry_lost(
      buffer, [](auto&& f) { return f(); }, call);
}

enum ObtainResult { VOICE_FAILED = 0, VOICE_KEPT = 1, VOICE_NEW = 2 };

// The sample's voice as a usable buffer, or null when it has none or its interfaces were released.
inline VoiceBuffer* live_voice(const Sample3D& s) {
  VoiceBuffer* v = rd(s.voice);
  return v && rd(v->ds_buffer) ? v : nullptr;
}

// Runs f(buffer, buffer_3d) on the sample's voice, read once inside one hold of the host lock
// and one use: another thread may replace the voice meanwhile, but not release or free it
// before f returns. Nothing happens without a live voice.
template <class F>
void with_live_voice(Sample3D& s, F&& f) {
  HostLockHold hold;
  VoiceUse use(s);
  VoiceBuffer* v = rd(s.voice);
  if (!v) return;
  ds::IDirectSoundBuffer* b = rd(v->ds_buffer);
  ds::IDirectSound3DBuffer* b3 = rd(v->ds_3d_buffer);
  if (b && b3) f(b, b3);
}

ObtainResult obtain_voice(ProviderState& p, Sample3D& s);
void clear_voice(VoiceBuffer* v);
// True with the whole count locked; otherwise nothing stays locked.
bool voice_lock(Sample3D& s, U32 offset, U32 count, void** p1, DWORD* n1, void** p2, DWORD* n2);
void voice_unlock(Sample3D& s, void* p1, DWORD n1, void* p2, DWORD n2);
void voice_play(Sample3D& s);
void voice_stop(VoiceBuffer* v);
void voice_rewind(VoiceBuffer* v);
// Stops the slot's voice and puts its play position back at 0, silencing it in between when
// asked; the streaming service then starts afresh on the slot (no cursor reading, no silent
// fill counted).
void halt_voice(Sample3D& s, bool silence = false);

// Releases a record's two interfaces (3D first), each only when present.
void release_voice_interfaces(VoiceBuffer* v);
// Frees every record of a list linked through next.
void free_voice_records(VoiceBuffer* head);
