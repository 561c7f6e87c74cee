// k3dplay's commands, as the command line calls them: each returns the exit status, or
// throws for main to report.
#pragma once

#include <unistd.h>

#include <optional>
#include <string>

#include "tools/k3dplay/outputs.h"

namespace k3dplay::command {

constexpr int kFailed = 1;
constexpr int kNoDevice = 3;

struct Common {
  std::string scene;
  std::string provider = "pan";
  std::string speakers;
  unsigned rate = 48000;
  bool verbose = false;
  std::string hrtf;                 // --hrtf
  std::optional<std::string> text;  // the scene, when check has read it already
};

int render(const Common& c, const std::string& module, const Outputs& o);
// A scene or a trace, told apart by its first bytes.
int check_file(Common& c, const std::string& module, const Outputs& o);
int play(const Common& c, const std::string& module, const std::string& device, bool rate_given);
int devices();
int providers(const std::string& module);

// Clears a progress bar that an error interrupted.
inline const char* fresh_line() { return isatty(2) ? "\r\033[K" : ""; }

}  // namespace k3dplay::command
