// What every k3dplay command that drives the module stands on: the host stand-in with the
// module loaded.
#pragma once

#include <filesystem>
#include <string>

#include "dsound/openal/al_dsound.h"
#include "host/k3dhost.h"
#include "tools/k3dplay/run_error.h"

namespace k3dplay {

// The host's error text, or `fallback` when it has none.
inline std::string host_error(const char* fallback) {
  const char* e = khost_last_error();
  return e && *e ? e : fallback;
}

// The host stand-in, started on a renderer's DirectSound, with the module loaded. Only one can
// exist at a time: the host is one per process.
class HostSession {
 public:
  HostSession(aldsound::Renderer& renderer, int clock, const std::filesystem::path& module) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(module, ec))
      throw RunError("cannot find the module at " + module.string() + " (give --module PATH)");
    KHostOptions o{};
    o.clock = clock;
    o.open_output = &aldsound::open_output;
    o.close_output = &aldsound::close_output;
    o.output_user = &renderer;
    if (khost_startup(&o) != 0) throw RunError("the host library is already running");
    module_ = khost_load_module(module.c_str());
    if (!module_) {
      const std::string why = host_error("unknown reason");
      khost_shutdown();
      throw RunError("cannot load the module " + module.string() + ": " + why);
    }
  }
  ~HostSession() {
    khost_unload_module(module_);
    khost_shutdown();
  }
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

 private:
  KHostModule* module_ = nullptr;
};

}  // namespace k3dplay
