// The suite on the OpenAL DirectSound, offline.
#include "dsound/openal/al_dsound.h"
#include "tests/dsound/conformance/conformance.h"

namespace conf {
namespace {

// Wraps an offline renderer as a Device for the shared tables, with the listener obtained from the
// renderer's primary buffer.
class OpenAlDevice final : public Device {
 public:
  OpenAlDevice() {
    renderer_.primary()->QueryInterface(ds::IID_IDirectSound3DListener,
                                        reinterpret_cast<void**>(&listener_));
  }
  // The destructor body runs before members are destroyed, so the listener is released while
  // renderer_ still exists.
  ~OpenAlDevice() override { listener_->Release(); }
  ds::IDirectSound* direct_sound() override { return renderer_.direct_sound(); }
  ds::IDirectSound3DListener* listener() override { return listener_; }

 private:
  aldsound::Renderer renderer_;
  ds::IDirectSound3DListener* listener_ = nullptr;
};

}  // namespace

Target target() { return Target::OpenAL; }
std::unique_ptr<Device> open_device() { return std::make_unique<OpenAlDevice>(); }

}  // namespace conf
