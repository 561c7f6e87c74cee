#include "entry/trace.h"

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
const char* const entry_names[ENTRY_ID_COUNT] = {
    K3D_AUDIO_SERVICES(K3D_TRACE_SKIP, K3D_TRACE_SKIP, K3D_TRACE_NAME)
        K3D_SAMPLE_SERVICES(K3D_TRACE_SKIP, K3D_TRACE_SKIP, K3D_TRACE_NAME)};
#undef K3D_TRACE_NAME

std::atomic<bool> tracing{false};

namespace {

OsFile trace_file = nullptr;
SpinLock trace_lock;

struct PcmSeen {
  std::uint64_t hash;
  U32 length;
  U32 id;
};
std::vector<PcmSeen>* pcm_seen = nullptr;

std::uint64_t fnv1a(const unsigned char* p, U32 n) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (U32 i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

void put(const char* s, U32 n) {
  if (trace_file && !os_file_write(trace_file, s, n)) {
    // A full disk or a closed file: the rest of the trace would be unreadable anyway.
    os_file_close(trace_file);
    trace_file = nullptr;
    tracing = false;
    // A trace was asked for: that it ends is said whatever K3D_LOG says.
    log_write(LOG_ERROR, "-", "trace",
              "cannot write to the trace any more (a full disk?); the trace ends here");
  }
}

void put_base64(const unsigned char* p, U32 n) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  char out[4096];
  U32 o = 0;
  for (U32 i = 0; i < n; i += 3) {
    const U32 a = p[i], b = i + 1 < n ? p[i + 1] : 0, c = i + 2 < n ? p[i + 2] : 0;
    const U32 v = a << 16 | b << 8 | c;
    out[o++] = digits[v >> 18 & 63];
    out[o++] = digits[v >> 12 & 63];
    out[o++] = i + 1 < n ? digits[v >> 6 & 63] : '=';
    out[o++] = i + 2 < n ? digits[v & 63] : '=';
    if (o == sizeof out) {
      put(out, o);
      o = 0;
    }
  }
  put(out, o);
}

}  // namespace

bool calls_watched() { return tracing || log_level >= LOG_WARN; }

void trace_start() {
  trace_stop();
  char pattern[1024], path[1100];
  if (!os_environment("K3D_TRACE", pattern, sizeof pattern)) return;
  if (path_with_pid(pattern, path, sizeof path)) trace_file = os_file_create(path);
  if (!trace_file) {
    // A trace was asked for: that none is taken is said whatever K3D_LOG says.
    log_write(LOG_ERROR, "-", "trace", "cannot write K3D_TRACE=%s; no trace is taken", pattern);
    return;
  }
  pcm_seen = new std::vector<PcmSeen>();
  tracing = true;
  CallText h;
  h.raw("{\"k3d_trace\":");
  h.number(TRACE_VERSION);
  h.raw(",\"pid\":");
  h.natural(os_process_id());
  h.raw(",\"ms\":");
  h.natural(KSN_ms_count());
  h.raw(",\"providers\":[");
  for (int i = 0; i < PROVIDER_COUNT; ++i) {
    if (i) h.raw(",");
    h.string(provider_variants[i].name);
  }
  // Which DirectSound each provider was to play on, as planned when the module was loaded.
  h.raw("],\"renderers\":[");
  for (int i = 0; i < PROVIDER_COUNT; ++i) {
    if (i) h.raw(",");
    h.string(renderer_planned_name(i));
  }
  h.raw("]}");
  trace_write(h);
  K3D_INFO("-", "trace", "tracing every call into %s", path);
}

void trace_stop() {
  SpinHold hold(trace_lock);
  if (trace_file) os_file_close(trace_file);
  trace_file = nullptr;
  tracing = false;
  delete pcm_seen;
  pcm_seen = nullptr;
}

void CallText::raw(const char* s) { raw(s, static_cast<U32>(std::strlen(s))); }

