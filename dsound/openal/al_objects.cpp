// The COM objects: IDirectSound, the primary buffer with its listener, and secondary buffers
// with their 3D interface.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "dsound/openal/al_internal.h"

namespace aldsound::detail {
namespace {

// Holds the core mutex for a method; `open` is false once the renderer is gone.
struct Entry {
  // Held until the Entry goes out of scope, so a method names it `e` and keeps it to its end. A
  // temporary Entry, as in alive, lets the mutex go at the end of the statement.
  std::unique_lock<std::mutex> lock;
  bool open;
};

Entry enter(Core& core) {
  std::unique_lock lock(core.mutex);
  // Read after the lock is taken, so the answer stays true for as long as the caller keeps the
  // Entry.
  const bool open = core.open;
  return Entry{std::move(lock), open};
}

// For methods with nothing to do but fail once the renderer is gone.
HRESULT alive(Core& core) { return enter(core).open ? ds::DS_OK : ds::DSERR_GENERIC; }

bool finite(float v) { return std::isfinite(v); }
bool finite(float x, float y, float z) { return finite(x) && finite(y) && finite(z); }

// Picks how a stored field is handed out: this overload passes a value through unchanged. For a
// Vec3 the plain function below is an equally good match and wins over the template, so vectors
// get converted.
template <typename T>
const T& out_value(const T& v) {
  return v;
}
ds::D3DVECTOR out_value(const Vec3& v) { return {v.x, v.y, v.z}; }

// The order every Get checks in: missing out pointers, then a closed renderer, then a
// missing control. `copy` runs under the mutex.
template <typename Copy>
HRESULT read(Core& core, bool outs_given, Copy&& copy, bool control = true) {
  // Needs no shared state, so it is checked before the mutex is taken.
  if (!outs_given) return ds::DSERR_INVALIDPARAM;
  auto e = enter(core);
  if (!e.open) return ds::DSERR_GENERIC;
  if (!control) return ds::DSERR_CONTROLUNAVAIL;
  copy();
  return ds::DS_OK;
}

// A Get of one field. The field is bound by reference so that it is read under the mutex.
template <typename Out, typename Field>
HRESULT get(Core& core, Out* out, const Field& field, bool control = true) {
  // The lambda only holds references; the field's value is fetched when read calls it, after the
  // lock and the checks.
  return read(core, out != nullptr, [&] { *out = out_value(field); }, control);
}

HRESULT get_format(Core& core, const ds::WAVEFORMATEX& format, ds::WAVEFORMATEX* out,
                   DWORD size, DWORD* written) {
  // Either pointer alone is enough; only when both are null is the call refused.
  return read(core, out || written, [&] {
    if (!out) {
      *written = sizeof(ds::WAVEFORMATEX);  // asking for the size only
      return;
    }
    // A small `size` gives the caller just the leading part of the structure, a large one never
    // more than the structure itself. `written` reports the bytes really copied.
    const DWORD n = std::min<DWORD>(size, sizeof(ds::WAVEFORMATEX));
    std::memcpy(out, &format, n);
    if (written) *written = n;
  });
}

// DS3D_DEFERRED changes only the held settings; DS3D_IMMEDIATE applies them, and `mark`
// has them pushed before the next render block if that changed anything.
template <typename Params, typename Change, typename Mark>
HRESULT change3d(Core& core, DWORD apply, Params& pending, Params& applied, Change&& change,
                 Mark&& mark) {
  // Refused before anything is touched, so a bad `apply` leaves both sets of settings as they
  // were.
  if (apply != ds::DS3D_IMMEDIATE && apply != ds::DS3D_DEFERRED) return ds::DSERR_INVALIDPARAM;
  auto e = enter(core);
  if (!e.open) return ds::DSERR_GENERIC;
  // The held settings take every change, immediate ones too, so they never fall behind the applied
  // ones. `change` may therefore run twice and must only assign fields. Example: a deferred
  // minimum distance of 5 and then an immediate maximum of 50 leave both in `pending`, but only
  // the 50 in `applied`.
  change(pending);
  if (apply == ds::DS3D_IMMEDIATE) {
    // Setting the same value again compares equal and costs no push.
    const Params before = applied;
    change(applied);
    if (!(applied == before)) mark();
  }
  return ds::DS_OK;
}

// `pick` gives the interface for the iid, or null.
template <typename Pick>
HRESULT query(Core& core, U32& refs, void** out, Pick&& pick) {
  if (!out) return ds::DSERR_INVALIDPARAM;
  *out = nullptr;
  // Takes the mutex without asking whether the renderer is open, so interfaces can still be
  // queried, referenced and released after it has closed.
  std::lock_guard lock(core.mutex);
  *out = pick();
  if (!*out) return ds::E_NOINTERFACE;
  // Counted only once an interface was found; a refused iid leaves the count alone.
  ++refs;
  return ds::DS_OK;
}

U32 add_ref(Core& core, U32& refs) {
  std::lock_guard lock(core.mutex);
  return ++refs;
}

// The last reference detaches the object from the core under the mutex and destroys it
// after; `keep` holds the core, and so the mutex, until then. Over-release is reported
// rather than wrapped.
template <typename Detach, typename Destroy>
U32 release(std::shared_ptr<Core> keep, U32& refs, const char* what, Detach&& detach,
            Destroy&& destroy) {
  // Declared outside the locked block because the destroy step below must run with the mutex free,
  // yet still needs to know the count.
  U32 left;
  {
    std::lock_guard lock(keep->mutex);
    if (refs == 0) {
      std::fprintf(stderr, "aldsound: %s released more often than referenced\n", what);
      return 0;
    }
    left = --refs;
    // Runs in the same lock hold as the decrement, so no other thread can reach the object through
    // the core once its count is zero.
    if (left == 0) detach(*keep);
  }
  if (left == 0) destroy();
  return left;
}

}  // namespace

// ---- Secondary buffers ----------------------------------------------------------------------

LockCopy::LockCopy(std::size_t bytes, std::uint8_t silence)
    : block_bytes_((kOffset + bytes + kPage - 1) / kPage * kPage),
      block_(static_cast<std::uint8_t*>(::operator new(block_bytes_, std::align_val_t{kPage}))) {
  std::memset(data(), silence, bytes);
}

// Memory from the aligned operator new must go back through the aligned delete with the same
// alignment.
LockCopy::~LockCopy() { ::operator delete(block_, std::align_val_t{kPage}); }

// Silence for 8-bit samples is 0x80, the middle of their unsigned range; 16-bit samples are signed
// and rest at zero. The frequency starts at the format's own rate, which is also what
// SetFrequency(0) goes back to.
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
    // The object has more than one COM base, so each answer is cast to the exact base before it
    // becomes a void pointer; a bare `this` could point at the wrong part. IUnknown always gets
    // the same base, since COM compares objects by that pointer.
    if (iid == ds::IID_IUnknown || iid == ds::IID_IDirectSoundBuffer)
      return static_cast<ds::IDirectSoundBuffer*>(this);
    // A buffer made without 3D answers E_NOINTERFACE here.
    if (iid == ds::IID_IDirectSound3DBuffer && is3d())
      return static_cast<ds::IDirectSound3DBuffer*>(this);
    return nullptr;
  });
}

