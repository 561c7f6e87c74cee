/*
 * Puts a forwarding object in front of each DirectSound object the module reaches, so that calls
 * into the real one run under a StandIn mark. The host gets the first two forwarders from
 * open_output, once wrap_output has built them; others are made as CreateSoundBuffer and
 * QueryInterface hand out real pointers. Impl holds the shared state: maps from real object to
 * forwarder, and one map back. The way back is needed when a caller passes a forwarder as an
 * argument, because the real object must be given its own kind. Forwarders stay in those maps
 * until the owning Forwarders is destroyed, whatever the reference counts say.
 */
#include "bench/ds_proxy.h"

#include "bench/stand_in.h"

namespace bench {

// Every forwarded call runs as the DirectSound stand-in's.
#define FWD(call)                         \
  do {                                    \
    StandIn stand_in(Owner::DirectSound); \
    return real_->call;                   \
  } while (0)

namespace {

// Wraps what a QueryInterface handed out, by the interface asked for.
void wrap_interface(Forwarders& f, ds::REFIID iid, void** out) {
  // Nothing to wrap when the caller gave no place for the result or the real object left it null.
  if (!out || !*out) return;
  // An interface that matches none of the three branches stays the real pointer, and calls through
  // it are then not marked.
  if (iid == ds::IID_IDirectSound3DBuffer) {
    *out = f.buffer_3d(static_cast<ds::IDirectSound3DBuffer*>(*out));
  } else if (iid == ds::IID_IDirectSound3DListener) {
    *out = f.listener(static_cast<ds::IDirectSound3DListener*>(*out));
  } else if (iid == ds::IID_IDirectSoundBuffer) {
    *out = f.buffer(static_cast<ds::IDirectSoundBuffer*>(*out));
  }
}

// What every forwarder shares: the real object, and IUnknown, where whatever QueryInterface
// hands out is wrapped too.
template <class Interface>
class Forwarder : public Interface {
 public:
  // Keeps a plain pointer and takes no reference, so building a forwarder leaves the real object's
  // count as it was.
  Forwarder(Forwarders& f, Interface* real) : f_(f), real_(real) {}
  HRESULT K3D_STDCALL QueryInterface(ds::REFIID iid, void** out) override {
    HRESULT hr;
    {
      // The inner block ends the mark before wrap_interface runs: making a forwarder allocates,
      // and that must not be booked as DirectSound's.
      StandIn stand_in(Owner::DirectSound);
      hr = real_->QueryInterface(iid, out);
    }
    if (!ds::failed(hr)) wrap_interface(f_, iid, out);
    return hr;
  }
  U32 K3D_STDCALL AddRef() override { FWD(AddRef()); }
  // Returns the real object's count and deletes nothing here. Even at zero the forwarder stays in
  // its map, so a later real object at the same address gets the same forwarder again, whose
  // pointer still fits.
  U32 K3D_STDCALL Release() override { FWD(Release()); }

