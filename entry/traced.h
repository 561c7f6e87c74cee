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

template <EntryId Id>
constexpr const char* vector_name() {
  if constexpr (Id == ID_K3D_set_3D_position) return "position";
  if constexpr (Id == ID_K3D_set_3D_orientation) return "orientation";
  return "velocity";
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
  U32 first_end = 0;
  const auto one = [&](auto v) {
    put_arg<Id>(a, index, v, taken, preference_value);
    if (index++ == 0) first_end = a.size();
  };
  (one(args), ...);
  (void)one;
  CallText r;
  if constexpr (std::is_void_v<R>)
    r.raw("null");
  else
    put(r, *result);
  if constexpr (Id == ID_K3D_set_3D_sample_data) {
    // What the module took, to be compared at each start.
    if (result && *result == 1) {
      const auto t = std::tuple<A...>(args...);
      const K3DSampleInfo* info = std::get<1>(t);
      content_given(std::get<0>(t), info->data, info->length,
                    taken && info->data && info->length ? trace_pcm(info->data, info->length) : 0);
    }
  }
  if (tracing) {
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
                          Id != ID_K3D_set_3D_sample_data && !a.cut() && !r.cut()};
    trace_call(call);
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
