#include "tools/k3dplay/devices.h"

#include <cstring>

#include <AL/alc.h>

#include "dsound/openal/al_dsound.h"
#include "tools/k3dplay/quiet_stderr.h"

namespace k3dplay {

std::vector<std::string> output_devices() {
  std::vector<std::string> out;
  const QuietStderr quiet;
  const ALCchar* list = alcIsExtensionPresent(nullptr, "ALC_ENUMERATE_ALL_EXT")
                            ? alcGetString(nullptr, ALC_ALL_DEVICES_SPECIFIER)
                            : alcGetString(nullptr, ALC_DEVICE_SPECIFIER);
  // Names one after another, each ending in a NUL, the list in two.
  for (const ALCchar* p = list; p && *p; p += std::strlen(p) + 1) out.emplace_back(p);
  return out;
}

unsigned output_device_rate(const std::string& device) {
  const QuietStderr quiet;
  return aldsound::output_device_rate(device);
}

}  // namespace k3dplay
