// The suite on the scripted DirectSound.
#include "dsound/scripted/scripted_ds.h"
#include "tests/dsound/conformance/conformance.h"

namespace conf {
namespace {

// Wraps a scripted system as a Device for the shared tables, holding its own listener reference
// until destruction.
class ScriptedDevice final : public Device {
 public:
  ScriptedDevice() {
    sys_.primary()->QueryInterface(ds::IID_IDirectSound3DListener,
                                   reinterpret_cast<void**>(&listener_));
  }
  ~ScriptedDevice() override { listener_->Release(); }
  ds::IDirectSound* direct_sound() override { return sys_.direct_sound(); }
  ds::IDirectSound3DListener* listener() override { return listener_; }
  // Maps the interface pointer back to the scripted buffer behind it, so the buffer must come from
  // this device's sys_. Returning true tells the caller that the loss was carried out.
  bool lose(ds::IDirectSoundBuffer* b) override {
    sys_.buffer_of(b).lose();
    return true;
  }

 private:
  scripted::System sys_;
  ds::IDirectSound3DListener* listener_ = nullptr;
};

}  // namespace

Target target() { return Target::Scripted; }
std::unique_ptr<Device> open_device() { return std::make_unique<ScriptedDevice>(); }

}  // namespace conf
