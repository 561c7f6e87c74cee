// A DirectSound that forwards every call to another one, marked as that stand-in's
// (bench/stand_in.h): the time spent in it and what it allocates are kept apart from the
// module's own. The same real object always gets the same forwarder; forwarders live as long as
// the Forwarders that made them, and references are counted by the real objects.
#pragma once

#include <map>
#include <memory>

#include "platform/dsound.h"

namespace bench {

class Forwarders {
 public:
  Forwarders();
  ~Forwarders();
  Forwarders(const Forwarders&) = delete;
  Forwarders& operator=(const Forwarders&) = delete;

  // The forwarders of the host's two objects, for KHostOptions (user = Forwarders*).
  void wrap_output(ds::IDirectSound* direct_sound, ds::IDirectSoundBuffer* primary);
  static int open_output(void* user, ds::IDirectSound** direct_sound,
                         ds::IDirectSoundBuffer** primary);
  static void close_output(void* user, ds::IDirectSound* direct_sound,
                           ds::IDirectSoundBuffer* primary);

  // The forwarder of a real object, made on first use.
  ds::IDirectSoundBuffer* buffer(ds::IDirectSoundBuffer* real);
  ds::IDirectSound3DBuffer* buffer_3d(ds::IDirectSound3DBuffer* real);
  ds::IDirectSound3DListener* listener(ds::IDirectSound3DListener* real);
  // What a forwarder stands for (null for anything else).
  ds::IDirectSoundBuffer* real_buffer(const ds::IDirectSoundBuffer* forwarder) const;
  ds::IDirectSound3DBuffer* real_buffer_3d(const ds::IDirectSound3DBuffer* forwarder) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  ds::IDirectSound* ds_ = nullptr;
  ds::IDirectSoundBuffer* primary_ = nullptr;
};

}  // namespace bench
