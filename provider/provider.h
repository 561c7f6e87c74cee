// Provider startup, error text, attributes and preferences.
#pragma once

#include <cstdint>

#include "entry/k3d_api.h"
#include "platform/dsound.h"

struct ProviderState;

std::intptr_t PROVIDER_query_attribute(ProviderState& p, S32 token);
S32 K3D_startup(ProviderState& p);
const char* K3D_error(ProviderState& p);
S32 K3D_shutdown(ProviderState& p);
S32 K3D_set_provider_preference(ProviderState& p, S32 token, const void* value);
S32 K3D_activate(ProviderState& p, S32 enable);

// Shared by all providers.
std::intptr_t K3D_STDCALL K3D_3D_sample_query_attribute(H3DSAMPLE sample, S32 token);
S32 K3D_STDCALL K3D_3D_set_sample_preference(H3DSAMPLE sample, S32 token, const void* value);

// The DirectSound object to use: the one taken at activation while active, none when the last
// activation found none; while inactive, what the host has now (its output may have been
// closed and the kept object freed since deactivation), or null.
ds::IDirectSound* current_direct_sound(const ProviderState& p);

// Deactivates an active provider and frees every voice record it still holds; for unload.
void provider_unload(ProviderState& p);
