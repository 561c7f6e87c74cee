// The module's external interface as an application sees it through the host's broker: the
// handle types, the sample descriptor, the end-of-sample callback and the type of every table
// entry. The module checks its own entries against these types.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/types.h"

using H3DSAMPLE = void*;  // address of a sample slot
using H3DOBJECT = void*;  // a sample handle, the listener handle, or null
using K3D_EOS_CALLBACK = void(K3D_STDCALL*)(U32 user);

inline constexpr char K3D_AUDIO_TABLE[] = "KVR 3D audio services";
inline constexpr char K3D_SAMPLE_TABLE[] = "KVR 3D sample services";

// Provider attribute tokens and the sample attribute token.
enum : S32 {
  K3D_ATTR_NAME = -100,
  K3D_ATTR_VERSION = -101,
  K3D_ATTR_MAX_SAMPLES = 0,
  K3D_ATTR_MUTE_AT_MAX = 1,
  K3D_PREF_MUTE_AT_MAX = 1,
  K3D_SAMPLE_ATTR_DS_BUFFER = 2,
};

// Sample status words.
enum : U32 {
  SAMPLE_FREE = 1,
  SAMPLE_DONE = 2,
  SAMPLE_PLAYING = 4,
  SAMPLE_STOPPED = 8,
  EOS_SIGNALLED = 0x100,
};

// What K3D_set_3D_sample_data reads: the first six 32-bit fields (on 32-bit Windows).
struct K3DSampleInfo {
  S32 format;       // 1 = linear PCM
  const void* data;
  U32 length;       // bytes
  U32 rate;         // Hz, 100..100000 (what a DirectSound buffer plays)
  S32 bits;         // 8 or 16
  S32 channels;     // 1
};
#if defined(__i386__) || defined(_M_IX86)
static_assert(offsetof(K3DSampleInfo, channels) == 20);
#endif

// Shapes shared by several entries.
using K3D_sample_fn = void(K3D_STDCALL*)(H3DSAMPLE sample);

// Entry types of "KVR 3D audio services": each entry's type is its name with _fn.
using PROVIDER_query_attribute_fn = std::intptr_t(K3D_STDCALL*)(S32 token);
using K3D_startup_fn = S32(K3D_STDCALL*)();
using K3D_error_fn = const char*(K3D_STDCALL*)();
using K3D_shutdown_fn = S32(K3D_STDCALL*)();
using K3D_set_provider_preference_fn = S32(K3D_STDCALL*)(S32 token, const void* value);
using K3D_activate_fn = S32(K3D_STDCALL*)(S32 enable);
using K3D_allocate_3D_sample_handle_fn = H3DSAMPLE(K3D_STDCALL*)();
using K3D_release_3D_sample_handle_fn = K3D_sample_fn;
using K3D_start_3D_sample_fn = K3D_sample_fn;
using K3D_stop_3D_sample_fn = K3D_sample_fn;
using K3D_resume_3D_sample_fn = K3D_sample_fn;
using K3D_end_3D_sample_fn = K3D_sample_fn;
using K3D_set_3D_sample_data_fn = S32(K3D_STDCALL*)(H3DSAMPLE sample, const K3DSampleInfo* info);
using K3D_set_3D_sample_volume_fn = void(K3D_STDCALL*)(H3DSAMPLE sample, float volume);
using K3D_set_3D_sample_playback_rate_fn = void(K3D_STDCALL*)(H3DSAMPLE sample, S32 rate);
using K3D_set_3D_sample_offset_fn = void(K3D_STDCALL*)(H3DSAMPLE sample, S32 offset);
using K3D_set_3D_sample_loop_count_fn = void(K3D_STDCALL*)(H3DSAMPLE sample, S32 count);
using K3D_set_3D_sample_loop_block_fn = void(K3D_STDCALL*)(H3DSAMPLE sample, S32 start, S32 end);
using K3D_3D_sample_status_fn = U32(K3D_STDCALL*)(H3DSAMPLE sample);
using K3D_3D_sample_volume_fn = float(K3D_STDCALL*)(H3DSAMPLE sample);
using K3D_3D_sample_playback_rate_fn = S32(K3D_STDCALL*)(H3DSAMPLE sample);
using K3D_3D_sample_offset_fn = S32(K3D_STDCALL*)(H3DSAMPLE sample);
using K3D_3D_sample_length_fn = S32(K3D_STDCALL*)(H3DSAMPLE sample);
using K3D_3D_sample_loop_count_fn = S32(K3D_STDCALL*)(H3DSAMPLE sample);
using K3D_set_3D_sample_distances_fn = void(K3D_STDCALL*)(H3DSAMPLE sample, float max_distance,
                                                          float min_distance);
using K3D_3D_sample_distances_fn = void(K3D_STDCALL*)(H3DSAMPLE sample, float* max_distance,
                                                      float* min_distance);
