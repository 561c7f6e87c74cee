/*
 * Turns a text trace of k3d calls, one JSON object per line, into a Trace and checks each line
 * against the real function types on the way. The service lists from the API header are expanded
 * once into a table of entry names and signature strings. The first line must be a valid header or
 * reading throws; each later line goes through read_line, which adds either stored PCM bytes or
 * one call, with arguments and result checked letter by letter against the entry's signature. The
 * first bad line ends the reading and is noted in the trace, and what came before it is kept.
 */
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

namespace k3dplay {

namespace {

using nlohmann::json;

// Argument kinds by C++ type.
template <class T>
constexpr char kind_of() {
  // The match is on the exact type, so void* and const void* get different letters. The final
  // assertion depends on T and so fires only when an unlisted type is used. A new type needs a
  // letter here and a case in take, which otherwise answers "an unknown kind".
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

// One letter per argument, then '>', then the result's letter: void(void*, S32) gives "hi>n", and
// a function without arguments that returns void gives ">n". Only the pointer's type is used, so
// callers can pass null.
template <class R, class... A>
std::string signature_of(R (*)(A...)) {
  return std::string{kind_of<A>()...} + '>' + kind_of<R>();
}

// names and signatures run in parallel, and index maps a name to its position in both. That
// position is the entry number stored in each TraceCall.
struct EntryInfo {
  std::vector<std::string> names;
  std::vector<std::string> signatures;
  std::map<std::string, int> index;
};

const EntryInfo& entries() {
  // Built on the first call and kept for the life of the program, so references handed out from it
  // stay valid.
  static const EntryInfo info = [] {
    EntryInfo e;
#define K3D_READER_SKIP(...)
// The index is taken from the size of names before the push, so it equals the position the name is
// about to get. Changing the order would shift each number by one.
#define K3D_READER_ENTRY(entry, member)               \
  e.index[#entry] = static_cast<int>(e.names.size()); \
  e.names.push_back(#entry);                          \
  e.signatures.push_back(signature_of(static_cast<entry##_fn>(nullptr)));
    // Entry numbers follow the order of these lists, audio services before sample services, so
    // they can change when the API header does. The trace itself names entries by text.
    K3D_AUDIO_SERVICES(K3D_READER_SKIP, K3D_READER_SKIP, K3D_READER_ENTRY)
    K3D_SAMPLE_SERVICES(K3D_READER_SKIP, K3D_READER_SKIP, K3D_READER_ENTRY)
#undef K3D_READER_ENTRY
#undef K3D_READER_SKIP
    return e;
  }();
  return info;
}

// "0x" and 1 to 16 hex digits, enough for a 64-bit pointer; "0x" alone is refused.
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
  static const char* const ints[] = {"format", "bits", "channels"};
  static const char* const naturals[] = {"length", "rate"};
  // contains comes before j[f] because the const operator[] of the JSON library must not be given
  // a missing key.
  for (const char* f : ints)
    if (!j.contains(f) || !whole(j[f], INT32_MIN, INT32_MAX))
      return std::string("a sample descriptor without its ") + f;
  for (const char* f : naturals)
    if (!j.contains(f) || !whole(j[f], 0, UINT32_MAX))
      return std::string("a sample descriptor without its ") + f;
  if (!j.contains("data") ||
      !(j["data"].is_null() || (j["data"].is_string() && is_handle_text(j["data"]))))
    return "a sample descriptor without its data pointer";
  // v is filled only after the required fields have passed. A null data pointer becomes empty
  // text.
  v.kind = TraceValue::Object;
  for (const char* f : ints) v.fields[f] = j[f].get<double>();
  for (const char* f : naturals) v.fields[f] = j[f].get<double>();
  v.data = j["data"].is_null() ? "" : j["data"].get<std::string>();
  // The id is optional and starts at 1. Whether that PCM exists is checked by read_line, which has
  // the trace at hand.
  if (j.contains("pcm")) {
    if (!whole(j["pcm"], 1, UINT32_MAX)) return "a sample descriptor with a bad pcm id";
    v.fields["pcm"] = j["pcm"].get<double>();
  }
  return "";
}

// Why the value does not fit the kind, or "".
std::string take(const json& j, char kind, TraceValue& v) {
  // Null fits the pointer kinds and 'n', the result of a void function; the integer and float
  // kinds refuse it.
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
    // The limits are a little wider than the signed and unsigned 64-bit ranges together, so a
    // pointer-sized value may be written either way.
    case 'l':
      if (!whole(j, -9.3e18, 1.9e19)) return "not an integer";
      break;
    case 'f':
    case 'o':
      // JSON has no notation for NaN or infinity, so these three come as text and stay text. For
      // 'o', a float*, the trace carries the float itself and not an address.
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
    // Either a pointer as hex text or an object with the single key "u32", such as {"u32": 2}; a
    // further key makes it invalid.
    case 'v':
      if (j.is_string() && is_handle_text(j.get<std::string>())) {
        v.kind = TraceValue::Text;
        v.text = j.get<std::string>();
        return "";
      }
      if (!j.is_object() || j.size() != 1 || !j.contains("u32") || !whole(j["u32"], 0, UINT32_MAX))
        return "not a preference value";
      v.kind = TraceValue::Object;
      v.fields["u32"] = j["u32"].get<double>();
      return "";
    case 'd': return take_descriptor(j, v);
    case 'n': return "a result where the entry returns nothing";
    default: return "an unknown kind";
  }
  // Reached only by the numeric kinds that broke out of the switch; the others have returned
  // already.
  v.kind = TraceValue::Number;
  v.number = j.get<double>();
  return "";
}

// Strict decoding: the length must be a multiple of 4, and line breaks or other foreign characters
// fail. Empty input gives empty output. On failure out may hold a partial result.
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
      // Padding counts only as the last one or two characters of the final group. Once one '=' is
      // seen, a digit after it fails, so "TQ=A" is refused.
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        d[k] = 0;
        ++pad;
      } else {
        if (pad) return false;
        d[k] = digit(c);
        if (d[k] < 0) return false;
      }
    }
    // Four 6-bit digits make 24 bits, cut into up to three bytes. "TWE=" gives 19, 22, 4 and a
    // padded 0, so v is 0x4D6100; with pad at 1 the bytes 4D and 61 are written.
    const unsigned v = static_cast<unsigned>(d[0] << 18 | d[1] << 12 | d[2] << 6 | d[3]);
    out.push_back(static_cast<unsigned char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<unsigned char>(v >> 8 & 0xFF));
    if (pad < 1) out.push_back(static_cast<unsigned char>(v & 0xFF));
  }
  return true;
}

// 64-bit FNV-1a: xor first, then multiply, with the unsigned product wrapping modulo 2^64.
std::uint64_t fnv1a(const std::vector<unsigned char>& b) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : b) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

