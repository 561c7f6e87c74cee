/*
 * Records calls made into the module as lines of JSON, and checks handles, sample content and
 * values for the log. trace_start opens the file and makes the Writer; trace_repeat, trace_call
 * and trace_output add lines to its buffer, which goes to the file when it is full, when a flush
 * is due or when the trace stops. A call like an earlier one from the same site is written as the
 * site's number plus what changed, so the lines mean something only when read in order. trace_lock
 * guards the Writer, and functions that add lines look for it again once they hold the lock. The
 * given table keeps what each slot was last handed, which lets check_content notice bytes altered
 * later.
 */
#include "entry/trace.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/host.h"
#include "platform/log.h"
#include "platform/os.h"
#include "provider/provider_state.h"
#include "provider/renderer.h"
#include "sample/sample3d.h"

#define K3D_TRACE_NAME(entry, member) #entry,
// Names stand in the order of the two service lists, audio first, and are looked up by EntryId, so
// the ids have to run in that same order.
const char* const entry_names[ENTRY_ID_COUNT] = {
    K3D_AUDIO_SERVICES(K3D_TRACE_SKIP, K3D_TRACE_SKIP, K3D_TRACE_NAME)
        K3D_SAMPLE_SERVICES(K3D_TRACE_SKIP, K3D_TRACE_SKIP, K3D_TRACE_NAME)};
#undef K3D_TRACE_NAME

// Read without trace_lock, so it is only a hint: a thread may see true just before trace_stop
// clears it, which is why the writing functions test writer again under the lock.
std::atomic<bool> tracing{false};

