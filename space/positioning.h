// Listener and sample positions, velocities and orientation, with dead reckoning.
#pragma once

#include "entry/k3d_api.h"
#include "platform/types.h"

struct ProviderState;

// Bound to a provider: the handle open_listener gives addresses that provider's listener.
H3DOBJECT K3D_3D_open_listener(ProviderState& p);
void K3D_set_3D_position(ProviderState& p, H3DOBJECT obj, float x, float y, float z);
void K3D_set_3D_velocity_vector(ProviderState& p, H3DOBJECT obj, float x, float y, float z);
void K3D_set_3D_velocity(ProviderState& p, H3DOBJECT obj, float dx, float dy, float dz,
                         float magnitude);
void K3D_set_3D_orientation(ProviderState& p, H3DOBJECT obj, float fx, float fy, float fz, float tx,
                            float ty, float tz);
void K3D_3D_position(ProviderState& p, H3DOBJECT obj, float* x, float* y, float* z);
void K3D_3D_velocity(ProviderState& p, H3DOBJECT obj, float* x, float* y, float* z);
void K3D_3D_orientation(ProviderState& p, H3DOBJECT obj, float* fx, float* fy, float* fz, float* tx,
                        float* ty, float* tz);
void K3D_3D_update_position(ProviderState& p, H3DOBJECT obj, float elapsed_ms);
void K3D_3D_auto_update_position(ProviderState& p, H3DOBJECT obj, S32 enable);
void auto_update_tick(ProviderState& p, U32 user);

// Shared by all providers.
void K3D_STDCALL K3D_3D_close_object(H3DOBJECT obj);
// Closing holds nothing to give back, for the listener as for any object: one function.
inline constexpr auto& K3D_3D_close_listener = K3D_3D_close_object;
H3DOBJECT K3D_STDCALL K3D_3D_open_object();

inline constexpr float VELOCITY_SCALE = 1000.0f;  // per millisecond in, per second out
inline constexpr float DEAD_RECKONING_THRESHOLD = 0.0001f;
inline constexpr float AUTO_UPDATE_MS = 100.0f;  // the auto-update timer's period and step