// Why a line after the header is not part of a trace, or "".
std::string read_line(const std::string& text, std::size_t number, Trace& t) {
  // With exceptions turned off, a syntax error gives a discarded value instead of a throw. A blank
  // line ends up here too. The trace is changed only once a line has passed all its checks.
  const json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "not a JSON object (cut short?)";
  if (j.contains("pcm")) {
    if (!whole(j["pcm"], 1, UINT32_MAX)) return "a pcm line with a bad id";
    const auto id = j["pcm"].get<std::uint32_t>();
    if (t.pcm.count(id)) return "pcm " + std::to_string(id) + " given twice";
    if (!j.contains("length") || !whole(j["length"], 0, UINT32_MAX) || !j.contains("base64") ||
        !j["base64"].is_string())
      return "a pcm line without its length or data";
    std::vector<unsigned char> bytes;
    if (!decode_base64(j["base64"].get<std::string>(), bytes)) return "pcm data that is not base64";
    if (bytes.size() != j["length"].get<double>()) return "pcm data of another length than it says";
    if (j.contains("fnv1a")) {
      char hex[17];
      // The checksum is compared as text, so it must be 16 lower-case digits with leading zeros.
      std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv1a(bytes)));
      if (!j["fnv1a"].is_string() || j["fnv1a"].get<std::string>() != hex)
        return "pcm data whose checksum does not match";
    }
    t.pcm[id] = std::move(bytes);
    return "";
  }
  if (!j.contains("t") || !whole(j["t"], 0, UINT32_MAX)) return "a call without its time";
  if (!j.contains("p") || !whole(j["p"], 0, static_cast<double>(t.providers.size()) - 1))
    return "a call without a provider of the header's";
  if (!j.contains("e") || !j["e"].is_string()) return "a call without its entry";
  const EntryInfo& info = entries();
  const auto found = info.index.find(j["e"].get<std::string>());
  if (found == info.index.end()) return "an unknown entry \"" + j["e"].get<std::string>() + "\"";
  const std::string& sig = info.signatures[static_cast<std::size_t>(found->second)];
  // The position of '>' is the number of arguments: in "hi>n" it is 2, and the result's letter is
  // at 3.
  const std::size_t arity = sig.find('>');
  if (!j.contains("a") || !j["a"].is_array() || j["a"].size() != arity)
    return j["e"].get<std::string>() + " with other than " + std::to_string(arity) + " arguments";
  TraceCall c;
  c.line = number;
  c.ms = j["t"].get<std::uint32_t>();
  c.provider = j["p"].get<int>();
  c.entry = found->second;
  c.args.resize(arity);
  for (std::size_t i = 0; i < arity; ++i) {
    const std::string why = take(j["a"][i], sig[i], c.args[i]);
    if (!why.empty())
      return j["e"].get<std::string>() + " argument " + std::to_string(i + 1) + ": " + why;
    // PCM must stand on an earlier line than the call that uses it, so one pass over the file is
    // enough.
    if (sig[i] == 'd' && c.args[i].has("pcm") &&
        !t.pcm.count(static_cast<std::uint32_t>(c.args[i].fields["pcm"])))
      return j["e"].get<std::string>() + ": pcm " +
             std::to_string(static_cast<std::uint32_t>(c.args[i].fields["pcm"])) +
             " not given before";
  }
  // Required for void entries as well, which record it as null.
  if (!j.contains("r")) return "a call without its result";
  const std::string why = take(j["r"], sig[arity + 1], c.result);
  if (!why.empty()) return j["e"].get<std::string>() + " result: " + why;
  t.calls.push_back(std::move(c));
  return "";
}

}  // namespace

