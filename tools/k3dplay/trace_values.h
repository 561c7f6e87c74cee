// A trace's values as the reader takes them: each entry's argument kinds, and a JSON value
// checked against the kind it stands for.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/k3dplay/trace_reader.h"

namespace k3dplay::tracing {

using nlohmann::json;

struct EntryInfo {
  std::vector<std::string> names;
  std::vector<std::string> signatures;
  std::map<std::string, int> index;
};

// Every entry's name, signature (argument kinds) and index.
const EntryInfo& entries();
bool is_handle_text(const std::string& s);
// A number in lo..hi with no fraction.
bool whole(const json& j, double lo, double hi);
// Why the value does not fit the kind, or "".
std::string take(const json& j, char kind, TraceValue& v);
bool decode_base64(const std::string& in, std::vector<unsigned char>& out);
std::uint64_t fnv1a(const std::vector<unsigned char>& b);

}  // namespace k3dplay::tracing
