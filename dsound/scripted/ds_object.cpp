// IDirectSound: buffer creation as DirectSound checks it (dsound/rules.h), the speaker
// configuration, and the methods the module does not use.
#include "dsound/scripted/com.h"

namespace scripted::detail {

namespace {

// dwSize and dwReserved are printed only when they differ from the expected value, so an ordinary
// descriptor keeps a short line and an odd one stands out.
std::string desc_text(const ds::DSBUFFERDESC* d) {
  if (!d) return "null";
  std::string s;
  if (d->dwSize != ds::DSBUFFERDESC_BYTES) s += fmt("size=%u, ", d->dwSize);
  s += fmt("flags=0x%X, bytes=%u, ", d->dwFlags, d->dwBufferBytes);
  if (d->dwReserved) s += fmt("reserved=%u, ", d->dwReserved);
  if (d->lpwfxFormat) {
    const ds::WAVEFORMATEX f = *d->lpwfxFormat;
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
  // Cleared before the gate, so that a refusal by admit() as well as the failures below leave the
  // caller with null and not a stale pointer.
  if (out) *out = nullptr;
  Gate g(core_, Kind::DirectSound, 0, kDsName, "QueryInterface", iid_text(iid));
  if (!g.admit(&core_.ds_refs, nullptr)) return g.result();
  if (!out) return g.done(ds::DSERR_INVALIDPARAM);
  if (iid == ds::IID_IDirectSound || iid == ds::IID_IUnknown) {
    // The new reference belongs to the caller. A QueryInterface that succeeds counts as touching
    // the host's object, just as AddRef and Release do; one that fails does not.
    ++core_.ds_refs;
    ++core_.host_touches;
    *out = static_cast<ds::IDirectSound*>(this);
    return g.done(ds::DS_OK, kDsName);
  }
  g.scripted_result();
  return g.done(ds::E_NOINTERFACE);
}

SCR_METHOD(U32) DirectSoundObject::AddRef() {
  // The last argument marks a host object: add_ref then raises host_touches even when the count is
  // already 0 and stays there.
  return add_ref(core_, core_.ds_refs, Kind::DirectSound, 0, kDsName, true);
}

SCR_METHOD(U32) DirectSoundObject::Release() {
  // Reaching 0 destroys nothing: release() only counts and logs here, and one more call is noted
  // as an over-release with the count still 0.
  return release(core_, core_.ds_refs, Kind::DirectSound, 0, kDsName, true);
}

SCR_METHOD(HRESULT)
DirectSoundObject::CreateSoundBuffer(const ds::DSBUFFERDESC* desc, ds::IDirectSoundBuffer** out,
                                     ds::IUnknown* outer) {
  if (out) *out = nullptr;
  std::string args = desc_text(desc);
  if (outer) args += ", outer";
  Gate g(core_, Kind::DirectSound, 0, kDsName, "CreateSoundBuffer", std::move(args));

  // The descriptor is copied before any check, so a refused call can be examined as fully as a
  // successful one. The format is copied by value because the caller's pointer need not outlive
  // the call.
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
  // Each early return below goes through this lambda; a plain return would drop the call from
  // creations. buffer_id keeps its default 0, which means no buffer was made.
  auto refuse = [&](HRESULT hr) {
    c.result = hr;
    core_.creations.push_back(c);
    return hr;
  };

  // Comes before the parameter checks and the algorithm rules, so an injected failure wins over
  // both.
  if (!g.admit(&core_.ds_refs, nullptr)) return refuse(g.result());
  // The null tests must precede the dereference of desc. The algorithm goes in by address, and
  // what c.algorithm holds afterwards, not the descriptor's field, selects the rule and is stored
  // in the record.
  if (!out || outer || !desc || !ds3d::secondary_desc_ok(*desc, &c.algorithm))
    return refuse(g.done(ds::DSERR_INVALIDPARAM));

  HRESULT hr = ds::DS_OK;
  // The first matching rule decides. A negative code refuses before a record exists, so no id is
  // used up; any other code is kept in hr and returned once the buffer is made.
  for (const auto& [algorithm, result] : core_.algorithm_rules) {
    if (!(algorithm == c.algorithm)) continue;
    g.scripted_result();
    if (result < 0) return refuse(g.done(result));
    hr = result;
    break;
  }

  // Ids are the position in bufs plus one: with two records present the next buffer gets 3.
  // Removing or reordering records would break this numbering.
  const int id = static_cast<int>(core_.bufs.size()) + 1;
  auto rec = std::make_unique<BufRec>(core_, id);
  rec->flags = desc->dwFlags;
  rec->size = desc->dwBufferBytes;
  rec->format = *desc->lpwfxFormat;
  rec->algorithm = c.algorithm;
  rec->data.assign(desc->dwBufferBytes, 0xA5);
  rec->anchor_us = g.now();
  *out = &rec->com;
  // The name is copied now because rec is null after the move. The address in *out stays valid, as
  // a growing vector moves the unique_ptr and not the record.
  const std::string name = rec->name;
  core_.bufs.push_back(std::move(rec));

  // done() may replace the code, so its return value is what gets recorded and returned.
  hr = g.done(hr, name);
  c.result = hr;
  c.buffer_id = id;
  core_.creations.push_back(c);
  return hr;
}

SCR_METHOD(HRESULT) DirectSoundObject::GetCaps(void*) {
  return Gate(core_, Kind::DirectSound, 0, kDsName, "GetCaps", "").unsupported();
}

SCR_METHOD(HRESULT)
DirectSoundObject::DuplicateSoundBuffer(ds::IDirectSoundBuffer*, ds::IDirectSoundBuffer** out) {
  // Cleared even though the method is unsupported, so the caller cannot go on with an old pointer.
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
  // Checked after admit(), so an injected failure is returned even for a null pointer; config is
  // written only on success.
  if (!ds3d::outs_given(config)) return g.done(ds::DSERR_INVALIDPARAM);
  *config = core_.speaker;
  return g.done(ds::DS_OK, fmt("0x%X", core_.speaker));
}

SCR_METHOD(HRESULT) DirectSoundObject::SetSpeakerConfig(DWORD config) {
  Gate g(core_, Kind::DirectSound, 0, kDsName, "SetSpeakerConfig", fmt("0x%X", config));
  if (!g.admit(&core_.ds_refs, nullptr)) return g.result();
  // A refused value leaves the stored configuration as it was, and GetSpeakerConfig goes on
  // returning the old one.
  if (!ds3d::speaker_config_ok(config)) return g.done(ds::DSERR_INVALIDPARAM);
  core_.speaker = config;
  return g.done(ds::DS_OK);
}

SCR_METHOD(HRESULT) DirectSoundObject::Initialize(const ds::GUID*) {
  return Gate(core_, Kind::DirectSound, 0, kDsName, "Initialize", "").unsupported();
}

}  // namespace scripted::detail
