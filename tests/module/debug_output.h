// Captures what the module sends to a developer's debug output (os_debug_output): standard
// error on POSIX, the debugger's channel (OutputDebugStringA) on Windows. One at a time.
#pragma once

#include <string>

class DebugOutputCapture {
 public:
  DebugOutputCapture();
  ~DebugOutputCapture();
  DebugOutputCapture(const DebugOutputCapture&) = delete;
  DebugOutputCapture& operator=(const DebugOutputCapture&) = delete;

  // Stops capturing and returns everything sent since construction.
  std::string finish();

 private:
  bool running_ = true;
};
