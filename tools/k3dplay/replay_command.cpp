/*
 * Carries out the replay subcommand, from trace path to finished output. Options are checked
 * first, then the trace is opened in a form that can be read twice, summarised, and replayed with
 * the settings chosen from it, each rendered block going through the sink to the outputs. A trace
 * that is not a regular file is first copied to a temporary one, which lives as long as the
 * TraceSource that opens it. Results that differ from the trace bring a warning but leave the exit
 * status at 0.
 */
#include "tools/k3dplay/replay.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>

#include "tools/k3dplay/scene.h"
#include "tools/k3dplay/speakers.h"

namespace k3dplay {

namespace fs = std::filesystem;

namespace {

// A temporary file that holds what a FIFO gave, removed with the last copy of this.
class Spool {
 public:
  explicit Spool(std::string path) : path_(std::move(path)) {}
  ~Spool() { std::remove(path_.c_str()); }
  // The destructor removes the file, so a second object with the same path would delete it under
  // the first; sharing goes through a shared_ptr instead.
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The trace at `path`, to be read twice: a FIFO or a device is read once, into a temporary
// file. Throws TraceError for what is not a trace, saying what it is.
TraceSource open_trace_file(const std::string& path) {
  std::error_code ec;
  // On Linux an ifstream can open a folder and fail only when reading, so folders are caught
  // beforehand. A missing path gives false here and is reported by the open below.
  if (fs::is_directory(path, ec))
    throw TraceError(printable(path) + " is a folder, not a k3d trace");
  auto in = std::make_unique<std::ifstream>(path, std::ios::binary);
  if (!*in) throw TraceError("cannot read " + printable(path) + ": " + std::strerror(errno));
  std::string head;
  const InputKind kind = sniff_input(*in, head);
  if (const std::string problem = input_kind_problem(kind); !problem.empty())
    throw TraceError(printable(path) + ": " + problem);
  if (kind != InputKind::Trace)
    throw TraceError(printable(path) + ": line 1: not a k3d trace (no \"k3d_trace\" header)");
  TraceSource source;
  source.name = path;
  // A regular file is opened afresh from its start for each pass, so the bytes already taken by
  // sniff_input do not matter.
  if (fs::is_regular_file(path, ec)) {
    source.open = [path] { return std::make_unique<std::ifstream>(path, std::ios::binary); };
    return source;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/k3dplay-trace-XXXXXX";
  // mkstemp creates the file and writes its real name over the X characters, so name holds the
  // actual path from here on.
  const int fd = mkstemp(name.data());
  if (fd < 0)
    throw RunError("cannot make a temporary file in " + printable(name) + ": " +
                   std::strerror(errno));
  close(fd);
  // The Spool is made before the copying, so the file is removed even when the copy throws.
  auto spool = std::make_shared<Spool>(name);
  {
    std::ofstream copy(name, std::ios::binary | std::ios::trunc);
    // The head has already been taken from the stream and a FIFO cannot be rewound, so it is
    // written ahead of the rest.
    copy << head << in->rdbuf();
    if (!copy.flush())
      throw RunError("cannot write the trace to " + printable(name) + ": " + std::strerror(errno));
  }
  // The lambda owns a share of the Spool; the file goes when the last copy of this function is
  // destroyed.
  source.open = [spool]() -> std::unique_ptr<std::istream> {
    return std::make_unique<std::ifstream>(spool->path(), std::ios::binary);
  };
  return source;
}

// The replay's options from the command line's.
RunOptions replay_options(const ReplayOptions& o) {
  RunOptions options;
  // An empty name keeps RunOptions' default, the module next to the executable.
  if (!o.module.empty()) options.module = o.module;
  // Zeros are passed on deliberately: they replace the defaults of 48000 and 5, and choose_replay
  // reads them as "take it from the trace".
  options.rate = o.rate;
  options.block_ms = o.block_ms;
  // Checked before the trace is opened, so a bad option is reported without reading a long trace
  // or draining a FIFO.
  if (o.block_ms > 50) throw RunError("--block: 1..50 ms, got " + std::to_string(o.block_ms));
  if (!o.speakers.empty()) {
    options.speakers = speakers_from_name(o.speakers);
    if (!options.speakers)
      throw RunError("--speakers: unknown layout \"" + printable(o.speakers) +
                     "\" (known: " + kSpeakerNames + ")");
  }
  return options;
}

void report_replay(const ReplayResult& result, const Scene& scene, const Outputs& outputs,
                   RenderOutputs& out) {
  FILE* info = out.info();
  for (const EndReport& e : result.render.ends)
    std::fprintf(info, "end of sample: %s at %.3f s\n",
                 result.render.sources.at(e.source).name.c_str(), e.seconds);
  if (result.different)
    std::fprintf(stderr,
                 "k3dplay: warning: %zu of %zu calls gave another result than traced (first at "
                 "%s): another module or DirectSound, or threads whose timing a replay does not "
                 "repeat\n",
                 result.different, result.calls, result.first_difference.c_str());
  if (out.clipped())
    std::fprintf(stderr, "k3dplay: warning: %llu samples beyond full scale were clipped\n",
                 static_cast<unsigned long long>(out.clipped()));
  std::fprintf(info, "wrote %s (%.2f s, %s, %u Hz, %zu calls replayed, %s)%s\n",
               printable(outputs.out).c_str(), scene.duration,
               speakers_name(result.render.speakers), result.render.rate, result.calls,
               result.render.provider.c_str(), out.also().c_str());
}

}  // namespace

int replay_command(const std::string& trace_path, const ReplayOptions& o) {
  RunOptions options = replay_options(o);
  const TraceSource source = open_trace_file(trace_path);
  const TraceSummary summary = summarize_trace(source);
  // This comes before the test for no calls, so a trace damaged ahead of its first call still has
  // its damage reported.
  if (!summary.damage.empty())
    std::fprintf(stderr, "k3dplay: warning: %s: %s; replaying the %zu calls before it\n",
                 printable(trace_path).c_str(), summary.damage.c_str(), summary.calls);
  if (summary.calls == 0) throw RunError("the trace holds no call to replay");
  const ReplayChoice choice = choose_replay(summary, options);
  const Outputs& outputs = o.outputs;
  RenderOutputs out(outputs, check_outputs({{trace_path, "the trace"}}, outputs, choice.rate));
  // The sink holds a reference to out, which must therefore outlive the replay.
  options.sink = [&out](const float* block, std::size_t count) { out.write(block, count); };
  std::fprintf(out.info(), "replaying in %u ms blocks (%s), at %u Hz (%s), %s (%s)\n",
               choice.block_ms, choice.block_why.c_str(), choice.rate, choice.rate_why.c_str(),
               speakers_name(choice.speakers), choice.speakers_why.c_str());
  // The length is estimated from the span of the calls: 2.5 s at 48000 Hz gives 120000 frames.
  // What was really rendered is known only afterwards.
  const auto frames = static_cast<std::uint64_t>(std::llround(summary.seconds() * choice.rate));
  out.open(channel_count(choice.speakers), choice.rate, frames);
  const ReplayResult result = replay_trace(source, summary, choice, options, o.provider);

  // The outputs are finished from a Scene, so one is put together with just the file, the rendered
  // length and the source names.
  Scene scene;
  scene.file = trace_path;
  scene.duration = static_cast<double>(result.render.frames()) / result.render.rate;
  for (const Track& t : result.render.sources) {
    Source s;
    s.name = t.name;
    scene.sources.push_back(std::move(s));
  }
  out.finish(scene, result.render);
  report_replay(result, scene, outputs, out);
  return 0;
}

}  // namespace k3dplay
