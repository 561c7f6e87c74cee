// The start of the test applications: the host on the virtual clock over the OpenAL
// DirectSound (stereo), the module loaded from `module`; null (and the host's reason on
// standard error, after `name`) when it does not load.
#pragma once

#include <cstdio>

#include "dsound/openal/al_dsound.h"
#include "host/k3d_client.h"

inline KHostModule* start_app_host(aldsound::Renderer& renderer, const char* module,
                                   const char* name) {
  KHostOptions options{};
  options.clock = KHOST_CLOCK_VIRTUAL;
  options.open_output = aldsound::open_output;
  options.close_output = aldsound::close_output;
  options.output_user = &renderer;
  KHostModule* loaded = khost_startup(&options) == 0 ? khost_load_module(module) : nullptr;
  if (!loaded) std::fprintf(stderr, "%s: %s\n", name, khost_last_error());
  return loaded;
}

inline aldsound::Options app_output() {
  aldsound::Options output;
  output.layout = aldsound::Layout::Stereo;
  return output;
}
