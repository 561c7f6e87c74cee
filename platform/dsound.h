// DirectSound 3D (DirectX 7) as the module sees it: the COM interfaces in their method order,
// the records, identifiers, flags and result codes it uses. On 32-bit Windows these
// declarations are ABI-compatible with the system's DirectSound.
#pragma once

#include <cstddef>
#include <cstring>

#include "platform/types.h"

namespace ds {

// The fields fill 4 + 2 + 2 + 8 = 16 bytes with no padding. The comparison below depends on that,
// since memcmp would also compare padding bytes.
struct GUID {
  U32 data1;
  std::uint16_t data2;
  std::uint16_t data3;
  std::uint8_t data4[8];
};
static_assert(sizeof(GUID) == 16);

inline bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

using REFIID = const GUID&;

struct D3DVECTOR {
  float x, y, z;
};

#pragma pack(push, 1)
// Packed, the fields take 2 + 2 + 4 + 4 + 2 + 2 + 2 = 18 bytes. With natural alignment the
// compiler would round the struct up to 20 and the check below would fail.
struct WAVEFORMATEX {
  std::uint16_t wFormatTag;
  std::uint16_t nChannels;
  U32 nSamplesPerSec;
  U32 nAvgBytesPerSec;
  std::uint16_t nBlockAlign;
  std::uint16_t wBitsPerSample;
  std::uint16_t cbSize;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18);

// The DirectX 7 buffer description's size on 32-bit Windows, with the 3D algorithm; sent on
// every build (natively on 64-bit the same fields make a 40-byte struct).
inline constexpr DWORD DSBUFFERDESC_BYTES = 36;

// Four DWORDs, a pointer and a GUID: 16 + 4 + 16 = 36 bytes with 32-bit pointers, 16 + 8 + 16 = 40
// with 64-bit ones. Fill dwSize from DSBUFFERDESC_BYTES, not from sizeof, or the two builds would
// send different sizes.
struct DSBUFFERDESC {
  DWORD dwSize;
  DWORD dwFlags;
  DWORD dwBufferBytes;
  DWORD dwReserved;
  WAVEFORMATEX* lpwfxFormat;
  GUID guid3DAlgorithm;
};
#if defined(__i386__) || defined(_M_IX86)
static_assert(sizeof(DSBUFFERDESC) == DSBUFFERDESC_BYTES);
#endif

inline constexpr GUID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// The four DirectSound interface ids differ only in the last byte of data1: 83 for the device, 84
// listener, 85 buffer, 86 3D buffer.
inline constexpr GUID IID_IDirectSound = {
    0x279AFA83, 0x4981, 0x11CE, {0xA5, 0x21, 0x00, 0x20, 0xAF, 0x0B, 0xE5, 0x60}};
inline constexpr GUID IID_IDirectSoundBuffer = {
    0x279AFA85, 0x4981, 0x11CE, {0xA5, 0x21, 0x00, 0x20, 0xAF, 0x0B, 0xE5, 0x60}};
inline constexpr GUID IID_IDirectSound3DListener = {
    0x279AFA84, 0x4981, 0x11CE, {0xA5, 0x21, 0x00, 0x20, 0xAF, 0x0B, 0xE5, 0x60}};
inline constexpr GUID IID_IDirectSound3DBuffer = {
    0x279AFA86, 0x4981, 0x11CE, {0xA5, 0x21, 0x00, 0x20, 0xAF, 0x0B, 0xE5, 0x60}};

inline constexpr GUID DS3DALG_DEFAULT = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
inline constexpr GUID DS3DALG_NO_VIRTUALIZATION = {
    0xC241333F, 0x1C1B, 0x11D2, {0x94, 0xF5, 0x00, 0xC0, 0x4F, 0xC2, 0x8A, 0xCA}};
inline constexpr GUID DS3DALG_HRTF_FULL = {
    0xC2413340, 0x1C1B, 0x11D2, {0x94, 0xF5, 0x00, 0xC0, 0x4F, 0xC2, 0x8A, 0xCA}};
inline constexpr GUID DS3DALG_HRTF_LIGHT = {
    0xC2413342, 0x1C1B, 0x11D2, {0x94, 0xF5, 0x00, 0xC0, 0x4F, 0xC2, 0x8A, 0xCA}};

// Results.
inline constexpr HRESULT DS_OK = 0;
// A success code although it is not DS_OK: its top bit is clear, so failed() returns false. Code
// that compares with DS_OK would wrongly take it for an error.
inline constexpr HRESULT DS_NO_VIRTUALIZATION = 0x0878000A;
// The error values have the top bit set, so as a signed HRESULT they are negative, which is what
// failed() tests. The cast makes the change from the unsigned literal explicit.
inline constexpr HRESULT DSERR_BUFFERLOST = static_cast<HRESULT>(0x88780096u);
inline constexpr HRESULT DSERR_INVALIDPARAM = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT DSERR_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT DSERR_GENERIC = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT DSERR_UNSUPPORTED = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT DSERR_CONTROLUNAVAIL = static_cast<HRESULT>(0x8878001Eu);
inline constexpr HRESULT DSERR_NODRIVER = static_cast<HRESULT>(0x88780078u);

// The name of one of the results above, or null for any other value; for logs and messages.
inline const char* result_code_name(HRESULT hr) {
  // Each case needs a distinct value, so adding a result that aliases one already listed will not
  // compile. Callers must handle the null of the default case before they print the name.
  switch (hr) {
    case DS_OK: return "DS_OK";
    case DS_NO_VIRTUALIZATION: return "DS_NO_VIRTUALIZATION";
    case DSERR_BUFFERLOST: return "DSERR_BUFFERLOST";
    case DSERR_INVALIDPARAM: return "DSERR_INVALIDPARAM";
    case DSERR_OUTOFMEMORY: return "DSERR_OUTOFMEMORY";
    case E_NOINTERFACE: return "E_NOINTERFACE";
    case DSERR_GENERIC: return "DSERR_GENERIC";
    case DSERR_UNSUPPORTED: return "DSERR_UNSUPPORTED";
    case DSERR_CONTROLUNAVAIL: return "DSERR_CONTROLUNAVAIL";
    case DSERR_NODRIVER: return "DSERR_NODRIVER";
    default: return nullptr;
  }
}

// Buffer capabilities.
inline constexpr DWORD DSBCAPS_PRIMARYBUFFER = 0x1;
inline constexpr DWORD DSBCAPS_STATIC = 0x2;
inline constexpr DWORD DSBCAPS_LOCSOFTWARE = 0x8;
// Has to be asked for at creation: a secondary buffer gives out its 3D buffer interface, and the
// primary buffer its listener, only with this flag.
inline constexpr DWORD DSBCAPS_CTRL3D = 0x10;
// This flag and the next two enable SetFrequency, SetPan and SetVolume. A control not requested at
// creation is refused later with DSERR_CONTROLUNAVAIL.
inline constexpr DWORD DSBCAPS_CTRLFREQUENCY = 0x20;
inline constexpr DWORD DSBCAPS_CTRLPAN = 0x40;
inline constexpr DWORD DSBCAPS_CTRLVOLUME = 0x80;
inline constexpr DWORD DSBCAPS_GLOBALFOCUS = 0x8000;
inline constexpr DWORD DSBCAPS_GETCURRENTPOSITION2 = 0x10000;
inline constexpr DWORD DSBCAPS_MUTE3DATMAXDISTANCE = 0x20000;

inline constexpr DWORD DSBPLAY_LOOPING = 0x1;
inline constexpr DWORD DSSCL_PRIORITY = 2;
inline constexpr DWORD DSBSTATUS_PLAYING = 0x1;
// The buffer's memory is gone. Restore brings back the memory but not the samples, which have to
// be written again.
inline constexpr DWORD DSBSTATUS_BUFFERLOST = 0x2;
inline constexpr DWORD DSBSTATUS_LOOPING = 0x4;
inline constexpr DWORD DS3D_IMMEDIATE = 0;
// The change is held back until the listener's CommitDeferredSettings, so that several moves take
// effect together.
inline constexpr DWORD DS3D_DEFERRED = 1;
// Volumes are in hundredths of a decibel: -10000 is -100 dB and 0 is the unchanged level, so a
// buffer can be attenuated but not amplified.
inline constexpr LONG DSBVOLUME_MIN = -10000;
inline constexpr LONG DSBVOLUME_MAX = 0;
inline constexpr DWORD DSBFREQUENCY_MIN = 100;  // Hz, what a buffer plays at
inline constexpr DWORD DSBFREQUENCY_MAX = 100000;
// With this flag Lock ignores its offset argument; with the next one it ignores its byte count.
inline constexpr DWORD DSBLOCK_FROMWRITECURSOR = 0x1;
inline constexpr DWORD DSBLOCK_ENTIREBUFFER = 0x2;

// 3D processing modes and the values a 3D buffer and the listener start with.
inline constexpr DWORD DS3DMODE_NORMAL = 0;
// Positions are taken relative to the listener, so the sound moves along with the head.
inline constexpr DWORD DS3DMODE_HEADRELATIVE = 1;
inline constexpr DWORD DS3DMODE_DISABLE = 2;
inline constexpr float DS3D_DEFAULTMINDISTANCE = 1.0f;
inline constexpr float DS3D_DEFAULTMAXDISTANCE = 1e9f;
// A full circle puts every direction inside the cone, so the outside volume has no effect until
// the angles are narrowed.
inline constexpr DWORD DS3D_DEFAULTCONEANGLE = 360;
inline constexpr LONG DS3D_DEFAULTCONEOUTSIDEVOLUME = 0;
inline constexpr float DS3D_DEFAULTROLLOFFFACTOR = 1.0f;
inline constexpr float DS3D_DEFAULTDOPPLERFACTOR = 1.0f;
inline constexpr float DS3D_DEFAULTDISTANCEFACTOR = 1.0f;

// Speaker configuration word: low byte layout, bits 16..23 geometry in degrees.
inline constexpr DWORD DSSPEAKER_HEADPHONE = 1;
inline constexpr DWORD DSSPEAKER_MONO = 2;
inline constexpr DWORD DSSPEAKER_QUAD = 3;
inline constexpr DWORD DSSPEAKER_STEREO = 4;
inline constexpr DWORD DSSPEAKER_SURROUND = 5;
inline constexpr DWORD DSSPEAKER_5POINT1 = 6;
inline constexpr DWORD DSSPEAKER_7POINT1 = 7;
inline constexpr DWORD DSSPEAKER_GEOMETRY_WIDE = 20;
// Stereo (4) with wide geometry (20) gives 0x00140004. The masks keep an oversized argument from
// spilling into the other field.
constexpr DWORD speaker_config(DWORD layout, DWORD geometry) {
  return (layout & 0xFF) | (geometry & 0xFF) << 16;
}
// Compare layouts through this: 0x00140004 is not equal to DSSPEAKER_STEREO, but its low byte, 4,
// is.
constexpr DWORD speaker_layout(DWORD config) { return config & 0xFF; }
// What a real DirectSound reports: stereo, wide.
inline constexpr DWORD DSSPEAKER_STEREO_WIDE =
    speaker_config(DSSPEAKER_STEREO, DSSPEAKER_GEOMETRY_WIDE);

inline constexpr std::uint16_t WAVE_FORMAT_PCM = 1;

// Linear PCM of the given shape.
inline WAVEFORMATEX pcm_format(unsigned channels, U32 rate, unsigned bits) {
  // Bytes per frame: 16-bit stereo gives 16 / 8 * 2 = 4. The division comes first and drops any
  // remainder, so bits should be a multiple of 8.
  const auto align = static_cast<std::uint16_t>(bits / 8 * channels);
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = static_cast<std::uint16_t>(channels);
  f.nSamplesPerSec = rate;
  // At 44100 Hz and 4 bytes per frame this is 176400.
  f.nAvgBytesPerSec = rate * align;
  f.nBlockAlign = align;
  f.wBitsPerSample = static_cast<std::uint16_t>(bits);
  f.cbSize = 0;
  return f;
}

// A buffer description in the DirectX 7 layout, of DSBUFFERDESC_BYTES.
inline DSBUFFERDESC buffer_desc(DWORD flags, DWORD bytes, WAVEFORMATEX* format,
                                const GUID& algorithm = DS3DALG_DEFAULT) {
  DSBUFFERDESC d{};
  d.dwSize = DSBUFFERDESC_BYTES;
  d.dwFlags = flags;
  d.dwBufferBytes = bytes;
  d.dwReserved = 0;
  // Only the pointer is stored, so the format must stay alive as long as the description is in
  // use. The primary buffer is described with a null format and 0 bytes.
  d.lpwfxFormat = format;
  d.guid3DAlgorithm = algorithm;
  return d;
}

// Puts the calling convention on each method. On 32-bit Windows a method without it would disagree
// with the system's code about who cleans the stack.
#define DS_METHOD(type) virtual type K3D_STDCALL

// No data members and no virtual destructor: the vtable is the COM method table. The
// destructors are protected so that nobody deletes an interface instead of releasing it.
struct IUnknown {
  // On success the caller owns a new reference in *out and must Release it.
  DS_METHOD(HRESULT) QueryInterface(REFIID iid, void** out) = 0;
  DS_METHOD(U32) AddRef() = 0;
  // The object may destroy itself in this call, so the pointer must not be used after giving up
  // one's last reference.
  DS_METHOD(U32) Release() = 0;

