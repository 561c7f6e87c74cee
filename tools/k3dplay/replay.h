// `k3dplay replay TRACE`: the calls of a trace made again on the module, each at its traced
// time on the host's virtual clock, and what was heard rendered as `render` renders a scene.
// `k3dplay check TRACE`: what a trace holds and which of its calls the log would warn about.
// Both stream the trace: replay reads it twice (what it holds, then its calls), check once.
#pragma once

#include <cstdio>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/k3dplay/outputs.h"
#include "tools/k3dplay/render_data.h"
#include "tools/k3dplay/run_options.h"
#include "tools/k3dplay/trace_reader.h"

namespace k3dplay {

struct ReplayOptions {
  std::string module;     // "" = next to k3dplay
  std::string provider;   // "" = each call's own; else every call goes to this one
  std::string speakers;   // "" = as the trace set them, else stereo
  unsigned rate = 0;      // 0 = the output the trace recorded, else 48000
  unsigned block_ms = 0;  // 0 = the step the trace recorded, else the one its call times show
  Outputs outputs;
};

// A trace, opened anew for each pass over it.
struct TraceSource {
  std::string name;  // for messages
  std::function<std::unique_ptr<std::istream>()> open;
  std::string head;  // what was read of the first opening to tell what it is (see sniff_input)
};

// What a first pass over a trace found: what the replay needs before its first call.
struct TraceSummary {
  TraceHeader header;
  std::size_t calls = 0;
  std::uint32_t first_ms = 0, last_ms = 0;  // of the calls; last_ms the latest
  std::vector<std::size_t> per_provider;    // calls
  std::vector<std::size_t> first_line;      // of each provider's first call
  std::optional<S32> speaker_type;          // the first K3D_set_3D_speaker_type's
  std::uint32_t time_gcd = 0;               // of the calls' times after the first
  unsigned step_ms = 0;                     // as the module recorded it; 0 when it did not
  std::vector<TraceOutput> outputs;
  std::size_t pcm = 0;
  std::string damage;
  bool closed = false;
  double seconds() const { return (last_ms - first_ms) / 1000.0; }
};

// Reads the whole trace once. Throws TraceError.
TraceSummary summarize_trace(const TraceSource& source);
// The provider that took the most calls: an application asks every provider its name first.
std::size_t busiest_provider(const TraceSummary& s);

// What a replay renders in, and why: an option, what the trace recorded, or a default.
struct ReplayChoice {
  unsigned block_ms = 5;
  unsigned rate = 48000;
  Speakers speakers = Speakers::Stereo;
  std::string block_why, rate_why, speakers_why;
};
// RunOptions' block_ms 0 and rate 0 and speakers unset are taken from the trace. Throws
// RunError for a rate or a block out of range.
ReplayChoice choose_replay(const TraceSummary& summary, const RunOptions& options);

// The render of a trace, and how the replay went.
struct ReplayResult {
  Render render;
  std::size_t calls = 0;
  std::size_t different = 0;  // calls whose result is not the traced one
  std::string first_difference;
};

// Replays into the sink (interleaved floats) as render_scene does, in `choice`. Throws
// RunError or TraceError.
ReplayResult replay_trace(const TraceSource& source, const TraceSummary& summary,
                          const ReplayChoice& choice, const RunOptions& options,
                          const std::string& provider_override);

// The subcommands; they print their own report and return the exit status. check is given
// the file already opened and its first bytes (a FIFO is read once).
int replay_command(const std::string& trace_path, const ReplayOptions& o);
int check_trace_command(const std::string& name, std::istream& in, std::string head);

}  // namespace k3dplay
