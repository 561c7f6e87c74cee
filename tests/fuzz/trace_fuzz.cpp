// The trace reader on arbitrary bytes: any input ends in a trace read to its end (perhaps cut
// at its damage) or in one TraceError, never in a crash, a hang or a leak.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "entry/trace_keys.h"
#include "tools/k3dplay/trace_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  try {
    k3dplay::TraceReader reader(in, "fuzz", true);
    const std::size_t providers = reader.header().providers.size();
    // What replay relies on: every call's arguments match its entry, every descriptor's PCM
    // exists and is as long as the descriptor says.
    for (k3dplay::TraceReader::Kind k; (k = reader.next()) != k3dplay::TraceReader::End;) {
      if (k == k3dplay::TraceReader::Change) {
        if (!reader.pcm(reader.change().pcm)) __builtin_trap();
        continue;
      }
      const k3dplay::TraceCall& c = reader.call();
      const std::string& sig = k3dplay::trace_entry_signature(c.entry);
      if (c.args.size() != sig.find('>')) __builtin_trap();
      if (static_cast<std::size_t>(c.provider) >= providers) __builtin_trap();
      for (const k3dplay::TraceValue& a : c.args) {
        if (!a.has(trace_key::PCM)) continue;
        const auto* pcm = reader.pcm(static_cast<std::uint32_t>(a.fields.at(trace_key::PCM)));
        if (!pcm || pcm->size() != a.fields.at(trace_key::LENGTH)) __builtin_trap();
      }
    }
  } catch (const k3dplay::TraceError&) {}
  return 0;
}