 protected:
  ~IUnknown() = default;
};

struct IDirectSoundBuffer;

// Declaration order is slot order: the three IUnknown methods come first, then CreateSoundBuffer
// in the fourth slot. Inserting, removing or moving a method would make calls into the system's
// object land on the wrong function, so methods nobody calls must stay too.
struct IDirectSound : IUnknown {
  DS_METHOD(HRESULT)
  CreateSoundBuffer(const DSBUFFERDESC* desc, IDirectSoundBuffer** out, IUnknown* outer) = 0;
  DS_METHOD(HRESULT) GetCaps(void* caps) = 0;
  // The duplicate shares the source's sample memory, so writing to one changes what both play.
  DS_METHOD(HRESULT) DuplicateSoundBuffer(IDirectSoundBuffer* source, IDirectSoundBuffer** out) = 0;
  DS_METHOD(HRESULT) SetCooperativeLevel(void* window, DWORD level) = 0;
  DS_METHOD(HRESULT) Compact() = 0;
  DS_METHOD(HRESULT) GetSpeakerConfig(DWORD* config) = 0;
  DS_METHOD(HRESULT) SetSpeakerConfig(DWORD config) = 0;
  DS_METHOD(HRESULT) Initialize(const GUID* device) = 0;

 protected:
  ~IDirectSound() = default;
};

struct IDirectSoundBuffer : IUnknown {
  DS_METHOD(HRESULT) GetCaps(void* caps) = 0;
  DS_METHOD(HRESULT) GetCurrentPosition(DWORD* play, DWORD* write) = 0;
  DS_METHOD(HRESULT) GetFormat(WAVEFORMATEX* format, DWORD size, DWORD* written) = 0;
  DS_METHOD(HRESULT) GetVolume(LONG* volume) = 0;
  DS_METHOD(HRESULT) GetPan(LONG* pan) = 0;
  DS_METHOD(HRESULT) GetFrequency(DWORD* frequency) = 0;
  DS_METHOD(HRESULT) GetStatus(DWORD* status) = 0;
  DS_METHOD(HRESULT) Initialize(IDirectSound* owner, const DSBUFFERDESC* desc) = 0;
  // The buffer is circular, so a range may come back in two parts. Locking 300 bytes at offset 900
  // of a 1000-byte buffer gives 100 bytes at p1 and 200 at p2, which is the buffer's start.
  // Without a wrap p2 is null and n2 is 0.
  DS_METHOD(HRESULT)
  Lock(DWORD offset, DWORD bytes, void** p1, DWORD* n1, void** p2, DWORD* n2, DWORD flags) = 0;
  DS_METHOD(HRESULT) Play(DWORD reserved, DWORD priority, DWORD flags) = 0;
  DS_METHOD(HRESULT) SetCurrentPosition(DWORD position) = 0;
  // Meant for the primary buffer; a secondary buffer's format is fixed when it is created.
  DS_METHOD(HRESULT) SetFormat(const WAVEFORMATEX* format) = 0;
  DS_METHOD(HRESULT) SetVolume(LONG volume) = 0;
  DS_METHOD(HRESULT) SetPan(LONG pan) = 0;
  DS_METHOD(HRESULT) SetFrequency(DWORD frequency) = 0;
  DS_METHOD(HRESULT) Stop() = 0;
  // Takes the two pointers that Lock returned, with the number of bytes really written to each
  // part.
  DS_METHOD(HRESULT) Unlock(void* p1, DWORD n1, void* p2, DWORD n2) = 0;
  DS_METHOD(HRESULT) Restore() = 0;

