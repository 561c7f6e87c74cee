// k3dplay's replay on arbitrary bytes: the reader, the handle map and the module loaded on the
// host's virtual clock, each input's calls made on it as `k3dplay replay` makes them. Any input
// ends in a render or in one TraceError or RunError, never in a crash, a read or write out of
// bounds (AddressSanitizer), a hang or a leak. Traces longer than a second of host time are
// left out, so that each input stays brief.
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "tools/k3dplay/replay.h"

namespace {
constexpr double kLongestSeconds = 1.0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Resident for the whole run: a module loaded and unloaded for every input would register
  // its coverage counters anew each time.
  if (!dlopen(K3D_MODULE_PATH, RTLD_NOW | RTLD_LOCAL)) {
    std::fprintf(stderr, "replay_fuzz: %s\n", dlerror());
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  k3dplay::TraceSource source;
  source.name = "fuzz";
  source.open = [&text] { return std::make_unique<std::istringstream>(text); };
  try {
    const k3dplay::TraceSummary summary = k3dplay::summarize_trace(source);
    if (summary.calls == 0 || summary.seconds() > kLongestSeconds) return 0;
    k3dplay::RunOptions options;
    options.module = K3D_MODULE_PATH;
    options.rate = 8000;
    const k3dplay::ReplayChoice choice = k3dplay::choose_replay(summary, options);
    k3dplay::replay_trace(source, summary, choice, options, "");
  } catch (const k3dplay::TraceError&) {
  } catch (const k3dplay::RunError&) {}
  return 0;
}
