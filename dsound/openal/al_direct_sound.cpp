// IDirectSound: buffer creation (the core checks and makes), the speaker configuration that
// picks the output layout, and the methods the module does not use.
#include "dsound/openal/al_com.h"

namespace aldsound::detail {

using namespace com;

// The shared pointer keeps the core alive for as long as this object is referenced, even after the
// Renderer has gone. The count starts at 1, which is the creator's reference.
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
  // The destructor is private, so the delete has to come from a lambda written inside the class.
  return release(
      core, refs, "IDirectSound", [](Core& c) { c.forget_direct_sound(); },
      [this] { delete this; });
}

HRESULT DirectSoundObject::CreateSoundBuffer(const ds::DSBUFFERDESC* desc,
                                             ds::IDirectSoundBuffer** out, ds::IUnknown* outer) {
  // Cleared before any check, so the early returns below leave the caller a null pointer.
  if (out) *out = nullptr;
  if (outer) return ds::DSERR_INVALIDPARAM;  // no aggregation
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  return core->create_buffer(desc, out);
}

HRESULT DirectSoundObject::GetCaps(void*) { return ds::DSERR_UNSUPPORTED; }

HRESULT DirectSoundObject::DuplicateSoundBuffer(ds::IDirectSoundBuffer*, ds::IDirectSoundBuffer**) {
  return ds::DSERR_UNSUPPORTED;
}

// The window handle is ignored; only the level is checked and stored.
HRESULT DirectSoundObject::SetCooperativeLevel(void*, DWORD level) {
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  if (!ds3d::cooperative_level_ok(level)) return ds::DSERR_INVALIDPARAM;
  core->set_cooperative_level(level);
  return ds::DS_OK;
}

HRESULT DirectSoundObject::Compact() { return alive(*core); }

HRESULT DirectSoundObject::GetSpeakerConfig(DWORD* out) {
  // The null test is passed in as a value, while the write through out waits inside the lambda.
  return read(*core, ds3d::outs_given(out), [&] { *out = core->speaker_config(); });
}

HRESULT DirectSoundObject::SetSpeakerConfig(DWORD config) {
  // Checked before the core is entered, so a bad word gets DSERR_INVALIDPARAM even when the core
  // is closed; SetCooperativeLevel answers DSERR_GENERIC first.
  if (!ds3d::speaker_config_ok(config)) return ds::DSERR_INVALIDPARAM;
  auto e = enter(*core);
  if (!e.open) return ds::DSERR_GENERIC;
  core->set_speaker_config(config);
  return ds::DS_OK;
}

HRESULT DirectSoundObject::Initialize(const ds::GUID*) { return ds::DSERR_UNSUPPORTED; }

}  // namespace aldsound::detail
