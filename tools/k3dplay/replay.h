// `k3dplay replay TRACE`: the calls of a trace made again on the module, each at its traced
// time on the host's virtual clock, and what was heard rendered as `render` renders a scene.
// `k3dplay check TRACE`: what a trace holds and which of its calls the log would warn about.
#pragma once

#include <cstdio>
#include <string>

#include "tools/k3dplay/outputs.h"
#include "tools/k3dplay/session.h"
#include "tools/k3dplay/trace_reader.h"

namespace k3dplay {

struct ReplayOptions {
  std::string module;    // "" = next to k3dplay
  std::string provider;  // "" = each call's own; else every call goes to this one
  std::string speakers;  // "" = as the trace set them, else stereo
  unsigned rate = 48000;
  unsigned block_ms = 0;  // 0 = the application's own step, as the call times show it
  Outputs outputs;
};

// The render of a trace, and how the replay went.
struct ReplayResult {
  Render render;
  std::size_t calls = 0;
  std::size_t different = 0;  // calls whose result is not the traced one
  std::string first_difference;
};

// The step the trace's calls were made in (what RunOptions::block_ms 0 replays with).
unsigned replay_block_ms(const Trace& trace);

// RunOptions::block_ms 0 takes replay_block_ms. Replays into the sink (interleaved floats) as render_scene does. Throws RunError.
ReplayResult replay_trace(const Trace& trace, const RunOptions& options,
                          const std::string& provider_override);

// The subcommands; they print their own report and return the exit status.
int replay_command(const std::string& trace_path, const ReplayOptions& o);
int check_trace_command(const std::string& trace_path);

}  // namespace k3dplay