U32 BufferObject::AddRef() { return add_ref(*core, refs); }

U32 BufferObject::Release() {
  // Both interfaces share one count, so the buffer lives until the references to either are gone.
  // `core` is passed by value: that copy keeps the mutex alive while `delete this` drops the
  // member.
  return release(
      core, refs, "secondary buffer", [this](Core& c) { c.destroy_buffer(this); },
      [this] { delete this; });
}

void BufferObject::mark_unpushed(unsigned push) {
  // The bits add up, so several setters between two pushes lose nothing. The core's flag says that
  // some buffer has work waiting. The caller holds the mutex.
  unpushed |= push;
  core->sources_unpushed = true;
}

void BufferObject::refresh_state() {
  // The cursors are read at most once per render block: a matching epoch means the cached values
  // still stand. Methods that move or restart the source set `cursor_epoch` to 0 to force a new
  // read, which relies on `render_epoch` not being 0 by then.
  if (!playing || !device || cursor_epoch == core->render_epoch) return;
  core->refresh_cursors();  // the module reads every voice's cursor each tick: all at once
}

// Opens no ContextScope of its own, unlike Play and Stop, so the caller must already have made
// this buffer's context current as well as hold the mutex.
void BufferObject::read_cursor() {
  // Stamped first, so the early return below also counts as having read this block.
  cursor_epoch = core->render_epoch;
  // An OpenAL source over one looping buffer never stops by itself.
  if (!looping) {
    // Starts as playing, so if the query writes nothing the buffer is not taken for finished.
    ALint state = AL_PLAYING;
    alGetSourcei(al_source, AL_SOURCE_STATE, &state);
    // From here on `position` counts instead of the cached cursors; at zero, the next Play starts
    // from the top.
    if (state == AL_STOPPED) {  // a one-shot play ran off the end
      playing = false;
      position = 0;
      return;
    }
  }
  ALint offset = 0;
  alGetSourcei(al_source, AL_BYTE_OFFSET, &offset);
  auto p = static_cast<DWORD>(std::max<ALint>(offset, 0));
  // Keeps the cursor inside the buffer: an offset equal to `bytes` becomes 0.
  if (p >= bytes) p %= bytes;
  // Rounded down to a whole sample frame: with an alignment of 2, offset 1001 becomes 1000.
  cached_play = p - p % align();
  // The write cursor runs ahead of the play cursor and wraps with it. In a buffer of 1000 bytes, a
  // play cursor at 900 and a lead of 200 give 100.
  cached_write = static_cast<DWORD>((cached_play + core->write_lead_bytes(*this)) % bytes);
}

