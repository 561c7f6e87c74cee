// OpenAL's output devices, for play --device and the devices command.
#pragma once

#include <string>
#include <vector>

namespace k3dplay {

// OpenAL's output devices by name.
std::vector<std::string> output_devices();
// The rate a device runs at when play opens it; 0 when it cannot be opened.
unsigned output_device_rate(const std::string& device);

}  // namespace k3dplay
