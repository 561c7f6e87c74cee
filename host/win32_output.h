// The host's output on Windows: the system's DirectSound, for KHostOptions.
//
//   KHostOptions o{};
//   o.open_output = &khost_win32_open_output;
//   o.close_output = &khost_win32_close_output;
//   khost_startup(&o);
//
// Opening loads dsound.dll, makes a DirectSound object on the default device with priority
// cooperation on the desktop window and a primary buffer with 3D control; closing releases
// both. When opening fails, khost_last_error says which step and its result.
#pragma once

#include "host/k3dhost.h"

extern "C" {
KVR32_API int khost_win32_open_output(void* user, ds::IDirectSound** direct_sound,
                                      ds::IDirectSoundBuffer** primary);
KVR32_API void khost_win32_close_output(void* user, ds::IDirectSound* direct_sound,
                                        ds::IDirectSoundBuffer* primary);
}
