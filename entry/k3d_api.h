// The module's external interface as an application sees it through the host's broker: the
// handle types, the sample descriptor, the end-of-sample callback and the type of every table
// entry. The module checks its own entries against these types.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/types.h"

// Handles are checked by every entry: one it does not take (another provider's sample or
// listener where a provider's own is needed, a listener where a sample is needed, or any
// other pointer) is ignored exactly as a null handle is.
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

// Entry types of "KVR 3D audio services".
using PROVIDER_query_attribute_fn = std::intptr_t(K3D_STDCALL*)(S32 token);
using K3D_startup_fn = S32(K3D_STDCALL*)();
using K3D_error_fn = const char*(K3D_STDCALL*)();
using K3D_shutdown_fn = S32(K3D_STDCALL*)();
using K3D_set_provider_preference_fn = S32(K3D_STDCALL*)(S32 token, const void* value);
using K3D_activate_fn = S32(K3D_STDCALL*)(S32 enable);
using K3D_allocate_3D_sample_handle_fn = H3DSAMPLE(K3D_STDCALL*)();
using K3D_sample_fn = void(K3D_STDCALL*)(H3DSAMPLE sample);  // release, start, stop, resume, end
using K3D_set_3D_sample_data_fn = S32(K3D_STDCALL*)(H3DSAMPLE sample, const K3DSampleInfo* info);
using K3D_set_3D_sample_float_fn = void(K3D_STDCALL*)(H3DSAMPLE sample, float value);
using K3D_set_3D_sample_int_fn = void(K3D_STDCALL*)(H3DSAMPLE sample, S32 value);
using K3D_set_3D_sample_loop_block_fn = void(K3D_STDCALL*)(H3DSAMPLE sample, S32 start, S32 end);
using K3D_3D_sample_status_fn = U32(K3D_STDCALL*)(H3DSAMPLE sample);
using K3D_3D_sample_float_fn = float(K3D_STDCALL*)(H3DSAMPLE sample);
using K3D_3D_sample_int_fn = S32(K3D_STDCALL*)(H3DSAMPLE sample);
using K3D_set_3D_sample_distances_fn = void(K3D_STDCALL*)(H3DSAMPLE sample, float max_distance,
                                                          float min_distance);
using K3D_3D_sample_distances_fn = void(K3D_STDCALL*)(H3DSAMPLE sample, float* max_distance,
                                                      float* min_distance);
using K3D_active_3D_sample_count_fn = S32(K3D_STDCALL*)();
using K3D_3D_open_fn = H3DOBJECT(K3D_STDCALL*)();
using K3D_3D_close_fn = void(K3D_STDCALL*)(H3DOBJECT object);
using K3D_set_3D_vector_fn = void(K3D_STDCALL*)(H3DOBJECT object, float x, float y, float z);
using K3D_set_3D_velocity_fn = void(K3D_STDCALL*)(H3DOBJECT object, float dx, float dy, float dz,
                                                  float magnitude);
using K3D_set_3D_orientation_fn = void(K3D_STDCALL*)(H3DOBJECT object, float fx, float fy,
                                                     float fz, float ux, float uy, float uz);
using K3D_3D_vector_fn = void(K3D_STDCALL*)(H3DOBJECT object, float* x, float* y, float* z);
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
using K3D_set_3D_sample_cone_fn = void(K3D_STDCALL*)(H3DSAMPLE sample, float inner, float outer,
                                                     float outer_volume);
using K3D_3D_sample_cone_fn = void(K3D_STDCALL*)(H3DSAMPLE sample, float* inner, float* outer,
                                                 float* outer_volume);
using K3D_set_3D_factor_fn = void(K3D_STDCALL*)(float factor);
using K3D_3D_factor_fn = float(K3D_STDCALL*)();
