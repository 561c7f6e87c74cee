// A secondary buffer's IDirectSoundBuffer: an AL source over one AL buffer of the same size,
// locked in place where OpenAL Soft maps it, its cursors read from the source.
#include <algorithm>
#include <cstring>
#include <new>

#include "dsound/openal/al_com.h"

namespace aldsound::detail {

using namespace com;

HRESULT com::get_format(Core& core, const ds::WAVEFORMATEX& format, ds::WAVEFORMATEX* out,
                        DWORD size, DWORD* written) {
  return read(core, ds3d::either_given(out, written), [&] {
    if (!out) {
      *written = sizeof(ds::WAVEFORMATEX);  // asking for the size only
      return;
    }
    const DWORD n = std::min<DWORD>(size, sizeof(ds::WAVEFORMATEX));
    std::memcpy(out, &format, n);
    if (written) *written = n;
  });
}

LockCopy::LockCopy(std::size_t bytes, std::uint8_t silence)
    : block_bytes_((kOffset + bytes + kPage - 1) / kPage * kPage),
      block_(static_cast<std::uint8_t*>(::operator new (block_bytes_, std::align_val_t{kPage}))) {
  std::memset(data(), silence, bytes);
}

LockCopy::~LockCopy() { ::operator delete (block_, std::align_val_t{kPage}); }

BufferObject::BufferObject(std::shared_ptr<Core> owner, DWORD caps, const ds::WAVEFORMATEX& fmt,
                           DWORD size, bool on_hrtf)
    : core(std::move(owner)),
      flags(caps),
      format(fmt),
      bytes(size),
      hrtf(on_hrtf),
      silence(fmt.wBitsPerSample == 8 ? 0x80 : 0x00),
      frequency(fmt.nSamplesPerSec) {}

HRESULT BufferObject::QueryInterface(ds::REFIID iid, void** out) {
  return query(*core, refs, out, [&]() -> void* {
    if (iid == ds::IID_IUnknown || iid == ds::IID_IDirectSoundBuffer)
      return static_cast<ds::IDirectSoundBuffer*>(this);
    if (iid == ds::IID_IDirectSound3DBuffer && is3d())
      return static_cast<ds::IDirectSound3DBuffer*>(this);
    return nullptr;
  });
}

U32 BufferObject::AddRef() { return add_ref(*core, refs); }

U32 BufferObject::Release() {
  return release(
      core, refs, "secondary buffer", [this](Core& c) { c.destroy_buffer(this); },
      [this] { delete this; });
}

void BufferObject::mark_unpushed(unsigned push) {
  unpushed |= push;
  core->sources_changed();
}

void BufferObject::refresh_state() {
  if (!playing || !device || cursor_epoch == core->render_epoch()) return;
  core->refresh_cursors();  // the module reads every voice's cursor each tick: all at once
}

void BufferObject::read_cursor() {
  cursor_epoch = core->render_epoch();
  // An OpenAL source over one looping buffer never stops by itself.
  if (!looping) {
    ALint state = AL_PLAYING;
    alGetSourcei(al_source, AL_SOURCE_STATE, &state);
    if (state == AL_STOPPED) {  // a one-shot play ran off the end
      playing = false;
      position = 0;
      return;
    }
  }
  ALint offset = 0;
  alGetSourcei(al_source, AL_BYTE_OFFSET, &offset);
  auto p = static_cast<DWORD>(std::max<ALint>(offset, 0));
  if (p >= bytes) p %= bytes;
  cached_play = p - p % align();
  cached_write = static_cast<DWORD>((cached_play + core->write_lead_bytes(*this)) % bytes);
}

BufferObject::Cursors BufferObject::cursors() {
  refresh_state();
  if (!playing) return {position, position};
  return {cached_play, cached_write};
}

HRESULT BufferObject::GetCaps(void*) { return ds::DSERR_UNSUPPORTED; }

HRESULT BufferObject::GetCurrentPosition(DWORD* play, DWORD* write) {
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  const Cursors c = cursors();
  if (play) *play = c.play;
  if (write) *write = c.write;
  return ds::DS_OK;
}

HRESULT BufferObject::GetFormat(ds::WAVEFORMATEX* out, DWORD size, DWORD* written) {
  return get_format(*core, format, out, size, written);
}

HRESULT BufferObject::GetVolume(LONG* out) {
  return get(*core, out, volume, (flags & ds::DSBCAPS_CTRLVOLUME) != 0);
}

HRESULT BufferObject::GetPan(LONG*) { return ds::DSERR_UNSUPPORTED; }

HRESULT BufferObject::GetFrequency(DWORD* out) {
  return get(*core, out, frequency, (flags & ds::DSBCAPS_CTRLFREQUENCY) != 0);
}

HRESULT BufferObject::GetStatus(DWORD* out) {
  return read(*core, ds3d::outs_given(out), [&] {
    refresh_state();
    *out = playing ? (ds::DSBSTATUS_PLAYING | (looping ? ds::DSBSTATUS_LOOPING : 0)) : 0;
  });
}

HRESULT BufferObject::Initialize(ds::IDirectSound*, const ds::DSBUFFERDESC*) {
  return ds::DSERR_UNSUPPORTED;
}

HRESULT BufferObject::Lock(DWORD offset, DWORD count, void** p1, DWORD* n1, void** p2, DWORD* n2,
                           DWORD lock_flags) {
  if (!p1 || !n1) return ds::DSERR_INVALIDPARAM;
  *p1 = nullptr;
  *n1 = 0;
  if (p2) *p2 = nullptr;
  if (n2) *n2 = 0;
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  const DWORD write = (lock_flags & ds::DSBLOCK_FROMWRITECURSOR) ? cursors().write : 0;
  ds3d::LockSpan span;
  if (!ds3d::lock_span(offset, count, lock_flags, bytes, write, p2 && n2, span))
    return ds::DSERR_INVALIDPARAM;
  // Without a second pointer only the first part is handed out, so only that is staged.
  std::uint8_t* base = lock_base(span.offset, span.first + span.second);
  *p1 = base + span.offset;
  *n1 = span.first;
  if (span.second) {
    *p2 = base;
    *n2 = span.second;
  }
  return ds::DS_OK;
}

// Where the next render block may read: from a little behind the play cursor (the
// resampler's history) up to the write cursor.
bool BufferObject::reaches_mixer(DWORD offset, DWORD count) {
  refresh_state();
  if (!playing) return false;
  const DWORD margin = static_cast<DWORD>(kResamplerLookAhead) * align();
  const DWORD from = (cached_play + bytes - margin % bytes) % bytes;
  const DWORD span = std::min<DWORD>(bytes, (cached_write + bytes - cached_play) % bytes + margin);
  const DWORD ahead = (offset + bytes - from) % bytes;  // region start, seen from `from`
  return ahead < span || ahead + count > bytes;
}

std::uint8_t* BufferObject::lock_base(DWORD offset, DWORD count) {
  if (!mapped) return copy->data();
  if (!reaches_mixer(offset, count)) return mapped;
  // Written where the mixer reads, the mapping could be mixed half old, half new: the lock
  // gets a staging copy of those bytes instead, and Unlock puts it in between render blocks.
  if (!copy) copy = std::make_unique<LockCopy>(bytes, silence);
  const DWORD first = std::min(count, bytes - offset);
  std::memcpy(copy->data() + offset, mapped + offset, first);
  std::memcpy(copy->data(), mapped, count - first);
  return copy->data();
}

HRESULT BufferObject::Play(DWORD, DWORD, DWORD play_flags) {
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  refresh_state();
  looping = (play_flags & ds::DSBPLAY_LOOPING) != 0;
  ContextScope scope(device->context);
  alSourcei(al_source, AL_LOOPING, looping ? AL_TRUE : AL_FALSE);
  // OpenAL would restart a playing source from the top; DirectSound just keeps going.
  if (!playing) {
    alSourcei(al_source, AL_BYTE_OFFSET, static_cast<ALint>(position));
    alSourcePlay(al_source);
    playing = true;
    cursor_epoch = 0;
  }
  return ds::DS_OK;
}

HRESULT BufferObject::SetCurrentPosition(DWORD pos) {
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  if (pos >= bytes) return ds::DSERR_INVALIDPARAM;
  pos -= pos % align();
  refresh_state();
  if (playing) {
    ContextScope scope(device->context);
    alSourcei(al_source, AL_BYTE_OFFSET, static_cast<ALint>(pos));
    cursor_epoch = 0;
  } else {
    position = pos;
  }
  return ds::DS_OK;
}

HRESULT BufferObject::SetFormat(const ds::WAVEFORMATEX*) { return ds::DSERR_UNSUPPORTED; }

HRESULT BufferObject::SetVolume(LONG v) {
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  if (!(flags & ds::DSBCAPS_CTRLVOLUME)) return ds::DSERR_CONTROLUNAVAIL;
  if (!ds3d::volume_ok(v)) return ds::DSERR_INVALIDPARAM;
  if (v != volume) {
    volume = v;
    mark_unpushed(kPushAll);
  }
  return ds::DS_OK;
}

// The module never pans a buffer: only the answer without the control is DirectSound's.
HRESULT BufferObject::SetPan(LONG) {
  return (flags & ds::DSBCAPS_CTRLPAN) ? ds::DSERR_UNSUPPORTED : ds::DSERR_CONTROLUNAVAIL;
}

HRESULT BufferObject::SetFrequency(DWORD f) {
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  if (!(flags & ds::DSBCAPS_CTRLFREQUENCY)) return ds::DSERR_CONTROLUNAVAIL;
  if (!ds3d::frequency_ok(f)) return ds::DSERR_INVALIDPARAM;
  if (f == 0) f = format.nSamplesPerSec;  // DSBFREQUENCY_ORIGINAL
  if (f != frequency) {
    frequency = f;
    mark_unpushed(kPushAll);
    cursor_epoch = 0;  // the write cursor's lead follows the frequency
  }
  return ds::DS_OK;
}

HRESULT BufferObject::Stop() {
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  refresh_state();
  if (playing) {
    // An OpenAL stop forgets the offset; DirectSound's Stop is a pause.
    position = cached_play;  // read this block by refresh_state
    ContextScope scope(device->context);
    alSourceStop(al_source);
    playing = false;
    cursor_epoch = 0;
  }
  return ds::DS_OK;
}

HRESULT BufferObject::Unlock(void* p1, DWORD n1, void* p2, DWORD n2) {
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  struct Region {
    std::uint8_t* from;  // the mapping, or the copy
    DWORD start, n;
  };
  Region regions[2];
  int count = 0;
  for (auto [p, n] : {std::pair{p1, n1}, std::pair{p2, n2}}) {
    if (!p || n == 0) continue;
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    std::uint8_t* from = nullptr;
    for (std::uint8_t* base : {mapped, copy ? copy->data() : nullptr}) {
      const auto b = reinterpret_cast<std::uintptr_t>(base);
      if (base && at >= b && at - b < bytes && n <= bytes - (at - b)) from = base;
    }
    if (!from) return ds::DSERR_INVALIDPARAM;
    regions[count++] = {from, static_cast<DWORD>(at - reinterpret_cast<std::uintptr_t>(from)), n};
  }
  if (mapped) {
    // Written in place; a staged lock lands now, while no render block runs.
    for (int i = 0; i < count; ++i) {
      const Region& r = regions[i];
      if (r.from != mapped) std::memcpy(mapped + r.start, r.from + r.start, r.n);
    }
    return ds::DS_OK;
  }
  ContextScope scope(device->context);
  alGetError();  // the error state is sticky; report only what these uploads do
  const ALenum fmt = format.wBitsPerSample == 8 ? AL_FORMAT_MONO8 : AL_FORMAT_MONO16;
  const DWORD a = align();
  for (int i = 0; i < count; ++i) {
    // OpenAL takes whole sample frames.
    const DWORD start = regions[i].start - regions[i].start % a;
    const DWORD end = std::min(bytes, (regions[i].start + regions[i].n + a - 1) / a * a);
    alBufferSubDataSOFT(al_buffer, fmt, copy->data() + start, static_cast<ALsizei>(start),
                        static_cast<ALsizei>(end - start));
  }
  return alGetError() == AL_NO_ERROR ? ds::DS_OK : ds::DSERR_GENERIC;
}

HRESULT BufferObject::Restore() { return alive(*core); }

}  // namespace aldsound::detail