using K3D_active_3D_sample_count_fn = S32(K3D_STDCALL*)();
using K3D_3D_open_listener_fn = H3DOBJECT(K3D_STDCALL*)();
using K3D_3D_close_listener_fn = void(K3D_STDCALL*)(H3DOBJECT object);
using K3D_3D_open_object_fn = H3DOBJECT(K3D_STDCALL*)();
using K3D_3D_close_object_fn = void(K3D_STDCALL*)(H3DOBJECT object);
using K3D_set_3D_position_fn = void(K3D_STDCALL*)(H3DOBJECT object, float x, float y, float z);
using K3D_set_3D_velocity_fn = void(K3D_STDCALL*)(H3DOBJECT object, float dx, float dy, float dz,
                                                  float magnitude);
using K3D_set_3D_velocity_vector_fn = void(K3D_STDCALL*)(H3DOBJECT object, float x, float y,
                                                         float z);
using K3D_set_3D_orientation_fn = void(K3D_STDCALL*)(H3DOBJECT object, float fx, float fy,
                                                     float fz, float ux, float uy, float uz);
using K3D_3D_position_fn = void(K3D_STDCALL*)(H3DOBJECT object, float* x, float* y, float* z);
using K3D_3D_velocity_fn = void(K3D_STDCALL*)(H3DOBJECT object, float* x, float* y, float* z);
using K3D_3D_orientation_fn = void(K3D_STDCALL*)(H3DOBJECT object, float* fx, float* fy,
                                                 float* fz, float* ux, float* uy, float* uz);
using K3D_3D_update_position_fn = void(K3D_STDCALL*)(H3DOBJECT object, float elapsed_ms);
using K3D_3D_auto_update_position_fn = void(K3D_STDCALL*)(H3DOBJECT object, S32 enable);

// Entry types of "KVR 3D sample services".
using K3D_set_3D_EOS_fn = K3D_EOS_CALLBACK(K3D_STDCALL*)(U32 client, H3DSAMPLE sample,
                                                          K3D_EOS_CALLBACK callback);
using K3D_3D_sample_query_attribute_fn = std::intptr_t(K3D_STDCALL*)(H3DSAMPLE sample,
                                                                      S32 token);
using K3D_3D_set_sample_preference_fn = S32(K3D_STDCALL*)(H3DSAMPLE sample, S32 token,
                                                          const void* value);
using K3D_set_3D_speaker_type_fn = void(K3D_STDCALL*)(S32 type);
using K3D_3D_speaker_type_fn = S32(K3D_STDCALL*)();
using K3D_set_3D_sample_obstruction_fn = void(K3D_STDCALL*)(H3DSAMPLE sample, float value);
using K3D_3D_sample_obstruction_fn = float(K3D_STDCALL*)(H3DSAMPLE sample);
using K3D_set_3D_sample_occlusion_fn = void(K3D_STDCALL*)(H3DSAMPLE sample, float value);
using K3D_3D_sample_occlusion_fn = float(K3D_STDCALL*)(H3DSAMPLE sample);
using K3D_set_3D_sample_exclusion_fn = void(K3D_STDCALL*)(H3DSAMPLE sample, float value);
using K3D_3D_sample_exclusion_fn = float(K3D_STDCALL*)(H3DSAMPLE sample);
using K3D_set_3D_sample_cone_fn = void(K3D_STDCALL*)(H3DSAMPLE sample, float inner, float outer,
                                                     float outer_volume);
using K3D_3D_sample_cone_fn = void(K3D_STDCALL*)(H3DSAMPLE sample, float* inner, float* outer,
                                                 float* outer_volume);
using K3D_set_3D_rolloff_factor_fn = void(K3D_STDCALL*)(float factor);
using K3D_3D_rolloff_factor_fn = float(K3D_STDCALL*)();
using K3D_set_3D_doppler_factor_fn = void(K3D_STDCALL*)(float factor);
using K3D_3D_doppler_factor_fn = float(K3D_STDCALL*)();
using K3D_set_3D_distance_factor_fn = void(K3D_STDCALL*)(float factor);
using K3D_3D_distance_factor_fn = float(K3D_STDCALL*)();

