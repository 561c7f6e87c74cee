// The trace reader on arbitrary bytes: any input ends in a trace (perhaps cut at its damage)
// or in one TraceError, never in a crash, a hang or a leak.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "tools/k3dplay/trace_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  try {
    const k3dplay::Trace t = k3dplay::read_trace(in, "fuzz");
    // What replay relies on: every call's arguments match its entry, every PCM id exists.
    for (const k3dplay::TraceCall& c : t.calls) {
      const std::string& sig = k3dplay::trace_entry_signature(c.entry);
      if (c.args.size() != sig.find('>')) __builtin_trap();
      if (static_cast<std::size_t>(c.provider) >= t.providers.size()) __builtin_trap();
      for (const k3dplay::TraceValue& a : c.args)
        if (a.has("pcm") && !t.pcm.count(static_cast<std::uint32_t>(a.fields.at("pcm"))))
          __builtin_trap();
    }
  } catch (const k3dplay::TraceError&) {}
  return 0;
}