namespace {

namespace key = trace_key;

// Host time between flushes at most, as the application's clock goes.
constexpr U32 FLUSH_MS = 100;
constexpr U32 BUFFER_SIZE = 64 * 1024;
constexpr U32 SITE_COUNT = 4096;
// A site is looked for in this many places from where its key points; a new one takes the
// first free place, or the one after the last it took when none is.
constexpr U32 SITE_WAYS = 4;

// One call site: the calls of one entry on one handle from one thread, and what its last call
// was given and gave back.
struct Site {
  // False only for a place never taken. A site is not freed while the trace lasts, just
  // overwritten by a new one.
  bool used;
  int provider;
  EntryId id;
  U32 thread;
  // Lengths of the three texts below, which are stored without a terminating zero and so are
  // compared and copied by size.
  U32 first_size, rest_size, result_size;
  char first[40];
  char rest[200];
  char result[48];
  // Whether raw holds the last call's bits. Sites with and without bits are matched by different
  // keys and never match each other.
  bool raw_valid;
  RawCall raw;
};

// Content is told apart by hash and length together; the bytes themselves are not kept. The id is
// the one its pcm line carries.
struct PcmSeen {
  std::uint64_t hash;
  U32 length;
  U32 id;
};

// What set-data gave each slot, by provider and slot index.
struct Given {
  const void* data;
  U32 length;
  std::uint64_t hash;
  U32 pcm;
};

struct Writer {
  OsFile file = nullptr;
  char buffer[BUFFER_SIZE];
  U32 used = 0;
  U32 flushed_ms = 0;
  // Tells whether last_seen_ms means anything yet, since 0 can be a real time; any_call does the
  // same for last_call_ms.
  bool seen_any = false;
  U32 last_seen_ms = 0;
  // The smallest step written so far, in milliseconds; 0 while none is known.
  U32 step_ms = 0;
  U32 last_call_ms = 0;
  bool any_call = false;
  // Counts the replacements made when all the places for a key are taken, so that they take turns.
  U32 evict = 0;
  Site sites[SITE_COUNT];
  std::vector<PcmSeen> pcm_seen;
};

Writer* writer = nullptr;
// The host's own clock step, where the host tells it (the stand-in on its virtual clock).
using HostStep = std::uint64_t (*)();
HostStep host_step = nullptr;
SpinLock trace_lock;
Given given[PROVIDER_COUNT][MAX_SLOTS];
// Held just for short copies in and out of given, and not together with trace_lock, so the two
// locks have no order to keep.
SpinLock given_lock;

// 64-bit FNV-1a over n bytes. It serves both to recognise sample content and to place call sites;
// for n = 0 it returns the starting value.
std::uint64_t fnv1a(const unsigned char* p, U32 n) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (U32 i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

// Under trace_lock. A full disk or a closed file: the rest of the trace would be unreadable.
void write_out(const char* s, U32 n) {
  if (!writer || !writer->file || n == 0) return;
  char reason[160];
  if (os_file_write(writer->file, s, n, reason, sizeof reason)) return;
  os_file_close(writer->file);
  writer->file = nullptr;
  tracing = false;
  // A trace was asked for: that it ends is said whatever K3D_LOG says.
  log_write(LOG_ERROR, "-", "trace", "cannot write to the trace any more: %s; the trace ends here",
            reason);
}

// Needs a writer. The buffer is emptied even when the write fails, so later lines still find room
// and are dropped by write_out once the file is closed.
void drain() {
  write_out(writer->buffer, writer->used);
  writer->used = 0;
}

void put(const char* s, U32 n) {
  if (!writer) return;
  // Written as a subtraction because used never exceeds BUFFER_SIZE, whereas used + n could
  // overflow. A text larger than the whole buffer goes straight to the file, after the drain so
  // that the order is kept.
  if (n > BUFFER_SIZE - writer->used) {
    drain();
    if (n > BUFFER_SIZE) return write_out(s, n);
  }
  std::memcpy(writer->buffer + writer->used, s, n);
  writer->used += n;
}
void put(const char* s) { put(s, static_cast<U32>(std::strlen(s))); }

void put_natural(unsigned long long v) {
  char b[24];
  const auto r = std::to_chars(b, b + sizeof b, v);
  put(b, static_cast<U32>(r.ptr - b));
}

// A key and the colon: "\"k\":".
void put_key(const char* k, bool first = false) {
  // The first key of a line opens the object, giving {"k": and later ones give ,"k": instead. The
  // caller closes the object and ends the line.
  put(first ? "{\"" : ",\"");
  put(k);
  put("\":");
}

// The mark that ends a flush, then one write.
void flush_marked(U32 now) {
  // With nothing gathered no mark is written, so an idle trace does not grow. flushed_ms then
  // stays old, and the first call after a long silence is flushed at once.
  if (!writer || writer->used == 0) return;
  put_key(key::UPTO, true);
  put_natural(now);
  put("}\n");
  drain();
  writer->flushed_ms = now;
}

// A time seen: the step line when the smallest interval between distinct times, or the
// host's own step, shrinks. An application that steps its clock without calling shows only
// in the host's, which is asked at the module's timer callbacks (its steps run them).
void seen(U32 ms, bool ask_host = false) {
  Writer& w = *writer;
  const std::uint64_t host_us = ask_host && host_step ? host_step() : 0;
  // Microseconds to milliseconds, with anything below one raised to 1: 500 gives 1 and 16667 gives
  // 16. A host that tells 0 leaves d at 0, which means no step is known.
  U32 d = host_us ? static_cast<U32>(host_us < 1000 ? 1 : host_us / 1000) : 0;
  if (!w.seen_any) {
    w.seen_any = true;
    w.last_seen_ms = ms;
    w.flushed_ms = ms;
  } else if (ms > w.last_seen_ms) {
    // Another thread's earlier time arriving late tells no interval.
    if (!d || ms - w.last_seen_ms < d) d = ms - w.last_seen_ms;
    w.last_seen_ms = ms;
  }
  // Only a smaller step is news. Times 1000, 1016, 1026 and 1046 give intervals of 16, 10 and 20:
  // lines are written for 16 and 10, none for 20.
  if (!d || (w.step_ms && d >= w.step_ms)) return;
  w.step_ms = d;
  put_key(key::STEP, true);
  put_natural(d);
  put_key(key::TIME);
  put_natural(ms);
  put("}\n");
}

// A process that ends without unloading the module still leaves what was gathered; a thread
// that holds the writer at that moment is not waited for.
struct FlushAtExit {
  ~FlushAtExit() {
    if (!trace_lock.try_lock()) return;
    if (writer && writer->file) flush_marked(writer->last_seen_ms);
    trace_lock.unlock();
  }
} flush_at_exit;

void due_flush(U32 ms) {
  // The second test is for a time earlier than the last flush, brought late by another thread: 990
  // against 1000 wraps to a huge unsigned difference, which alone would look overdue.
  if (writer && ms - writer->flushed_ms >= FLUSH_MS && ms >= writer->flushed_ms) flush_marked(ms);
}

void put_base64(const unsigned char* p, U32 n) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  char out[4096];
  U32 o = 0;
  for (U32 i = 0; i < n; i += 3) {
    // Bytes past the end count as zero and their digits become '='. One byte 0x4d gives "TQ==",
    // three bytes 4d 61 6e give "TWFu".
    const U32 a = p[i], b = i + 1 < n ? p[i + 1] : 0, c = i + 2 < n ? p[i + 2] : 0;
    const U32 v = a << 16 | b << 8 | c;
    out[o++] = digits[v >> 18 & 63];
    out[o++] = digits[v >> 12 & 63];
    out[o++] = i + 1 < n ? digits[v >> 6 & 63] : '=';
    out[o++] = i + 2 < n ? digits[v & 63] : '=';
    // Each round adds four characters and 4096 is a multiple of four, so o meets the size exactly,
    // after 3072 bytes, and never steps over it.
    if (o == sizeof out) {
      put(out, o);
      o = 0;
    }
  }
  put(out, o);
}

bool same(const char* a, U32 an, const char* b, U32 bn) {
  return an == bn && std::memcmp(a, b, an) == 0;
}

// Under trace_lock: the pcm line of content not seen before, and its id.
U32 pcm_id(const unsigned char* bytes, U32 length, std::uint64_t hash) {
  for (const PcmSeen& s : writer->pcm_seen)
    if (s.hash == hash && s.length == length) return s.id;
  // Ids start at 1, which leaves 0 to mean that no pcm line was written, as trace_pcm returns
  // without a writer.
  const U32 id = static_cast<U32>(writer->pcm_seen.size()) + 1;
  writer->pcm_seen.push_back({hash, length, id});
  char head[128];
  const int n = std::snprintf(
      head, sizeof head, "{\"%s\":%lu,\"%s\":%lu,\"%s\":\"%016llx\",\"%s\":\"", key::PCM,
      static_cast<unsigned long>(id), key::LENGTH, static_cast<unsigned long>(length), key::FNV1A,
      static_cast<unsigned long long>(hash), key::BASE64);
  // The line is put out whole here, so a caller must ask for the id before it begins the line that
  // names it, or one would land inside the other.
  put(head, static_cast<U32>(n));
  put_base64(bytes, length);
  put("\"}\n", 3);
  return id;
}

// Finds the record by the sample's index in its provider's slots. Null for a handle that is no
// provider's sample, such as a listener.
Given* given_of(const void* sample, int* provider = nullptr) {
  for (int p = 0; p < PROVIDER_COUNT; ++p)
    if (const Sample3D* s = own_sample(providers[p], sample)) {
      if (provider) *provider = p;
      return &given[p][s - providers[p].slots];
    }
  return nullptr;
}

unsigned long address(const void* p) {
  return static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(p));
}

}  // namespace

