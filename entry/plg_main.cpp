// The module's export, the three provider variants and their two interface tables.
#include <cstdint>
#include <iterator>

#if defined(__i386__) && defined(__SSE_MATH__)
#include <cpuid.h>
#endif

#include "entry/k3d_api.h"
#include "entry/trace.h"
#include "entry/traced.h"
#include "platform/host.h"
#include "platform/log.h"
#include "provider/provider.h"
#include "provider/provider_state.h"
#include "provider/renderer.h"
#include "sample/entries.h"
#include "sample/streaming.h"
#include "space/acoustics.h"
#include "space/positioning.h"

namespace {

// A table function bound to provider P: the host passes no provider argument.
template <int P, auto F>
struct bound;
template <int P, class R, class... A, R (*F)(ProviderState&, A...)>
struct bound<P, F> {
  static R K3D_STDCALL call(A... args) { return F(providers[P], args...); }
};

// A timer callback: its time is one the trace's step and flushes go by.
template <int P, auto F>
struct timed {
  static void K3D_STDCALL call(U32 user) {
    if (tracing) trace_timer(KSN_ms_count());
    F(providers[P], user);
  }
};

template <int P>
constexpr ProviderVariant variant(const char* name, ds::GUID algorithm, S32 capacity) {
  return {name, algorithm, capacity, &timed<P, &service_tick>::call,
          &timed<P, &auto_update_tick>::call};
}

}  // namespace

const ProviderVariant provider_variants[PROVIDER_COUNT] = {
    variant<0>("DirectSound3D 7+ Software - Pan and Volume", ds::DS3DALG_NO_VIRTUALIZATION, 64),
    variant<1>("DirectSound3D 7+ Software - Light HRTF", ds::DS3DALG_HRTF_LIGHT, 32),
    variant<2>("DirectSound3D 7+ Software - Full HRTF", ds::DS3DALG_HRTF_FULL, 32),
};

namespace {

// The three providers' handles, kept from load to unload: the host's own for the first, one
// allocated for each of the others.
HPROVIDER provider_handles[PROVIDER_COUNT];
// Whether PLG_Main registered them (it does not on a processor the module cannot run on).
bool registered = false;

// A 32-bit build that does its float arithmetic with SSE (cmake/mingw-i686.cmake) would stop
// the application at its first such instruction on a processor without SSE; nothing of that
// arithmetic runs before this is asked.
bool processor_runs_module() {
#if defined(__i386__) && defined(__SSE_MATH__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid(1, &a, &b, &c, &d) != 0 && (d & bit_SSE) != 0;
#else
  return true;
#endif
}

// An entry that works on a provider's state exists once per provider, bound to it; any other
// is one function, the same in all three providers' tables.
template <class F>
inline constexpr bool takes_provider = false;
template <class R, class... A>
inline constexpr bool takes_provider<R (*)(ProviderState&, A...)> = true;

template <int P, auto F>
constexpr auto table_function() {
  if constexpr (takes_provider<decltype(F)>) {
    return &bound<P, F>::call;
  } else {
    return F;
  }
}

// Each entry is checked against the type an application calls it through.
template <class Fn>
InterfaceEntry function(const char* name, Fn f) {
  return {ENTRY_FUNCTION, name, reinterpret_cast<std::intptr_t>(f), 0};
}
InterfaceEntry attribute(const char* name, S32 token, S32 type) {
  return {ENTRY_ATTRIBUTE, name, token, type};
}
InterfaceEntry preference(const char* name, S32 token, S32 type) {
  return {ENTRY_PREFERENCE, name, token, type};
}

// Watched, an entry is wrapped (entry/traced.h) around the very function it is otherwise.
template <int P, EntryId Id, class Fn, auto F>
InterfaceEntry function_entry(const char* name, bool watched) {
  constexpr auto plain = table_function<P, F>();
  if (watched)
    return function<Fn>(name, &traced<P, Id, plain, takes_provider<decltype(F)>, Fn>::call);
  return function<Fn>(name, plain);
}

#define K3D_ATTRIBUTE_ENTRY(name, token, type) attribute(name, token, type),
#define K3D_PREFERENCE_ENTRY(name, token, type) preference(name, token, type),
#define K3D_FUNCTION_ENTRY(entry, member) \
  function_entry<P, ID_##entry, entry##_fn, &entry>(#entry, watched),

template <int P>
void register_provider(HPROVIDER handle) {
  const bool watched = calls_watched();
  const InterfaceEntry audio[] = {
      K3D_AUDIO_SERVICES(K3D_ATTRIBUTE_ENTRY, K3D_PREFERENCE_ENTRY, K3D_FUNCTION_ENTRY)};
  const InterfaceEntry sample[] = {
      K3D_SAMPLE_SERVICES(K3D_ATTRIBUTE_ENTRY, K3D_PREFERENCE_ENTRY, K3D_FUNCTION_ENTRY)};
  PLG_register_interface(handle, K3D_AUDIO_TABLE, static_cast<S32>(std::size(audio)), audio);
  PLG_register_interface(handle, K3D_SAMPLE_TABLE, static_cast<S32>(std::size(sample)), sample);
}

}  // namespace

// On Windows the export's name comes from entry/kvrdx7.def alone: dllexport would add a
// second name, decorated as MinGW does it.
#if defined(_WIN32)
#define K3D_MODULE_EXPORT
#else
#define K3D_MODULE_EXPORT K3D_EXPORT
#endif

extern "C" K3D_MODULE_EXPORT U32 K3D_STDCALL PLG_Main(U32 provider, U32 up) {
  if (up) {
    if (!processor_runs_module()) {
      KSN_set_error("kvrdx7.k3d needs a processor with SSE (Pentium III, Athlon XP or later)");
      return 1;
    }
    registered = true;
    // The log and the trace are chosen once, for the module's whole stay.
    log_start();
    renderer_start();
    trace_start();
    provider_handles[1] = PLG_alloc_provider_handle(0);
    provider_handles[2] = PLG_alloc_provider_handle(0);
    provider_handles[0] = provider;
    register_provider<0>(provider_handles[0]);
    register_provider<1>(provider_handles[1]);
    register_provider<2>(provider_handles[2]);
  } else if (registered) {
    registered = false;
    // Timers of a provider left active would call into the module after it is gone.
    for (ProviderState& p : providers) provider_unload(p);
    PLG_unregister_interface(provider, nullptr, 0, nullptr);
    PLG_unregister_interface(provider_handles[1], nullptr, 0, nullptr);
    PLG_unregister_interface(provider_handles[2], nullptr, 0, nullptr);
    renderer_stop();
    trace_stop();
    log_stop();
  }
  return 1;
}