void CallText::raw(const char* s, U32 n) {
  if (n > sizeof text_ - 1 - n_) {
    n = static_cast<U32>(sizeof text_ - 1 - n_);
    cut_ = true;
  }
  std::memcpy(text_ + n_, s, n);
  n_ += n;
  text_[n_] = '\0';
}

void CallText::number(long long v) {
  char b[32];
  raw(b, static_cast<U32>(std::snprintf(b, sizeof b, "%lld", v)));
}

void CallText::natural(unsigned long long v) {
  char b[32];
  raw(b, static_cast<U32>(std::snprintf(b, sizeof b, "%llu", v)));
}

// Nine significant digits give back the same float; JSON has no infinities or NaN.
void CallText::real(float v) {
  if (std::isnan(v)) return raw("\"nan\"");
  if (std::isinf(v)) return raw(v > 0 ? "\"inf\"" : "\"-inf\"");
  char b[32];
  raw(b, static_cast<U32>(std::snprintf(b, sizeof b, "%.9g", static_cast<double>(v))));
}

void CallText::pointer(const void* p) {
  if (!p) return raw("null");
  char b[32];
  raw(b, static_cast<U32>(
             std::snprintf(b, sizeof b, "\"0x%llx\"",
                           static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p)))));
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

U32 trace_pcm(const void* data, U32 length) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  const std::uint64_t hash = fnv1a(bytes, length);
  SpinHold hold(trace_lock);
  if (!pcm_seen) return 0;
  for (const PcmSeen& s : *pcm_seen)
    if (s.hash == hash && s.length == length) return s.id;
  const U32 id = static_cast<U32>(pcm_seen->size()) + 1;
  pcm_seen->push_back({hash, length, id});
  char head[128];
  const int n = std::snprintf(head, sizeof head,
                              "{\"pcm\":%lu,\"length\":%lu,\"fnv1a\":\"%016llx\",\"base64\":\"",
                              static_cast<unsigned long>(id), static_cast<unsigned long>(length),
                              static_cast<unsigned long long>(hash));
  put(head, static_cast<U32>(n));
  put_base64(bytes, length);
  put("\"}\n", 3);
  return id;
}

void trace_write(const CallText& line) {
  SpinHold hold(trace_lock);
  put(line.data(), line.size());
  put("\n", 1);
}

namespace {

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

}  // namespace

void check_handle(int provider, EntryId id, bool bound, const void* handle) {
  if (!handle || log_level < LOG_WARN) return;
  const ProviderState& p = providers[provider];
  const char* why = nullptr;
  if (takes_object(id)) {
    if (handle != &p.listener_object && !own_sample(p, handle))
      why = as_sample(const_cast<void*>(handle)) ? "another provider's sample, not this one's "
                                                   "listener or sample"
                                                 : "neither this provider's listener nor a sample";
  } else if (bound) {
    if (!own_sample(p, handle))
      why = as_sample(const_cast<void*>(handle)) ? "another provider's sample"
                                                 : "not a sample of this module";
  } else if (!as_sample(const_cast<void*>(handle))) {
    why =
        handle == &p.listener_object ? "the listener, not a sample" : "not a sample of this module";
  }
  if (why)
    log_write(LOG_WARN, p.variant->name, entry_names[id], "handle 0x%lx is %s: the call is ignored",
              static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(handle)), why);
}

void check_call_rate(int provider, EntryId id, S32 rate) {
  if (log_level < LOG_WARN) return;
  if (rate < static_cast<S32>(ds::DSBFREQUENCY_MIN) ||
      rate > static_cast<S32>(ds::DSBFREQUENCY_MAX))
    log_write(LOG_WARN, providers[provider].variant->name, entry_names[id],
              "rate %ld Hz is outside DirectSound's %lu..%lu Hz: the voice keeps its old rate",
              static_cast<long>(rate), static_cast<unsigned long>(ds::DSBFREQUENCY_MIN),
              static_cast<unsigned long>(ds::DSBFREQUENCY_MAX));
}