// register_provider asks this once, when it fills the interface tables, so the log and the trace
// must be started before that. An entry registered plain stays plain, whatever the level becomes
// later.
bool calls_watched() { return tracing || log_level >= LOG_WARN; }

namespace {

// The pattern with "-%p" before its file name's extension (or at its end).
void own_pattern(const char* pattern, char* out, U32 size) {
  const char* slash = std::strrchr(pattern, '/');
  const char* back = std::strrchr(pattern, '\\');
  if (back > slash) slash = back;
  const char* name = slash ? slash + 1 : pattern;
  const char* dot = std::strrchr(name, '.');
  // The dot is looked for in the file name alone, and a leading dot starts no extension:
  // "a.b/run.txt" becomes "a.b/run-%p.txt", "a.b/run" becomes "a.b/run-%p" and ".trace" becomes
  // ".trace-%p".
  const std::size_t at =
      dot && dot != name ? static_cast<std::size_t>(dot - pattern) : std::strlen(pattern);
  std::snprintf(out, size, "%.*s-%%p%s", static_cast<int>(at), pattern, pattern + at);
}

// The file at path, or, when another process holds it, one of this process's own (path then
// names it); null, said, when neither can be written.
OsFile open_trace(const char* pattern, char* path, U32 path_size) {
  OsFile file = nullptr;
  char reason[160] = "";
  FileOpen opened = os_file_create(path, true, &file, reason, sizeof reason);
  if (opened == FILE_TAKEN) {
    char own[1100], own_path[1100];
    own_pattern(pattern, own, sizeof own);
    if (!path_with_pid(own, own_path, sizeof own_path)) {
      log_setting(LOG_ERROR, "trace",
                  "K3D_TRACE=%s is another process's trace, and a name of this one's own is "
                  "too long: no trace is taken",
                  path);
      return nullptr;
    }
    // Tried once only. If this name cannot be opened either, even because it too is taken, the
    // error below is logged.
    opened = os_file_create(own_path, true, &file, reason, sizeof reason);
    if (opened == FILE_OPENED)
      log_setting(LOG_WARN, "trace",
                  "K3D_TRACE=%s is another process's trace (still open there): this one's is %s",
                  path, own_path);
    // The caller reports the path it passed in, so it has to name the file really opened.
    std::snprintf(path, path_size, "%s", own_path);
  }
  if (opened != FILE_OPENED)
    log_setting(LOG_ERROR, "trace", "cannot write K3D_TRACE=%s: %s; no trace is taken", pattern,
                reason);
  return file;
}

void write_header() {
  CallText h;
  h.raw("{\"");
  h.raw(key::HEADER);
  h.raw("\":");
  h.number(TRACE_VERSION);
  h.raw(",\"");
  h.raw(key::PID);
  h.raw("\":");
  h.natural(os_process_id());
  h.raw(",\"");
  h.raw(key::LOAD_MS);
  h.raw("\":");
  h.natural(KSN_ms_count());
  h.raw(",\"");
  h.raw(key::PROVIDERS);
  h.raw("\":[");
  for (int i = 0; i < PROVIDER_COUNT; ++i) {
    if (i) h.raw(",");
    h.string(provider_variants[i].name);
  }
  // Which DirectSound each provider was to play on, as planned when the module was loaded.
  h.raw("],\"");
  h.raw(key::RENDERERS);
  h.raw("\":[");
  for (int i = 0; i < PROVIDER_COUNT; ++i) {
    if (i) h.raw(",");
    h.string(renderer_planned_name(i));
  }
  h.raw("],\"");
  h.raw(key::COMPACT);
  h.raw("\":true}");
  trace_write(h);
}

}  // namespace