 protected:
  // Protected and not virtual: a forwarder cannot be deleted through this base, only as its final
  // class, which is how the unique_ptrs in Impl hold it.
  ~Forwarder() = default;
  Forwarders& f_;
  Interface* real_;
};

// Stands for the device object. New buffers enter the maps through its CreateSoundBuffer, which is
// why it needs the Forwarders as well as the real object.
class FwdDirectSound final : public Forwarder<ds::IDirectSound> {
 public:
  using Forwarder::Forwarder;
  // Not one the lookup knows of: for the real object it hands out itself.
  HRESULT K3D_STDCALL QueryInterface(ds::REFIID iid, void** out) override {
    // The mark can cover the whole body, unlike in the base class, because no forwarder is made
    // here.
    StandIn stand_in(Owner::DirectSound);
    const HRESULT hr = real_->QueryInterface(iid, out);
    // Keeps the caller on this forwarder when the real object answers with itself. Any other
    // pointer it returns is passed on as it came.
    if (!ds::failed(hr) && out && *out == real_) *out = this;
    return hr;
  }
  HRESULT K3D_STDCALL CreateSoundBuffer(const ds::DSBUFFERDESC* desc, ds::IDirectSoundBuffer** out,
                                        ds::IUnknown* outer) override {
    HRESULT hr;
    {
      StandIn stand_in(Owner::DirectSound);
      // The real object writes its own buffer to out first; the line after the block swaps it for
      // the forwarder, outside the mark for the same reason as in QueryInterface.
      hr = real_->CreateSoundBuffer(desc, out, outer);
    }
    // Checked in this order so that a failed call, or a null out, is never dereferenced and the
    // real result code still reaches the caller.
    if (!ds::failed(hr) && out && *out) *out = f_.buffer(*out);
    return hr;
  }
  HRESULT K3D_STDCALL GetCaps(void* caps) override { FWD(GetCaps(caps)); }
  HRESULT K3D_STDCALL DuplicateSoundBuffer(ds::IDirectSoundBuffer* source,
                                           ds::IDirectSoundBuffer** out) override {
    // The source held by the caller is a forwarder, which the real device would not recognise, so
    // it is translated back first. A pointer that was not made here becomes null.
    FWD(DuplicateSoundBuffer(f_.real_buffer(source), out));
  }
  HRESULT K3D_STDCALL SetCooperativeLevel(void* window, DWORD level) override {
    FWD(SetCooperativeLevel(window, level));
  }
  HRESULT K3D_STDCALL Compact() override { FWD(Compact()); }
  HRESULT K3D_STDCALL GetSpeakerConfig(DWORD* config) override { FWD(GetSpeakerConfig(config)); }
  HRESULT K3D_STDCALL SetSpeakerConfig(DWORD config) override { FWD(SetSpeakerConfig(config)); }
  HRESULT K3D_STDCALL Initialize(const ds::GUID* device) override { FWD(Initialize(device)); }
};

// Stands for a sound buffer, both the primary and the voices'. Arguments and results pass through
// unchanged, so the real buffer sees the same calls in the same order as without it.
class FwdBuffer final : public Forwarder<ds::IDirectSoundBuffer> {
 public:
  using Forwarder::Forwarder;
  HRESULT K3D_STDCALL GetCaps(void* caps) override { FWD(GetCaps(caps)); }
  HRESULT K3D_STDCALL GetCurrentPosition(DWORD* play, DWORD* write) override {
    FWD(GetCurrentPosition(play, write));
  }
  HRESULT K3D_STDCALL GetFormat(ds::WAVEFORMATEX* format, DWORD size, DWORD* written) override {
    FWD(GetFormat(format, size, written));
  }
  HRESULT K3D_STDCALL GetVolume(LONG* volume) override { FWD(GetVolume(volume)); }
  HRESULT K3D_STDCALL GetPan(LONG* pan) override { FWD(GetPan(pan)); }
  HRESULT K3D_STDCALL GetFrequency(DWORD* frequency) override { FWD(GetFrequency(frequency)); }
  HRESULT K3D_STDCALL GetStatus(DWORD* status) override { FWD(GetStatus(status)); }
  HRESULT K3D_STDCALL Initialize(ds::IDirectSound* owner, const ds::DSBUFFERDESC* desc) override {
    FWD(Initialize(owner, desc));
  }
  HRESULT K3D_STDCALL Lock(DWORD offset, DWORD bytes, void** p1, DWORD* n1, void** p2, DWORD* n2,
                           DWORD flags) override {
    // The region pointers come straight from the real buffer. What the caller writes between Lock
    // and Unlock therefore runs outside the mark and stays the caller's own time; only the two
    // calls themselves are DirectSound's.
    FWD(Lock(offset, bytes, p1, n1, p2, n2, flags));
  }
  HRESULT K3D_STDCALL Play(DWORD reserved, DWORD priority, DWORD flags) override {
    FWD(Play(reserved, priority, flags));
  }
  HRESULT K3D_STDCALL SetCurrentPosition(DWORD position) override {
    FWD(SetCurrentPosition(position));
  }
  HRESULT K3D_STDCALL SetFormat(const ds::WAVEFORMATEX* format) override { FWD(SetFormat(format)); }
  HRESULT K3D_STDCALL SetVolume(LONG volume) override { FWD(SetVolume(volume)); }
  HRESULT K3D_STDCALL SetPan(LONG pan) override { FWD(SetPan(pan)); }
  HRESULT K3D_STDCALL SetFrequency(DWORD frequency) override { FWD(SetFrequency(frequency)); }
  HRESULT K3D_STDCALL Stop() override { FWD(Stop()); }
  HRESULT K3D_STDCALL Unlock(void* p1, DWORD n1, void* p2, DWORD n2) override {
    FWD(Unlock(p1, n1, p2, n2));
  }
  HRESULT K3D_STDCALL Restore() override { FWD(Restore()); }
};

// Stands for the 3D interface of a buffer. The inherited QueryInterface leads from here back to
// the FwdBuffer already in the map, as long as the real object returns the same buffer pointer.
class Fwd3D final : public Forwarder<ds::IDirectSound3DBuffer> {
 public:
  using Forwarder::Forwarder;
  HRESULT K3D_STDCALL GetAllParameters(void* params) override { FWD(GetAllParameters(params)); }
  HRESULT K3D_STDCALL GetConeAngles(DWORD* inside, DWORD* outside) override {
    FWD(GetConeAngles(inside, outside));
  }
  HRESULT K3D_STDCALL GetConeOrientation(ds::D3DVECTOR* v) override { FWD(GetConeOrientation(v)); }
  HRESULT K3D_STDCALL GetConeOutsideVolume(LONG* volume) override {
    FWD(GetConeOutsideVolume(volume));
  }
  HRESULT K3D_STDCALL GetMaxDistance(float* d) override { FWD(GetMaxDistance(d)); }
  HRESULT K3D_STDCALL GetMinDistance(float* d) override { FWD(GetMinDistance(d)); }
  HRESULT K3D_STDCALL GetMode(DWORD* mode) override { FWD(GetMode(mode)); }
  HRESULT K3D_STDCALL GetPosition(ds::D3DVECTOR* v) override { FWD(GetPosition(v)); }
  HRESULT K3D_STDCALL GetVelocity(ds::D3DVECTOR* v) override { FWD(GetVelocity(v)); }
  HRESULT K3D_STDCALL SetAllParameters(const void* params, DWORD apply) override {
    // Here and in the other setters the apply flag is passed on untouched: whether a setting takes
    // effect now or waits for a commit is left to the real object.
    FWD(SetAllParameters(params, apply));
  }
  HRESULT K3D_STDCALL SetConeAngles(DWORD inside, DWORD outside, DWORD apply) override {
    FWD(SetConeAngles(inside, outside, apply));
  }
  HRESULT K3D_STDCALL SetConeOrientation(float x, float y, float z, DWORD apply) override {
    FWD(SetConeOrientation(x, y, z, apply));
  }
  HRESULT K3D_STDCALL SetConeOutsideVolume(LONG volume, DWORD apply) override {
    FWD(SetConeOutsideVolume(volume, apply));
  }
  HRESULT K3D_STDCALL SetMaxDistance(float d, DWORD apply) override {
    FWD(SetMaxDistance(d, apply));
  }
  HRESULT K3D_STDCALL SetMinDistance(float d, DWORD apply) override {
    FWD(SetMinDistance(d, apply));
  }
  HRESULT K3D_STDCALL SetMode(DWORD mode, DWORD apply) override { FWD(SetMode(mode, apply)); }
  HRESULT K3D_STDCALL SetPosition(float x, float y, float z, DWORD apply) override {
    FWD(SetPosition(x, y, z, apply));
  }
  HRESULT K3D_STDCALL SetVelocity(float x, float y, float z, DWORD apply) override {
    FWD(SetVelocity(x, y, z, apply));
  }
};

// Stands for the 3D listener, reached by asking a buffer for IID_IDirectSound3DListener.
class FwdListener final : public Forwarder<ds::IDirectSound3DListener> {
 public:
  using Forwarder::Forwarder;
  HRESULT K3D_STDCALL GetAllParameters(void* params) override { FWD(GetAllParameters(params)); }
  HRESULT K3D_STDCALL GetDistanceFactor(float* v) override { FWD(GetDistanceFactor(v)); }
  HRESULT K3D_STDCALL GetDopplerFactor(float* v) override { FWD(GetDopplerFactor(v)); }
  HRESULT K3D_STDCALL GetOrientation(ds::D3DVECTOR* front, ds::D3DVECTOR* top) override {
    FWD(GetOrientation(front, top));
  }
  HRESULT K3D_STDCALL GetPosition(ds::D3DVECTOR* v) override { FWD(GetPosition(v)); }
  HRESULT K3D_STDCALL GetRolloffFactor(float* v) override { FWD(GetRolloffFactor(v)); }
  HRESULT K3D_STDCALL GetVelocity(ds::D3DVECTOR* v) override { FWD(GetVelocity(v)); }
  HRESULT K3D_STDCALL SetAllParameters(const void* params, DWORD apply) override {
    FWD(SetAllParameters(params, apply));
  }
  HRESULT K3D_STDCALL SetDistanceFactor(float v, DWORD apply) override {
    FWD(SetDistanceFactor(v, apply));
  }
  HRESULT K3D_STDCALL SetDopplerFactor(float v, DWORD apply) override {
    FWD(SetDopplerFactor(v, apply));
  }
  HRESULT K3D_STDCALL SetOrientation(float fx, float fy, float fz, float tx, float ty, float tz,
                                     DWORD apply) override {
    FWD(SetOrientation(fx, fy, fz, tx, ty, tz, apply));
  }
  HRESULT K3D_STDCALL SetPosition(float x, float y, float z, DWORD apply) override {
    FWD(SetPosition(x, y, z, apply));
  }
  HRESULT K3D_STDCALL SetRolloffFactor(float v, DWORD apply) override {
    FWD(SetRolloffFactor(v, apply));
  }
  HRESULT K3D_STDCALL SetVelocity(float x, float y, float z, DWORD apply) override {
    FWD(SetVelocity(x, y, z, apply));
  }
  // Settles what was deferred through the listener and the 3D buffers alike. That works because
  // the pending values are kept by the real objects, none by the forwarders.
  HRESULT K3D_STDCALL CommitDeferredSettings() override { FWD(CommitDeferredSettings()); }
};

#undef FWD

}  // namespace

// Owns the forwarders. The first three maps are keyed by the real object's address, and the
// unique_ptrs keep each forwarder at a fixed address while the maps grow, so pointers already
// given out stay valid.
struct Forwarders::Impl {
  std::map<const void*, std::unique_ptr<FwdBuffer>> buffers;
  std::map<const void*, std::unique_ptr<Fwd3D>> buffers_3d;
  std::map<const void*, std::unique_ptr<FwdListener>> listeners;
  std::map<const void*, void*> real_of;  // forwarder -> real object
  // Kept apart from the maps: there is one at a time, and real_of has no entry for it.
  std::unique_ptr<FwdDirectSound> direct_sound;

