// The call trace (K3D_TRACE=PATH, %p becoming the process id) and the log's view of each entry
// call: what an application asks of the module, written as the calls return. The entries are
// wrapped only when one of them is on; otherwise the tables hold the entries themselves.
//
// The trace is JSON Lines, version 1 (README, "When something sounds wrong"): a header line,
// then one line per call and one per distinct PCM buffer handed over, before the call that
// first hands it over.
#pragma once

#include <atomic>

#include "entry/k3d_api.h"
#include "platform/types.h"

inline constexpr int TRACE_VERSION = 1;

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

// Reads K3D_TRACE and opens the file (after log_start); trace_stop closes it.
void trace_start();
void trace_stop();

// A line being built; what does not fit is cut and the line marked so.
class CallText {
 public:
  void raw(const char* s);
  void raw(const char* s, U32 n);
  void number(long long v);
  void natural(unsigned long long v);
  void real(float v);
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

// The id of a buffer's content, its line written the first time that content is seen.
U32 trace_pcm(const void* data, U32 length);
void trace_write(const CallText& line);

// The warnings an entry call earns before it runs: a handle the entry does not take, a rate
// DirectSound refuses.
void check_handle(int provider, EntryId id, bool bound, const void* handle);
void check_call_rate(int provider, EntryId id, S32 rate);
