// Brackets DirectSound calls with the host's global lock when host preference 18 asks for it.
#pragma once

#include "platform/host.h"

struct HostLockHold {
  // The lock is given back exactly when it was taken, even if the preference changes while it
  // is held: an unmatched unlock or a lock left held would break the host.
  bool locked;
  HostLockHold() : locked(KSN_get_preference(KSN_PREF_LOCK_PROTECTION) != 0) {
    if (locked) KSN_lock();
  }
  ~HostLockHold() {
    if (locked) KSN_unlock();
  }
  HostLockHold(const HostLockHold&) = delete;
  HostLockHold& operator=(const HostLockHold&) = delete;
};

template <class F>
auto with_host_lock(F&& f) {
  HostLockHold hold;
  return f();
}
