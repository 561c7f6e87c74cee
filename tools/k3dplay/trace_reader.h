// Reads a call trace as the module writes it with K3D_TRACE (JSON Lines, versions 1 and 2;
// docs/diagnostics.md), one record at a time, so that a trace of any length
// is read in the memory its PCM buffers take. Every line is checked against the entry it
// names: its arguments' number and kinds, the PCM it refers to and whether that PCM holds what
// the descriptor says. A first line that is not a trace header of a known version, and a line
// that is whole but cannot be replayed (a time far out of order or beyond a render's length, a
// descriptor whose length is not its stored data's), refuse the trace: TraceError, naming the
// line. Damage
// (a line cut by a crash, a bad line) ends the trace there, with the reason kept so that the
// caller can warn.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <optional>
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
  std::uint32_t ms = 0;      // host milliseconds when the call began
  int provider = 0;          // index into TraceHeader::providers
  int entry = 0;             // index into trace_entry_names()
  std::uint64_t thread = 0;  // the calling thread's id; 0 when the trace does not say
  std::vector<TraceValue> args;
  TraceValue result;
};

// A sample's data whose content changed between set-data and a start: from that start on the
// sample plays `pcm`.
struct TraceChange {
  std::size_t line = 0;
  std::uint32_t ms = 0;
  std::string sample;  // the traced handle
  std::uint32_t pcm = 0;
};

// The output an activation was given, as the module saw it.
struct TraceOutput {
  std::size_t line = 0;
  int provider = 0;
  unsigned rate = 0, bits = 0, channels = 0;
  std::string speakers;  // a layout's name; "" when not told
  std::string source;    // "set": the host's format; "default": DirectSound's unset one; "none"
};

struct TraceHeader {
  int version = 0;
  std::uint32_t pid = 0;
  std::uint32_t start_ms = 0;
  std::vector<std::string> providers;
};

// The longest a trace may run from its first call to its last, as a scene may.
inline constexpr std::uint32_t kMaxTraceMs = 3600 * 1000;
// How far a call's time may lie before the latest one already read: lines reach the file in
// the order their calls returned, not the order they began (two threads, or a call made from
// a callback inside another).
inline constexpr std::uint32_t kMaxThreadSkewMs = 1000;
// The most silence a replay makes up for data the trace did not store.
inline constexpr std::uint32_t kMaxStandInBytes = 64u << 20;

class TraceReader {
 public:
  // Reads the header; throws TraceError ("NAME: line 1: why") when it is missing, of another
  // version or damaged. `name` is for messages; `head`, what sniff_input took of the stream.
  // With keep_pcm the PCM buffers are kept for pcm(); without, only their lengths.
  TraceReader(std::istream& in, const std::string& name, bool keep_pcm, std::string head = {});
  ~TraceReader();
  TraceReader(const TraceReader&) = delete;
  TraceReader& operator=(const TraceReader&) = delete;

  const TraceHeader& header() const;

  enum Kind { Call, Change, End };
  // The next call or changed content; End at the trace's end or its damage. Throws
  // TraceError for a line that refuses the trace.
  Kind next();
  const TraceCall& call() const;      // after Call
  const TraceChange& change() const;  // after Change

  // A PCM buffer read so far (with keep_pcm), or null.
  const std::vector<unsigned char>* pcm(std::uint32_t id) const;
  std::size_t pcm_count() const;
  std::uint64_t pcm_fnv1a(std::uint32_t id) const;  // of a PCM buffer read so far
  // "line N: why" when the trace ended early; "" when whole (so far).
  const std::string& damage() const;
  std::size_t lines() const;
  // The smallest step the module recorded so far (ms), 0 when none.
  unsigned step_ms() const;
  // The outputs of the activations so far, in order.
  const std::vector<TraceOutput>& outputs() const;
  // Whether the module closed the trace on purpose (a clean unload).
  bool closed() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Every entry a trace may name, in the module's table order.
const std::vector<std::string>& trace_entry_names();
// The kinds of an entry's arguments and result, one letter each: i S32, u U32, l a pointer-
// sized integer, f float, h handle, c callback, v preference value, d sample descriptor,
// o float written by the module, s text, n nothing.
const std::string& trace_entry_signature(int entry);  // arguments, then '>' and the result
int trace_entry_index(const std::string& name);       // -1 for none

// What a file given to `check` or `replay` starts with.
enum class InputKind { Trace, Scene, Empty, Gzip, Binary };
// Reads the first bytes of `in` into `head` (to be read before the rest of the stream: a FIFO
// is read once) and tells what they are; a UTF-8 byte-order mark and white space are skipped.
InputKind sniff_input(std::istream& in, std::string& head);
// Why a file of that kind is neither a trace nor a scene ("" for a trace or a scene).
std::string input_kind_problem(InputKind kind);

}  // namespace k3dplay
