// The traced calls made again: each entry's arguments rebuilt from the trace, the handles the
// trace names mapped to the replay's, and what the module answers compared with the trace.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "entry/k3d_api.h"
#include "host/k3d_client.h"
#include "tools/k3dplay/trace_reader.h"

namespace k3dplay::replaying {

// What the replay keeps while it runs: the handle map and the storage arguments point into.
struct Context {
  std::map<std::string, void*> handles;  // traced handle -> the replay's
  // A handle the trace never got from the module stands for a foreign one: this address is
  // none of the module's either.
  unsigned char foreign[64] = {};
  const TraceReader* reader = nullptr;
  // The data samples are given, one buffer for each traced address and content, kept while the
  // module may read it: a buffer the application changed after set-data is changed in place,
  // as the application's was. Data the trace did not store has silence of its length.
  using DataKey = std::tuple<std::string, std::uint32_t, std::uint32_t>;  // address, pcm, length
  std::map<DataKey, std::vector<unsigned char>> data;
  std::optional<DataKey> last_data;  // the last descriptor's
  U32 preference = 0, unknown_preference = 0;
  K3DSampleInfo info{};
  float outs[8] = {};
};

struct Outcome {
  bool differs = false;
  void* handle = nullptr;  // a handle result
};

// A traced float ("inf", "-inf" and "nan" are text).
float float_of(const TraceValue& v);

using Dispatch = std::function<Outcome(const K3DClient&, const TraceCall&, Context&)>;
// One per entry, in the order of trace_entry_names.
const std::vector<Dispatch>& dispatch_table();
int entry_index(const char* name);

// Where the module's end-of-sample callbacks go while it is set: (user, host microseconds).
extern std::mutex ends_mutex;
extern std::vector<std::pair<U32, std::uint64_t>>* ends_seen;

}  // namespace k3dplay::replaying
