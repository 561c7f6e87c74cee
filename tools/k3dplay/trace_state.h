// What a TraceReader keeps while it reads, and how it takes each kind of line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "entry/k3d_api.h"
#include "tools/k3dplay/trace_reader.h"
#include "tools/k3dplay/trace_values.h"

namespace k3dplay {

namespace tracing {

// The longest line a reader takes: a PCM line of the longest data a replay stands in for, in
// base64, and then some.
constexpr std::size_t kMaxLineBytes = std::size_t{kMaxStandInBytes} / 3 * 4 + (1u << 20);
// Call sites a compact trace may name.
constexpr double kMaxSite = 65535;

// What a site of compact call lines repeats.
struct Site {
  int provider = 0, entry = 0;
  std::uint64_t thread = 0;
  std::vector<TraceValue> args;
  TraceValue result;
};

}  // namespace tracing

struct TraceReader::State {
  using json = nlohmann::json;
  using Site = tracing::Site;

  std::istream& in;
  std::string name;
  bool keep_pcm;
  std::string buffer;       // read from `in`, not yet taken as lines
  std::size_t taken = 0;    // of `buffer`, the lines given
  std::size_t scanned = 0;  // of `buffer`, looked through for a line's end
  bool eof = false;
  TraceHeader header;
  std::size_t number = 0;  // of the line last read
  TraceCall call;
  TraceChange change;
  std::string damage;
  bool ended = false, closed = false;
  std::map<std::uint32_t, std::vector<unsigned char>> pcm;
  std::map<std::uint32_t, std::pair<std::uint32_t, std::uint64_t>> pcm_seen;  // length, FNV-1a
  std::map<int, Site> sites;
  // The data each sample was last given: its length, for the content that replaces it.
  std::map<std::string, std::uint32_t> sample_length;
  // Times: the first call's and the latest so far, with their lines.
  bool timed = false;
  std::uint32_t first_ms = 0, latest_ms = 0;
  std::size_t first_line = 0, latest_line = 0;
  unsigned step = 0;
  std::vector<TraceOutput> outputs;

  State(std::istream& i, const std::string& n, bool k, std::string head)
      : in(i), name(n), keep_pcm(k), buffer(std::move(head)) {}

  // The next line without its end; false at the end of the stream. A line longer than a
  // reader takes is given cut at that length (and then fails to parse).
  bool getline(std::string& line);

  [[noreturn]] void refuse(const std::string& why) const;

  // The time of a call or a record that goes with one, checked against those before it. One
  // thread's lines may go back too: a call the application makes from a callback that an
  // entry made returns, and is written, before that entry.
  void timed_at(std::uint32_t ms);

  std::string read_pcm(const json& j);

  // A descriptor whose data a replay cannot hand over as it was: refused, naming the line.
  void check_descriptor(const std::string& entry, const TraceValue& d);

  std::string read_change(const json& j);

  void read_output(const json& j);

  // A compact line's call: its site's, with what the line changes.
  std::string read_compact(const json& j, TraceCall& c);

  // A full line's call; with a site, it defines the site.
  std::string read_full(const json& j, TraceCall& c);

  // Why a call line is not one, or "".
  std::string read_call(const json& j);
};

}  // namespace k3dplay
