// The host sound library's functions that the module imports ("kvr32.dll").
#pragma once

#include "platform/dsound.h"
#include "platform/types.h"

#if defined(KVR32_BUILDING)
#define KVR32_API K3D_EXPORT
#else
#define KVR32_API K3D_IMPORT
#endif

using HPROVIDER = U32;
using HTIMER = S32;
using KSN_TIMER_CALLBACK = void(K3D_STDCALL*)(U32 user);

// Host preferences the module reads or writes.
enum : S32 {
  KSN_PREF_LOCK_PROTECTION = 18,  // non-zero: bracket DirectSound calls with KSN_lock
  KSN_PREF_USE_DIRECTSOUND = 37,
  KSN_PREF_USE_WAVEOUT = 38,
};

extern "C" {
KVR32_API HPROVIDER K3D_STDCALL PLG_alloc_provider_handle(U32 reserved);
KVR32_API S32 K3D_STDCALL PLG_register_interface(HPROVIDER provider, const char* name, S32 count,
                                                 const InterfaceEntry* entries);
KVR32_API S32 K3D_STDCALL PLG_unregister_interface(HPROVIDER provider, const char* name, S32 count,
                                                   const InterfaceEntry* entries);

KVR32_API S32 K3D_STDCALL KSN_get_preference(S32 number);
KVR32_API S32 K3D_STDCALL KSN_set_preference(S32 number, S32 value);
KVR32_API S32 K3D_STDCALL KSN_digital_handle_release(U32 driver);
KVR32_API S32 K3D_STDCALL KSN_digital_handle_reacquire(U32 driver);
// Fills *direct_sound and *primary_buffer with the output's DirectSound objects (no reference
// added); leaves them untouched when the output does not use DirectSound.
KVR32_API void K3D_STDCALL KSN_get_DirectSound_info(U32 driver, ds::IDirectSound** direct_sound,
                                                    ds::IDirectSoundBuffer** primary_buffer);
KVR32_API void K3D_STDCALL KSN_lock(void);
KVR32_API void K3D_STDCALL KSN_unlock(void);
KVR32_API void K3D_STDCALL KSN_set_error(const char* text);

KVR32_API HTIMER K3D_STDCALL KSN_register_timer(KSN_TIMER_CALLBACK callback);
KVR32_API void K3D_STDCALL KSN_set_timer_period(HTIMER timer, U32 microseconds);
KVR32_API void K3D_STDCALL KSN_set_timer_frequency(HTIMER timer, U32 per_second);
KVR32_API void K3D_STDCALL KSN_start_timer(HTIMER timer);
KVR32_API void K3D_STDCALL KSN_stop_timer(HTIMER timer);
KVR32_API void K3D_STDCALL KSN_release_timer_handle(HTIMER timer);

KVR32_API void* K3D_STDCALL KSN_mem_alloc_lock(U32 bytes);
KVR32_API void K3D_STDCALL KSN_mem_free_lock(void* block);
KVR32_API U32 K3D_STDCALL KSN_ms_count(void);
}