void trace_start() {
  // Ends any trace still running, so a second start neither leaks the old writer nor leaves its
  // file open.
  trace_stop();
  char pattern[1024], path[1100];
  U32 length = 0;
  const EnvValue v = os_environment_value("K3D_TRACE", pattern, sizeof pattern, &length);
  if (v == ENV_UNSET) return;
  // A trace was asked for: that none is taken is said whatever K3D_LOG says.
  if (v == ENV_EMPTY)
    return log_setting(LOG_ERROR, "trace", "K3D_TRACE is set but empty: no trace is taken");
  if (v == ENV_TOO_LONG)
    return log_setting(LOG_ERROR, "trace",
                       "K3D_TRACE is %lu characters long, more than 1023: no trace is taken",
                       static_cast<unsigned long>(length));
  if (!path_with_pid(pattern, path, sizeof path))
    return log_setting(LOG_ERROR, "trace",
                       "K3D_TRACE=%s is too long once %%p is replaced: no trace is taken", pattern);
  const OsFile file = open_trace(pattern, path, sizeof path);
  if (!file) return;
  host_step = reinterpret_cast<HostStep>(os_host_function("khost_clock_step_us"));
  {
    SpinHold hold(trace_lock);
    // The parentheses matter: they zero the whole object first, including the sites, whose members
    // have no initializers. Without them used would be indeterminate and find_site would compare
    // garbage.
    writer = new Writer();
    writer->file = file;
    // Pcm ids recorded during an earlier trace name lines of another file, so what was given
    // before this start is forgotten.
    std::memset(given, 0, sizeof given);
  }
  tracing = true;
  // Called after the hold above has ended, because trace_write takes trace_lock itself.
  write_header();
  K3D_INFO("-", "trace", "tracing every call into %s", path);
}

void trace_stop() {
  SpinHold hold(trace_lock);
  tracing = false;
  if (writer && writer->file) {
    const U32 now = KSN_ms_count();
    // May add a last step line, so it comes before the end line is begun; the end line then
    // repeats the final step, 0 if none was ever known.
    seen(now, true);
    put_key(key::END, true);
    put("\"");
    put(key::END_UNLOAD);
    put("\"");
    put_key(key::TIME);
    put_natural(now);
    put_key(key::STEP);
    put_natural(writer->step_ms);
    put("}\n");
    drain();
    // Asked again because drain closes the file itself when the write fails, and it must not be
    // closed twice.
    if (writer->file) os_file_close(writer->file);
  }
  delete writer;
  writer = nullptr;
}

void CallText::raw(const char* s) { raw(s, static_cast<U32>(std::strlen(s))); }

void CallText::raw(const char* s, U32 n) {
  // One byte is kept for the terminating zero, so n_ is at most sizeof text_ - 1. Text beyond that
  // is dropped and cut_ remembers it, so a long call yields a shortened text, never an overrun.
  if (n > sizeof text_ - 1 - n_) {
    n = static_cast<U32>(sizeof text_ - 1 - n_);
    cut_ = true;
  }
  std::memcpy(text_ + n_, s, n);
  n_ += n;
  text_[n_] = '\0';
}

