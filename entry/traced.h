// An entry wrapped for the trace and the log: the call runs unchanged between a look at its
// arguments (for warnings) and the line that tells what it was given and gave back.
#pragma once

#include <tuple>
#include <type_traits>

#include "entry/trace.h"
#include "platform/host.h"
#include "platform/log.h"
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
// The descriptor's fields; the PCM by the id of its content, once the module has taken it.
inline void put_info(CallText& t, const K3DSampleInfo* info, bool taken) {
  if (!info) return t.raw("null");
  t.raw("{\"format\":");
  t.number(info->format);
  t.raw(",\"data\":");
  t.pointer(info->data);
  if (taken && info->data && info->length) {
    t.raw(",\"pcm\":");
    t.natural(trace_pcm(info->data, info->length));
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
void put_arg(CallText& t, int index, T v, bool taken, const void* preference_value) {
  if (index) t.raw(",");
  if constexpr (std::is_same_v<T, const K3DSampleInfo*>) {
    put_info(t, v, taken);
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

template <EntryId Id, class... A>
void before(int provider, bool bound, A... args) {
  if (log_level < LOG_WARN) return;
  using Args = std::tuple<A...>;
  const Args t(args...);
  if constexpr (Id == ID_K3D_set_3D_EOS) {
    check_handle(provider, Id, bound, std::get<1>(t));
  } else if constexpr (Id == ID_K3D_3D_close_listener || Id == ID_K3D_3D_close_object) {
    // They take any handle and do nothing.
  } else if constexpr (sizeof...(A) > 0) {
    if constexpr (std::is_same_v<std::tuple_element_t<0, Args>, void*>)
      check_handle(provider, Id, bound, std::get<0>(t));
  }
  if constexpr (Id == ID_K3D_set_3D_sample_playback_rate) {
    if (in_use(as_sample(std::get<0>(t)))) check_call_rate(provider, Id, std::get<1>(t));
  }
}

template <EntryId Id, class R, class... A>
void after(int provider, U32 start_ms, const R* result, A... args) {
  bool taken = false;
  // The PCM goes into the trace alone: a log line names the data by its address.
  if constexpr (Id == ID_K3D_set_3D_sample_data) taken = tracing && result && *result == 1;
  const void* preference_value = nullptr;
  if constexpr (Id == ID_K3D_set_provider_preference) {
    const auto t = std::tuple<A...>(args...);
    if (std::get<0>(t) == K3D_PREF_MUTE_AT_MAX) preference_value = std::get<1>(t);
  }
  CallText a;
  int index = 0;
  (put_arg<Id>(a, index++, args, taken, preference_value), ...);
  CallText r;
  if constexpr (std::is_void_v<R>)
    r.raw("null");
  else
    put(r, *result);
  if (tracing) {
    CallText line;
    line.raw("{\"t\":");
    line.natural(start_ms);
    line.raw(",\"p\":");
    line.number(provider);
    line.raw(",\"e\":\"");
    line.raw(entry_names[Id]);
    line.raw("\",\"a\":[");
    line.raw(a.data(), a.size());
    line.raw("],\"r\":");
    line.raw(r.data(), r.size());
    line.raw("}");
    trace_write(line);
  }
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
