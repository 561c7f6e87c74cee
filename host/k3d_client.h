// Header-only helper for applications: resolves every entry of one provider's two tables
// through the host's broker into typed function pointers, one member per entry of the lists
// in entry/k3d_api.h.
#pragma once

#include <cstdint>
#include <type_traits>

#include "entry/k3d_api.h"
#include "host/k3dhost.h"

// Rows of the entry lists that are not functions are not resolved.
#define K3D_CLIENT_NOT_A_FUNCTION(name, token, type)
#define K3D_CLIENT_MEMBER(entry, member) entry##_fn member = nullptr;

struct K3DClient {
  HPROVIDER provider = 0;
  K3D_AUDIO_SERVICES(K3D_CLIENT_NOT_A_FUNCTION, K3D_CLIENT_NOT_A_FUNCTION, K3D_CLIENT_MEMBER)
  K3D_SAMPLE_SERVICES(K3D_CLIENT_NOT_A_FUNCTION, K3D_CLIENT_NOT_A_FUNCTION, K3D_CLIENT_MEMBER)

  // Resolves every entry; returns the number of function entries that could not be found.
  int resolve(HPROVIDER handle) {
    provider = handle;
    int missing = 0;
    auto get = [&](const char* table, const char* name, auto& slot) {
      void* f = khost_find_function(handle, table, name);
      if (!f) ++missing;
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(f);
    };
#define K3D_CLIENT_AUDIO(entry, member) get(K3D_AUDIO_TABLE, #entry, member);
#define K3D_CLIENT_SAMPLE(entry, member) get(K3D_SAMPLE_TABLE, #entry, member);
    K3D_AUDIO_SERVICES(K3D_CLIENT_NOT_A_FUNCTION, K3D_CLIENT_NOT_A_FUNCTION, K3D_CLIENT_AUDIO)
    K3D_SAMPLE_SERVICES(K3D_CLIENT_NOT_A_FUNCTION, K3D_CLIENT_NOT_A_FUNCTION, K3D_CLIENT_SAMPLE)
#undef K3D_CLIENT_AUDIO
#undef K3D_CLIENT_SAMPLE
    return missing;
  }

  // Name of the provider ("Name" attribute), or "" when the entry is missing.
  const char* name() const {
    return query_attribute ? reinterpret_cast<const char*>(query_attribute(K3D_ATTR_NAME)) : "";
  }
};

#undef K3D_CLIENT_NOT_A_FUNCTION
#undef K3D_CLIENT_MEMBER
