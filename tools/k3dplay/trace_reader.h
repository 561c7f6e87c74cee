// Reads a call trace as the module writes it with K3D_TRACE (JSON Lines, version 1; README,
// "When something sounds wrong"). Every line is checked against the entry it names: its
// arguments' number and kinds, the PCM it refers to. A first line that is not a trace header
// of this version is refused; damage further on (a line cut by a crash, a bad line) ends the
// trace there, with the reason kept so that the caller can warn.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace k3dplay {

class TraceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TraceValue {
  enum Kind { Null, Number, Text, Object };
  Kind kind = Null;
  double number = 0;  // Number
  std::string text;   // Text: a handle "0x...", or "nan", "inf", "-inf", or a string result
  // Object: a sample descriptor, or {"u32": N} for what a preference pointer pointed at.
  std::map<std::string, double> fields;
  std::string data;  // a descriptor's data pointer as traced ("" for null)
  bool has(const char* f) const { return fields.count(f) != 0; }
};

struct TraceCall {
  std::size_t line = 0;
  std::uint32_t ms = 0;  // host milliseconds when the call began
  int provider = 0;      // index into Trace::providers
  int entry = 0;         // index into trace_entry_names()
  std::vector<TraceValue> args;
  TraceValue result;
};

struct Trace {
  int version = 0;
  std::uint32_t pid = 0;
  std::uint32_t start_ms = 0;
  std::vector<std::string> providers;
  std::vector<TraceCall> calls;
  std::map<std::uint32_t, std::vector<unsigned char>> pcm;  // by id
  std::string damage;  // "line N: why" when the trace ended early; "" when whole
  std::size_t lines = 0;
};

// Every entry a trace may name, in the module's table order.
const std::vector<std::string>& trace_entry_names();
// The kinds of an entry's arguments and result, one letter each: i S32, u U32, l a pointer-
// sized integer, f float, h handle, c callback, v preference value, d sample descriptor,
// o float written by the module, s text, n nothing.
const std::string& trace_entry_signature(int entry);  // arguments, then '>' and the result

// Throws TraceError ("NAME: line N: why") when the header is missing, of another version or
// damaged. `name` is for messages.
Trace read_trace(std::istream& in, const std::string& name);
Trace read_trace_file(const std::string& path);
// Whether a file starts as a trace does (for `check`, which also reads scenes).
bool looks_like_trace(const std::string& path);

}  // namespace k3dplay