void CallText::number(long long v) {
  char b[24];
  const auto r = std::to_chars(b, b + sizeof b, v);
  raw(b, static_cast<U32>(r.ptr - b));
}

void CallText::natural(unsigned long long v) {
  char b[24];
  const auto r = std::to_chars(b, b + sizeof b, v);
  raw(b, static_cast<U32>(r.ptr - b));
}

// JSON has no infinities or NaN.
void CallText::real(float v) {
  // These values are written as JSON strings, so a reader must expect either a number or one of
  // three words where a float stands.
  if (std::isnan(v)) return raw("\"nan\"");
  if (std::isinf(v)) return raw(v > 0 ? "\"inf\"" : "\"-inf\"");
  char b[32];
  // to_chars gives the shortest text that reads back as the same float, whatever the locale: 0.1f
  // becomes 0.1.
  const auto r = std::to_chars(b, b + sizeof b, v);
  raw(b, static_cast<U32>(r.ptr - b));
}

void CallText::pointer(const void* p) {
  if (!p) return raw("null");
  static const char hex[] = "0123456789abcdef";
  char b[24];
  // Filled from the end backwards, since the lowest digit comes first: 0x1f is laid down as quote,
  // f, 1, x, 0, quote. Sixteen digits and the four other characters fit in 24. The quotes are
  // there because JSON has no hexadecimal numbers.
  char* e = b + sizeof b;
  char* c = e;
  *--c = '"';
  for (auto v = static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p)); v; v >>= 4)
    *--c = hex[v & 15];
  *--c = 'x';
  *--c = '0';
  *--c = '"';
  raw(c, static_cast<U32>(e - c));
}

void CallText::string(const char* s) {
  if (!s) return raw("null");
  raw("\"");
  for (; *s; ++s) {
    const auto c = static_cast<unsigned char>(*s);
    if (c == '"' || c == '\\') {
      const char e[2] = {'\\', static_cast<char>(c)};
      raw(e, 2);
    } else if (c < 0x20 || c >= 0x7f) {
      // Bytes, not characters: an error text is not known to be UTF-8.
      char e[8];
      raw(e, static_cast<U32>(std::snprintf(e, sizeof e, "\\u%04x", c)));
    } else {
      raw(reinterpret_cast<const char*>(s), 1);
    }
  }
  raw("\"");
}

std::uint64_t content_hash(const void* data, U32 length) {
  // Null or empty data hashes to 0, not to the FNV starting value.
  return data && length ? fnv1a(static_cast<const unsigned char*>(data), length) : 0;
}

// The hash has to be the one content_hash gives for these bytes, because known content is
// recognised by hash and length without another look at the data. Returns 0 when no trace is
// running.
U32 trace_pcm(const void* data, U32 length, std::uint64_t hash) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  SpinHold hold(trace_lock);
  if (!writer) return 0;
  return pcm_id(bytes, length, hash);
}

void trace_write(const CallText& line) {
  SpinHold hold(trace_lock);
  put(line.data(), line.size());
  put("\n", 1);
}

namespace {

// Equal bits in each argument and in the result mean the call has nothing new to tell but its
// time.
bool same_raw(const RawCall& a, const RawCall& b) {
  if (a.n != b.n || a.result != b.result) return false;
  for (U32 i = 0; i < a.n; ++i)
    if (a.v[i] != b.v[i]) return false;
  return true;
}

// Under trace_lock: where the call's site is (known) or is to be. A call with bits is keyed
// by its first value's bits, one without by the first argument's text.
U32 find_site(Writer& w, int provider, EntryId id, U32 thread, const RawCall* raw,
              const char* first, U32 first_size, bool& known) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  if (raw)
    h = (h ^ (raw->n ? raw->v[0] : 0)) * 0x100000001b3ull;
  else
    h = fnv1a(reinterpret_cast<const unsigned char*>(first), first_size);
  // Entry, provider and thread are mixed in too, so the same handle used by two threads or two
  // entries normally starts at different places.
  h = (h ^ static_cast<std::uint64_t>(id)) * 0x100000001b3ull;
  h = (h ^ static_cast<std::uint64_t>(provider)) * 0x100000001b3ull;
  h = (h ^ thread) * 0x100000001b3ull;
  const U32 home = static_cast<U32>(h >> 40) % SITE_COUNT;
  U32 free_at = SITE_COUNT;
  known = false;
  // All the places are looked at even after a free one is found, since a match may lie behind it.
  // Indices wrap: a home of 4094 tries 4094, 4095, 0 and 1.
  for (U32 k = 0; k < SITE_WAYS; ++k) {
    const U32 at = (home + k) % SITE_COUNT;
    const Site& s = w.sites[at];
    if (!s.used) {
      if (free_at == SITE_COUNT) free_at = at;
      continue;
    }
    if (s.provider != provider || s.id != id || s.thread != thread) continue;
    known = raw ? s.raw_valid && s.raw.n == raw->n && (raw->n == 0 || s.raw.v[0] == raw->v[0])
                : !s.raw_valid && same(s.first, s.first_size, first, first_size);
    if (known) return at;
  }
  // With known false, the place returned may still hold another site. Nothing is changed here;
  // put_full overwrites it, and its line gives the number its new meaning from there on.
  return free_at != SITE_COUNT ? free_at : (home + w.evict++ % SITE_WAYS) % SITE_COUNT;
}

