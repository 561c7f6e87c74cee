// An entry wrapped for the trace and the log: the call runs unchanged between a look at its
// arguments (for warnings) and the line that tells what it was given and gave back.
#pragma once

#include <tuple>
#include <type_traits>

#include "entry/trace.h"
#include "platform/host.h"
#include "platform/log.h"
#include "platform/os.h"
#include "provider/provider_state.h"
#include "sample/sample3d.h"

namespace traced_detail {

// How each argument and result type is written. Pointers the module writes through are
// written as the values they received (null as null).
inline void put(CallText& t, int v) { t.number(v); }
inline void put(CallText& t, unsigned v) { t.natural(v); }
inline void put(CallText& t, long v) { t.number(v); }
inline void put(CallText& t, long long v) { t.number(v); }
inline void put(CallText& t, float v) { t.real(v); }
inline void put(CallText& t, void* v) { t.pointer(v); }
inline void put(CallText& t, const void* v) { t.pointer(v); }
inline void put(CallText& t, const char* v) { t.string(v); }
inline void put(CallText& t, K3D_EOS_CALLBACK v) { t.pointer(reinterpret_cast<const void*>(v)); }
inline void put(CallText& t, float* v) {
  if (v)
    t.real(*v);
  else
    t.raw("null");
}
// The descriptor's fields; the PCM by the id of its content (0: none), once the module has
// taken it.
inline void put_info(CallText& t, const K3DSampleInfo* info, U32 pcm) {
  if (!info) return t.raw("null");
  t.raw("{\"format\":");
  t.number(info->format);
  t.raw(",\"data\":");
  t.pointer(info->data);
  if (pcm) {
    t.raw(",\"pcm\":");
    t.natural(pcm);
  }
  t.raw(",\"length\":");
  t.natural(info->length);
  t.raw(",\"rate\":");
  t.natural(info->rate);
  t.raw(",\"bits\":");
  t.number(info->bits);
  t.raw(",\"channels\":");
  t.number(info->channels);
  t.raw("}");
}

template <EntryId Id, class T>
void put_arg(CallText& t, int index, T v, U32 pcm, const void* preference_value) {
  if (index) t.raw(",");
  if constexpr (std::is_same_v<T, const K3DSampleInfo*>) {
    put_info(t, v, pcm);
  } else if constexpr (Id == ID_K3D_set_provider_preference && std::is_same_v<T, const void*>) {
    // What the module reads through the pointer: a U32, for the one token it knows.
    if (preference_value) {
      U32 u;
      __builtin_memcpy(&u, preference_value, sizeof u);
      t.raw("{\"u32\":");
      t.natural(u);
      t.raw("}");
    } else {
      t.pointer(v);
    }
  } else {
    put(t, v);
  }
}

template <EntryId Id>
constexpr const char* vector_name() {
  if constexpr (Id == ID_K3D_set_3D_position) return "position";
  if constexpr (Id == ID_K3D_set_3D_orientation) return "orientation";
  return "velocity";
}

// A value as bits, for the trace's look at repeats; false for those told by their text only
// (strings, descriptors, what a preference pointer points at).
template <class T>
bool raw_value(T v, std::uint64_t& out) {
  if constexpr (std::is_same_v<T, float>) {
    U32 bits;
    __builtin_memcpy(&bits, &v, sizeof bits);
    out = bits;
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    out = static_cast<std::uint64_t>(v);
    return true;
  } else if constexpr (std::is_same_v<T, float*>) {
    U32 bits = 0;
    if (v) __builtin_memcpy(&bits, v, sizeof bits);
    out = v ? (std::uint64_t{1} << 32 | bits) : std::uint64_t{1} << 40;
    return true;
  } else if constexpr (std::is_same_v<T, void*> || std::is_same_v<T, K3D_EOS_CALLBACK>) {
    out = reinterpret_cast<std::uintptr_t>(v);
    return true;
  } else {
    return false;
  }
}

template <class R, class... A>
bool raw_call(RawCall& raw, const R* result, A... args) {
  static_assert(sizeof...(A) <= sizeof raw.v / sizeof raw.v[0]);
  raw.n = 0;
  raw.result = 0;
  bool ok = true;
  ((ok = ok && raw_value(args, raw.v[raw.n++])), ...);
  if constexpr (!std::is_void_v<R>) ok = ok && raw_value(*result, raw.result);
  return ok;
}

template <EntryId Id, class... F>
void check_floats(int provider, void*, F... values) {
  const float v[] = {values...};
  check_vector(provider, Id, vector_name<Id>(), v, static_cast<int>(sizeof...(F)));
}

template <EntryId Id, class... A>
void before(int provider, bool bound, A... args) {
  using Args = std::tuple<A...>;
  const Args t(args...);
  constexpr bool starts = Id == ID_K3D_start_3D_sample || Id == ID_K3D_resume_3D_sample;
  if (log_level < LOG_WARN) {
    // The trace still takes content that changed after set-data.
    if constexpr (starts) check_content(provider, Id, std::get<0>(t));
    return;
  }
  bool warned = false;
  if constexpr (Id == ID_K3D_set_3D_EOS) {
    warned = check_handle(provider, Id, bound, std::get<1>(t));
  } else if constexpr (Id == ID_K3D_3D_close_listener || Id == ID_K3D_3D_close_object) {
    // They take any handle and do nothing.
  } else if constexpr (sizeof...(A) > 0) {
    if constexpr (std::is_same_v<std::tuple_element_t<0, Args>, void*>)
      warned = check_handle(provider, Id, bound, std::get<0>(t));
  }
  if (warned) return;
  if constexpr (Id == ID_K3D_set_3D_sample_playback_rate) {
    if (in_use(as_sample(std::get<0>(t)))) check_call_rate(provider, Id, std::get<1>(t));
  }
  if constexpr (Id == ID_K3D_set_3D_position || Id == ID_K3D_set_3D_velocity_vector ||
                Id == ID_K3D_set_3D_velocity || Id == ID_K3D_set_3D_orientation) {
    if (std::get<0>(t)) check_floats<Id>(provider, args...);
  }
  if constexpr (starts) {
    check_has_data(provider, Id, std::get<0>(t));
    check_content(provider, Id, std::get<0>(t));
  }
}

// The PCM goes into the trace alone: a log line names the data by its address. What the module
// took is remembered, to be compared at each start. The id of its content, or 0.
template <EntryId Id, class R, class... A>
U32 take_data(const R* result, A... args) {
  U32 pcm = 0;
  if constexpr (Id == ID_K3D_set_3D_sample_data) {
    if (result && *result == 1) {
      const auto t = std::tuple<A...>(args...);
      const K3DSampleInfo* info = std::get<1>(t);
      const std::uint64_t hash = content_hash(info->data, info->length);
      if (tracing && info->data && info->length) pcm = trace_pcm(info->data, info->length, hash);
      content_given(std::get<0>(t), info->data, info->length, pcm, hash);
    }
  }
  return pcm;
}

template <EntryId Id>
void write_call(int provider, U32 start_ms, const CallText& a, U32 first_end, const CallText& r,
                const RawCall* raw) {
  const U32 rest_at = first_end < a.size() ? first_end + 1 : a.size();
  const TracedCall call{provider,
                        Id,
                        start_ms,
                        os_thread_number(),
                        a.data(),
                        first_end,
                        a.data() + rest_at,
                        a.size() - rest_at,
                        r.data(),
                        r.size(),
                        Id != ID_K3D_set_3D_sample_data && !a.cut() && !r.cut(),
                        raw};
  trace_call(call);
}

template <EntryId Id, class R, class... A>
void after(int provider, U32 start_ms, const R* result, A... args) {
  const U32 pcm = take_data<Id>(result, args...);
  // Watched for warnings alone: no line is written, so none is made.
  if (!tracing && log_level < LOG_TRACE) return;
  const void* preference_value = nullptr;
  if constexpr (Id == ID_K3D_set_provider_preference) {
    const auto t = std::tuple<A...>(args...);
    if (std::get<0>(t) == K3D_PREF_MUTE_AT_MAX) preference_value = std::get<1>(t);
  }
  RawCall raw;
  const bool rawable =
      Id != ID_K3D_set_provider_preference && tracing && raw_call(raw, result, args...);
  // A repeat is written short without a text made for it; the log's trace level wants one.
  if (rawable && log_level < LOG_TRACE &&
      trace_repeat(provider, Id, start_ms, os_thread_number(), raw))
    return;
  CallText a;
  int index = 0;
  U32 first_end = 0;
  const auto one = [&](auto v) {
    put_arg<Id>(a, index, v, pcm, preference_value);
    if (index++ == 0) first_end = a.size();
  };
  (one(args), ...);
  (void)one;
  CallText r;
  if constexpr (std::is_void_v<R>)
    r.raw("null");
  else
    put(r, *result);
  if (tracing) write_call<Id>(provider, start_ms, a, first_end, r, rawable ? &raw : nullptr);
  if (log_level >= LOG_TRACE)
    log_write(LOG_TRACE, providers[provider].variant->name, entry_names[Id], "(%s) = %s", a.data(),
              r.data());
}

}  // namespace traced_detail

template <int P, EntryId Id, auto Inner, bool Bound, class Fn>
struct traced;
template <int P, EntryId Id, auto Inner, bool Bound, class R, class... A>
struct traced<P, Id, Inner, Bound, R(K3D_STDCALL*)(A...)> {
  static R K3D_STDCALL call(A... args) {
    const U32 start = KSN_ms_count();
    traced_detail::before<Id>(P, Bound, args...);
    if constexpr (std::is_void_v<R>) {
      Inner(args...);
      traced_detail::after<Id, void>(P, start, nullptr, args...);
    } else {
      const R r = Inner(args...);
      traced_detail::after<Id>(P, start, &r, args...);
      return r;
    }
  }
};