 protected:
  ~IDirectSoundBuffer() = default;
};

// Obtained through QueryInterface on a sound buffer, and holds a reference of its own to be
// released. In the setters, apply is DS3D_IMMEDIATE or DS3D_DEFERRED.
struct IDirectSound3DBuffer : IUnknown {
  DS_METHOD(HRESULT) GetAllParameters(void* params) = 0;
  DS_METHOD(HRESULT) GetConeAngles(DWORD* inside, DWORD* outside) = 0;
  DS_METHOD(HRESULT) GetConeOrientation(D3DVECTOR* orientation) = 0;
  DS_METHOD(HRESULT) GetConeOutsideVolume(LONG* volume) = 0;
  DS_METHOD(HRESULT) GetMaxDistance(float* distance) = 0;
  DS_METHOD(HRESULT) GetMinDistance(float* distance) = 0;
  DS_METHOD(HRESULT) GetMode(DWORD* mode) = 0;
  DS_METHOD(HRESULT) GetPosition(D3DVECTOR* position) = 0;
  DS_METHOD(HRESULT) GetVelocity(D3DVECTOR* velocity) = 0;
  DS_METHOD(HRESULT) SetAllParameters(const void* params, DWORD apply) = 0;
  DS_METHOD(HRESULT) SetConeAngles(DWORD inside, DWORD outside, DWORD apply) = 0;
  DS_METHOD(HRESULT) SetConeOrientation(float x, float y, float z, DWORD apply) = 0;
  DS_METHOD(HRESULT) SetConeOutsideVolume(LONG volume, DWORD apply) = 0;
  DS_METHOD(HRESULT) SetMaxDistance(float distance, DWORD apply) = 0;
  DS_METHOD(HRESULT) SetMinDistance(float distance, DWORD apply) = 0;
  DS_METHOD(HRESULT) SetMode(DWORD mode, DWORD apply) = 0;
  DS_METHOD(HRESULT) SetPosition(float x, float y, float z, DWORD apply) = 0;
  DS_METHOD(HRESULT) SetVelocity(float x, float y, float z, DWORD apply) = 0;

