// Volume attenuation, distances, cones, listener factors and speaker type.
#pragma once

#include "entry/k3d_api.h"
#include "platform/types.h"
#include "sample/sample3d.h"

struct ProviderState;

S32 to_millibels(float gain);
// Rounds to the nearest integer, ties to even; NaN gives 0 and values beyond the 32-bit
// range saturate, so no conversion is undefined.
S32 round_to_int(float value);
void apply_volume(Sample3D& s);
void apply_cone(ProviderState& p, Sample3D& s);

// Bound to a provider.
void K3D_set_3D_sample_distances(ProviderState& p, H3DSAMPLE sample, float max_distance,
                                 float min_distance);
void K3D_set_3D_sample_cone(ProviderState& p, H3DSAMPLE sample, float inner, float outer,
                            float outer_volume);
void K3D_set_3D_rolloff_factor(ProviderState& p, float factor);
float K3D_3D_rolloff_factor(ProviderState& p);
void K3D_set_3D_doppler_factor(ProviderState& p, float factor);
float K3D_3D_doppler_factor(ProviderState& p);
void K3D_set_3D_distance_factor(ProviderState& p, float factor);
float K3D_3D_distance_factor(ProviderState& p);
void K3D_set_3D_speaker_type(ProviderState& p, S32 type);
S32 K3D_3D_speaker_type(ProviderState& p);

// Shared by all providers.
void K3D_STDCALL K3D_3D_sample_distances(H3DSAMPLE sample, float* max_distance,
                                         float* min_distance);
void K3D_STDCALL K3D_set_3D_sample_obstruction(H3DSAMPLE sample, float value);
float K3D_STDCALL K3D_3D_sample_obstruction(H3DSAMPLE sample);
void K3D_STDCALL K3D_set_3D_sample_occlusion(H3DSAMPLE sample, float value);
float K3D_STDCALL K3D_3D_sample_occlusion(H3DSAMPLE sample);
void K3D_STDCALL K3D_set_3D_sample_exclusion(H3DSAMPLE sample, float value);
float K3D_STDCALL K3D_3D_sample_exclusion(H3DSAMPLE sample);
void K3D_STDCALL K3D_3D_sample_cone(H3DSAMPLE sample, float* inner, float* outer,
                                    float* outer_volume);
