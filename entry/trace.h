// The call trace (K3D_TRACE=PATH, %p becoming the process id) and the log's view of each entry
// call: what an application asks of the module, written as the calls return. The entries are
// wrapped only when one of them is on; otherwise the tables hold the entries themselves.
//
// The trace is JSON Lines (docs/diagnostics.md; the keys in trace_keys.h):
// a header line, then one line per call and one per distinct PCM buffer handed over, before
// the call that first hands it over. Lines are gathered and written a block at a time.
#pragma once

#include <atomic>
#include <cstdint>

#include "entry/k3d_api.h"
#include "entry/trace_keys.h"
#include "platform/types.h"

inline constexpr int TRACE_VERSION = trace_key::VERSION;

// Every function entry of both tables, in the order the lists give them.
#define K3D_TRACE_SKIP(...)
#define K3D_TRACE_ID(entry, member) ID_##entry,
enum EntryId : int {
  K3D_AUDIO_SERVICES(K3D_TRACE_SKIP, K3D_TRACE_SKIP, K3D_TRACE_ID)
      K3D_SAMPLE_SERVICES(K3D_TRACE_SKIP, K3D_TRACE_SKIP, K3D_TRACE_ID) ENTRY_ID_COUNT
};
#undef K3D_TRACE_ID
extern const char* const entry_names[ENTRY_ID_COUNT];

// Off again when the file cannot be written any more, while calls go on on other threads.
extern std::atomic<bool> tracing;
// Whether the tables get the wrapped entries: tracing, or a log at warn or finer.
bool calls_watched();

// Reads K3D_TRACE and opens the file (after log_start); trace_stop writes the end line and
// closes it.
void trace_start();
void trace_stop();

// A line being built; what does not fit is cut and the line marked so.
class CallText {
 public:
  CallText() { text_[0] = '\0'; }
  void raw(const char* s);
  void raw(const char* s, U32 n);
  void number(long long v);
  void natural(unsigned long long v);
  void real(float v);           // the shortest text that reads back as v
  void pointer(const void* p);  // null or "0x..."
  void string(const char* s);   // null or a JSON string
  const char* data() const { return text_; }
  U32 size() const { return n_; }
  bool cut() const { return cut_; }

 private:
  char text_[2048];
  U32 n_ = 0;
  bool cut_ = false;
};

// The 64-bit FNV-1a of a buffer's content (0 for none).
std::uint64_t content_hash(const void* data, U32 length);
// The id of a buffer's content of that hash, its line written the first time it is seen.
U32 trace_pcm(const void* data, U32 length, std::uint64_t hash);

// A call's values as bits (a float's, a pointer's, what the module wrote through a float
// pointer), to tell a repeat before any text is made for it.
struct RawCall {
  std::uint64_t v[8];
  U32 n;
  std::uint64_t result;
};

// One call's line: its first argument and the others apart, so that a call repeating what
// the same site said before is written short.
struct TracedCall {
  int provider;
  EntryId id;
  U32 ms;
  U32 thread;
  const char* first;  // the first argument's text ("" for none)
  U32 first_size;
  const char* rest;  // the others', comma-separated
  U32 rest_size;
  const char* result;
  U32 result_size;
  bool compactable;
  const RawCall* raw;  // null for a call with values told by their text only
};
void trace_call(const TracedCall& call);
// A call that repeats its site's last one exactly is written short at once; false when it
// must be written from its text.
bool trace_repeat(int provider, EntryId id, U32 ms, U32 thread, const RawCall& raw);

// A line as it is (the header, a test's).
void trace_write(const CallText& line);

// A timer callback of the module at host time ms: a time seen, and a due flush made.
void trace_timer(U32 ms);
// Everything gathered goes to the file before a callback into the application.
void trace_flush();

// What an activation was given to play to (the output line).
struct TracedOutput {
  int provider;
  U32 rate, bits, channels;
  const char* speakers;  // null: not told
  U32 speaker_config;
  const char* source;  // trace_key::SOURCE_*
};
void trace_output(const TracedOutput& output);

// The data set-data took for a sample, remembered by its content; at each start the content is
// compared again.
void content_given(const void* sample, const void* data, U32 length, U32 pcm, std::uint64_t hash);
void check_content(int provider, EntryId id, const void* sample);

// The warnings an entry call earns before it runs: a handle the entry does not take, a rate
// DirectSound refuses. check_handle returns whether it warned.
bool check_handle(int provider, EntryId id, bool bound, const void* handle);
void check_call_rate(int provider, EntryId id, S32 rate);
void check_vector(int provider, EntryId id, const char* what, const float* v, int count);
void check_has_data(int provider, EntryId id, const void* sample);
