// The suite on the system's DirectSound (Wine's, under scripts/wine-env).
#include <cstdio>
#include <cstdlib>

#include "tests/dsound/conformance/conformance.h"
#include "tests/windows/common/win32.h"

namespace conf {
namespace {

using DirectSoundCreateFn = HRESULT(K3D_STDCALL*)(const ds::GUID*, ds::IDirectSound**,
                                                  ds::IUnknown*);

// Opens the real DirectSound in the order it needs: the entry point, the device, its cooperative
// level, the primary buffer, then the listener. Any failed step prints its reason and ends the
// process with status 2, so a constructed device has all three pointers set and its destructor can
// release them unchecked.
[[noreturn]] void give_up(const char* what, HRESULT hr) {
  std::fprintf(stderr, "conformance: %s: %s\n", what, text(hr).c_str());
  std::exit(2);
}

class SystemDevice final : public Device {
 public:
  SystemDevice() {
    // Looked up at run time, so a system without the library gets a message here instead of
    // failing to start.
    const auto make = reinterpret_cast<DirectSoundCreateFn>(win32::find_direct_sound_create());
    if (!make) give_up("dsound.dll or DirectSoundCreate not found", ds::DSERR_NODRIVER);
    HRESULT hr = make(nullptr, &ds_, nullptr);
    if (hr != ds::DS_OK) give_up("DirectSoundCreate", hr);
    hr = ds_->SetCooperativeLevel(win32::desktop_window(), ds::DSSCL_PRIORITY);
    if (hr != ds::DS_OK) give_up("SetCooperativeLevel", hr);
    // A primary buffer is described with zero bytes and no format, since the device owns both.
    ds::DSBUFFERDESC d =
        ds::buffer_desc(ds::DSBCAPS_PRIMARYBUFFER | ds::DSBCAPS_CTRL3D, 0, nullptr);
    hr = ds_->CreateSoundBuffer(&d, &primary_, nullptr);
    if (hr != ds::DS_OK) give_up("creating the primary buffer", hr);
    hr = primary_->QueryInterface(ds::IID_IDirectSound3DListener,
                                  reinterpret_cast<void**>(&listener_));
    if (hr != ds::DS_OK) give_up("the listener", hr);
  }
  ~SystemDevice() override {
    // Released in the reverse order of creation, the device last.
    listener_->Release();
    primary_->Release();
    ds_->Release();
  }
  ds::IDirectSound* direct_sound() override { return ds_; }
  ds::IDirectSound3DListener* listener() override { return listener_; }

 private:
  ds::IDirectSound* ds_ = nullptr;
  ds::IDirectSoundBuffer* primary_ = nullptr;
  ds::IDirectSound3DListener* listener_ = nullptr;
};

}  // namespace

Target target() { return Target::Wine; }
std::unique_ptr<Device> open_device() { return std::make_unique<SystemDevice>(); }

}  // namespace conf