  // Finds or makes the forwarder for one real object. Fwd is the class to build and Real the
  // interface it implements; the map passed in decides both.
  template <class Fwd, class Real>
  Real* forwarder(Forwarders& f, std::map<const void*, std::unique_ptr<Fwd>>& made, Real* real) {
    // Null stays null, so callers can wrap a missing object without a test of their own.
    if (!real) return nullptr;
    auto it = made.find(real);
    if (it == made.end()) {
      it = made.emplace(real, std::make_unique<Fwd>(f, real)).first;
      // The key is the interface pointer the caller will hold, not the address of the concrete
      // class, because lookups come in with that pointer. The value is stored from a Real*, so the
      // lookup may cast it back to the same type.
      real_of[static_cast<Real*>(it->second.get())] = real;
    }
    return it->second.get();
  }
};

Forwarders::Forwarders() : impl_(std::make_unique<Impl>()) {}
// Defined here because the unique_ptr needs the complete Impl to destroy it, and the header only
// declares that type.
Forwarders::~Forwarders() = default;

// Must run before the host calls open_output. A second call destroys the previous device
// forwarder, so no one may still hold it; the buffer forwarders remain.
void Forwarders::wrap_output(ds::IDirectSound* direct_sound, ds::IDirectSoundBuffer* primary) {
  impl_->direct_sound = std::make_unique<FwdDirectSound>(*this, direct_sound);
  ds_ = impl_->direct_sound.get();
  primary_ = buffer(primary);
}

int Forwarders::open_output(void* user, ds::IDirectSound** direct_sound,
                            ds::IDirectSoundBuffer** primary) {
  auto* f = static_cast<Forwarders*>(user);
  // ds_ is null until wrap_output has run, so opening too early fails with -1 and leaves both
  // outputs unwritten.
  if (!f || !f->ds_ || !direct_sound || !primary) return -1;
  *direct_sound = f->ds_;
  *primary = f->primary_;
  return 0;
}

// Nothing to undo: open_output took no references, and the forwarders belong to the Forwarders
// object.
void Forwarders::close_output(void*, ds::IDirectSound*, ds::IDirectSoundBuffer*) {}

ds::IDirectSoundBuffer* Forwarders::buffer(ds::IDirectSoundBuffer* real) {
  return impl_->forwarder(*this, impl_->buffers, real);
}

ds::IDirectSound3DBuffer* Forwarders::buffer_3d(ds::IDirectSound3DBuffer* real) {
  return impl_->forwarder(*this, impl_->buffers_3d, real);
}

ds::IDirectSound3DListener* Forwarders::listener(ds::IDirectSound3DListener* real) {
  return impl_->forwarder(*this, impl_->listeners, real);
}

ds::IDirectSoundBuffer* Forwarders::real_buffer(const ds::IDirectSoundBuffer* forwarder) const {
  // Looks the address up without dereferencing it, so a null or foreign pointer simply is not
  // found.
  auto it = impl_->real_of.find(forwarder);
  return it == impl_->real_of.end() ? nullptr : static_cast<ds::IDirectSoundBuffer*>(it->second);
}

ds::IDirectSound3DBuffer* Forwarders::real_buffer_3d(
    const ds::IDirectSound3DBuffer* forwarder) const {
  // real_of is shared by all three kinds; it is the parameter's type that makes the cast to a 3D
  // buffer right.
  auto it = impl_->real_of.find(forwarder);
  return it == impl_->real_of.end() ? nullptr : static_cast<ds::IDirectSound3DBuffer*>(it->second);
}

}  // namespace bench