 protected:
  ~IDirectSound3DBuffer() = default;
};

// There is one listener per device, reached through QueryInterface on the primary buffer. Its
// settings therefore affect every 3D buffer of that device.
struct IDirectSound3DListener : IUnknown {
  DS_METHOD(HRESULT) GetAllParameters(void* params) = 0;
  DS_METHOD(HRESULT) GetDistanceFactor(float* factor) = 0;
  DS_METHOD(HRESULT) GetDopplerFactor(float* factor) = 0;
  DS_METHOD(HRESULT) GetOrientation(D3DVECTOR* front, D3DVECTOR* top) = 0;
  DS_METHOD(HRESULT) GetPosition(D3DVECTOR* position) = 0;
  DS_METHOD(HRESULT) GetRolloffFactor(float* factor) = 0;
  DS_METHOD(HRESULT) GetVelocity(D3DVECTOR* velocity) = 0;
  DS_METHOD(HRESULT) SetAllParameters(const void* params, DWORD apply) = 0;
  DS_METHOD(HRESULT) SetDistanceFactor(float factor, DWORD apply) = 0;
  DS_METHOD(HRESULT) SetDopplerFactor(float factor, DWORD apply) = 0;
  DS_METHOD(HRESULT)
  SetOrientation(float fx, float fy, float fz, float tx, float ty, float tz, DWORD apply) = 0;
  DS_METHOD(HRESULT) SetPosition(float x, float y, float z, DWORD apply) = 0;
  DS_METHOD(HRESULT) SetRolloffFactor(float factor, DWORD apply) = 0;
  DS_METHOD(HRESULT) SetVelocity(float x, float y, float z, DWORD apply) = 0;
  // Applies what was set with DS3D_DEFERRED on the listener and on the 3D buffers alike.
  DS_METHOD(HRESULT) CommitDeferredSettings() = 0;

 protected:
  ~IDirectSound3DListener() = default;
};

#undef DS_METHOD

// Tests the sign only, so positive results such as DS_NO_VIRTUALIZATION count as success.
inline bool failed(HRESULT hr) { return hr < 0; }

}  // namespace ds
