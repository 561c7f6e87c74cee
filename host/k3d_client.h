// Header-only helper for applications: resolves every entry of one provider's two tables
// through the host's broker into typed function pointers.
#pragma once

#include <cstdint>
#include <type_traits>

#include "entry/k3d_api.h"
#include "host/k3dhost.h"

struct K3DClient {
  HPROVIDER provider = 0;
  // "KVR 3D audio services"
  PROVIDER_query_attribute_fn query_attribute = nullptr;
  K3D_startup_fn startup = nullptr;
  K3D_error_fn error = nullptr;
  K3D_shutdown_fn shutdown = nullptr;
  K3D_set_provider_preference_fn set_provider_preference = nullptr;
  K3D_activate_fn activate = nullptr;
  K3D_allocate_3D_sample_handle_fn allocate = nullptr;
  K3D_sample_fn release = nullptr, start = nullptr, stop = nullptr, resume = nullptr,
                end = nullptr;
  K3D_set_3D_sample_data_fn set_data = nullptr;
  K3D_set_3D_sample_float_fn set_volume = nullptr;
  K3D_set_3D_sample_int_fn set_playback_rate = nullptr, set_offset = nullptr,
                           set_loop_count = nullptr;
  K3D_set_3D_sample_loop_block_fn set_loop_block = nullptr;
  K3D_3D_sample_status_fn status = nullptr;
  K3D_3D_sample_float_fn volume = nullptr;
  K3D_3D_sample_int_fn playback_rate = nullptr, offset = nullptr, length = nullptr,
                       loop_count = nullptr;
  K3D_set_3D_sample_distances_fn set_distances = nullptr;
  K3D_3D_sample_distances_fn distances = nullptr;
  K3D_active_3D_sample_count_fn active_count = nullptr;
  K3D_3D_open_fn open_listener = nullptr, open_object = nullptr;
  K3D_3D_close_fn close_listener = nullptr, close_object = nullptr;
  K3D_set_3D_vector_fn set_position = nullptr, set_velocity_vector = nullptr;
  K3D_set_3D_velocity_fn set_velocity = nullptr;
  K3D_set_3D_orientation_fn set_orientation = nullptr;
  K3D_3D_vector_fn position = nullptr, velocity = nullptr;
  K3D_3D_orientation_fn orientation = nullptr;
  K3D_3D_update_position_fn update_position = nullptr;
  K3D_3D_auto_update_position_fn auto_update_position = nullptr;
  // "KVR 3D sample services"
  K3D_set_3D_EOS_fn set_eos = nullptr;
  K3D_3D_sample_query_attribute_fn sample_query_attribute = nullptr;
  K3D_3D_set_sample_preference_fn set_sample_preference = nullptr;
  K3D_set_3D_speaker_type_fn set_speaker_type = nullptr;
  K3D_3D_speaker_type_fn speaker_type = nullptr;
  K3D_set_3D_sample_float_fn set_obstruction = nullptr, set_occlusion = nullptr,
                             set_exclusion = nullptr;
  K3D_3D_sample_float_fn obstruction = nullptr, occlusion = nullptr, exclusion = nullptr;
  K3D_set_3D_sample_cone_fn set_cone = nullptr;
  K3D_3D_sample_cone_fn cone = nullptr;
  K3D_set_3D_factor_fn set_rolloff_factor = nullptr, set_doppler_factor = nullptr,
                       set_distance_factor = nullptr;
  K3D_3D_factor_fn rolloff_factor = nullptr, doppler_factor = nullptr,
                   distance_factor = nullptr;

