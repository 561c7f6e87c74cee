// The COM objects: IDirectSound, the primary and secondary buffers, their 3D interfaces and
// the listener.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsound/scripted/core.h"

namespace scripted::detail {

namespace {

// Answers the DirectSound COM calls from records held in a shared Core instead of from a sound
// device. A call builds a Gate with the object's name and printed arguments, asks it to admit the
// call against the interface's reference count, and then works on the record and ends through done
// or unsupported; AddRef and Release go through two helpers of their own. CreateSoundBuffer adds a
// BufRec to core_.bufs, and the buffer and its 3D interface both act on that record, each with its
// own count. Sound data moves in two steps: Lock hands out copies, and Unlock writes them back and
// logs the write. 3D settings go to the ds3d functions with the caller's apply value, and the
// listener's commit covers its own settings and those of the buffers.
const std::string kDsName = "ds";
const std::string kPrimaryName = "primary";
const std::string kListenerName = "listener";

// An AddRef or Release: logged with the new count; counts never go below zero.
U32 add_ref(Core& core, int& refs, Kind kind, int id, const std::string& name, bool host) {
  // The clock is read before core.mu is taken, and the reading is passed to observe once the lock
  // is held. The count, the error list and the call log are then changed under that same lock.
  const std::uint64_t t = core.read_clock();
  std::unique_lock lk(core.mu);
  const std::uint64_t now = core.observe(t);
  if (host) ++core.host_touches;
  std::string line = name + ".AddRef()";
  // A count at zero stays there: the call is logged as an error and returns 0, so AddRef cannot
  // bring an interface back. With a count of 1 the logged line ends in "-> 2".
  if (refs <= 0) {
    core.errors.push_back("AddRef on a released interface: " + name);
    line += " -> released";
  } else {
    ++refs;
    line += " -> " + std::to_string(refs);
  }
  core.record_call(Call{kind, id, name, "AddRef", "", refs, now, std::move(line)});
  return static_cast<U32>(refs);
}

// Counterpart of add_ref with the same locking. The host flag adds to host_touches, and the
// DirectSound object and the primary buffer pass true for it. The optional rec is given for
// interfaces of a secondary buffer, which has to stop when its last interface goes.
U32 release(Core& core, int& refs, Kind kind, int id, const std::string& name, bool host,
            BufRec* rec = nullptr) {
  const std::uint64_t t = core.read_clock();
  std::unique_lock lk(core.mu);
  const std::uint64_t now = core.observe(t);
  if (host) ++core.host_touches;
  std::string line = name + ".Release()";
  // An extra Release is noted in both over_releases and errors, and the count stays where it was
  // instead of turning negative.
  if (refs <= 0) {
    core.over_releases.push_back(name + ".Release() with no reference left");
    core.errors.push_back("over-release: " + name);
    line += " -> over-release";
  } else {
    --refs;
    line += " -> " + std::to_string(refs);
    // The buffer object goes away with its last interface: it falls silent.
    if (rec && rec->refs == 0 && rec->refs3d == 0) {
      // rebase comes before playing is cleared, the same order as in Stop, so that it still sees
      // the buffer as it was up to now.
      rec->rebase(now);
      rec->playing = false;
    }
  }
  core.record_call(Call{kind, id, name, "Release", "", refs, now, std::move(line)});
  return static_cast<U32>(refs);
}

// Builds the argument text for the call log. The structure size and the reserved field are printed
// just when they differ from the expected size and from zero, so an ordinary description stays
// short.
std::string desc_text(const ds::DSBUFFERDESC* d) {
  if (!d) return "null";
  std::string s;
  if (d->dwSize != ds::DSBUFFERDESC_BYTES) s += fmt("size=%u, ", d->dwSize);
  s += fmt("flags=0x%X, bytes=%u, ", d->dwFlags, d->dwBufferBytes);
  if (d->dwReserved) s += fmt("reserved=%u, ", d->dwReserved);
  if (d->lpwfxFormat) {
    const ds::WAVEFORMATEX f = *d->lpwfxFormat;
    // The order is tag, channels, rate, bytes per second, block, bits, extra size. Stereo 16-bit
    // PCM at 44100 Hz reads fmt=1/2/44100/176400/4/16/0.
    s += fmt("fmt=%u/%u/%u/%u/%u/%u/%u", f.wFormatTag, f.nChannels, f.nSamplesPerSec,
             f.nAvgBytesPerSec, f.nBlockAlign, f.wBitsPerSample, f.cbSize);
  } else {
    s += "fmt=null";
  }
  s += ", alg=" + guid_text(d->guid3DAlgorithm);
  return s;
}

}  // namespace

// ---- IDirectSound ----

SCR_METHOD(HRESULT) DirectSoundObject::QueryInterface(ds::REFIID iid, void** out) {
  // The output is cleared before the first check, so the caller finds null after any refusal
  // below.
  if (out) *out = nullptr;
  Gate g(core_, Kind::DirectSound, 0, kDsName, "QueryInterface", iid_text(iid));
  // The first argument is the count that must still be held. The second is a lost flag, null here
  // because this object has none.
  if (!g.admit(&core_.ds_refs, nullptr)) return g.result();
  if (!out) return g.done(ds::DSERR_INVALIDPARAM);
  // Both ids give the same pointer and share one count, so a reference gained through either is
  // dropped by the same Release.
  if (iid == ds::IID_IDirectSound || iid == ds::IID_IUnknown) {
    ++core_.ds_refs;
    // Counted by hand because this path raises the count without going through add_ref, which does
    // it for the host's objects.
    ++core_.host_touches;
    *out = static_cast<ds::IDirectSound*>(this);
    return g.done(ds::DS_OK, kDsName);
  }
  // Asking for an interface that does not exist is an ordinary COM question, so the answer is
  // marked as scripted before done, unlike the null pointer case above.
  g.scripted_result();
  return g.done(ds::E_NOINTERFACE);
}

SCR_METHOD(U32) DirectSoundObject::AddRef() {
  return add_ref(core_, core_.ds_refs, Kind::DirectSound, 0, kDsName, true);
}

SCR_METHOD(U32) DirectSoundObject::Release() {
  return release(core_, core_.ds_refs, Kind::DirectSound, 0, kDsName, true);
}

SCR_METHOD(HRESULT) DirectSoundObject::CreateSoundBuffer(const ds::DSBUFFERDESC* desc,
                                                         ds::IDirectSoundBuffer** out,
                                                         ds::IUnknown* outer) {
  if (out) *out = nullptr;
  std::string args = desc_text(desc);
  if (outer) args += ", outer";
  Gate g(core_, Kind::DirectSound, 0, kDsName, "CreateSoundBuffer", std::move(args));

  // The attempt is copied into a Creation before anything is checked, so a refused request is kept
  // with the same detail as a successful one. A null description leaves has_desc unset, and a
  // missing format leaves has_format unset.
  Creation c;
  if (desc) {
    c.has_desc = true;
    c.size = desc->dwSize;
    c.flags = desc->dwFlags;
    c.bytes = desc->dwBufferBytes;
    c.reserved = desc->dwReserved;
    c.algorithm = desc->guid3DAlgorithm;
    if (desc->lpwfxFormat) {
      c.has_format = true;
      c.format = Format::of(*desc->lpwfxFormat);
    }
  }
  // Each failing exit goes through this, which stores the result, adds the attempt to
  // core_.creations and hands the code back. It captures c by reference, so it records the fields
  // as they are at the time of refusal. No buffer id is set on this path.
  auto refuse = [&](HRESULT hr) {
    c.result = hr;
    core_.creations.push_back(c);
    return hr;
  };

  if (!g.admit(&core_.ds_refs, nullptr)) return refuse(g.result());
  // The tests run left to right, so desc is known to be non-null when it is dereferenced.
  // Aggregation is not offered: any outer object is refused.
  if (!out || outer || !desc || !ds3d::secondary_desc_ok(*desc, &c.algorithm))
    return refuse(g.done(ds::DSERR_INVALIDPARAM));

  HRESULT hr = ds::DS_OK;
  // The first rule whose algorithm equals c.algorithm, as it stands after the description check,
  // decides the result. A negative code refuses the creation; any other code, including a success
  // code other than DS_OK, lets it go on and becomes the return value.
  for (const auto& [algorithm, result] : core_.algorithm_rules) {
    if (!(algorithm == c.algorithm)) continue;
    g.scripted_result();
    if (result < 0) return refuse(g.done(result));
    hr = result;
    break;
  }

  // Ids start at 1 and follow the order of creation: with two buffers present the next one is 3.
  // Id 0 is what the DirectSound object, the primary buffer and the listener use.
  const int id = static_cast<int>(core_.bufs.size()) + 1;
  auto rec = std::make_unique<BufRec>(core_, id);
  rec->flags = desc->dwFlags;
  rec->size = desc->dwBufferBytes;
  // The format is copied by value, so the caller's structure need not outlive the call. The
  // pointer is used without a test here, as the description has passed secondary_desc_ok.
  rec->format = *desc->lpwfxFormat;
  rec->algorithm = c.algorithm;
  // New memory is filled with 0xA5 rather than silence, so a byte that no Unlock has written can
  // be told from one written as zero.
  rec->data.assign(desc->dwBufferBytes, 0xA5);
  rec->anchor_us = g.now();
  *out = &rec->com;
  // The name is copied out because rec is null after the move below. The interface pointer given
  // to the caller stays valid, since moving the unique_ptr does not move the BufRec it owns.
  const std::string name = rec->name;
  core_.bufs.push_back(std::move(rec));

  hr = g.done(hr, name);
  c.result = hr;
  c.buffer_id = id;
  core_.creations.push_back(c);
  return hr;
}

// The unsupported calls that use a temporary Gate like this skip admit, so the reference count is
// not consulted, and the caller's argument is not read or written.
SCR_METHOD(HRESULT) DirectSoundObject::GetCaps(void*) {
  return Gate(core_, Kind::DirectSound, 0, kDsName, "GetCaps", "").unsupported();
}

SCR_METHOD(HRESULT) DirectSoundObject::DuplicateSoundBuffer(ds::IDirectSoundBuffer*,
                                                            ds::IDirectSoundBuffer** out) {
  // Cleared although the call is not supported, so the caller is not left with a stale pointer.
  if (out) *out = nullptr;
  return Gate(core_, Kind::DirectSound, 0, kDsName, "DuplicateSoundBuffer", "").unsupported();
}

SCR_METHOD(HRESULT) DirectSoundObject::SetCooperativeLevel(void*, DWORD level) {
  return Gate(core_, Kind::DirectSound, 0, kDsName, "SetCooperativeLevel", fmt("%u", level))
      .unsupported();
}

SCR_METHOD(HRESULT) DirectSoundObject::Compact() {
  return Gate(core_, Kind::DirectSound, 0, kDsName, "Compact", "").unsupported();
}

SCR_METHOD(HRESULT) DirectSoundObject::GetSpeakerConfig(DWORD* config) {
  Gate g(core_, Kind::DirectSound, 0, kDsName, "GetSpeakerConfig", "");
  if (!g.admit(&core_.ds_refs, nullptr)) return g.result();
  if (!config) return g.done(ds::DSERR_INVALIDPARAM);
  *config = core_.speaker;
  return g.done(ds::DS_OK, fmt("0x%X", core_.speaker));
}

SCR_METHOD(HRESULT) DirectSoundObject::SetSpeakerConfig(DWORD config) {
  Gate g(core_, Kind::DirectSound, 0, kDsName, "SetSpeakerConfig", fmt("0x%X", config));
  if (!g.admit(&core_.ds_refs, nullptr)) return g.result();
  // The value is checked before it is stored, so a refused configuration leaves the previous one
  // in effect for GetSpeakerConfig.
  if (!ds3d::speaker_config_ok(config)) return g.done(ds::DSERR_INVALIDPARAM);
  core_.speaker = config;
  return g.done(ds::DS_OK);
}

SCR_METHOD(HRESULT) DirectSoundObject::Initialize(const ds::GUID*) {
  return Gate(core_, Kind::DirectSound, 0, kDsName, "Initialize", "").unsupported();
}

// ---- IDirectSoundBuffer: the primary (rec_ null) and the secondary buffers ----

#define BUF_GATE(method, args)                                                               \
  Gate g(core_, rec_ ? Kind::Buffer : Kind::Primary, rec_ ? rec_->id : 0,                    \
         rec_ ? rec_->name : kPrimaryName, method, args);                                    \
  if (!rec_) return g.unsupported();                                                         \
  if (!g.admit(&rec_->refs, &rec_->lost)) return g.result();                                 \
  BufRec& r = *rec_

// Serves the primary buffer, where rec_ is null, and the secondary ones. The gate is written out
// instead of using BUF_GATE, because that macro turns the primary away, and because a lost buffer
// must still answer this call.
SCR_METHOD(HRESULT) BufferObject::QueryInterface(ds::REFIID iid, void** out) {
  if (out) *out = nullptr;
  Gate g(core_, rec_ ? Kind::Buffer : Kind::Primary, rec_ ? rec_->id : 0,
         rec_ ? rec_->name : kPrimaryName, "QueryInterface", iid_text(iid));
  if (!g.admit(rec_ ? &rec_->refs : &core_.primary_refs, nullptr)) return g.result();
  if (!out) return g.done(ds::DSERR_INVALIDPARAM);
  // The count raised is the buffer's own or the primary's, depending on rec_. The host touch is
  // added for the primary alone, which matches the host flags that AddRef passes.
  if (iid == ds::IID_IDirectSoundBuffer || iid == ds::IID_IUnknown) {
    if (rec_) {
      ++rec_->refs;
    } else {
      ++core_.primary_refs;
      ++core_.host_touches;
    }
    *out = static_cast<ds::IDirectSoundBuffer*>(this);
    return g.done(ds::DS_OK, rec_ ? rec_->name : kPrimaryName);
  }
  // The listener is reached through the primary buffer but has its own count, so releasing the
  // primary does not release the listener.
  if (!rec_ && iid == ds::IID_IDirectSound3DListener) {
    ++core_.listener_refs;
    *out = static_cast<ds::IDirectSound3DListener*>(&core_.listener);
    return g.done(ds::DS_OK, kListenerName);
  }
  // The 3D interface exists just for buffers created with DSBCAPS_CTRL3D; without that flag the
  // request falls through to E_NOINTERFACE. Its references go to refs3d, apart from refs.
  if (rec_ && iid == ds::IID_IDirectSound3DBuffer && (rec_->flags & ds::DSBCAPS_CTRL3D)) {
    ++rec_->refs3d;
    *out = static_cast<ds::IDirectSound3DBuffer*>(&rec_->com3d);
    return g.done(ds::DS_OK, rec_->name3d);
  }
  g.scripted_result();
  return g.done(ds::E_NOINTERFACE);
}

SCR_METHOD(U32) BufferObject::AddRef() {
  if (!rec_) return add_ref(core_, core_.primary_refs, Kind::Primary, 0, kPrimaryName, true);
  return add_ref(core_, rec_->refs, Kind::Buffer, rec_->id, rec_->name, false);
}

// Passing rec_ lets release silence a secondary buffer once both of its counts reach zero. The
// primary has no record to pass.
SCR_METHOD(U32) BufferObject::Release() {
  if (!rec_) return release(core_, core_.primary_refs, Kind::Primary, 0, kPrimaryName, true);
  return release(core_, rec_->refs, Kind::Buffer, rec_->id, rec_->name, false, rec_);
}

SCR_METHOD(HRESULT) BufferObject::GetCaps(void*) {
  Gate g(core_, rec_ ? Kind::Buffer : Kind::Primary, rec_ ? rec_->id : 0,
         rec_ ? rec_->name : kPrimaryName, "GetCaps", "");
  return g.unsupported();
}

// Reports byte offsets from one of two sources: the queued script, or the position that peek works
// out for the gate's time. Either pointer may be null, but not both.
SCR_METHOD(HRESULT) BufferObject::GetCurrentPosition(DWORD* play, DWORD* write) {
  // BUF_GATE declares g and r for the rest of the method. It returns early as unsupported for the
  // primary, and with the gate's result when the interface is released or the buffer is lost, so
  // below it rec_ is non-null.
  BUF_GATE("GetCurrentPosition", "");
  if (!play && !write) return g.done(ds::DSERR_INVALIDPARAM);
  Cursors c;
  // Each call uses up one scripted pair, even if the caller asks for one cursor. With (0, 100) and
  // (400, 500) queued, the first call gives 0, 100; the second gives 400, 500 and switches the
  // mode to Manual with that pair stored, so later calls go through peek.
  if (r.mode == CursorMode::Scripted && !r.script.empty()) {
    c = r.script.front();
    r.script.pop_front();
    r.manual = c;
    if (r.script.empty()) r.mode = CursorMode::Manual;
  } else {
    c = r.peek(g.now(), core_.lead_ms);
  }
  if (play) *play = c.play;
  if (write) *write = c.write;
  return g.done(ds::DS_OK, fmt("%u, %u", c.play, c.write));
}

SCR_METHOD(HRESULT) BufferObject::GetFormat(ds::WAVEFORMATEX*, DWORD, DWORD*) {
  Gate g(core_, rec_ ? Kind::Buffer : Kind::Primary, rec_ ? rec_->id : 0,
         rec_ ? rec_->name : kPrimaryName, "GetFormat", "");
  return g.unsupported();
}

SCR_METHOD(HRESULT) BufferObject::GetVolume(LONG* volume) {
  BUF_GATE("GetVolume", "");
  // The capability is tested before the pointer, so a null pointer on a buffer without volume
  // control gives DSERR_CONTROLUNAVAIL, not DSERR_INVALIDPARAM. GetFrequency uses the same order.
  if (!(r.flags & ds::DSBCAPS_CTRLVOLUME)) return g.done(ds::DSERR_CONTROLUNAVAIL);
  if (!volume) return g.done(ds::DSERR_INVALIDPARAM);
  *volume = r.volume;
  return g.done(ds::DS_OK, std::to_string(r.volume));
}

SCR_METHOD(HRESULT) BufferObject::GetPan(LONG*) {
  Gate g(core_, rec_ ? Kind::Buffer : Kind::Primary, rec_ ? rec_->id : 0,
         rec_ ? rec_->name : kPrimaryName, "GetPan", "");
  return g.unsupported();
}

SCR_METHOD(HRESULT) BufferObject::GetFrequency(DWORD* frequency) {
  BUF_GATE("GetFrequency", "");
  if (!(r.flags & ds::DSBCAPS_CTRLFREQUENCY)) return g.done(ds::DSERR_CONTROLUNAVAIL);
  if (!frequency) return g.done(ds::DSERR_INVALIDPARAM);
  *frequency = r.frequency();
  return g.done(ds::DS_OK, std::to_string(r.frequency()));
}

SCR_METHOD(HRESULT) BufferObject::GetStatus(DWORD* status) {
  Gate g(core_, rec_ ? Kind::Buffer : Kind::Primary, rec_ ? rec_->id : 0,
         rec_ ? rec_->name : kPrimaryName, "GetStatus", "");
  if (!rec_) return g.unsupported();
  // DirectSound reports a lost buffer through the status, not by failing.
  if (!g.admit(&rec_->refs, nullptr)) return g.result();
  BufRec& r = *rec_;
  if (!status) return g.done(ds::DSERR_INVALIDPARAM);
  // settle must run before playing is read, so that the status comes from the state at this call's
  // time and not from the last time the buffer was touched.
  r.settle(g.now());
  DWORD s = 0;
  // The looping bit is reported together with the playing bit, never alone: a stopped buffer whose
  // last Play asked for looping does not show it. Playing in a loop gives 0x5 with the standard
  // DirectSound values.
  if (r.playing) s |= ds::DSBSTATUS_PLAYING | (r.looping ? ds::DSBSTATUS_LOOPING : 0);
  if (r.lost) s |= ds::DSBSTATUS_BUFFERLOST;
  *status = s;
  return g.done(ds::DS_OK, fmt("0x%X", s));
}

SCR_METHOD(HRESULT) BufferObject::Initialize(ds::IDirectSound*, const ds::DSBUFFERDESC*) {
  Gate g(core_, rec_ ? Kind::Buffer : Kind::Primary, rec_ ? rec_->id : 0,
         rec_ ? rec_->name : kPrimaryName, "Initialize", "");
  return g.unsupported();
}

// Gives the caller private copies of the requested range, as one part or as two when it wraps past
// the end of the buffer. The buffer's own memory changes in Unlock, not while the caller writes.
SCR_METHOD(HRESULT) BufferObject::Lock(DWORD offset, DWORD bytes, void** p1, DWORD* n1,
                                       void** p2, DWORD* n2, DWORD flags) {
  // The outputs are cleared ahead of the gate, which can return early, so a failed Lock leaves
  // null pointers and zero lengths.
  if (p1) *p1 = nullptr;
  if (n1) *n1 = 0;
  if (p2) *p2 = nullptr;
  if (n2) *n2 = 0;
  BUF_GATE("Lock", fmt("%u, %u, %u", offset, bytes, flags));
  g.show_code();
  // The write cursor is worked out just when the caller locks from it. Lock takes no entry off the
  // cursor script, so the sequence seen by GetCurrentPosition is not shifted.
  const DWORD write =
      (flags & ds::DSBLOCK_FROMWRITECURSOR) ? r.peek(g.now(), core_.lead_ms).write : 0;
  ds3d::LockSpan span;
  // The first pair of outputs is required. The second is optional, and p2 && n2 tells lock_span
  // whether the caller can receive a wrapped part.
  if (!p1 || !n1 || !ds3d::lock_span(offset, bytes, flags, r.size, write, p2 && n2, span))
    return g.done(ds::DSERR_INVALIDPARAM);
  // A short-granting driver takes its shortfall off the end of what was asked.
  const DWORD asked = span.first + span.second;
  // Capping the shortfall at asked - 1 leaves at least one byte of a non-empty request. Asking for
  // 1000 with a shortfall of 100 grants 900; with a shortfall of 5000 it grants 1.
  const DWORD granted = asked - std::min(r.lock_shortfall, asked - 1);
  offset = span.offset;
  LockRec l;
  l.offset = offset;
  // The cut comes off the wrapped part first. For parts of 600 and 400 bytes, a grant of 900
  // becomes 600 and 300, and a grant of 500 becomes 500 and 0.
  l.n1 = std::min(granted, span.first);
  l.n2 = granted - l.n1;
  // The copy starts with the buffer's present bytes, so those the caller leaves alone are written
  // back by Unlock with the values they had at Lock.
  l.r1 = std::make_unique<std::uint8_t[]>(l.n1);
  std::memcpy(l.r1.get(), r.data.data() + offset, l.n1);
  if (l.n2) {
    l.r2 = std::make_unique<std::uint8_t[]>(l.n2);
    // The second part comes from the start of the buffer, as it is the piece that wrapped round.
    std::memcpy(l.r2.get(), r.data.data(), l.n2);
  }
  *p1 = l.r1.get();
  *n1 = l.n1;
  if (p2) *p2 = l.r2.get();
  if (n2) *n2 = l.n2;
  // The pointers already given out stay valid: moving the LockRec moves ownership of the heap
  // blocks, not the blocks themselves. Several locks can be open at once.
  r.locks.push_back(std::move(l));
  return g.done(ds::DS_OK);
}

SCR_METHOD(HRESULT) BufferObject::Play(DWORD reserved, DWORD priority, DWORD flags) {
  BUF_GATE("Play", fmt("%u, %u, %u", reserved, priority, flags));
  if (reserved != 0 || priority != 0 || (flags & ~ds::DSBPLAY_LOOPING))
    return g.done(ds::DSERR_INVALIDPARAM);
  const std::uint64_t t = g.now();
  // Play on a playing buffer does not restart it; it goes on from where it is and takes the new
  // looping flag. On a stopped buffer the anchor time moves to now, so that the time spent stopped
  // does not count as playback.
  if (r.playing) {
    r.rebase(t);
  } else {
    r.settle(t);
    r.anchor_us = t;
  }
  r.playing = true;
  r.looping = (flags & ds::DSBPLAY_LOOPING) != 0;
  return g.done(ds::DS_OK);
}

SCR_METHOD(HRESULT) BufferObject::SetCurrentPosition(DWORD position) {
  BUF_GATE("SetCurrentPosition", fmt("%u", position));
  // The position is a byte offset and must lie inside the buffer: for a size of 1000, 999 is
  // accepted and 1000 is refused.
  if (position >= r.size) return g.done(ds::DSERR_INVALIDPARAM);
  const std::uint64_t t = g.now();
  r.settle(t);
  // A frozen buffer keeps its anchor, yet the call still reports success.
  if (!r.frozen) {
    // The byte offset is rounded down to a whole frame. With 4-byte blocks, position 1003 becomes
    // frame 250, which is byte 1000.
    r.anchor_frame = position / r.block();
    r.anchor_us = t;
  }
  return g.done(ds::DS_OK);
}

SCR_METHOD(HRESULT) BufferObject::SetFormat(const ds::WAVEFORMATEX*) {
  Gate g(core_, rec_ ? Kind::Buffer : Kind::Primary, rec_ ? rec_->id : 0,
         rec_ ? rec_->name : kPrimaryName, "SetFormat", "");
  return g.unsupported();
}

SCR_METHOD(HRESULT) BufferObject::SetVolume(LONG volume) {
  BUF_GATE("SetVolume", fmt("%d", volume));
  if (!(r.flags & ds::DSBCAPS_CTRLVOLUME)) return g.done(ds::DSERR_CONTROLUNAVAIL);
  if (!ds3d::volume_ok(volume)) return g.done(ds::DSERR_INVALIDPARAM);
  r.volume = volume;
  return g.done(ds::DS_OK);
}

SCR_METHOD(HRESULT) BufferObject::SetPan(LONG pan) {
  BUF_GATE("SetPan", fmt("%d", pan));
  // Without the pan flag the answer is an ordinary DirectSound refusal; with it, the call ends as
  // unsupported.
  if (!(r.flags & ds::DSBCAPS_CTRLPAN)) return g.done(ds::DSERR_CONTROLUNAVAIL);
  return g.unsupported();  // the module never makes a buffer it pans
}

SCR_METHOD(HRESULT) BufferObject::SetFrequency(DWORD frequency) {
  BUF_GATE("SetFrequency", fmt("%u", frequency));
  if (!(r.flags & ds::DSBCAPS_CTRLFREQUENCY)) return g.done(ds::DSERR_CONTROLUNAVAIL);
  if (!ds3d::frequency_ok(frequency)) return g.done(ds::DSERR_INVALIDPARAM);
  // rebase has to come before the new rate is stored, so that the time played so far is accounted
  // for at the old rate.
  r.rebase(g.now());
  r.frequency_set = frequency;
  return g.done(ds::DS_OK);
}

SCR_METHOD(HRESULT) BufferObject::Stop() {
  BUF_GATE("Stop", "");
  // The position is brought up to now while playing is still true; a later Play then resumes from
  // there.
  r.rebase(g.now());
  r.playing = false;
  return g.done(ds::DS_OK);
}

// Ends one Lock by copying the caller's bytes into the buffer and logging them as a Write. The
// caller may commit less than was locked, but not more.
SCR_METHOD(HRESULT) BufferObject::Unlock(void* p1, DWORD n1, void* p2, DWORD n2) {
  BUF_GATE("Unlock", fmt("%u, %u", n1, n2));
  // A lock is recognised by its first pointer, which must be exactly the one Lock returned. A null
  // p1 matches nothing.
  auto it = std::find_if(r.locks.begin(), r.locks.end(),
                         [&](const LockRec& l) { return p1 && l.r1.get() == p1; });
  std::string problem;
  if (it == r.locks.end()) {
    problem = "matches no Lock";
  } else if (n1 > it->n1) {
    problem = fmt("first length %u beyond the %u locked", n1, it->n1);
  } else if (n2 > it->n2) {
    problem = fmt("second length %u beyond the %u locked", n2, it->n2);
  } else if (n2 && p2 != it->r2.get()) {
    problem = "second pointer is not the locked one";
  }
  if (!problem.empty()) {
    // A refused Unlock copies nothing and leaves the lock in the list, so the same pointers can
    // still be unlocked with proper lengths.
    core_.errors.push_back("bad unlock: " + r.name + fmt(".Unlock(%u, %u) ", n1, n2) + problem);
    g.scripted_result();  // recorded above, with the reason
    return g.done(ds::DSERR_INVALIDPARAM);
  }
  Write w;
  w.offset = it->offset;
  w.first = n1;
  w.second = n2;
  w.time_us = g.now();
  // The log entry holds both parts back to back: the first w.first bytes belong at w.offset, and
  // the remaining w.second bytes at the start of the buffer.
  w.bytes.assign(it->r1.get(), it->r1.get() + n1);
  std::memcpy(r.data.data() + it->offset, it->r1.get(), n1);
  if (n2) {
    w.bytes.insert(w.bytes.end(), it->r2.get(), it->r2.get() + n2);
    std::memcpy(r.data.data(), it->r2.get(), n2);
  }
  r.writes.push_back(std::move(w));
  // Erasing the record frees both copies, so the caller's pointers are dead from here on. It comes
  // last because the copies above read through it.
  r.locks.erase(it);
  return g.done(ds::DS_OK);
}

SCR_METHOD(HRESULT) BufferObject::Restore() {
  Gate g(core_, rec_ ? Kind::Buffer : Kind::Primary, rec_ ? rec_->id : 0,
         rec_ ? rec_->name : kPrimaryName, "Restore", "");
  if (!rec_) return g.unsupported();
  // The lost flag is not passed to the gate; if it were, a lost buffer would be refused by the
  // very call meant to recover it. Restoring clears the flag and leaves the data, position and
  // playing state as they were.
  if (!g.admit(&rec_->refs, nullptr)) return g.result();
  rec_->lost = false;
  return g.done(ds::DS_OK);
}

#undef BUF_GATE

// ---- IDirectSound3DBuffer ----

#define B3D_GATE(method, args)                                                  \
  Gate g(core_, Kind::Buffer3D, rec_->id, rec_->name3d, method, args);          \
  if (!g.admit(&rec_->refs3d, nullptr)) return g.result();                      \
  BufRec& r = *rec_

SCR_METHOD(HRESULT) Buffer3DObject::QueryInterface(ds::REFIID iid, void** out) {
  if (out) *out = nullptr;
  // B3D_GATE admits the call against refs3d and gives no lost flag, so the 3D settings can still
  // be read and changed while the buffer is lost.
  B3D_GATE("QueryInterface", iid_text(iid));
  if (!out) return g.done(ds::DSERR_INVALIDPARAM);
  // This interface's own id raises refs3d, while the buffer and IUnknown ids below raise refs, so
  // each returned pointer must be released through its own interface.
  if (iid == ds::IID_IDirectSound3DBuffer) {
    ++r.refs3d;
    *out = static_cast<ds::IDirectSound3DBuffer*>(this);
    return g.done(ds::DS_OK, r.name3d);
  }
  if (iid == ds::IID_IDirectSoundBuffer || iid == ds::IID_IUnknown) {
    // The buffer interface is the object's identity. If the module had released it, it
    // comes back to life here, as in DirectSound.
    ++r.refs;
    *out = static_cast<ds::IDirectSoundBuffer*>(&r.com);
    return g.done(ds::DS_OK, r.name);
  }
  g.scripted_result();
  return g.done(ds::E_NOINTERFACE);
}

SCR_METHOD(U32) Buffer3DObject::AddRef() {
  return add_ref(core_, rec_->refs3d, Kind::Buffer3D, rec_->id, rec_->name3d, false);
}

// Passes rec_ just as the buffer's Release does, so whichever interface goes last stops the sound.
SCR_METHOD(U32) Buffer3DObject::Release() {
  return release(core_, rec_->refs3d, Kind::Buffer3D, rec_->id, rec_->name3d, false, rec_);
}

SCR_METHOD(HRESULT) Buffer3DObject::GetAllParameters(void*) {
  return Gate(core_, Kind::Buffer3D, rec_->id, rec_->name3d, "GetAllParameters", "")
      .unsupported();
}

SCR_METHOD(HRESULT) Buffer3DObject::GetConeAngles(DWORD* inside, DWORD* outside) {
  B3D_GATE("GetConeAngles", "");
  // One angle may be asked for alone, but not neither. The log shows both angles in either case.
  if (!inside && !outside) return g.done(ds::DSERR_INVALIDPARAM);
  if (inside) *inside = r.settings.latest.cone_inside;
  if (outside) *outside = r.settings.latest.cone_outside;
  return g.done(ds::DS_OK, fmt("%u, %u", r.settings.latest.cone_inside, r.settings.latest.cone_outside));
}

SCR_METHOD(HRESULT) Buffer3DObject::GetConeOrientation(ds::D3DVECTOR* orientation) {
  B3D_GATE("GetConeOrientation", "");
  if (!orientation) return g.done(ds::DSERR_INVALIDPARAM);
  // The getters of this interface read settings.latest, and the same value is converted for the
  // caller and printed in the log.
  const Vec3 v = r.settings.latest.cone_orientation;
  *orientation = d3d(v);
  return g.done(ds::DS_OK, vec_text(v.x, v.y, v.z));
}

SCR_METHOD(HRESULT) Buffer3DObject::GetConeOutsideVolume(LONG* volume) {
  B3D_GATE("GetConeOutsideVolume", "");
  if (!volume) return g.done(ds::DSERR_INVALIDPARAM);
  *volume = r.settings.latest.cone_outside_volume;
  return g.done(ds::DS_OK, std::to_string(*volume));
}

SCR_METHOD(HRESULT) Buffer3DObject::GetMaxDistance(float* distance) {
  B3D_GATE("GetMaxDistance", "");
  if (!distance) return g.done(ds::DSERR_INVALIDPARAM);
  *distance = r.settings.latest.max_distance;
  return g.done(ds::DS_OK, gtext(*distance));
}

SCR_METHOD(HRESULT) Buffer3DObject::GetMinDistance(float* distance) {
  B3D_GATE("GetMinDistance", "");
  if (!distance) return g.done(ds::DSERR_INVALIDPARAM);
  *distance = r.settings.latest.min_distance;
  return g.done(ds::DS_OK, gtext(*distance));
}

SCR_METHOD(HRESULT) Buffer3DObject::GetMode(DWORD* mode) {
  B3D_GATE("GetMode", "");
  if (!mode) return g.done(ds::DSERR_INVALIDPARAM);
  *mode = r.settings.latest.mode;
  return g.done(ds::DS_OK, std::to_string(*mode));
}

SCR_METHOD(HRESULT) Buffer3DObject::GetPosition(ds::D3DVECTOR* position) {
  B3D_GATE("GetPosition", "");
  if (!position) return g.done(ds::DSERR_INVALIDPARAM);
  const Vec3 v = r.settings.latest.position;
  *position = d3d(v);
  return g.done(ds::DS_OK, vec_text(v.x, v.y, v.z));
}

SCR_METHOD(HRESULT) Buffer3DObject::GetVelocity(ds::D3DVECTOR* velocity) {
  B3D_GATE("GetVelocity", "");
  if (!velocity) return g.done(ds::DSERR_INVALIDPARAM);
  const Vec3 v = r.settings.latest.velocity;
  *velocity = d3d(v);
  return g.done(ds::DS_OK, vec_text(v.x, v.y, v.z));
}

SCR_METHOD(HRESULT) Buffer3DObject::SetAllParameters(const void*, DWORD apply) {
  return Gate(core_, Kind::Buffer3D, rec_->id, rec_->name3d, "SetAllParameters",
              fmt("%u", apply))
      .unsupported();
}

SCR_METHOD(HRESULT) Buffer3DObject::SetConeAngles(DWORD inside, DWORD outside, DWORD apply) {
  B3D_GATE("SetConeAngles", fmt("%u, %u, %u", inside, outside, apply));
  // The setters do no range checks of their own. The ds3d function receives the stored settings,
  // the value and the apply argument, and its hr becomes the result of the call.
  return g.done(ds3d::set_cone_angles(r.settings, inside, outside, apply).hr);
}

SCR_METHOD(HRESULT) Buffer3DObject::SetConeOrientation(float x, float y, float z, DWORD apply) {
  // The gate's text is built before the setting is tried, so refused values appear in the log as
  // the caller gave them.
  B3D_GATE("SetConeOrientation", vec_text(x, y, z) + fmt(", %u", apply));
  return g.done(ds3d::set_cone_orientation(r.settings, vec(x, y, z), apply).hr);
}

SCR_METHOD(HRESULT) Buffer3DObject::SetConeOutsideVolume(LONG volume, DWORD apply) {
  B3D_GATE("SetConeOutsideVolume", fmt("%d, %u", volume, apply));
  return g.done(ds3d::set_cone_outside_volume(r.settings, volume, apply).hr);
}

SCR_METHOD(HRESULT) Buffer3DObject::SetMaxDistance(float distance, DWORD apply) {
  B3D_GATE("SetMaxDistance", gtext(distance) + fmt(", %u", apply));
  return g.done(ds3d::set_max_distance(r.settings, distance, apply).hr);
}

SCR_METHOD(HRESULT) Buffer3DObject::SetMinDistance(float distance, DWORD apply) {
  B3D_GATE("SetMinDistance", gtext(distance) + fmt(", %u", apply));
  return g.done(ds3d::set_min_distance(r.settings, distance, apply).hr);
}

SCR_METHOD(HRESULT) Buffer3DObject::SetMode(DWORD mode, DWORD apply) {
  B3D_GATE("SetMode", fmt("%u, %u", mode, apply));
  return g.done(ds3d::set_mode(r.settings, mode, apply).hr);
}

SCR_METHOD(HRESULT) Buffer3DObject::SetPosition(float x, float y, float z, DWORD apply) {
  B3D_GATE("SetPosition", vec_text(x, y, z) + fmt(", %u", apply));
  return g.done(ds3d::set_position(r.settings, vec(x, y, z), apply).hr);
}

SCR_METHOD(HRESULT) Buffer3DObject::SetVelocity(float x, float y, float z, DWORD apply) {
  B3D_GATE("SetVelocity", vec_text(x, y, z) + fmt(", %u", apply));
  return g.done(ds3d::set_velocity(r.settings, vec(x, y, z), apply).hr);
}

#undef B3D_GATE

// ---- IDirectSound3DListener ----

#define LISTENER_GATE(method, args)                                                  \
  Gate g(core_, Kind::Listener, 0, kListenerName, method, args);              \
  if (!g.admit(&core_.listener_refs, nullptr)) return g.result();             \
  ds3d::ListenerSettings& ls = core_.listener_settings;                       \
  const ListenerParams& a = ls.latest;                                        \
  (void)a

SCR_METHOD(HRESULT) Listener3DObject::QueryInterface(ds::REFIID iid, void** out) {
  if (out) *out = nullptr;
  // LISTENER_GATE admits the call against listener_refs and declares ls for the setters and a, a
  // read-only view of ls.latest, for the getters.
  LISTENER_GATE("QueryInterface", iid_text(iid));
  if (!out) return g.done(ds::DSERR_INVALIDPARAM);
  // Both ids return the listener itself and count in listener_refs, not in the primary buffer's
  // count.
  if (iid == ds::IID_IDirectSound3DListener || iid == ds::IID_IUnknown) {
    ++core_.listener_refs;
    *out = static_cast<ds::IDirectSound3DListener*>(this);
    return g.done(ds::DS_OK, kListenerName);
  }
  g.scripted_result();
  return g.done(ds::E_NOINTERFACE);
}

SCR_METHOD(U32) Listener3DObject::AddRef() {
  return add_ref(core_, core_.listener_refs, Kind::Listener, 0, kListenerName, false);
}

SCR_METHOD(U32) Listener3DObject::Release() {
  return release(core_, core_.listener_refs, Kind::Listener, 0, kListenerName, false);
}

SCR_METHOD(HRESULT) Listener3DObject::GetAllParameters(void*) {
  return Gate(core_, Kind::Listener, 0, kListenerName, "GetAllParameters", "").unsupported();
}

SCR_METHOD(HRESULT) Listener3DObject::GetDistanceFactor(float* factor) {
  LISTENER_GATE("GetDistanceFactor", "");
  if (!factor) return g.done(ds::DSERR_INVALIDPARAM);
  *factor = a.distance_factor;
  return g.done(ds::DS_OK, gtext(a.distance_factor));
}

SCR_METHOD(HRESULT) Listener3DObject::GetDopplerFactor(float* factor) {
  LISTENER_GATE("GetDopplerFactor", "");
  if (!factor) return g.done(ds::DSERR_INVALIDPARAM);
  *factor = a.doppler_factor;
  return g.done(ds::DS_OK, gtext(a.doppler_factor));
}

SCR_METHOD(HRESULT) Listener3DObject::GetOrientation(ds::D3DVECTOR* front, ds::D3DVECTOR* top) {
  LISTENER_GATE("GetOrientation", "");
  // Both vectors are required, unlike the cone angles of a buffer, where one may be left out.
  if (!front || !top) return g.done(ds::DSERR_INVALIDPARAM);
  *front = d3d(a.front);
  *top = d3d(a.top);
  return g.done(ds::DS_OK, vec_text(a.front.x, a.front.y, a.front.z) + ", " +
                               vec_text(a.top.x, a.top.y, a.top.z));
}

SCR_METHOD(HRESULT) Listener3DObject::GetPosition(ds::D3DVECTOR* position) {
  LISTENER_GATE("GetPosition", "");
  if (!position) return g.done(ds::DSERR_INVALIDPARAM);
  *position = d3d(a.position);
  return g.done(ds::DS_OK, vec_text(a.position.x, a.position.y, a.position.z));
}

SCR_METHOD(HRESULT) Listener3DObject::GetRolloffFactor(float* factor) {
  LISTENER_GATE("GetRolloffFactor", "");
  if (!factor) return g.done(ds::DSERR_INVALIDPARAM);
  *factor = a.rolloff_factor;
  return g.done(ds::DS_OK, gtext(a.rolloff_factor));
}

SCR_METHOD(HRESULT) Listener3DObject::GetVelocity(ds::D3DVECTOR* velocity) {
  LISTENER_GATE("GetVelocity", "");
  if (!velocity) return g.done(ds::DSERR_INVALIDPARAM);
  *velocity = d3d(a.velocity);
  return g.done(ds::DS_OK, vec_text(a.velocity.x, a.velocity.y, a.velocity.z));
}

SCR_METHOD(HRESULT) Listener3DObject::SetAllParameters(const void*, DWORD apply) {
  return Gate(core_, Kind::Listener, 0, kListenerName, "SetAllParameters", fmt("%u", apply))
      .unsupported();
}

SCR_METHOD(HRESULT) Listener3DObject::SetDistanceFactor(float factor, DWORD apply) {
  LISTENER_GATE("SetDistanceFactor", gtext(factor) + fmt(", %u", apply));
  return g.done(ds3d::set_distance_factor(ls, factor, apply).hr);
}

SCR_METHOD(HRESULT) Listener3DObject::SetDopplerFactor(float factor, DWORD apply) {
  LISTENER_GATE("SetDopplerFactor", gtext(factor) + fmt(", %u", apply));
  return g.done(ds3d::set_doppler_factor(ls, factor, apply).hr);
}

SCR_METHOD(HRESULT) Listener3DObject::SetOrientation(float fx, float fy, float fz, float tx,
                                                     float ty, float tz, DWORD apply) {
  LISTENER_GATE("SetOrientation",
                vec_text(fx, fy, fz) + ", " + vec_text(tx, ty, tz) + fmt(", %u", apply));
  // Front and top go down in a single call, so the pair is judged together and gets one result.
  return g.done(ds3d::set_orientation(ls, vec(fx, fy, fz), vec(tx, ty, tz), apply).hr);
}

SCR_METHOD(HRESULT) Listener3DObject::SetPosition(float x, float y, float z, DWORD apply) {
  LISTENER_GATE("SetPosition", vec_text(x, y, z) + fmt(", %u", apply));
  return g.done(ds3d::set_position(ls, vec(x, y, z), apply).hr);
}

SCR_METHOD(HRESULT) Listener3DObject::SetRolloffFactor(float factor, DWORD apply) {
  LISTENER_GATE("SetRolloffFactor", gtext(factor) + fmt(", %u", apply));
  return g.done(ds3d::set_rolloff_factor(ls, factor, apply).hr);
}

SCR_METHOD(HRESULT) Listener3DObject::SetVelocity(float x, float y, float z, DWORD apply) {
  LISTENER_GATE("SetVelocity", vec_text(x, y, z) + fmt(", %u", apply));
  return g.done(ds3d::set_velocity(ls, vec(x, y, z), apply).hr);
}

// One commit puts the listener's and every buffer's held settings in effect together.
SCR_METHOD(HRESULT) Listener3DObject::CommitDeferredSettings() {
  LISTENER_GATE("CommitDeferredSettings", "");
  ls.commit();
  // The loop makes no exception for buffers that are stopped, fully released or made without 3D
  // control; each record in core_.bufs has its settings committed.
  for (auto& rec : core_.bufs) rec->settings.commit();
  return g.done(ds::DS_OK);
}

#undef LISTENER_GATE

}  // namespace scripted::detail