// The two tables, entry by entry in the order they are registered; the module's registration
// and K3DClient are both made from these lists, so an entry cannot be in one and not the
// other. ATTRIBUTE and PREFERENCE rows give the name, the token and the value type;
// FUNCTION rows the entry (its name; its type is the name with _fn) and the K3DClient member
// it is resolved into.
#define K3D_AUDIO_SERVICES(ATTRIBUTE, PREFERENCE, FUNCTION)                             \
  ATTRIBUTE("Name", K3D_ATTR_NAME, VALUE_TEXT)                                          \
  ATTRIBUTE("Version", K3D_ATTR_VERSION, VALUE_VERSION)                                 \
  ATTRIBUTE("Maximum supported samples", K3D_ATTR_MAX_SAMPLES, VALUE_NUMBER)            \
  ATTRIBUTE("Mute at maximum", K3D_ATTR_MUTE_AT_MAX, VALUE_NUMBER)                      \
  PREFERENCE("Mute at maximum", K3D_PREF_MUTE_AT_MAX, VALUE_NUMBER)                     \
  FUNCTION(PROVIDER_query_attribute, query_attribute)                                   \
  FUNCTION(K3D_startup, startup)                                                        \
  FUNCTION(K3D_error, error)                                                            \
  FUNCTION(K3D_shutdown, shutdown)                                                      \
  FUNCTION(K3D_set_provider_preference, set_provider_preference)                        \
  FUNCTION(K3D_activate, activate)                                                      \
  FUNCTION(K3D_allocate_3D_sample_handle, allocate)                                     \
  FUNCTION(K3D_release_3D_sample_handle, release)                                       \
  FUNCTION(K3D_start_3D_sample, start)                                                  \
  FUNCTION(K3D_stop_3D_sample, stop)                                                    \
  FUNCTION(K3D_resume_3D_sample, resume)                                                \
  FUNCTION(K3D_end_3D_sample, end)                                                      \
  FUNCTION(K3D_set_3D_sample_data, set_data)                                            \
  FUNCTION(K3D_set_3D_sample_volume, set_volume)                                        \
  FUNCTION(K3D_set_3D_sample_playback_rate, set_playback_rate)                          \
  FUNCTION(K3D_set_3D_sample_offset, set_offset)                                        \
  FUNCTION(K3D_set_3D_sample_loop_count, set_loop_count)                                \
  FUNCTION(K3D_set_3D_sample_loop_block, set_loop_block)                                \
  FUNCTION(K3D_3D_sample_status, status)                                                \
  FUNCTION(K3D_3D_sample_volume, volume)                                                \
  FUNCTION(K3D_3D_sample_playback_rate, playback_rate)                                  \
  FUNCTION(K3D_3D_sample_offset, offset)                                                \
  FUNCTION(K3D_3D_sample_length, length)                                                \
  FUNCTION(K3D_3D_sample_loop_count, loop_count)                                        \
  FUNCTION(K3D_set_3D_sample_distances, set_distances)                                  \
  FUNCTION(K3D_3D_sample_distances, distances)                                          \
  FUNCTION(K3D_active_3D_sample_count, active_count)                                    \
  FUNCTION(K3D_3D_open_listener, open_listener)                                         \
  FUNCTION(K3D_3D_close_listener, close_listener)                                       \
  FUNCTION(K3D_3D_open_object, open_object)                                             \
  FUNCTION(K3D_3D_close_object, close_object)                                           \
  FUNCTION(K3D_set_3D_position, set_position)                                           \
  FUNCTION(K3D_set_3D_velocity, set_velocity)                                           \
  FUNCTION(K3D_set_3D_velocity_vector, set_velocity_vector)                             \
  FUNCTION(K3D_set_3D_orientation, set_orientation)                                     \
  FUNCTION(K3D_3D_position, position)                                                   \
  FUNCTION(K3D_3D_velocity, velocity)                                                   \
  FUNCTION(K3D_3D_orientation, orientation)                                             \
  FUNCTION(K3D_3D_update_position, update_position)                                     \
  FUNCTION(K3D_3D_auto_update_position, auto_update_position)

#define K3D_SAMPLE_SERVICES(ATTRIBUTE, PREFERENCE, FUNCTION)                            \
  ATTRIBUTE("DirectSound sample buffer", K3D_SAMPLE_ATTR_DS_BUFFER, VALUE_NUMBER)       \
  FUNCTION(K3D_set_3D_EOS, set_eos)                                                     \
  FUNCTION(K3D_3D_sample_query_attribute, sample_query_attribute)                       \
  FUNCTION(K3D_3D_set_sample_preference, set_sample_preference)                         \
  FUNCTION(K3D_set_3D_speaker_type, set_speaker_type)                                   \
  FUNCTION(K3D_3D_speaker_type, speaker_type)                                           \
  FUNCTION(K3D_set_3D_sample_obstruction, set_obstruction)                              \
  FUNCTION(K3D_3D_sample_obstruction, obstruction)                                      \
  FUNCTION(K3D_set_3D_sample_occlusion, set_occlusion)                                  \
  FUNCTION(K3D_3D_sample_occlusion, occlusion)                                          \
  FUNCTION(K3D_set_3D_sample_exclusion, set_exclusion)                                  \
  FUNCTION(K3D_3D_sample_exclusion, exclusion)                                          \
  FUNCTION(K3D_set_3D_sample_cone, set_cone)                                            \
  FUNCTION(K3D_3D_sample_cone, cone)                                                    \
  FUNCTION(K3D_set_3D_rolloff_factor, set_rolloff_factor)                               \
  FUNCTION(K3D_3D_rolloff_factor, rolloff_factor)                                       \
  FUNCTION(K3D_set_3D_doppler_factor, set_doppler_factor)                               \
  FUNCTION(K3D_3D_doppler_factor, doppler_factor)                                       \
  FUNCTION(K3D_set_3D_distance_factor, set_distance_factor)                             \
  FUNCTION(K3D_3D_distance_factor, distance_factor)
