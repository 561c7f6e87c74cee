// IDirectSoundBuffer: the primary (the host's, only its listener is asked for) and the
// secondary buffers, with their cursors, locks and play state.
#include <algorithm>
#include <cstring>

#include "dsound/scripted/com.h"

namespace scripted::detail {

// ---- IDirectSoundBuffer: the primary (rec_ null) and the secondary buffers ----

#define BUF_GATE(method, args)                                            \
  Gate g(core_, rec_ ? Kind::Buffer : Kind::Primary, rec_ ? rec_->id : 0, \
         rec_ ? rec_->name : kPrimaryName, method, args);                 \
  if (!rec_) return g.unsupported();                                      \
  if (!g.admit(&rec_->refs, &rec_->lost)) return g.result();              \
  BufRec& r = *rec_

// Spells the gate out because BUF_GATE turns the primary away, and the primary must answer here to
// hand out the listener.
SCR_METHOD(HRESULT) BufferObject::QueryInterface(ds::REFIID iid, void** out) {
  if (out) *out = nullptr;
  Gate g(core_, rec_ ? Kind::Buffer : Kind::Primary, rec_ ? rec_->id : 0,
         rec_ ? rec_->name : kPrimaryName, "QueryInterface", iid_text(iid));
  // The primary's count lives in the core, as it has no BufRec. No lost flag is passed, so a lost
  // buffer can still be queried.
  if (!g.admit(rec_ ? &rec_->refs : &core_.primary_refs, nullptr)) return g.result();
  if (!out) return g.done(ds::DSERR_INVALIDPARAM);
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
  // Raises only the listener's own count and, unlike a query for the primary itself, is not
  // counted as a touch of the host's buffer.
  if (!rec_ && iid == ds::IID_IDirectSound3DListener) {
    ++core_.listener_refs;
    *out = static_cast<ds::IDirectSound3DListener*>(&core_.listener);
    return g.done(ds::DS_OK, kListenerName);
  }
  // A buffer created without DSBCAPS_CTRL3D falls through to E_NOINTERFACE. refs3d starts at 0, so
  // the first successful query makes it 1.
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

SCR_METHOD(U32) BufferObject::Release() {
  // No BufRec goes along for the primary, so there is nothing for the helper to silence.
  if (!rec_) return release(core_, core_.primary_refs, Kind::Primary, 0, kPrimaryName, true);
  return release(core_, rec_->refs, Kind::Buffer, rec_->id, rec_->name, false, rec_);
}

SCR_METHOD(HRESULT) BufferObject::GetCaps(void*) {
  Gate g(core_, rec_ ? Kind::Buffer : Kind::Primary, rec_ ? rec_->id : 0,
         rec_ ? rec_->name : kPrimaryName, "GetCaps", "");
  return g.unsupported();
}

SCR_METHOD(HRESULT) BufferObject::GetCurrentPosition(DWORD* play, DWORD* write) {
  BUF_GATE("GetCurrentPosition", "");
  Cursors c;
  // Each call uses up one scripted pair, even if both pointers are null. The pair is kept in
  // manual, and the mode turns Manual with the last one. With write cursors 100 and 300 scripted,
  // the first call reports 100, the second 300, and 300 stays behind in manual. Lock asks peek()
  // instead and pops nothing itself.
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
  // The pointer is checked before the control flag, so a null pointer gives DSERR_INVALIDPARAM
  // even on a buffer without volume control.
  if (!ds3d::outs_given(volume)) return g.done(ds::DSERR_INVALIDPARAM);
  if (!(r.flags & ds::DSBCAPS_CTRLVOLUME)) return g.done(ds::DSERR_CONTROLUNAVAIL);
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
  if (!ds3d::outs_given(frequency)) return g.done(ds::DSERR_INVALIDPARAM);
  if (!(r.flags & ds::DSBCAPS_CTRLFREQUENCY)) return g.done(ds::DSERR_CONTROLUNAVAIL);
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
  if (!ds3d::outs_given(status)) return g.done(ds::DSERR_INVALIDPARAM);
  // Playback ends only when someone looks: without settling first, a one-shot that has run out
  // would still be reported as playing.
  r.settle(g.now());
  DWORD s = 0;
  // Looping is reported only along with playing, because Stop leaves r.looping as it was.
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

SCR_METHOD(HRESULT)
BufferObject::Lock(DWORD offset, DWORD bytes, void** p1, DWORD* n1, void** p2, DWORD* n2,
                   DWORD flags) {
  // Cleared before the gate, so that each way of failing leaves null pointers and zero lengths.
  if (p1) *p1 = nullptr;
  if (n1) *n1 = 0;
  if (p2) *p2 = nullptr;
  if (n2) *n2 = 0;
  BUF_GATE("Lock", fmt("%u, %u, %u", offset, bytes, flags));
  g.show_code();
  // The write cursor is worked out only when the flag asks for it; otherwise lock_span gets 0.
  const DWORD write =
      (flags & ds::DSBLOCK_FROMWRITECURSOR) ? r.peek(g.now(), core_.lead_ms).write : 0;
  ds3d::LockSpan span;
  // The p2 && n2 argument tells lock_span whether the caller can take a second region when the
  // span wraps.
  if (!p1 || !n1 || !ds3d::lock_span(offset, bytes, flags, r.size, write, p2 && n2, span))
    return g.done(ds::DSERR_INVALIDPARAM);
  // A short-granting driver takes its shortfall off the end of what was asked.
  const DWORD asked = span.first + span.second;
  // The shortfall is capped so that one byte is still granted: 100 asked with a shortfall of 30
  // gives 70, with 500 gives 1. This counts on asked being at least 1, as the subtraction is
  // unsigned.
  const DWORD granted = asked - std::min(r.lock_shortfall, asked - 1);
  offset = span.offset;
  LockRec l;
  l.offset = offset;
  // The first region is filled before the second. With a size of 1000, 300 bytes at offset 900
  // span 100 + 200; a shortfall of 50 grants 250, split 100 + 150, while one of 250 grants 50, all
  // in the first region.
  l.n1 = std::min(granted, span.first);
  l.n2 = granted - l.n1;
  l.r1 = std::make_unique<std::uint8_t[]>(l.n1);
  // The copy starts with the buffer's present bytes, so whatever the caller leaves unwritten goes
  // back unchanged at Unlock.
  std::memcpy(l.r1.get(), r.data.data() + offset, l.n1);
  if (l.n2) {
    l.r2 = std::make_unique<std::uint8_t[]>(l.n2);
    // The wrapped part begins at the start of the buffer. Without one, r2 stays null and so does
    // *p2.
    std::memcpy(l.r2.get(), r.data.data(), l.n2);
  }
  *p1 = l.r1.get();
  *n1 = l.n1;
  if (p2) *p2 = l.r2.get();
  if (n2) *n2 = l.n2;
  // Moving the record, or growing the vector later, moves only the owning pointers; the addresses
  // just handed out stay valid. Several locks may be open at once.
  r.locks.push_back(std::move(l));
  return g.done(ds::DS_OK);
}

SCR_METHOD(HRESULT) BufferObject::Play(DWORD reserved, DWORD priority, DWORD flags) {
  BUF_GATE("Play", fmt("%u, %u, %u", reserved, priority, flags));
  if (reserved != 0 || priority != 0 || (flags & ~ds::DSBPLAY_LOOPING))
    return g.done(ds::DSERR_INVALIDPARAM);
  const std::uint64_t t = g.now();
  // Play on a playing buffer does not restart it: the position so far becomes the anchor before
  // looping changes below. A stopped buffer keeps its anchor frame and moves only the time.
  // Stopped at frame 500 and played again three seconds later, it goes on from 500 without
  // counting the pause.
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
  if (position >= r.size) return g.done(ds::DSERR_INVALIDPARAM);
  const std::uint64_t t = g.now();
  // Settled before the anchor moves; otherwise a one-shot that has already ended could seem to
  // play on from the new position.
  r.settle(t);
  // With frozen cursors the call still succeeds but leaves the anchor alone.
  if (!r.frozen) {
    // Rounds down to a whole frame: with 4-byte blocks, position 10 becomes frame 2, which is byte
    // 8.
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
  // Here the control flag comes before the value check, so an out-of-range volume on a buffer
  // without volume control gives DSERR_CONTROLUNAVAIL.
  if (!(r.flags & ds::DSBCAPS_CTRLVOLUME)) return g.done(ds::DSERR_CONTROLUNAVAIL);
  if (!ds3d::volume_ok(volume)) return g.done(ds::DSERR_INVALIDPARAM);
  r.volume = volume;
  return g.done(ds::DS_OK);
}

SCR_METHOD(HRESULT) BufferObject::SetPan(LONG pan) {
  BUF_GATE("SetPan", fmt("%d", pan));
  if (!(r.flags & ds::DSBCAPS_CTRLPAN)) return g.done(ds::DSERR_CONTROLUNAVAIL);
  return g.unsupported();  // the module never makes a buffer it pans
}

SCR_METHOD(HRESULT) BufferObject::SetFrequency(DWORD frequency) {
  BUF_GATE("SetFrequency", fmt("%u", frequency));
  if (!(r.flags & ds::DSBCAPS_CTRLFREQUENCY)) return g.done(ds::DSERR_CONTROLUNAVAIL);
  if (!ds3d::frequency_ok(frequency)) return g.done(ds::DSERR_INVALIDPARAM);
  // Fixes the frames played at the old rate before the rate changes. One second at 22050 and one
  // at 44100 make 66150 frames; without this step the new rate would be applied to both seconds
  // and give 88200.
  r.rebase(g.now());
  r.frequency_set = frequency;
  return g.done(ds::DS_OK);
}

SCR_METHOD(HRESULT) BufferObject::Stop() {
  BUF_GATE("Stop", "");
  // Must run while playing is still true, so that the time played up to now counts towards the
  // position Play resumes from.
  r.rebase(g.now());
  r.playing = false;
  return g.done(ds::DS_OK);
}

// Finds the open lock by its first pointer, checks the rest against it, then copies back only the
// lengths the caller names. These may be shorter than what was locked.
SCR_METHOD(HRESULT) BufferObject::Unlock(void* p1, DWORD n1, void* p2, DWORD n2) {
  BUF_GATE("Unlock", fmt("%u, %u", n1, n2));
  auto it = std::find_if(r.locks.begin(), r.locks.end(),
                         [&](const LockRec& l) { return p1 && l.r1.get() == p1; });
  std::string problem;
  if (it == r.locks.end()) {
    problem = "matches no Lock";
  } else if (n1 > it->n1) {
    problem = fmt("first length %u beyond the %u locked", n1, it->n1);
  } else if (n2 > it->n2) {
    // The second pointer matters only when n2 is not zero, so a caller that wrote nothing there
    // may pass anything.
    problem = fmt("second length %u beyond the %u locked", n2, it->n2);
  } else if (n2 && p2 != it->r2.get()) {
    problem = "second pointer is not the locked one";
  }
  // Leaves before any byte is copied and before the record is erased, so the lock stays open and a
  // correct Unlock can still follow.
  if (!problem.empty()) {
    core_.errors.push_back("bad unlock: " + r.name + fmt(".Unlock(%u, %u) ", n1, n2) + problem);
    g.scripted_result();  // recorded above, with the reason
    return g.done(ds::DSERR_INVALIDPARAM);
  }
  Write w;
  w.offset = it->offset;
  w.first = n1;
  w.second = n2;
  w.time_us = g.now();
  // Both regions end up in one run of bytes, and w.first tells where they part: 100 and 150 make
  // 250 bytes, the second region starting at index 100.
  w.bytes.assign(it->r1.get(), it->r1.get() + n1);
  std::memcpy(r.data.data() + it->offset, it->r1.get(), n1);
  if (n2) {
    w.bytes.insert(w.bytes.end(), it->r2.get(), it->r2.get() + n2);
    std::memcpy(r.data.data(), it->r2.get(), n2);
  }
  r.writes.push_back(std::move(w));
  // Erased last, since the copies above read from the record. This frees both regions, so the
  // pointers from Lock are dead from here on.
  r.locks.erase(it);
  return g.done(ds::DS_OK);
}

SCR_METHOD(HRESULT) BufferObject::Restore() {
  Gate g(core_, rec_ ? Kind::Buffer : Kind::Primary, rec_ ? rec_->id : 0,
         rec_ ? rec_->name : kPrimaryName, "Restore", "");
  if (!rec_) return g.unsupported();
  // Admits without the lost flag, because a lost buffer is the very one that needs this call. Only
  // the flag is reset; the data and the play state stay as they are.
  if (!g.admit(&rec_->refs, nullptr)) return g.result();
  rec_->lost = false;
  return g.done(ds::DS_OK);
}

#undef BUF_GATE

}  // namespace scripted::detail