void put_compact_head(Writer& w, U32 index, U32 ms) {
  put_key(key::SITE, true);
  put_natural(index);
  // A compact line without a time has that of the call line before it. Three calls at 5000, 5000
  // and 5016 show the time on the second only if the first was not at 5000.
  if (!w.any_call || ms != w.last_call_ms) {
    put_key(key::TIME);
    put_natural(ms);
  }
}

// To be called once the line is ended, since due_flush may add a line of its own.
void call_written(Writer& w, U32 ms) {
  w.any_call = true;
  w.last_call_ms = ms;
  due_flush(ms);
}

// A call in full; with a site, defining it.
void put_full(const TracedCall& c, Site* site, U32 index) {
  put_key(key::TIME, true);
  put_natural(c.ms);
  put_key(key::PROVIDER);
  put_natural(static_cast<unsigned>(c.provider));
  put_key(key::ENTRY);
  put("\"");
  put(entry_names[c.id]);
  put("\"");
  put_key(key::ARGS);
  put("[");
  put(c.first, c.first_size);
  // The comma stands only between two non-empty parts, so a call with no arguments, or with one,
  // still gives a valid array.
  if (c.first_size && c.rest_size) put(",");
  put(c.rest, c.rest_size);
  put("]");
  put_key(key::RESULT);
  put(c.result, c.result_size);
  put_key(key::THREAD);
  put_natural(c.thread);
  // The copies below rely on trace_call having checked the three sizes; a call that does not fit
  // comes here with a null site, is written without a number and leaves nothing to refer back to.
  if (site) {
    put_key(key::SITE);
    put_natural(index);
    *site = Site{
        true,          c.provider, c.id, c.thread, c.first_size,     c.rest_size,
        c.result_size, {},         {},   {},       c.raw != nullptr, c.raw ? *c.raw : RawCall{}};
    std::memcpy(site->first, c.first, c.first_size);
    std::memcpy(site->rest, c.rest, c.rest_size);
    std::memcpy(site->result, c.result, c.result_size);
  }
  put("}\n");
}

}  // namespace

// The short way for a call whose bits all equal the last ones at its site. False means nothing was
// written and the call is still to be told through trace_call; true without a writer means there
// is nothing left to tell.
bool trace_repeat(int provider, EntryId id, U32 ms, U32 thread, const RawCall& raw) {
  SpinHold hold(trace_lock);
  if (!writer) return true;
  Writer& w = *writer;
  bool known = false;
  const U32 index = find_site(w, provider, id, thread, &raw, nullptr, 0, known);
  if (!known || !same_raw(w.sites[index].raw, raw)) return false;
  seen(ms);
  put_compact_head(w, index, ms);
  put("}\n");
  call_written(w, ms);
  return true;
}

void trace_call(const TracedCall& c) {
  SpinHold hold(trace_lock);
  if (!writer) return;
  Writer& w = *writer;
  // Comes before anything of the call is put, because it may write a step line of its own.
  seen(c.ms);
  Site* site = nullptr;
  U32 index = 0;
  bool known = false;
  if (c.compactable && c.first_size <= sizeof site->first && c.rest_size <= sizeof site->rest &&
      c.result_size <= sizeof site->result) {
    index = find_site(w, c.provider, c.id, c.thread, c.raw, c.first, c.first_size, known);
    site = &w.sites[index];
  }
  if (known) {
    put_compact_head(w, index, c.ms);
    // Kept up to date even if the texts turn out the same, since trace_repeat compares the next
    // call with these bits.
    if (c.raw) site->raw = *c.raw;
    // Here the argument list leaves out the first argument, which the site already fixes; a full
    // line has them all. If a call (h, 1) is followed by (h, 2), the second line carries just [2].
    if (!same(site->rest, site->rest_size, c.rest, c.rest_size)) {
      put_key(key::ARGS);
      put("[");
      put(c.rest, c.rest_size);
      put("]");
      std::memcpy(site->rest, c.rest, c.rest_size);
      site->rest_size = c.rest_size;
    }
    if (!same(site->result, site->result_size, c.result, c.result_size)) {
      put_key(key::RESULT);
      put(c.result, c.result_size);
      std::memcpy(site->result, c.result, c.result_size);
      site->result_size = c.result_size;
    }
    put("}\n");
  } else {
    put_full(c, site, index);
  }
  call_written(w, c.ms);
}

