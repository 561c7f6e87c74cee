// The module's export, the three provider variants and their two interface tables.
#include <cstdint>

#include "entry/k3d_api.h"
#include "platform/host.h"
#include "provider/provider.h"
#include "provider/provider_state.h"
#include "sample/operations.h"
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

template <int P>
constexpr ProviderVariant variant(const char* name, ds::GUID algorithm, S32 capacity) {
  return {name, algorithm, capacity, &bound<P, &service_tick>::call,
          &bound<P, &auto_update_tick>::call};
}

}  // namespace

const ProviderVariant provider_variants[PROVIDER_COUNT] = {
    variant<0>("DirectSound3D 7+ Software - Pan and Volume", ds::DS3DALG_NO_VIRTUALIZATION, 64),
    variant<1>("DirectSound3D 7+ Software - Light HRTF", ds::DS3DALG_HRTF_LIGHT, 32),
    variant<2>("DirectSound3D 7+ Software - Full HRTF", ds::DS3DALG_HRTF_FULL, 32),
};

namespace {

// The second and third providers' handles, kept from load to unload.
HPROVIDER provider_handles[PROVIDER_COUNT];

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

constexpr int AUDIO_ENTRIES = 45;
constexpr int SAMPLE_ENTRIES = 20;

template <int P>
void register_provider(HPROVIDER handle) {
  const InterfaceEntry audio[AUDIO_ENTRIES] = {
      attribute("Name", K3D_ATTR_NAME, VALUE_TEXT),
      attribute("Version", K3D_ATTR_VERSION, VALUE_VERSION),
      attribute("Maximum supported samples", K3D_ATTR_MAX_SAMPLES, VALUE_NUMBER),
      attribute("Mute at maximum", K3D_ATTR_MUTE_AT_MAX, VALUE_NUMBER),
      preference("Mute at maximum", K3D_PREF_MUTE_AT_MAX, VALUE_NUMBER),
      function<PROVIDER_query_attribute_fn>("PROVIDER_query_attribute",
                                            &bound<P, &PROVIDER_query_attribute>::call),
      function<K3D_startup_fn>("K3D_startup", &bound<P, &K3D_startup>::call),
      function<K3D_error_fn>("K3D_error", &bound<P, &K3D_error>::call),
      function<K3D_shutdown_fn>("K3D_shutdown", &bound<P, &K3D_shutdown>::call),
      function<K3D_set_provider_preference_fn>("K3D_set_provider_preference",
                                               &bound<P, &K3D_set_provider_preference>::call),
      function<K3D_activate_fn>("K3D_activate", &bound<P, &K3D_activate>::call),
      function<K3D_allocate_3D_sample_handle_fn>(
          "K3D_allocate_3D_sample_handle", &bound<P, &K3D_allocate_3D_sample_handle>::call),
      function<K3D_sample_fn>("K3D_release_3D_sample_handle", &K3D_release_3D_sample_handle),
      function<K3D_sample_fn>("K3D_start_3D_sample", &K3D_start_3D_sample),
      function<K3D_sample_fn>("K3D_stop_3D_sample", &K3D_stop_3D_sample),
      function<K3D_sample_fn>("K3D_resume_3D_sample", &K3D_resume_3D_sample),
      function<K3D_sample_fn>("K3D_end_3D_sample", &K3D_end_3D_sample),
      function<K3D_set_3D_sample_data_fn>("K3D_set_3D_sample_data",
                                          &bound<P, &K3D_set_3D_sample_data>::call),
      function<K3D_set_3D_sample_float_fn>("K3D_set_3D_sample_volume", &K3D_set_3D_sample_volume),
      function<K3D_set_3D_sample_int_fn>("K3D_set_3D_sample_playback_rate",
                                         &K3D_set_3D_sample_playback_rate),
      function<K3D_set_3D_sample_int_fn>("K3D_set_3D_sample_offset", &K3D_set_3D_sample_offset),
      function<K3D_set_3D_sample_int_fn>("K3D_set_3D_sample_loop_count",
                                         &K3D_set_3D_sample_loop_count),
      function<K3D_set_3D_sample_loop_block_fn>("K3D_set_3D_sample_loop_block",
                                                &K3D_set_3D_sample_loop_block),
      function<K3D_3D_sample_status_fn>("K3D_3D_sample_status", &K3D_3D_sample_status),
      function<K3D_3D_sample_float_fn>("K3D_3D_sample_volume", &K3D_3D_sample_volume),
      function<K3D_3D_sample_int_fn>("K3D_3D_sample_playback_rate", &K3D_3D_sample_playback_rate),
      function<K3D_3D_sample_int_fn>("K3D_3D_sample_offset", &K3D_3D_sample_offset),
      function<K3D_3D_sample_int_fn>("K3D_3D_sample_length", &K3D_3D_sample_length),
      function<K3D_3D_sample_int_fn>("K3D_3D_sample_loop_count", &K3D_3D_sample_loop_count),
      function<K3D_set_3D_sample_distances_fn>("K3D_set_3D_sample_distances",
                                               &bound<P, &K3D_set_3D_sample_distances>::call),
      function<K3D_3D_sample_distances_fn>("K3D_3D_sample_distances", &K3D_3D_sample_distances),
      function<K3D_active_3D_sample_count_fn>("K3D_active_3D_sample_count",
                                              &bound<P, &K3D_active_3D_sample_count>::call),
      function<K3D_3D_open_fn>("K3D_3D_open_listener", &bound<P, &K3D_3D_open_listener>::call),
      function<K3D_3D_close_fn>("K3D_3D_close_listener", &K3D_3D_close_object),
      function<K3D_3D_open_fn>("K3D_3D_open_object", &K3D_3D_open_object),
      function<K3D_3D_close_fn>("K3D_3D_close_object", &K3D_3D_close_object),
      function<K3D_set_3D_vector_fn>("K3D_set_3D_position", &bound<P, &K3D_set_3D_position>::call),
      function<K3D_set_3D_velocity_fn>("K3D_set_3D_velocity",
                                       &bound<P, &K3D_set_3D_velocity>::call),
      function<K3D_set_3D_vector_fn>("K3D_set_3D_velocity_vector",
                                     &bound<P, &K3D_set_3D_velocity_vector>::call),
      function<K3D_set_3D_orientation_fn>("K3D_set_3D_orientation",
                                          &bound<P, &K3D_set_3D_orientation>::call),
      function<K3D_3D_vector_fn>("K3D_3D_position", &bound<P, &K3D_3D_position>::call),
      function<K3D_3D_vector_fn>("K3D_3D_velocity", &bound<P, &K3D_3D_velocity>::call),
      function<K3D_3D_orientation_fn>("K3D_3D_orientation", &bound<P, &K3D_3D_orientation>::call),
      function<K3D_3D_update_position_fn>("K3D_3D_update_position",
                                          &bound<P, &K3D_3D_update_position>::call),
      function<K3D_3D_auto_update_position_fn>("K3D_3D_auto_update_position",
                                               &bound<P, &K3D_3D_auto_update_position>::call),
  };
  const InterfaceEntry sample[SAMPLE_ENTRIES] = {
      attribute("DirectSound sample buffer", K3D_SAMPLE_ATTR_DS_BUFFER, VALUE_NUMBER),
      function<K3D_set_3D_EOS_fn>("K3D_set_3D_EOS", &K3D_set_3D_EOS),
      function<K3D_3D_sample_query_attribute_fn>("K3D_3D_sample_query_attribute",
                                                 &K3D_3D_sample_query_attribute),
      function<K3D_3D_set_sample_preference_fn>("K3D_3D_set_sample_preference",
                                                &K3D_3D_set_sample_preference),
      function<K3D_set_3D_speaker_type_fn>("K3D_set_3D_speaker_type",
                                           &bound<P, &K3D_set_3D_speaker_type>::call),
      function<K3D_3D_speaker_type_fn>("K3D_3D_speaker_type",
                                       &bound<P, &K3D_3D_speaker_type>::call),
      function<K3D_set_3D_sample_float_fn>("K3D_set_3D_sample_obstruction",
                                           &K3D_set_3D_sample_obstruction),
      function<K3D_3D_sample_float_fn>("K3D_3D_sample_obstruction", &K3D_3D_sample_obstruction),
      function<K3D_set_3D_sample_float_fn>("K3D_set_3D_sample_occlusion",
                                           &K3D_set_3D_sample_occlusion),
      function<K3D_3D_sample_float_fn>("K3D_3D_sample_occlusion", &K3D_3D_sample_occlusion),
      function<K3D_set_3D_sample_float_fn>("K3D_set_3D_sample_exclusion",
                                           &K3D_set_3D_sample_exclusion),
      function<K3D_3D_sample_float_fn>("K3D_3D_sample_exclusion", &K3D_3D_sample_exclusion),
      function<K3D_set_3D_sample_cone_fn>("K3D_set_3D_sample_cone",
                                          &bound<P, &K3D_set_3D_sample_cone>::call),
      function<K3D_3D_sample_cone_fn>("K3D_3D_sample_cone", &K3D_3D_sample_cone),
      function<K3D_set_3D_factor_fn>("K3D_set_3D_rolloff_factor",
                                     &bound<P, &K3D_set_3D_rolloff_factor>::call),
      function<K3D_3D_factor_fn>("K3D_3D_rolloff_factor", &bound<P, &K3D_3D_rolloff_factor>::call),
      function<K3D_set_3D_factor_fn>("K3D_set_3D_doppler_factor",
                                     &bound<P, &K3D_set_3D_doppler_factor>::call),
      function<K3D_3D_factor_fn>("K3D_3D_doppler_factor", &bound<P, &K3D_3D_doppler_factor>::call),
      function<K3D_set_3D_factor_fn>("K3D_set_3D_distance_factor",
                                     &bound<P, &K3D_set_3D_distance_factor>::call),
      function<K3D_3D_factor_fn>("K3D_3D_distance_factor",
                                 &bound<P, &K3D_3D_distance_factor>::call),
  };
  PLG_register_interface(handle, K3D_AUDIO_TABLE, AUDIO_ENTRIES, audio);
  PLG_register_interface(handle, K3D_SAMPLE_TABLE, SAMPLE_ENTRIES, sample);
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
    provider_handles[1] = PLG_alloc_provider_handle(0);
    provider_handles[2] = PLG_alloc_provider_handle(0);
    provider_handles[0] = provider;
    register_provider<0>(provider_handles[0]);
    register_provider<1>(provider_handles[1]);
    register_provider<2>(provider_handles[2]);
  } else {
    // Timers of a provider left active would call into the module after it is gone.
    for (ProviderState& p : providers) provider_unload(p);
    PLG_unregister_interface(provider, nullptr, 0, nullptr);
    PLG_unregister_interface(provider_handles[1], nullptr, 0, nullptr);
    PLG_unregister_interface(provider_handles[2], nullptr, 0, nullptr);
  }
  return 1;
}

#if defined(_WIN32)
extern "C" __declspec(dllimport) int K3D_STDCALL DisableThreadLibraryCalls(void* module);

extern "C" int K3D_STDCALL DllMain(void* module, unsigned long reason, void*) {
  if (reason == 1) DisableThreadLibraryCalls(module);
  return 1;
}
#endif