BufferObject::Cursors BufferObject::cursors() {
  // Must come before the test of `playing`, because the refresh is what notices that a one-shot
  // has ended.
  refresh_state();
  if (!playing) return {position, position};
  return {cached_play, cached_write};
}

HRESULT BufferObject::GetCaps(void*) { return ds::DSERR_UNSUPPORTED; }

HRESULT BufferObject::GetCurrentPosition(DWORD* play, DWORD* write) {
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  const Cursors c = cursors();
  // Either pointer may be null; the caller then simply gets the other cursor.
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
  return read(*core, out != nullptr, [&] {
    // Without this a finished one-shot would go on being reported as playing.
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
  // Cleared before the remaining checks, so a lock that fails there hands back null and zero, not
  // old values.
  if (p2) *p2 = nullptr;
  if (n2) *n2 = 0;
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  // The cursor replaces the caller's offset before the range check. The entire-buffer flag
  // likewise replaces the count, and both may be given together.
  if (lock_flags & ds::DSBLOCK_FROMWRITECURSOR) offset = cursors().write;
  if (lock_flags & ds::DSBLOCK_ENTIREBUFFER) count = bytes;
  if (offset >= bytes || count == 0 || count > bytes) return ds::DSERR_INVALIDPARAM;
  // The part up to the end of the buffer; the rest wraps to the start. With 1000 bytes, offset 800
  // and count 300, the first part is 200 bytes at 800 and the second 100 bytes at 0.
  const DWORD first = std::min(count, bytes - offset);
  // Without a second pointer only the first part is handed out, so only that is staged.
  const bool second = count > first && p2 && n2;
  // Both parts come from the same block, mapping or copy, and sit there at their own buffer
  // offsets. Unlock relies on this to work out the offset from the pointer alone.
  std::uint8_t* base = lock_base(offset, second ? count : first);
  *p1 = base + offset;
  *n1 = first;
  if (second) {
    *p2 = base;
    *n2 = count - first;
  }
  return ds::DS_OK;
}

// Where the next render block may read: from a little behind the play cursor (the
// resampler's history) up to the write cursor.
bool BufferObject::reaches_mixer(DWORD offset, DWORD count) {
  // Brings `playing` and both cached cursors up to date; all that follows depends on them. A
  // stopped buffer is not being read, so any part of it may be written in place.
  refresh_state();
  if (!playing) return false;
  const DWORD margin = static_cast<DWORD>(kResamplerLookAhead) * align();
  // The sums are unsigned, so `bytes` is added before subtracting, and the margin is reduced first
  // in case it is longer than the buffer. With 1000 bytes, play at 100 and a margin of 20, `from`
  // is 80.
  const DWORD from = (cached_play + bytes - margin % bytes) % bytes;
  // Never more than the whole buffer. With the write cursor at 300 in the same example, the span
  // is 200 + 20 = 220.
  const DWORD span = std::min<DWORD>(bytes, (cached_write + bytes - cached_play) % bytes + margin);
  const DWORD ahead = (offset + bytes - from) % bytes;  // region start, seen from `from`
  // The region either starts inside the span or runs round the end back into it. Continuing the
  // example, offset 500 is 420 ahead: 500 bytes end at 920 and are clear, while 600 end at 1020,
  // past 1000, and reach the mixer.
  return ahead < span || ahead + count > bytes;
}

std::uint8_t* BufferObject::lock_base(DWORD offset, DWORD count) {
  // Without a mapping the copy must already exist: it is what the caller writes to and what Unlock
  // uploads from.
  if (!mapped) return copy->data();
  // Clear of the mixer, the caller writes straight into the mapping and Unlock has nothing to
  // copy.
  if (!reaches_mixer(offset, count)) return mapped;
  // Written where the mixer reads, the mapping could be mixed half old, half new: the lock
  // gets a staging copy of those bytes instead, and Unlock puts it in between render blocks.
  if (!copy) copy = std::make_unique<LockCopy>(bytes, silence);
  // The region is filled with the present contents first, in two pieces if it wraps. Unlock puts
  // back whole regions, so bytes the caller leaves untouched must already hold their current
  // values.
  const DWORD first = std::min(count, bytes - offset);
  std::memcpy(copy->data() + offset, mapped + offset, first);
  std::memcpy(copy->data(), mapped, count - first);
  return copy->data();
}

HRESULT BufferObject::Play(DWORD, DWORD, DWORD play_flags) {
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  // Must come before `looping` is changed: read_cursor looks for a finished one-shot only while
  // `looping` is false. Done later, a buffer that ran out and is now played looping would still
  // seem to be playing and would not be started.
  refresh_state();
  looping = (play_flags & ds::DSBPLAY_LOOPING) != 0;
  ContextScope scope(device->context);
  // Set on a source that is already playing too, so a second Play can switch looping on or off
  // without a restart.
  alSourcei(al_source, AL_LOOPING, looping ? AL_TRUE : AL_FALSE);
  // OpenAL would restart a playing source from the top; DirectSound just keeps going.
  if (!playing) {
    // On a source that is not playing, OpenAL keeps the offset and uses it at the next
    // alSourcePlay, so it has to be set first.
    alSourcei(al_source, AL_BYTE_OFFSET, static_cast<ALint>(position));
    alSourcePlay(al_source);
    playing = true;
    // The cached cursors belong to an earlier run; the next query must read new ones.
    cursor_epoch = 0;
  }
  return ds::DS_OK;
}

HRESULT BufferObject::SetCurrentPosition(DWORD pos) {
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  if (pos >= bytes) return ds::DSERR_INVALIDPARAM;
  pos -= pos % align();
  // A one-shot that has ended must count as stopped here, so that the new place goes into
  // `position`, which the next Play starts from.
  refresh_state();
  if (playing) {
    ContextScope scope(device->context);
    alSourcei(al_source, AL_BYTE_OFFSET, static_cast<ALint>(pos));
    // Makes the next query read the source again and not answer with the cursor from before the
    // move.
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
  if (v < ds::DSBVOLUME_MIN || v > ds::DSBVOLUME_MAX) return ds::DSERR_INVALIDPARAM;
  // An unchanged volume marks nothing, so repeated calls with one value cause no pushes.
  if (v != volume) {
    volume = v;
    mark_unpushed(kPushAll);
  }
  return ds::DS_OK;
}

HRESULT BufferObject::SetPan(LONG) { return ds::DSERR_UNSUPPORTED; }

HRESULT BufferObject::SetFrequency(DWORD f) {
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  if (!(flags & ds::DSBCAPS_CTRLFREQUENCY)) return ds::DSERR_CONTROLUNAVAIL;
  if (f == 0) f = format.nSamplesPerSec;  // DSBFREQUENCY_ORIGINAL
  // Checked after the substitution above, so the range applies to the rate that would really be
  // used.
  if (f < 100 || f > 100000) return ds::DSERR_INVALIDPARAM;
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
  // Gets the play cursor while the source still runs. If a one-shot has ended meanwhile, `playing`
  // is now false, `position` is already 0 and nothing is left to stop.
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
  // Both regions are checked before any byte is moved, so a bad second pointer leaves the buffer
  // unchanged. Null or empty regions are skipped; with none left the call succeeds without doing
  // anything.
  for (auto [p, n] : {std::pair{p1, n1}, std::pair{p2, n2}}) {
    if (!p || n == 0) continue;
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    std::uint8_t* from = nullptr;
    for (std::uint8_t* base : {mapped, copy ? copy->data() : nullptr}) {
      // Compared as integers, because ordering pointers into separate blocks is not defined by the
      // language.
      const auto b = reinterpret_cast<std::uintptr_t>(base);
      // The whole region must lie within one block. The size is compared with what is left after
      // the start, so the sum cannot overflow: in 1000 bytes, a start of 800 with 300 bytes is
      // refused, and a wrapped lock has to come back as its two parts.
      if (base && at >= b && at - b < bytes && n <= bytes - (at - b)) from = base;
    }
    if (!from) return ds::DSERR_INVALIDPARAM;
    regions[count++] = {from, static_cast<DWORD>(at - reinterpret_cast<std::uintptr_t>(from)), n};
  }
  if (mapped) {
    // Written in place; a staged lock lands now, while no render block runs.
    for (int i = 0; i < count; ++i) {
      const Region& r = regions[i];
      // Offsets are the same in the mapping and the copy, so one `start` serves both. The mutex
      // held by `e` spans this copy.
      if (r.from != mapped) std::memcpy(mapped + r.start, r.from + r.start, r.n);
    }
    return ds::DS_OK;
  }
  // Without a mapping, a region can only have matched the copy, and its bytes are uploaded from
  // there.
  ContextScope scope(device->context);
  alGetError();  // the error state is sticky; report only what these uploads do
  const ALenum fmt = format.wBitsPerSample == 8 ? AL_FORMAT_MONO8 : AL_FORMAT_MONO16;
  const DWORD a = align();
  for (int i = 0; i < count; ++i) {
    // OpenAL takes whole sample frames.
    const DWORD start = regions[i].start - regions[i].start % a;
    // Rounded outwards and capped at the buffer's end. With frames of 2 bytes, a region of 4 bytes
    // at 5 becomes 4 to 10; the extra bytes on either side come from the copy, which spans the
    // whole buffer.
    const DWORD end = std::min(bytes, (regions[i].start + regions[i].n + a - 1) / a * a);
    alBufferSubDataSOFT(al_buffer, fmt, copy->data() + start, static_cast<ALsizei>(start),
                        static_cast<ALsizei>(end - start));
  }
  // One error check covers both uploads, so a failure does not tell which region it was.
  return alGetError() == AL_NO_ERROR ? ds::DS_OK : ds::DSERR_GENERIC;
}

HRESULT BufferObject::Restore() { return alive(*core); }

// ---- 3D buffer ------------------------------------------------------------------------------

template <typename Fn>
HRESULT BufferObject::set3d(DWORD apply, unsigned push, Fn&& change) {
  // `push` says which group of source settings to send again; it is marked only when an immediate
  // change really altered the applied settings.
  return change3d(*core, apply, pending, applied, change, [&] { mark_unpushed(push); });
}

HRESULT BufferObject::GetAllParameters(void*) { return ds::DSERR_UNSUPPORTED; }
HRESULT BufferObject::SetAllParameters(const void*, DWORD) { return ds::DSERR_UNSUPPORTED; }

HRESULT BufferObject::GetConeAngles(DWORD* inside, DWORD* outside) {
  // All the 3D getters answer from the held settings, so a deferred value reads back at once,
  // before it is applied.
  return read(*core, inside && outside, [&] {
    *inside = pending.cone_inside;
    *outside = pending.cone_outside;
  });
}

HRESULT BufferObject::GetConeOrientation(ds::D3DVECTOR* out) {
  return get(*core, out, pending.cone_orientation);
}
HRESULT BufferObject::GetConeOutsideVolume(LONG* out) {
  return get(*core, out, pending.cone_outside_volume);
}
HRESULT BufferObject::GetMaxDistance(float* out) { return get(*core, out, pending.max_distance); }
HRESULT BufferObject::GetMinDistance(float* out) { return get(*core, out, pending.min_distance); }
HRESULT BufferObject::GetMode(DWORD* out) { return get(*core, out, pending.mode); }
HRESULT BufferObject::GetPosition(ds::D3DVECTOR* out) { return get(*core, out, pending.position); }
HRESULT BufferObject::GetVelocity(ds::D3DVECTOR* out) { return get(*core, out, pending.velocity); }

HRESULT BufferObject::SetConeAngles(DWORD inside, DWORD outside, DWORD apply) {
  // Equal angles are allowed, so a cone may have no transition zone.
  if (inside > 360 || outside > 360 || inside > outside) return ds::DSERR_INVALIDPARAM;
  return set3d(apply, kPushAll, [&](Buffer3DParams& p) {
    p.cone_inside = inside;
    p.cone_outside = outside;
  });
}

HRESULT BufferObject::SetConeOrientation(float x, float y, float z, DWORD apply) {
  if (!finite(x, y, z)) return ds::DSERR_INVALIDPARAM;
  return set3d(apply, kPushAll, [&](Buffer3DParams& p) { p.cone_orientation = {x, y, z}; });
}

HRESULT BufferObject::SetConeOutsideVolume(LONG v, DWORD apply) {
  if (v < ds::DSBVOLUME_MIN || v > ds::DSBVOLUME_MAX) return ds::DSERR_INVALIDPARAM;
  return set3d(apply, kPushAll, [&](Buffer3DParams& p) { p.cone_outside_volume = v; });
}

HRESULT BufferObject::SetMaxDistance(float d, DWORD apply) {
  // Checked on its own and not against the minimum distance, so the two can be set in either
  // order.
  if (!finite(d) || d <= 0) return ds::DSERR_INVALIDPARAM;
  return set3d(apply, kPushAll, [&](Buffer3DParams& p) { p.max_distance = d; });
}

HRESULT BufferObject::SetMinDistance(float d, DWORD apply) {
  if (!finite(d) || d <= 0) return ds::DSERR_INVALIDPARAM;
  return set3d(apply, kPushAll, [&](Buffer3DParams& p) { p.min_distance = d; });
}

HRESULT BufferObject::SetMode(DWORD m, DWORD apply) {
  // The mode is unsigned, so the upper bound alone is enough.
  if (m > ds::DS3DMODE_DISABLE) return ds::DSERR_INVALIDPARAM;
  return set3d(apply, kPushAll, [&](Buffer3DParams& p) { p.mode = m; });
}

// Any float is a place: a position out of float range (infinite, or NaN from infinities
// that met) is infinitely far, so it is heard as a far source is, never louder.
HRESULT BufferObject::SetPosition(float x, float y, float z, DWORD apply) {
  return set3d(apply, kPushPosition, [&](Buffer3DParams& p) { p.position = {x, y, z}; });
}

HRESULT BufferObject::SetVelocity(float x, float y, float z, DWORD apply) {
  // Unlike a position, a velocity must be finite.
  if (!finite(x, y, z)) return ds::DSERR_INVALIDPARAM;
  return set3d(apply, kPushVelocity, [&](Buffer3DParams& p) { p.velocity = {x, y, z}; });
}

// ---- Primary buffer and listener ------------------------------------------------------------

PrimaryObject::PrimaryObject(std::shared_ptr<Core> owner) : core(std::move(owner)) {
  // Read through `core`, since `owner` is empty once it has been moved from.
  const unsigned rate = core->options.sample_rate;
  // 16-bit stereo PCM: 2 channels of 2 bytes make a 4-byte frame, so a rate of 48000 gives 192000
  // bytes per second.
  format = {ds::WAVE_FORMAT_PCM, 2, rate, rate * 4, 4, 16, 0};
}

HRESULT PrimaryObject::QueryInterface(ds::REFIID iid, void** out) {
  return query(*core, refs, out, [&]() -> void* {
    if (iid == ds::IID_IUnknown || iid == ds::IID_IDirectSoundBuffer)
      return static_cast<ds::IDirectSoundBuffer*>(this);
    if (iid == ds::IID_IDirectSound3DListener)
      return static_cast<ds::IDirectSound3DListener*>(this);
    return nullptr;
  });
}

U32 PrimaryObject::AddRef() { return add_ref(*core, refs); }

U32 PrimaryObject::Release() {
  // With `primary` cleared, CreateSoundBuffer fails until the core has a primary buffer again.
  return release(
      core, refs, "primary buffer", [](Core& c) { c.primary = nullptr; },
      [this] { delete this; });
}

HRESULT PrimaryObject::GetCaps(void*) { return ds::DSERR_UNSUPPORTED; }
HRESULT PrimaryObject::GetCurrentPosition(DWORD*, DWORD*) { return ds::DSERR_UNSUPPORTED; }

HRESULT PrimaryObject::GetFormat(ds::WAVEFORMATEX* out, DWORD size, DWORD* written) {
  return get_format(*core, format, out, size, written);
}

// The volume lives in the core and not in this object, and needs no control flag.
HRESULT PrimaryObject::GetVolume(LONG* out) { return get(*core, out, core->master_volume); }

HRESULT PrimaryObject::GetPan(LONG*) { return ds::DSERR_UNSUPPORTED; }
HRESULT PrimaryObject::GetFrequency(DWORD*) { return ds::DSERR_UNSUPPORTED; }

HRESULT PrimaryObject::GetStatus(DWORD* out) {
  return read(*core, out != nullptr,
              [&] { *out = playing ? (ds::DSBSTATUS_PLAYING | ds::DSBSTATUS_LOOPING) : 0; });
}

HRESULT PrimaryObject::Initialize(ds::IDirectSound*, const ds::DSBUFFERDESC*) {
  return ds::DSERR_UNSUPPORTED;
}

HRESULT PrimaryObject::Lock(DWORD, DWORD, void**, DWORD*, void**, DWORD*, DWORD) {
  return ds::DSERR_UNSUPPORTED;
}

HRESULT PrimaryObject::Play(DWORD, DWORD, DWORD play_flags) {
  // The primary buffer can only be played looping; anything else is refused before the lock.
  if (!(play_flags & ds::DSBPLAY_LOOPING)) return ds::DSERR_INVALIDPARAM;
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  playing = true;  // the mixer runs regardless; this only shows in GetStatus
  return ds::DS_OK;
}

HRESULT PrimaryObject::SetCurrentPosition(DWORD) { return ds::DSERR_UNSUPPORTED; }

// The format is kept for GetFormat; the mix itself stays at the renderer's rate and layout.
HRESULT PrimaryObject::SetFormat(const ds::WAVEFORMATEX* f) {
  // The block size must agree with the channels and sample width: 2 channels of 16 bits need
  // exactly 4 bytes.
  if (!f || f->wFormatTag != ds::WAVE_FORMAT_PCM || f->nChannels < 1 || f->nChannels > 8 ||
      (f->wBitsPerSample != 8 && f->wBitsPerSample != 16) ||
      f->nBlockAlign != f->nChannels * f->wBitsPerSample / 8 || f->nSamplesPerSec < 100 ||
      f->nSamplesPerSec > 200000)
    return ds::DSERR_INVALIDPARAM;
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  format = *f;
  // Only the fixed structure is kept, so the stored format must not claim extra bytes after it.
  format.cbSize = 0;
  return ds::DS_OK;
}

HRESULT PrimaryObject::SetVolume(LONG v) {
  if (v < ds::DSBVOLUME_MIN || v > ds::DSBVOLUME_MAX) return ds::DSERR_INVALIDPARAM;
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  core->master_volume = v;
  // Only marked here; the new volume goes out with the next push of the listener settings.
  core->listener_unpushed = true;
  return ds::DS_OK;
}

HRESULT PrimaryObject::SetPan(LONG) { return ds::DSERR_UNSUPPORTED; }
HRESULT PrimaryObject::SetFrequency(DWORD) { return ds::DSERR_UNSUPPORTED; }

HRESULT PrimaryObject::Stop() {
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  playing = false;
  return ds::DS_OK;
}

HRESULT PrimaryObject::Unlock(void*, DWORD, void*, DWORD) { return ds::DSERR_UNSUPPORTED; }

HRESULT PrimaryObject::Restore() { return alive(*core); }

template <typename Fn>
HRESULT PrimaryObject::set3d(DWORD apply, Fn&& change) {
  // The listener's held and applied settings belong to the core, so they outlast this object. One
  // flag covers them all, with no separate groups as buffers have.
  return change3d(*core, apply, core->listener_pending, core->listener_applied, change,
                  [this] { core->listener_unpushed = true; });
}

HRESULT PrimaryObject::GetAllParameters(void*) { return ds::DSERR_UNSUPPORTED; }
HRESULT PrimaryObject::SetAllParameters(const void*, DWORD) { return ds::DSERR_UNSUPPORTED; }

HRESULT PrimaryObject::GetDistanceFactor(float* out) {
  return get(*core, out, core->listener_pending.distance_factor);
}

HRESULT PrimaryObject::GetDopplerFactor(float* out) {
  return get(*core, out, core->listener_pending.doppler_factor);
}

HRESULT PrimaryObject::GetOrientation(ds::D3DVECTOR* front, ds::D3DVECTOR* top) {
  // Both vectors are copied in one lock hold, so they always belong to the same SetOrientation.
  return read(*core, front && top, [&] {
    *front = out_value(core->listener_pending.front);
    *top = out_value(core->listener_pending.top);
  });
}

HRESULT PrimaryObject::GetPosition(ds::D3DVECTOR* out) {
  return get(*core, out, core->listener_pending.position);
}

HRESULT PrimaryObject::GetRolloffFactor(float* out) {
  return get(*core, out, core->listener_pending.rolloff_factor);
}

HRESULT PrimaryObject::GetVelocity(ds::D3DVECTOR* out) {
  return get(*core, out, core->listener_pending.velocity);
}

HRESULT PrimaryObject::SetDistanceFactor(float f, DWORD apply) {
  // Zero is refused here, while the Doppler and rolloff factors below accept it, up to 10.
  if (!finite(f) || f <= 0) return ds::DSERR_INVALIDPARAM;
  return set3d(apply, [&](ListenerParams& l) { l.distance_factor = f; });
}

HRESULT PrimaryObject::SetDopplerFactor(float f, DWORD apply) {
  if (!finite(f) || f < 0 || f > 10) return ds::DSERR_INVALIDPARAM;
  return set3d(apply, [&](ListenerParams& l) { l.doppler_factor = f; });
}

HRESULT PrimaryObject::SetOrientation(float fx, float fy, float fz, float tx, float ty, float tz,
                                      DWORD apply) {
  if (!finite(fx, fy, fz) || !finite(tx, ty, tz)) return ds::DSERR_INVALIDPARAM;
  // Front and top must span a plane, or there is no left and right.
  const float cx = fy * tz - fz * ty, cy = fz * tx - fx * tz, cz = fx * ty - fy * tx;
  // The squared length of the cross product is zero when the vectors are parallel or one is zero.
  // Front (0,0,1) with top (0,1,0) gives 1 and passes; with top (0,0,2) it gives 0 and is refused.
  // They need not be at right angles or of unit length.
  if (cx * cx + cy * cy + cz * cz <= 0) return ds::DSERR_INVALIDPARAM;
  return set3d(apply, [&](ListenerParams& l) {
    l.front = {fx, fy, fz};
    l.top = {tx, ty, tz};
  });
}

// As for a buffer, any float is a place; out of float range every source is far from it.
HRESULT PrimaryObject::SetPosition(float x, float y, float z, DWORD apply) {
  return set3d(apply, [&](ListenerParams& l) { l.position = {x, y, z}; });
}

HRESULT PrimaryObject::SetRolloffFactor(float f, DWORD apply) {
  if (!finite(f) || f < 0 || f > 10) return ds::DSERR_INVALIDPARAM;
  return set3d(apply, [&](ListenerParams& l) { l.rolloff_factor = f; });
}

HRESULT PrimaryObject::SetVelocity(float x, float y, float z, DWORD apply) {
  if (!finite(x, y, z)) return ds::DSERR_INVALIDPARAM;
  return set3d(apply, [&](ListenerParams& l) { l.velocity = {x, y, z}; });
}

HRESULT PrimaryObject::CommitDeferredSettings() {
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  // Runs under the mutex, so no setter on another thread can change the held settings halfway
  // through.
  core->commit();
  return ds::DS_OK;
}

// ---- IDirectSound ---------------------------------------------------------------------------

DirectSoundObject::DirectSoundObject(std::shared_ptr<Core> owner) : core(std::move(owner)) {}

HRESULT DirectSoundObject::QueryInterface(ds::REFIID iid, void** out) {
  return query(*core, refs, out, [&]() -> void* {
    if (iid == ds::IID_IUnknown || iid == ds::IID_IDirectSound)
      return static_cast<ds::IDirectSound*>(this);
    return nullptr;
  });
}

U32 DirectSoundObject::AddRef() { return add_ref(*core, refs); }

U32 DirectSoundObject::Release() {
  // Clears the core's pointer to this object under the mutex, before the delete, so the core is
  // never left pointing at freed memory.
  return release(
      core, refs, "IDirectSound", [](Core& c) { c.direct_sound = nullptr; },
      [this] { delete this; });
}

HRESULT DirectSoundObject::CreateSoundBuffer(const ds::DSBUFFERDESC* desc,
                                             ds::IDirectSoundBuffer** out, ds::IUnknown* outer) {
  // Cleared before any check, so the early failures below leave the caller a null pointer.
  if (out) *out = nullptr;
  if (outer) return ds::DSERR_INVALIDPARAM;  // no aggregation
  auto e = enter(*core);
  // The primary buffer must exist before secondary ones can be made. The mutex stays held through
  // create_buffer.
  if (!e.open || !core->primary) return ds::DSERR_GENERIC;
  return core->create_buffer(desc, out);
}

HRESULT DirectSoundObject::GetCaps(void*) { return ds::DSERR_UNSUPPORTED; }

HRESULT DirectSoundObject::DuplicateSoundBuffer(ds::IDirectSoundBuffer*, ds::IDirectSoundBuffer**) {
  return ds::DSERR_UNSUPPORTED;
}

HRESULT DirectSoundObject::SetCooperativeLevel(void*, DWORD level) {
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  if (level < 1 || level > 3) return ds::DSERR_INVALIDPARAM;  // NORMAL, PRIORITY, EXCLUSIVE
  core->cooperative_level = level;
  return ds::DS_OK;
}

HRESULT DirectSoundObject::Compact() { return alive(*core); }

HRESULT DirectSoundObject::GetSpeakerConfig(DWORD* out) {
  return get(*core, out, core->speaker_config);
}

HRESULT DirectSoundObject::SetSpeakerConfig(DWORD config) {
  const DWORD layout = ds::speaker_layout(config);
  // The layout must be in the known range and the top byte empty: 0x01000004 shifted right by 24
  // gives 1 and is refused.
  if (layout < ds::DSSPEAKER_HEADPHONE || layout > ds::DSSPEAKER_7POINT1 || (config >> 24) != 0)
    return ds::DSERR_INVALIDPARAM;
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  // Stored whole, not just the layout, so GetSpeakerConfig returns exactly what was set.
  core->speaker_config = config;
  return ds::DS_OK;
}

HRESULT DirectSoundObject::Initialize(const ds::GUID*) { return ds::DSERR_UNSUPPORTED; }

}  // namespace aldsound::detail