void trace_timer(U32 ms) {
  SpinHold hold(trace_lock);
  if (!writer) return;
  // Also keeps the trace moving while the application makes no calls: lines already gathered reach
  // the file at a timer callback once they are due.
  seen(ms, true);
  due_flush(ms);
}

void trace_flush() {
  SpinHold hold(trace_lock);
  if (writer) flush_marked(KSN_ms_count());
}

void trace_output(const TracedOutput& o) {
  SpinHold hold(trace_lock);
  if (!writer) return;
  const U32 now = KSN_ms_count();
  seen(now);
  // This line always has its own time and leaves last_call_ms alone, so a compact call line after
  // it still refers to the last call, not to this.
  put_key(key::OUTPUT, true);
  put_natural(static_cast<unsigned>(o.provider));
  put_key(key::TIME);
  put_natural(now);
  put_key(key::RATE);
  put_natural(o.rate);
  put_key(key::BITS);
  put_natural(o.bits);
  put_key(key::CHANNELS);
  put_natural(o.channels);
  put_key(key::SPEAKERS);
  // Speakers and source are put unescaped, so they must be plain text without quotes or
  // backslashes.
  if (o.speakers) {
    put("\"");
    put(o.speakers);
    put("\"");
  } else {
    put("null");
  }
  put_key(key::SPEAKER_CONFIG);
  put_natural(o.speaker_config);
  put_key(key::SOURCE);
  put("\"");
  put(o.source);
  put("\"}\n");
}

void content_given(const void* sample, const void* data, U32 length, U32 pcm, std::uint64_t hash) {
  Given* g = given_of(sample);
  if (!g) return;
  SpinHold hold(given_lock);
  *g = {data, length, hash, pcm};
}

void check_content(int provider, EntryId id, const void* sample) {
  const Sample3D* s = as_sample(const_cast<void*>(sample));
  if (!in_use(s)) return;
  const void* data = rd(s->data);
  const U32 length = rd(s->length);
  Given* g = given_of(sample);
  if (!g || !data || !length) return;
  Given before;
  {
    SpinHold hold(given_lock);
    // A copy is taken so that hashing the data, which can be long, does not hold the lock.
    before = *g;
  }
  // Data the module did not see handed over (set before the log or trace began) is not judged.
  if (before.data != data || before.length != length) return;
  const auto* bytes = static_cast<const unsigned char*>(data);
  const std::uint64_t now = fnv1a(bytes, length);
  if (now == before.hash) return;
  U32 pcm = 0;
  {
    SpinHold hold(trace_lock);
    if (writer) {
      // Comes before the changed line is begun, as it may write a pcm line with the new content.
      pcm = pcm_id(bytes, length, now);
      put_key(key::CHANGED, true);
      CallText h;
      h.pointer(sample);
      put(h.data(), h.size());
      put_key(key::TIME);
      put_natural(KSN_ms_count());
      put_key(key::PROVIDER);
      put_natural(static_cast<unsigned>(provider));
      put_key(key::THREAD);
      put_natural(os_thread_number());
      put_key(key::PCM);
      put_natural(pcm);
      put_key(key::WAS);
      put_natural(before.pcm);
      put("}\n");
    }
  }
  {
    // The new hash becomes the one to compare with, so one change is reported once and not at each
    // later check.
    SpinHold hold(given_lock);
    *g = {data, length, now, pcm};
  }
  K3D_WARN(providers[provider].variant->name, entry_names[id],
           "sample 0x%lx: the %lu bytes at 0x%lx changed since set-data (fnv1a %016llx, now "
           "%016llx): what plays is the new content",
           address(sample), static_cast<unsigned long>(length), address(data),
           static_cast<unsigned long long>(before.hash), static_cast<unsigned long long>(now));
}

