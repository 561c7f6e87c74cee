// What the COM objects' methods share: the core's mutex and open state for each call, the
// getters' order of checks, QueryInterface and reference counting.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

#include "dsound/openal/al_core.h"

namespace aldsound::detail::com {

// Holds the core mutex for a method; `open` is false once the renderer is gone.
struct Entry {
  std::unique_lock<std::mutex> lock;
  bool open;
};

inline Entry enter(Core& core) {
  std::unique_lock lock(core.mutex());
  const bool open = core.is_open();
  return Entry{std::move(lock), open};
}

// For methods with nothing to do but fail once the renderer is gone.
inline HRESULT alive(Core& core) { return enter(core).open ? ds::DS_OK : ds::DSERR_GENERIC; }

template <typename T>
const T& out_value(const T& v) {
  return v;
}
inline ds::D3DVECTOR out_value(const Vec3& v) { return {v.x, v.y, v.z}; }

// The order every Get checks in: missing out pointers (ds3d::outs_given), then a closed
// renderer, then a missing control. `copy` runs under the mutex.
template <typename Copy>
HRESULT read(Core& core, bool outs_given, Copy&& copy, bool control = true) {
  if (!outs_given) return ds::DSERR_INVALIDPARAM;
  auto e = enter(core);
  if (!e.open) return ds::DSERR_GENERIC;
  if (!control) return ds::DSERR_CONTROLUNAVAIL;
  copy();
  return ds::DS_OK;
}

// A Get of one field. The field is bound by reference so that it is read under the mutex.
template <typename Out, typename Field>
HRESULT get(Core& core, Out* out, const Field& field, bool control = true) {
  return read(
      core, ds3d::outs_given(out), [&] { *out = out_value(field); }, control);
}

HRESULT get_format(Core& core, const ds::WAVEFORMATEX& format, ds::WAVEFORMATEX* out, DWORD size,
                   DWORD* written);

// `pick` gives the interface for the iid, or null.
template <typename Pick>
HRESULT query(Core& core, U32& refs, void** out, Pick&& pick) {
  if (!out) return ds::DSERR_INVALIDPARAM;
  *out = nullptr;
  std::lock_guard lock(core.mutex());
  *out = pick();
  if (!*out) return ds::E_NOINTERFACE;
  ++refs;
  return ds::DS_OK;
}

inline U32 add_ref(Core& core, U32& refs) {
  std::lock_guard lock(core.mutex());
  return ++refs;
}

// The last reference detaches the object from the core under the mutex and destroys it
// after; `keep` holds the core, and so the mutex, until then. Over-release is reported
// rather than wrapped.
template <typename Detach, typename Destroy>
U32 release(std::shared_ptr<Core> keep, U32& refs, const char* what, Detach&& detach,
            Destroy&& destroy) {
  U32 left;
  {
    std::lock_guard lock(keep->mutex());
    if (refs == 0) {
      std::fprintf(stderr, "aldsound: %s released more often than referenced\n", what);
      return 0;
    }
    left = --refs;
    if (left == 0) detach(*keep);
  }
  if (left == 0) destroy();
  return left;
}

}  // namespace aldsound::detail::com
