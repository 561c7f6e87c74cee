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

namespace k3dplay {

namespace {

using nlohmann::json;

// Argument kinds by C++ type.
template <class T>
constexpr char kind_of() {
  if constexpr (std::is_same_v<T, void>)
    return 'n';
  else if constexpr (std::is_same_v<T, S32>)
    return 'i';
  else if constexpr (std::is_same_v<T, U32>)
    return 'u';
  else if constexpr (std::is_same_v<T, std::intptr_t>)
    return 'l';
  else if constexpr (std::is_same_v<T, float>)
    return 'f';
  else if constexpr (std::is_same_v<T, void*>)
    return 'h';
  else if constexpr (std::is_same_v<T, K3D_EOS_CALLBACK>)
    return 'c';
  else if constexpr (std::is_same_v<T, const void*>)
    return 'v';
  else if constexpr (std::is_same_v<T, const K3DSampleInfo*>)
    return 'd';
  else if constexpr (std::is_same_v<T, float*>)
    return 'o';
  else if constexpr (std::is_same_v<T, const char*>)
    return 's';
  else
    static_assert(sizeof(T) == 0, "an argument type the trace does not know");
}

template <class R, class... A>
std::string signature_of(R (*)(A...)) {
  return std::string{kind_of<A>()...} + '>' + kind_of<R>();
}

struct EntryInfo {
  std::vector<std::string> names;
  std::vector<std::string> signatures;
  std::map<std::string, int> index;
};

const EntryInfo& entries() {
  static const EntryInfo info = [] {
    EntryInfo e;
#define K3D_READER_SKIP(...)
#define K3D_READER_ENTRY(entry, member)               \
  e.index[#entry] = static_cast<int>(e.names.size()); \
  e.names.push_back(#entry);                          \
  e.signatures.push_back(signature_of(static_cast<entry##_fn>(nullptr)));
    K3D_AUDIO_SERVICES(K3D_READER_SKIP, K3D_READER_SKIP, K3D_READER_ENTRY)
    K3D_SAMPLE_SERVICES(K3D_READER_SKIP, K3D_READER_SKIP, K3D_READER_ENTRY)
#undef K3D_READER_ENTRY
#undef K3D_READER_SKIP
    return e;
  }();
  return info;
}

bool is_handle_text(const std::string& s) {
  if (s.size() < 3 || s.size() > 18 || s[0] != '0' || s[1] != 'x') return false;
  for (std::size_t i = 2; i < s.size(); ++i)
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

bool whole(const json& j, double lo, double hi) {
  if (!j.is_number()) return false;
  const double v = j.get<double>();
  return std::isfinite(v) && v == std::floor(v) && v >= lo && v <= hi;
}

// A sample descriptor: its numbers, its data pointer and the id of the PCM stored with it.
std::string take_descriptor(const json& j, TraceValue& v) {
  if (!j.is_object()) return "not a sample descriptor";
  static const char* const ints[] = {trace_key::FORMAT, trace_key::BITS, trace_key::CHANNELS};
  static const char* const naturals[] = {trace_key::LENGTH, trace_key::RATE};
  for (const char* f : ints)
    if (!j.contains(f) || !whole(j[f], INT32_MIN, INT32_MAX))
      return std::string("a sample descriptor without its ") + f;
  for (const char* f : naturals)
    if (!j.contains(f) || !whole(j[f], 0, UINT32_MAX))
      return std::string("a sample descriptor without its ") + f;
  const char* const data = trace_key::DATA;
  if (!j.contains(data) || !(j[data].is_null() || (j[data].is_string() && is_handle_text(j[data]))))
    return "a sample descriptor without its data pointer";
  v.kind = TraceValue::Object;
  for (const char* f : ints) v.fields[f] = j[f].get<double>();
  for (const char* f : naturals) v.fields[f] = j[f].get<double>();
  v.data = j[data].is_null() ? "" : j[data].get<std::string>();
  if (j.contains(trace_key::PCM)) {
    if (!whole(j[trace_key::PCM], 1, UINT32_MAX)) return "a sample descriptor with a bad pcm id";
    v.fields[trace_key::PCM] = j[trace_key::PCM].get<double>();
  }
  return "";
}

// Why the value does not fit the kind, or "".
std::string take(const json& j, char kind, TraceValue& v) {
  if (j.is_null()) {
    v.kind = TraceValue::Null;
    switch (kind) {
      case 'h':
      case 'c':
      case 'v':
      case 'd':
      case 'o':
      case 's':
      case 'n': return "";
      default: return "null where a number belongs";
    }
  }
  switch (kind) {
    case 'i':
      if (!whole(j, INT32_MIN, INT32_MAX)) return "not a 32-bit integer";
      break;
    case 'u':
      if (!whole(j, 0, UINT32_MAX)) return "not an unsigned 32-bit integer";
      break;
    case 'l':
      if (!whole(j, -9.3e18, 1.9e19)) return "not an integer";
      break;
    case 'f':
    case 'o':
      if (j.is_string()) {
        const auto s = j.get<std::string>();
        if (s != "nan" && s != "inf" && s != "-inf") return "not a float";
        v.kind = TraceValue::Text;
        v.text = s;
        return "";
      }
      if (!j.is_number()) return "not a float";
      break;
    case 'h':
    case 'c':
      if (!j.is_string() || !is_handle_text(j.get<std::string>())) return "not a handle";
      v.kind = TraceValue::Text;
      v.text = j.get<std::string>();
      return "";
    case 's':
      if (!j.is_string()) return "not a string";
      v.kind = TraceValue::Text;
      v.text = j.get<std::string>();
      return "";
    case 'v':
      if (j.is_string() && is_handle_text(j.get<std::string>())) {
        v.kind = TraceValue::Text;
        v.text = j.get<std::string>();
        return "";
      }
      if (!j.is_object() || j.size() != 1 || !j.contains(trace_key::U32_VALUE) ||
          !whole(j[trace_key::U32_VALUE], 0, UINT32_MAX))
        return "not a preference value";
      v.kind = TraceValue::Object;
      v.fields[trace_key::U32_VALUE] = j[trace_key::U32_VALUE].get<double>();
      return "";
    case 'd': return take_descriptor(j, v);
    case 'n': return "a result where the entry returns nothing";
    default: return "an unknown kind";
  }
  v.kind = TraceValue::Number;
  v.number = j.get<double>();
  return "";
}

bool decode_base64(const std::string& in, std::vector<unsigned char>& out) {
  if (in.size() % 4) return false;
  out.clear();
  out.reserve(in.size() / 4 * 3);
  const auto digit = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  for (std::size_t i = 0; i < in.size(); i += 4) {
    int d[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = in[i + static_cast<std::size_t>(k)];
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        d[k] = 0;
        ++pad;
      } else {
        if (pad) return false;
        d[k] = digit(c);
        if (d[k] < 0) return false;
      }
    }
    const unsigned v = static_cast<unsigned>(d[0] << 18 | d[1] << 12 | d[2] << 6 | d[3]);
    out.push_back(static_cast<unsigned char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<unsigned char>(v >> 8 & 0xFF));
    if (pad < 1) out.push_back(static_cast<unsigned char>(v & 0xFF));
  }
  return true;
}

std::uint64_t fnv1a(const std::vector<unsigned char>& b) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : b) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

std::string seconds_text(double ms) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f s", ms / 1000.0);
  return b;
}

// A line's text in a message: escaped, and not the whole of a long one.
std::string quoted(const std::string& s) {
  return "\"" + printable(s.size() > 64 ? s.substr(0, 64) + "..." : s) + "\"";
}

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

}  // namespace

struct TraceReader::State {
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
  bool getline(std::string& line) {
    for (;;) {
      const std::size_t at = buffer.find('\n', scanned);
      scanned = buffer.size();
      if (at != std::string::npos || eof || buffer.size() - taken > kMaxLineBytes) {
        if (taken == buffer.size() && eof) return false;
        const std::size_t end =
            at != std::string::npos ? at : std::min(buffer.size(), taken + kMaxLineBytes);
        line.assign(buffer, taken, end - taken);
        taken = scanned = at != std::string::npos ? at + 1 : end;
        if (at == std::string::npos && !eof) {
          // An overlong line ends the reading: it cannot be a trace's.
          buffer.clear();
          taken = scanned = 0;
          eof = true;
          line += " ";
        }
        return true;
      }
      if (taken) {
        buffer.erase(0, taken);
        scanned -= taken;
        taken = 0;
      }
      char chunk[65536];
      in.read(chunk, sizeof chunk);
      const auto got = static_cast<std::size_t>(in.gcount());
      buffer.append(chunk, got);
      if (got < sizeof chunk) eof = true;
    }
  }

  [[noreturn]] void refuse(const std::string& why) const {
    throw TraceError(printable(name) + ": line " + std::to_string(number) + ": " + why);
  }

  // The time of a call or a record that goes with one, checked against those before it. One
  // thread's lines may go back too: a call the application makes from a callback that an
  // entry made returns, and is written, before that entry.
  void timed_at(std::uint32_t ms) {
    if (!timed) {
      timed = true;
      first_ms = latest_ms = ms;
      first_line = latest_line = number;
    } else if (ms > latest_ms) {
      if (ms - latest_ms > kMaxTraceMs)
        refuse("a gap of " + seconds_text(ms - latest_ms) + " after line " +
               std::to_string(latest_line) + ", longer than the " + seconds_text(kMaxTraceMs) +
               " a replay renders");
      if (ms - first_ms > kMaxTraceMs)
        refuse("a call " + seconds_text(ms - first_ms) + " after the first (line " +
               std::to_string(first_line) + "), later than the " + seconds_text(kMaxTraceMs) +
               " a replay renders");
      latest_ms = ms;
      latest_line = number;
    } else if (latest_ms - ms > kMaxThreadSkewMs) {
      refuse("time " + std::to_string(ms) + " ms goes back " + seconds_text(latest_ms - ms) +
             " from line " + std::to_string(latest_line) + "'s");
    }
  }

  std::string read_pcm(const json& j) {
    using namespace trace_key;
    if (!whole(j[PCM], 1, UINT32_MAX)) return "a pcm line with a bad id";
    const auto id = j[PCM].get<std::uint32_t>();
    if (pcm_seen.count(id)) return "pcm " + std::to_string(id) + " given twice";
    if (!j.contains(LENGTH) || !whole(j[LENGTH], 0, UINT32_MAX) || !j.contains(BASE64) ||
        !j[BASE64].is_string())
      return "a pcm line without its length or data";
    std::vector<unsigned char> bytes;
    if (!decode_base64(j[BASE64].get_ref<const std::string&>(), bytes))
      return "pcm data that is not base64";
    if (bytes.size() != j[LENGTH].get<double>()) return "pcm data of another length than it says";
    const std::uint64_t hash = fnv1a(bytes);
    if (j.contains(FNV1A)) {
      char hex[17];
      std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
      if (!j[FNV1A].is_string() || j[FNV1A].get<std::string>() != hex)
        return "pcm data whose checksum does not match";
    }
    pcm_seen[id] = {static_cast<std::uint32_t>(bytes.size()), hash};
    if (keep_pcm) pcm[id] = std::move(bytes);
    return "";
  }

  // A descriptor whose data a replay cannot hand over as it was: refused, naming the line.
  void check_descriptor(const std::string& entry, const TraceValue& d) {
    if (d.kind != TraceValue::Object) return;
    const auto length = static_cast<std::uint32_t>(d.fields.at(trace_key::LENGTH));
    if (d.has(trace_key::PCM)) {
      const auto id = static_cast<std::uint32_t>(d.fields.at(trace_key::PCM));
      const auto found = pcm_seen.find(id);
      if (found == pcm_seen.end())
        refuse(entry + ": pcm " + std::to_string(id) + " not given before");
      if (found->second.first != length)
        refuse(entry + ": a descriptor of " + std::to_string(length) + " bytes whose pcm " +
               std::to_string(id) + " holds " + std::to_string(found->second.first));
    } else if (!d.data.empty() && length > kMaxStandInBytes) {
      refuse(entry + ": a descriptor of " + std::to_string(length) +
             " bytes whose data the trace did not store, more than the " +
             std::to_string(kMaxStandInBytes >> 20) + " MB of silence a replay stands in");
    }
  }

  std::string read_change(const json& j) {
    using namespace trace_key;
    if (!j[CHANGED].is_string() || !is_handle_text(j[CHANGED].get<std::string>()))
      return "a changed-content line without its sample";
    if (!j.contains(TIME) || !whole(j[TIME], 0, UINT32_MAX))
      return "a changed-content line without its time";
    if (!j.contains(PCM) || !whole(j[PCM], 1, UINT32_MAX))
      return "a changed-content line without its pcm";
    change = {};
    change.line = number;
    change.ms = j[TIME].get<std::uint32_t>();
    change.sample = j[CHANGED].get<std::string>();
    change.pcm = j[PCM].get<std::uint32_t>();
    const auto found = pcm_seen.find(change.pcm);
    if (found == pcm_seen.end()) refuse("pcm " + std::to_string(change.pcm) + " not given before");
    const auto sample = sample_length.find(change.sample);
    if (sample == sample_length.end())
      refuse("changed content of sample " + change.sample + ", which set-data gave no data");
    if (sample->second != found->second.first)
      refuse("changed content of sample " + change.sample + ": pcm " + std::to_string(change.pcm) +
             " holds " + std::to_string(found->second.first) + " bytes, its data " +
             std::to_string(sample->second));
    timed_at(change.ms);
    return "";
  }

  void read_output(const json& j) {
    using namespace trace_key;
    TraceOutput o;
    o.line = number;
    const auto natural = [&](const char* key) -> unsigned {
      return j.contains(key) && whole(j[key], 0, UINT32_MAX) ? j[key].get<unsigned>() : 0;
    };
    if (whole(j[OUTPUT], 0, static_cast<double>(header.providers.size()) - 1))
      o.provider = j[OUTPUT].get<int>();
    o.rate = natural(RATE);
    o.bits = natural(BITS);
    o.channels = natural(CHANNELS);
    if (j.contains(SPEAKERS) && j[SPEAKERS].is_string())
      o.speakers = j[SPEAKERS].get<std::string>();
    if (j.contains(SOURCE) && j[SOURCE].is_string()) o.source = j[SOURCE].get<std::string>();
    // Only the last ones matter to a replay; an application that activates without end
    // does not grow the list.
    if (outputs.size() >= 256) outputs.erase(outputs.begin());
    outputs.push_back(std::move(o));
  }

  // A compact line's call: its site's, with what the line changes.
  std::string read_compact(const json& j, TraceCall& c) {
    using namespace trace_key;
    const auto found = sites.find(j[SITE].get<int>());
    if (found == sites.end()) return "a call of site " + j[SITE].dump() + ", not defined before";
    Site& site = found->second;
    c.provider = site.provider;
    c.entry = site.entry;
    c.thread = site.thread;
    const EntryInfo& info = entries();
    const std::string& sig = info.signatures[static_cast<std::size_t>(c.entry)];
    const std::size_t arity = sig.find('>');
    const std::string& e = info.names[static_cast<std::size_t>(c.entry)];
    if (j.contains(ARGS)) {
      if (!j[ARGS].is_array() || arity == 0 || j[ARGS].size() != arity - 1)
        return e + " with other than " + std::to_string(arity) + " arguments";
      for (std::size_t i = 1; i < arity; ++i) {
        if (sig[i] == 'd') return e + ": a descriptor in a compact line";
        const std::string why = take(j[ARGS][i - 1], sig[i], site.args[i]);
        if (!why.empty()) return e + " argument " + std::to_string(i + 1) + ": " + why;
      }
    }
    if (j.contains(RESULT)) {
      const std::string why = take(j[RESULT], sig[arity + 1], site.result);
      if (!why.empty()) return e + " result: " + why;
    }
    c.args = site.args;
    c.result = site.result;
    return "";
  }

  // A full line's call; with a site, it defines the site.
  std::string read_full(const json& j, TraceCall& c) {
    using namespace trace_key;
    if (!j.contains(PROVIDER) ||
        !whole(j[PROVIDER], 0, static_cast<double>(header.providers.size()) - 1))
      return "a call without a provider of the header's";
    if (!j.contains(ENTRY) || !j[ENTRY].is_string()) return "a call without its entry";
    const EntryInfo& info = entries();
    const auto found = info.index.find(j[ENTRY].get<std::string>());
    if (found == info.index.end()) return "an unknown entry " + quoted(j[ENTRY].get<std::string>());
    const std::string& sig = info.signatures[static_cast<std::size_t>(found->second)];
    const std::size_t arity = sig.find('>');
    const std::string& e = found->first;
    if (!j.contains(ARGS) || !j[ARGS].is_array() || j[ARGS].size() != arity)
      return e + " with other than " + std::to_string(arity) + " arguments";
    c.provider = j[PROVIDER].get<int>();
    c.entry = found->second;
    if (j.contains(THREAD)) {
      if (!whole(j[THREAD], 0, 1.8e19)) return "a call with a bad thread id";
      c.thread = j[THREAD].get<std::uint64_t>();
    }
    c.args.resize(arity);
    for (std::size_t i = 0; i < arity; ++i) {
      const std::string why = take(j[ARGS][i], sig[i], c.args[i]);
      if (!why.empty()) return e + " argument " + std::to_string(i + 1) + ": " + why;
    }
    if (!j.contains(RESULT)) return "a call without its result";
    const std::string why = take(j[RESULT], sig[arity + 1], c.result);
    if (!why.empty()) return e + " result: " + why;
    if (j.contains(SITE)) {
      Site& site = sites[j[SITE].get<int>()];
      site.provider = c.provider;
      site.entry = c.entry;
      site.thread = c.thread;
      site.args = c.args;
      site.result = c.result;
    }
    return "";
  }

  // Why a call line is not one, or "".
  std::string read_call(const json& j) {
    using namespace trace_key;
    const bool compact = j.contains(SITE) && !j.contains(ENTRY);
    if (j.contains(SITE) && !whole(j[SITE], 0, kMaxSite)) return "a call with a bad site";
    TraceCall c;
    c.line = number;
    if (j.contains(TIME)) {
      if (!whole(j[TIME], 0, UINT32_MAX)) return "a call without its time";
      c.ms = j[TIME].get<std::uint32_t>();
    } else {
      // A compact line without a time is at the time of the call before it.
      if (!compact || !timed) return "a call without its time";
      c.ms = call.ms;
    }
    const std::string why = compact ? read_compact(j, c) : read_full(j, c);
    if (!why.empty()) return why;
    const EntryInfo& info = entries();
    const std::string& e = info.names[static_cast<std::size_t>(c.entry)];
    const std::string& sig = info.signatures[static_cast<std::size_t>(c.entry)];
    for (std::size_t i = 0; i < c.args.size(); ++i)
      if (sig[i] == 'd') check_descriptor(e, c.args[i]);
    timed_at(c.ms);
    if (e == "K3D_set_3D_sample_data" && c.args[0].kind == TraceValue::Text) {
      const TraceValue& d = c.args[1];
      if (c.result.kind == TraceValue::Number && c.result.number == 1 &&
          d.kind == TraceValue::Object && d.has(PCM))
        sample_length[c.args[0].text] = static_cast<std::uint32_t>(d.fields.at(LENGTH));
      else
        sample_length.erase(c.args[0].text);
    }
    call = std::move(c);
    return "";
  }
};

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