const std::vector<std::string>& trace_entry_names() { return entries().names; }
// A number outside the table, negative ones included, throws std::out_of_range.
const std::string& trace_entry_signature(int entry) {
  return entries().signatures.at(static_cast<std::size_t>(entry));
}

// A bad header throws TraceError, while a bad later line sets damage and returns the calls read so
// far. Callers must look at damage to know whether the trace is complete.
Trace read_trace(std::istream& in, const std::string& name) {
  Trace t;
  std::string line;
  if (!std::getline(in, line)) throw TraceError(name + ": line 1: empty, not a k3d trace");
  const json h = json::parse(line, nullptr, false);
  if (h.is_discarded() || !h.is_object() || !h.contains("k3d_trace"))
    throw TraceError(name + ": line 1: not a k3d trace (no \"k3d_trace\" header)");
  // The range check runs first so that the conversion to int is given a whole number that fits.
  if (!whole(h["k3d_trace"], 0, 1e9) || h["k3d_trace"].get<int>() != 1)
    throw TraceError(name + ": line 1: a trace of version " + h["k3d_trace"].dump() +
                     "; this k3dplay reads version 1");
  t.version = 1;
  if (!h.contains("providers") || !h["providers"].is_array() || h["providers"].empty() ||
      h["providers"].size() > 16)
    throw TraceError(name + ": line 1: the header lists no providers");
  for (const json& p : h["providers"]) {
    if (!p.is_string()) throw TraceError(name + ": line 1: a provider name that is not text");
    t.providers.push_back(p.get<std::string>());
  }
  // Both are optional, and a value of the wrong form is passed over without an error.
  if (h.contains("pid") && whole(h["pid"], 0, UINT32_MAX)) t.pid = h["pid"].get<std::uint32_t>();
  if (h.contains("ms") && whole(h["ms"], 0, UINT32_MAX)) t.start_ms = h["ms"].get<std::uint32_t>();
  std::size_t number = 1;
  while (std::getline(in, line)) {
    ++number;
    // A crash can leave the last line without its end; it is read like any other.
    const std::string why = read_line(line, number, t);
    if (!why.empty()) {
      t.damage = "line " + std::to_string(number) + ": " + why;
      break;
    }
  }
  // Counts the header and, when there is damage, the line that stopped the reading.
  t.lines = number;
  return t;
}

Trace read_trace_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw TraceError("cannot read " + path + ": " + std::strerror(errno));
  return read_trace(in, path);
}

// Compares the first 13 bytes exactly, so a header with spaces or another key in front is not
// recognised, though read_trace would take it. The zeroed buffer makes a missing or shorter file
// compare unequal.
bool looks_like_trace(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char head[16] = {};
  in.read(head, 13);
  return std::strncmp(head, "{\"k3d_trace\":", 13) == 0;
}

}  // namespace k3dplay