  // Resolves every entry; returns the number of function entries that could not be found.
  int resolve(HPROVIDER handle) {
    provider = handle;
    int missing = 0;
    auto get = [&](const char* table, const char* name, auto& slot) {
      void* f = khost_find_function(handle, table, name);
      if (!f) ++missing;
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(f);
    };
    const char* a = K3D_AUDIO_TABLE;
    const char* s = K3D_SAMPLE_TABLE;
    get(a, "PROVIDER_query_attribute", query_attribute);
    get(a, "K3D_startup", startup);
    get(a, "K3D_error", error);
    get(a, "K3D_shutdown", shutdown);
    get(a, "K3D_set_provider_preference", set_provider_preference);
    get(a, "K3D_activate", activate);
    get(a, "K3D_allocate_3D_sample_handle", allocate);
    get(a, "K3D_release_3D_sample_handle", release);
    get(a, "K3D_start_3D_sample", start);
    get(a, "K3D_stop_3D_sample", stop);
    get(a, "K3D_resume_3D_sample", resume);
    get(a, "K3D_end_3D_sample", end);
    get(a, "K3D_set_3D_sample_data", set_data);
    get(a, "K3D_set_3D_sample_volume", set_volume);
    get(a, "K3D_set_3D_sample_playback_rate", set_playback_rate);
    get(a, "K3D_set_3D_sample_offset", set_offset);
    get(a, "K3D_set_3D_sample_loop_count", set_loop_count);
    get(a, "K3D_set_3D_sample_loop_block", set_loop_block);
    get(a, "K3D_3D_sample_status", status);
    get(a, "K3D_3D_sample_volume", volume);
    get(a, "K3D_3D_sample_playback_rate", playback_rate);
    get(a, "K3D_3D_sample_offset", offset);
    get(a, "K3D_3D_sample_length", length);
    get(a, "K3D_3D_sample_loop_count", loop_count);
    get(a, "K3D_set_3D_sample_distances", set_distances);
    get(a, "K3D_3D_sample_distances", distances);
    get(a, "K3D_active_3D_sample_count", active_count);
    get(a, "K3D_3D_open_listener", open_listener);
    get(a, "K3D_3D_close_listener", close_listener);
    get(a, "K3D_3D_open_object", open_object);
    get(a, "K3D_3D_close_object", close_object);
    get(a, "K3D_set_3D_position", set_position);
    get(a, "K3D_set_3D_velocity", set_velocity);
    get(a, "K3D_set_3D_velocity_vector", set_velocity_vector);
    get(a, "K3D_set_3D_orientation", set_orientation);
    get(a, "K3D_3D_position", position);
    get(a, "K3D_3D_velocity", velocity);
    get(a, "K3D_3D_orientation", orientation);
    get(a, "K3D_3D_update_position", update_position);
    get(a, "K3D_3D_auto_update_position", auto_update_position);
    get(s, "K3D_set_3D_EOS", set_eos);
    get(s, "K3D_3D_sample_query_attribute", sample_query_attribute);
    get(s, "K3D_3D_set_sample_preference", set_sample_preference);
    get(s, "K3D_set_3D_speaker_type", set_speaker_type);
    get(s, "K3D_3D_speaker_type", speaker_type);
    get(s, "K3D_set_3D_sample_obstruction", set_obstruction);
    get(s, "K3D_3D_sample_obstruction", obstruction);
    get(s, "K3D_set_3D_sample_occlusion", set_occlusion);
    get(s, "K3D_3D_sample_occlusion", occlusion);
    get(s, "K3D_set_3D_sample_exclusion", set_exclusion);
    get(s, "K3D_3D_sample_exclusion", exclusion);
    get(s, "K3D_set_3D_sample_cone", set_cone);
    get(s, "K3D_3D_sample_cone", cone);
    get(s, "K3D_set_3D_rolloff_factor", set_rolloff_factor);
    get(s, "K3D_3D_rolloff_factor", rolloff_factor);
    get(s, "K3D_set_3D_doppler_factor", set_doppler_factor);
    get(s, "K3D_3D_doppler_factor", doppler_factor);
    get(s, "K3D_set_3D_distance_factor", set_distance_factor);
    get(s, "K3D_3D_distance_factor", distance_factor);
    return missing;
  }

  // Name of the provider ("Name" attribute), or "" when the entry is missing.
  const char* name() const {
    return query_attribute ? reinterpret_cast<const char*>(query_attribute(K3D_ATTR_NAME)) : "";
  }
};
