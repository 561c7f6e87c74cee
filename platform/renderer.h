// The built-in renderer's entry points (kvrdx7_render.dll beside the module on Windows): a
// DirectSound 3D over OpenAL Soft with HRTF, whose mix plays on one streamed stereo secondary
// buffer of another DirectSound object, the host's. Both sides include this file; nothing but
// these plain records and the COM interfaces of platform/dsound.h crosses between them.
#pragma once

#include "platform/dsound.h"
#include "platform/types.h"

inline constexpr U32 K3D_RENDERER_ABI = 1;

struct K3DRendererOpen {
  U32 abi;                 // K3D_RENDERER_ABI
  ds::IDirectSound* host;  // the mix plays on a buffer made on it (a reference is kept)
  U32 rate;                // the mix's rate: the host's primary buffer's
  const char* hrtf_file;   // a user's .mhr for both HRTF algorithms, or null
  char error[256];         // why opening failed
};

struct K3DRendererObjects {
  void* renderer;                      // for k3d_renderer_close
  ds::IDirectSound* direct_sound;      // owned by the renderer; no reference for the caller
  ds::IDirectSoundBuffer* primary;     // its IDirectSound3DListener is the listener
  U32 rate;                            // what it mixes at
  U32 added_latency_ms;                // what it keeps written ahead of the host's write cursor
  char hrtf_light[64], hrtf_full[64];  // the data sets in use
};

// 0 and the objects, or non-zero with `in->error` saying why; never throws.
using K3DRendererOpenFn = int (*)(K3DRendererOpen* in, K3DRendererObjects* out);
// Stops the stream and releases what open made. The caller has released every buffer and
// interface it got from the renderer's objects.
using K3DRendererCloseFn = void (*)(void* renderer);

#define K3D_RENDERER_OPEN_NAME "k3d_renderer_open"
#define K3D_RENDERER_CLOSE_NAME "k3d_renderer_close"
