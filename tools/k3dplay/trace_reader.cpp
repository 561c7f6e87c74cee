#include "tools/k3dplay/trace_reader.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "entry/k3d_api.h"
#include "entry/trace_keys.h"
#include "tools/k3dplay/printable.h"
#include "tools/k3dplay/trace_state.h"

namespace k3dplay {

using nlohmann::json;
using tracing::entries;
using tracing::fnv1a;
using tracing::whole;

const std::vector<std::string>& trace_entry_names() { return entries().names; }
const std::string& trace_entry_signature(int entry) {
  return entries().signatures.at(static_cast<std::size_t>(entry));
}
int trace_entry_index(const std::string& name) {
  const auto found = entries().index.find(name);
  return found == entries().index.end() ? -1 : found->second;
}

TraceReader::TraceReader(std::istream& in, const std::string& name, bool keep_pcm, std::string head)
    : s_(std::make_unique<State>(in, name, keep_pcm, std::move(head))) {
  using namespace trace_key;
  const std::string at = printable(name) + ": line 1: ";
  std::string line;
  if (!s_->getline(line)) throw TraceError(at + "empty, not a k3d trace");
  s_->number = 1;
  // An editor may have put a byte-order mark before it.
  if (line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
  const json h = json::parse(line, nullptr, false);
  if (h.is_discarded() || !h.is_object() || !h.contains(HEADER))
    throw TraceError(at + "not a k3d trace (no \"k3d_trace\" header)");
  if (!whole(h[HEADER], 1, 2))
    throw TraceError(at + "a trace of version " + printable(h[HEADER].dump()) +
                     "; this k3dplay reads versions 1 and 2");
  TraceHeader& t = s_->header;
  t.version = h[HEADER].get<int>();
  if (!h.contains(PROVIDERS) || !h[PROVIDERS].is_array() || h[PROVIDERS].empty() ||
      h[PROVIDERS].size() > 16)
    throw TraceError(at + "the header lists no providers");
  for (const json& p : h[PROVIDERS]) {
    if (!p.is_string()) throw TraceError(at + "a provider name that is not text");
    t.providers.push_back(p.get<std::string>());
  }
  if (h.contains(PID) && whole(h[PID], 0, UINT32_MAX)) t.pid = h[PID].get<std::uint32_t>();
  if (h.contains(LOAD_MS) && whole(h[LOAD_MS], 0, UINT32_MAX))
    t.start_ms = h[LOAD_MS].get<std::uint32_t>();
}

TraceReader::~TraceReader() = default;

const TraceHeader& TraceReader::header() const { return s_->header; }
const TraceCall& TraceReader::call() const { return s_->call; }
const TraceChange& TraceReader::change() const { return s_->change; }
const std::vector<unsigned char>* TraceReader::pcm(std::uint32_t id) const {
  const auto found = s_->pcm.find(id);
  return found == s_->pcm.end() ? nullptr : &found->second;
}
std::size_t TraceReader::pcm_count() const { return s_->pcm_seen.size(); }
std::uint64_t TraceReader::pcm_fnv1a(std::uint32_t id) const {
  const auto found = s_->pcm_seen.find(id);
  return found == s_->pcm_seen.end() ? 0 : found->second.second;
}
const std::string& TraceReader::damage() const { return s_->damage; }
std::size_t TraceReader::lines() const { return s_->number; }
unsigned TraceReader::step_ms() const { return s_->step; }
const std::vector<TraceOutput>& TraceReader::outputs() const { return s_->outputs; }
bool TraceReader::closed() const { return s_->closed; }

TraceReader::Kind TraceReader::next() {
  using namespace trace_key;
  State& s = *s_;
  std::string line;
  while (!s.ended && s.getline(line)) {
    ++s.number;
    // A crash can leave the last line without its end; it is read like any other.
    const json j = json::parse(line, nullptr, false);
    std::string why;
    Kind kind = End;
    if (j.is_discarded() || !j.is_object()) {
      why = "not a JSON object (cut short?)";
    } else if (j.contains(PCM) && !j.contains(ENTRY) && !j.contains(CHANGED)) {
      why = s.read_pcm(j);
    } else if (j.contains(CHANGED)) {
      why = s.read_change(j);
      kind = Change;
    } else if (j.contains(OUTPUT)) {
      s.read_output(j);
    } else if (j.contains(END)) {
      if (j.contains(STEP) && whole(j[STEP], 1, 1e9) &&
          (!s.step || j[STEP].get<unsigned>() < s.step))
        s.step = j[STEP].get<unsigned>();
      s.closed = true;
    } else if (j.contains(STEP)) {
      if (whole(j[STEP], 1, 1e9) && (!s.step || j[STEP].get<unsigned>() < s.step))
        s.step = j[STEP].get<unsigned>();
    } else if (j.contains(UPTO)) {
      // Where a flush ended: nothing for a reader to do.
    } else if (j.contains(TIME) || j.contains(ENTRY) || j.contains(SITE) || j.contains(ARGS)) {
      why = s.read_call(j);
      kind = Call;
    }
    // Any other object is a record this reader does not know: skipped.
    if (!why.empty()) {
      s.damage = "line " + std::to_string(s.number) + ": " + why;
      s.ended = true;
      return End;
    }
    if (kind != End) return kind;
  }
  s.ended = true;
  return End;
}

InputKind sniff_input(std::istream& in, std::string& head) {
  head.assign(512, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  std::size_t i = head.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  if (head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0x1F &&
      static_cast<unsigned char>(head[1]) == 0x8B)
    return InputKind::Gzip;
  // What starts as a trace is one, whatever damage follows (the reader names its line).
  std::size_t k = i;
  while (k < head.size() && std::isspace(static_cast<unsigned char>(head[k]))) ++k;
  if (k < head.size() && head[k] == '{') {
    ++k;
    while (k < head.size() && std::isspace(static_cast<unsigned char>(head[k]))) ++k;
    if (head.compare(k, 11, "\"k3d_trace\"") == 0) return InputKind::Trace;
    // A JSON object is a scene, whatever follows: the scene reader names a bad byte's place.
    return InputKind::Scene;
  }
  for (const char ch : head) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0 || (c < 0x20 && c != '\n' && c != '\r' && c != '\t')) return InputKind::Binary;
  }
  while (i < head.size() && std::isspace(static_cast<unsigned char>(head[i]))) ++i;
  if (i == head.size()) return InputKind::Empty;
  return InputKind::Scene;
}

std::string input_kind_problem(InputKind kind) {
  switch (kind) {
    case InputKind::Empty: return "an empty file, neither a scene nor a k3d trace";
    case InputKind::Gzip: return "a gzip file: unpack it first (gunzip)";
    case InputKind::Binary: return "binary data, neither a scene (JSON) nor a k3d trace";
    default: return "";
  }
}

}  // namespace k3dplay
