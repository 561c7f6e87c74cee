// The sample entries: allocation, data, playback control and state queries. They sit on top:
// they use the voice, the streaming service and the 3D setters of space/, which know only the
// slot record and its voice.
#pragma once

#include "entry/k3d_api.h"
#include "sample/sample3d.h"

struct ProviderState;

// Bound to a provider.
H3DSAMPLE K3D_allocate_3D_sample_handle(ProviderState& p);
S32 K3D_set_3D_sample_data(ProviderState& p, H3DSAMPLE sample, const K3DSampleInfo* info);
S32 K3D_active_3D_sample_count(ProviderState& p);

// Shared by all providers.
void K3D_STDCALL K3D_release_3D_sample_handle(H3DSAMPLE sample);
void K3D_STDCALL K3D_start_3D_sample(H3DSAMPLE sample);
void K3D_STDCALL K3D_stop_3D_sample(H3DSAMPLE sample);
void K3D_STDCALL K3D_resume_3D_sample(H3DSAMPLE sample);
void K3D_STDCALL K3D_end_3D_sample(H3DSAMPLE sample);
void K3D_STDCALL K3D_set_3D_sample_volume(H3DSAMPLE sample, float volume);
void K3D_STDCALL K3D_set_3D_sample_playback_rate(H3DSAMPLE sample, S32 rate);
void K3D_STDCALL K3D_set_3D_sample_offset(H3DSAMPLE sample, S32 offset);
void K3D_STDCALL K3D_set_3D_sample_loop_count(H3DSAMPLE sample, S32 count);
void K3D_STDCALL K3D_set_3D_sample_loop_block(H3DSAMPLE sample, S32 start, S32 end);
U32 K3D_STDCALL K3D_3D_sample_status(H3DSAMPLE sample);
float K3D_STDCALL K3D_3D_sample_volume(H3DSAMPLE sample);
S32 K3D_STDCALL K3D_3D_sample_playback_rate(H3DSAMPLE sample);
S32 K3D_STDCALL K3D_3D_sample_offset(H3DSAMPLE sample);
S32 K3D_STDCALL K3D_3D_sample_length(H3DSAMPLE sample);
S32 K3D_STDCALL K3D_3D_sample_loop_count(H3DSAMPLE sample);
K3D_EOS_CALLBACK K3D_STDCALL K3D_set_3D_EOS(U32 client, H3DSAMPLE sample,
                                            K3D_EOS_CALLBACK callback);
