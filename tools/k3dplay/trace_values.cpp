/*
 * Builds a table of the K3D entries with one letter per argument type, and checks JSON values
 * against those letters. The table is made on first use from the service list macros, so a
 * signature follows the entry's declared C++ type. A checked value lands in a TraceValue as null,
 * number, text or object, and failures come back as a message, with an empty string for success.
 * The base64 and hash helpers work on plain bytes and share no state with the rest.
 */
#include "tools/k3dplay/trace_values.h"

#include <cctype>
#include <cmath>
#include <cstring>

#include "entry/k3d_api.h"
#include "entry/trace_keys.h"

namespace k3dplay::tracing {

namespace {

// Argument kinds by C++ type.
template <class T>
constexpr char kind_of() {
  // The final static_assert depends on T, so it fires only for a type no branch matches: an entry
  // with a new parameter type stops the build until it has a letter here and a case in take.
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
  // The braces make a string out of the letters themselves. An entry taking (void*, float) and
  // returning S32 gives "hf>i"; one with no arguments and no result gives ">n".
  return std::string{kind_of<A>()...} + '>' + kind_of<R>();
}

// A sample descriptor: its numbers, its data pointer and the id of the PCM stored with it.
std::string take_descriptor(const json& j, TraceValue& v) {
  if (!j.is_object()) return "not a sample descriptor";
  static const char* const ints[] = {trace_key::FORMAT, trace_key::BITS, trace_key::CHANNELS};
  static const char* const naturals[] = {trace_key::LENGTH, trace_key::RATE};
  // Presence is tested before j[f], because indexing a const json object with a missing key is
  // undefined.
  for (const char* f : ints)
    if (!j.contains(f) || !whole(j[f], INT32_MIN, INT32_MAX))
      return std::string("a sample descriptor without its ") + f;
  for (const char* f : naturals)
    if (!j.contains(f) || !whole(j[f], 0, UINT32_MAX))
      return std::string("a sample descriptor without its ") + f;
  const char* const data = trace_key::DATA;
  if (!j.contains(data) || !(j[data].is_null() || (j[data].is_string() && is_handle_text(j[data]))))
    return "a sample descriptor without its data pointer";
  // From here v is written, so a bad pcm id below returns its message with v already filled in.
  v.kind = TraceValue::Object;
  for (const char* f : ints) v.fields[f] = j[f].get<double>();
  for (const char* f : naturals) v.fields[f] = j[f].get<double>();
  // Null becomes an empty string, which cannot be mistaken for a pointer, since handle text has at
  // least three characters.
  v.data = j[data].is_null() ? "" : j[data].get<std::string>();
  if (j.contains(trace_key::PCM)) {
    if (!whole(j[trace_key::PCM], 1, UINT32_MAX)) return "a sample descriptor with a bad pcm id";
    v.fields[trace_key::PCM] = j[trace_key::PCM].get<double>();
  }
  return "";
}

}  // namespace

const EntryInfo& entries() {
  static const EntryInfo info = [] {
    EntryInfo e;
#define K3D_READER_SKIP(...)
// The index is read before the name is pushed, so it equals the position of both name and
// signature. The null function pointer is never called; it only carries the type to signature_of.
#define K3D_READER_ENTRY(entry, member)               \
  e.index[#entry] = static_cast<int>(e.names.size()); \
  e.names.push_back(#entry);                          \
  e.signatures.push_back(signature_of(static_cast<entry##_fn>(nullptr)));
    // The order of these two lists fixes the indexes: audio entries come first, then sample
    // entries.
    K3D_AUDIO_SERVICES(K3D_READER_SKIP, K3D_READER_SKIP, K3D_READER_ENTRY)
    K3D_SAMPLE_SERVICES(K3D_READER_SKIP, K3D_READER_SKIP, K3D_READER_ENTRY)
#undef K3D_READER_ENTRY
#undef K3D_READER_SKIP
    return e;
  }();
  return info;
}

bool is_handle_text(const std::string& s) {
  // "0x" and one to sixteen digits, enough for a 64-bit pointer; a capital X is refused.
  if (s.size() < 3 || s.size() > 18 || s[0] != '0' || s[1] != 'x') return false;
  for (std::size_t i = 2; i < s.size(); ++i)
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

bool whole(const json& j, double lo, double hi) {
  if (!j.is_number()) return false;
  const double v = j.get<double>();
  // The test is on the value, not on how it was written: 3.0 passes and 3.5 does not.
  return std::isfinite(v) && v == std::floor(v) && v >= lo && v <= hi;
}

// Why the value does not fit the kind, or "".
std::string take(const json& j, char kind, TraceValue& v) {
  // Null is settled before the kinds are looked at, so the cases below can assume a value. Kind
  // 'n' accepts nothing but null.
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
      // The bounds lie just outside the signed and unsigned 64-bit ranges, so either way of
      // writing a pointer-sized integer passes.
      if (!whole(j, -9.3e18, 1.9e19)) return "not an integer";
      break;
    case 'f':
    case 'o':
      // JSON numbers cannot express these three, so they arrive as strings and stay text. Kind
      // 'o', a float pointer, is carried as the float itself, not as an address.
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
  // Only the numeric kinds break out of the switch to get here; the others have returned.
  v.kind = TraceValue::Number;
  v.number = j.get<double>();
  return "";
}

bool decode_base64(const std::string& in, std::vector<unsigned char>& out) {
  // A bad length leaves out untouched, while a bad character later leaves the bytes decoded so
  // far. Empty input succeeds with no bytes.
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
      // Padding counts only as the third or fourth character of the last group; elsewhere '='
      // reaches digit and is refused.
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        d[k] = 0;
        ++pad;
      } else {
        if (pad) return false;
        d[k] = digit(c);
        if (d[k] < 0) return false;
      }
    }
    // Four 6-bit digits make 24 bits, and each '=' drops one byte from the end. "TWE=" gives 19,
    // 22, 4, 0, or 0x4D6100, and with one pad yields 0x4D and 0x61.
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

}  // namespace k3dplay::tracing

namespace k3dplay {

using tracing::entries;

const std::vector<std::string>& trace_entry_names() { return entries().names; }
const std::string& trace_entry_signature(int entry) {
  // at() throws for an index outside the table, including the -1 that trace_entry_index gives for
  // an unknown name.
  return entries().signatures.at(static_cast<std::size_t>(entry));
}
int trace_entry_index(const std::string& name) {
  const auto found = entries().index.find(name);
  return found == entries().index.end() ? -1 : found->second;
}

}  // namespace k3dplay
