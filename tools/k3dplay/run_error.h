// What stops a run that drives the module, or a command around it.
#pragma once

#include <stdexcept>

namespace k3dplay {

class RunError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Live play without an output device.
class NoDeviceError : public RunError {
 public:
  using RunError::RunError;
};

}  // namespace k3dplay
