// The system's DirectSound as the host's output. dsound.dll is found at run time, so that
// nothing links an import library of it. The few Win32 functions are declared here rather
// than taken from <windows.h>, whose type names clash with platform/dsound.h.
#include "host/win32_output.h"

#include <cstdio>
#include <string>

#include "host/internal.h"

extern "C" {
__declspec(dllimport) void* K3D_STDCALL LoadLibraryA(const char* name);
__declspec(dllimport) void* K3D_STDCALL GetProcAddress(void* module, const char* name);
__declspec(dllimport) int K3D_STDCALL FreeLibrary(void* module);
__declspec(dllimport) void* K3D_STDCALL GetDesktopWindow(void);
}

namespace {

using DirectSoundCreateFn = HRESULT(K3D_STDCALL*)(const ds::GUID* device, ds::IDirectSound** out,
                                                  ds::IUnknown* outer);

// dsound.dll stays loaded while the output is open. The host opens one output at a time.
void* dsound_dll = nullptr;

int fail(const char* step, HRESULT hr) {
  char text[96];
  std::snprintf(text, sizeof text, "DirectSound output: %s failed (0x%08lX)", step,
                static_cast<unsigned long>(static_cast<U32>(hr)));
  khost_internal::set_error_text(text);
  return -1;
}

}  // namespace

int khost_win32_open_output(void*, ds::IDirectSound** direct_sound,
                            ds::IDirectSoundBuffer** primary) {
  void* dll = LoadLibraryA("dsound.dll");
  if (!dll) return fail("loading dsound.dll", ds::DSERR_NODRIVER);
  const auto create =
      reinterpret_cast<DirectSoundCreateFn>(GetProcAddress(dll, "DirectSoundCreate"));
  if (!create) {
    FreeLibrary(dll);
    return fail("finding DirectSoundCreate", ds::DSERR_NODRIVER);
  }

  ds::IDirectSound* dsound = nullptr;
  HRESULT hr = create(nullptr, &dsound, nullptr);
  if (ds::failed(hr) || !dsound) {
    FreeLibrary(dll);
    return fail("DirectSoundCreate", hr);
  }
  // Priority level: the primary buffer's format and 3D listener are then ours to use.
  hr = dsound->SetCooperativeLevel(GetDesktopWindow(), ds::DSSCL_PRIORITY);
  if (ds::failed(hr)) {
    dsound->Release();
    FreeLibrary(dll);
    return fail("SetCooperativeLevel", hr);
  }
  const ds::DSBUFFERDESC desc =
      ds::buffer_desc(ds::DSBCAPS_PRIMARYBUFFER | ds::DSBCAPS_CTRL3D, 0, nullptr);
  ds::IDirectSoundBuffer* buffer = nullptr;
  hr = dsound->CreateSoundBuffer(&desc, &buffer, nullptr);
  if (ds::failed(hr) || !buffer) {
    dsound->Release();
    FreeLibrary(dll);
    return fail("creating the primary buffer", hr);
  }
  dsound_dll = dll;
  *direct_sound = dsound;
  *primary = buffer;
  return 0;
}

void khost_win32_close_output(void*, ds::IDirectSound* direct_sound,
                              ds::IDirectSoundBuffer* primary) {
  if (primary) primary->Release();
  if (direct_sound) direct_sound->Release();
  if (dsound_dll) FreeLibrary(dsound_dll);
  dsound_dll = nullptr;
}