namespace {

// The entries that accept a listener as well as a sample; check_handle lets the listener through
// for these alone.
bool takes_object(EntryId id) {
  switch (id) {
    case ID_K3D_set_3D_position:
    case ID_K3D_set_3D_velocity:
    case ID_K3D_set_3D_velocity_vector:
    case ID_K3D_set_3D_orientation:
    case ID_K3D_3D_position:
    case ID_K3D_3D_velocity:
    case ID_K3D_3D_orientation:
    case ID_K3D_3D_update_position:
    case ID_K3D_3D_auto_update_position: return true;
    default: return false;
  }
}

// The provider a slot belongs to, or -1.
int owner_of(const void* handle) {
  for (int i = 0; i < PROVIDER_COUNT; ++i)
    if (own_sample(providers[i], handle)) return i;
  return -1;
}

}  // namespace

// True when the handle is unusable for this entry or its sample is released, and the reason has
// been logged. A null handle is not judged, and nothing is checked below the warning level. A
// shared entry given another provider's sample logs a warning but goes on.
bool check_handle(int provider, EntryId id, bool bound, const void* handle) {
  if (!handle || log_level < LOG_WARN) return false;
  const ProviderState& p = providers[provider];
  const char* why = nullptr;
  const Sample3D* mine = own_sample(p, handle);
  const int owner = owner_of(handle);
  if (takes_object(id)) {
    if (handle != &p.listener_object && !mine)
      why = owner >= 0 ? "another provider's sample, not this one's listener or sample"
                       : "neither this provider's listener nor a sample";
  } else if (bound) {
    if (!mine) why = owner >= 0 ? "another provider's sample" : "not a sample of this module";
  } else if (owner < 0) {
    why =
        handle == &p.listener_object ? "the listener, not a sample" : "not a sample of this module";
  } else if (owner != provider) {
    // The shared entries take any provider's sample: the call is made, but on the other's.
    log_write(LOG_WARN, p.variant->name, entry_names[id],
              "handle 0x%lx is a sample of %s, not of this provider: the call goes to that sample",
              address(handle), provider_variants[owner].name);
    // From here the other provider's sample is examined, so that its release is noticed as well.
    mine = own_sample(providers[owner], handle);
  }
  if (why) {
    log_write(LOG_WARN, p.variant->name, entry_names[id], "handle 0x%lx is %s: the call is ignored",
              address(handle), why);
    return true;
  }
  // For the listener mine is null, so the release test does not apply to it.
  if (mine && rd(mine->status) == SAMPLE_FREE) {
    log_write(LOG_WARN, p.variant->name, entry_names[id],
              "sample 0x%lx is released (not allocated now): the handle is used after its "
              "release",
              address(handle));
    return true;
  }
  return false;
}

void check_call_rate(int provider, EntryId id, S32 rate) {
  if (log_level < LOG_WARN) return;
  // Both limits are themselves allowed. They are cast to signed so that a negative rate compares
  // as below the minimum.
  if (rate < static_cast<S32>(ds::DSBFREQUENCY_MIN) ||
      rate > static_cast<S32>(ds::DSBFREQUENCY_MAX))
    log_write(LOG_WARN, providers[provider].variant->name, entry_names[id],
              "rate %ld Hz is outside DirectSound's %lu..%lu Hz: the voice keeps its old rate",
              static_cast<long>(rate), static_cast<unsigned long>(ds::DSBFREQUENCY_MIN),
              static_cast<unsigned long>(ds::DSBFREQUENCY_MAX));
}

void check_vector(int provider, EntryId id, const char* what, const float* v, int count) {
  if (log_level < LOG_WARN) return;
  bool nan = false;
  for (int i = 0; i < count; ++i) nan = nan || std::isnan(v[i]);
  // Infinities alone are not reported; they are only spelled out when a NaN stands beside them, as
  // in "1, nan, inf".
  if (!nan) return;
  CallText values;
  for (int i = 0; i < count; ++i) {
    if (i) values.raw(", ");
    if (std::isnan(v[i]))
      values.raw("nan");
    else if (std::isinf(v[i]))
      values.raw(v[i] > 0 ? "inf" : "-inf");
    else
      values.real(v[i]);
  }
  log_write(LOG_WARN, providers[provider].variant->name, entry_names[id],
            "%s (%s) has a NaN: DirectSound is given it as it is", what, values.data());
}

void check_has_data(int provider, EntryId id, const void* sample) {
  if (log_level < LOG_WARN) return;
  const Sample3D* s = as_sample(const_cast<void*>(sample));
  // Both a pointer and a length other than 0 are needed to count as data. A sample not in use is
  // passed over here.
  if (!in_use(s) || (rd(s->data) && rd(s->length))) return;
  log_write(LOG_WARN, providers[provider].variant->name, entry_names[id],
            "sample 0x%lx has no data (set-data has not given it any): nothing plays",
            address(sample));
}
