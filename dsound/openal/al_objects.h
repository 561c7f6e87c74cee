// The COM objects: IDirectSound, the primary buffer with its listener, and the secondary
// buffers with their 3D interface. Their methods live one object a file (al_direct_sound.cpp,
// al_primary.cpp, al_buffer.cpp with al_buffer3d.cpp); what they share is in al_com.h.
#pragma once

#include <bit>
#include <cstdint>
#include <memory>

#include "dsound/openal/al_device.h"
#include "dsound/rules.h"

namespace aldsound::detail {

class Core;

// What of a buffer's AL source is behind its settings; pushed before the next render block,
// which is when OpenAL would first use it anyway.
inline constexpr unsigned kPushAll = 1;
inline constexpr unsigned kPushPosition = 2;
inline constexpr unsigned kPushVelocity = 4;

// The CPU copy of a buffer that Lock hands out. It starts half a page into page-aligned
// storage that ends on a page boundary: OpenAL's copy (often the next heap block) and
// page-aligned client data then sit half a page away within a 4 KiB page, where a memcpy
// between them does not crawl on 4K aliasing.
class LockCopy {
 public:
  LockCopy(std::size_t bytes, std::uint8_t silence);
  ~LockCopy();
  LockCopy(const LockCopy&) = delete;
  LockCopy& operator=(const LockCopy&) = delete;
  std::uint8_t* data() const { return block_ + kOffset; }

 private:
  static constexpr std::size_t kPage = 4096;
  static constexpr std::size_t kOffset = kPage / 2;
  std::size_t block_bytes_;
  std::uint8_t* block_;
};

// IDirectSoundBuffer's methods in interface order; both buffer objects implement all of them.
#define ALDS_BUFFER_METHODS                                                                       \
  HRESULT K3D_STDCALL GetCaps(void* caps) override;                                               \
  HRESULT K3D_STDCALL GetCurrentPosition(DWORD* play, DWORD* write) override;                     \
  HRESULT K3D_STDCALL GetFormat(ds::WAVEFORMATEX* format, DWORD size, DWORD* written) override;   \
  HRESULT K3D_STDCALL GetVolume(LONG* volume) override;                                           \
  HRESULT K3D_STDCALL GetPan(LONG* pan) override;                                                 \
  HRESULT K3D_STDCALL GetFrequency(DWORD* frequency) override;                                    \
  HRESULT K3D_STDCALL GetStatus(DWORD* status) override;                                          \
  HRESULT K3D_STDCALL Initialize(ds::IDirectSound* owner, const ds::DSBUFFERDESC* desc) override; \
  HRESULT K3D_STDCALL Lock(DWORD offset, DWORD bytes, void** p1, DWORD* n1, void** p2, DWORD* n2, \
                           DWORD flags) override;                                                 \
  HRESULT K3D_STDCALL Play(DWORD reserved, DWORD priority, DWORD flags) override;                 \
  HRESULT K3D_STDCALL SetCurrentPosition(DWORD position) override;                                \
  HRESULT K3D_STDCALL SetFormat(const ds::WAVEFORMATEX* format) override;                         \
  HRESULT K3D_STDCALL SetVolume(LONG volume) override;                                            \
  HRESULT K3D_STDCALL SetPan(LONG pan) override;                                                  \
  HRESULT K3D_STDCALL SetFrequency(DWORD frequency) override;                                     \
  HRESULT K3D_STDCALL Stop() override;                                                            \
  HRESULT K3D_STDCALL Unlock(void* p1, DWORD n1, void* p2, DWORD n2) override;                    \
  HRESULT K3D_STDCALL Restore() override;

// A secondary buffer: its IDirectSoundBuffer and IDirectSound3DBuffer share one count.
class BufferObject final : public ds::IDirectSoundBuffer, public ds::IDirectSound3DBuffer {
 public:
  BufferObject(std::shared_ptr<Core> core, DWORD flags, const ds::WAVEFORMATEX& format, DWORD bytes,
               bool hrtf);

  // IUnknown (both interfaces)
  HRESULT K3D_STDCALL QueryInterface(ds::REFIID iid, void** out) override;
  U32 K3D_STDCALL AddRef() override;
  U32 K3D_STDCALL Release() override;

  // IDirectSoundBuffer
  ALDS_BUFFER_METHODS

  // IDirectSound3DBuffer
  HRESULT K3D_STDCALL GetAllParameters(void* params) override;
  HRESULT K3D_STDCALL GetConeAngles(DWORD* inside, DWORD* outside) override;
  HRESULT K3D_STDCALL GetConeOrientation(ds::D3DVECTOR* orientation) override;
  HRESULT K3D_STDCALL GetConeOutsideVolume(LONG* volume) override;
  HRESULT K3D_STDCALL GetMaxDistance(float* distance) override;
  HRESULT K3D_STDCALL GetMinDistance(float* distance) override;
  HRESULT K3D_STDCALL GetMode(DWORD* mode) override;
  HRESULT K3D_STDCALL GetPosition(ds::D3DVECTOR* position) override;
  HRESULT K3D_STDCALL GetVelocity(ds::D3DVECTOR* velocity) override;
  HRESULT K3D_STDCALL SetAllParameters(const void* params, DWORD apply) override;
  HRESULT K3D_STDCALL SetConeAngles(DWORD inside, DWORD outside, DWORD apply) override;
  HRESULT K3D_STDCALL SetConeOrientation(float x, float y, float z, DWORD apply) override;
  HRESULT K3D_STDCALL SetConeOutsideVolume(LONG volume, DWORD apply) override;
  HRESULT K3D_STDCALL SetMaxDistance(float distance, DWORD apply) override;
  HRESULT K3D_STDCALL SetMinDistance(float distance, DWORD apply) override;
  HRESULT K3D_STDCALL SetMode(DWORD mode, DWORD apply) override;
  HRESULT K3D_STDCALL SetPosition(float x, float y, float z, DWORD apply) override;
  HRESULT K3D_STDCALL SetVelocity(float x, float y, float z, DWORD apply) override;

  // State the core reads and writes (under the core mutex).
  std::shared_ptr<Core> core;
  U32 refs = 1;
  const DWORD flags;
  const ds::WAVEFORMATEX format;
  const DWORD bytes;
  const bool hrtf;  // lives on an HRTF device
  const std::uint8_t silence;
  // Lock hands out the AL buffer's own memory, persistently mapped, where OpenAL Soft can map
  // it; Unlock then uploads nothing. Otherwise `copy` is the buffer's content and Unlock
  // uploads what was written. A mapped buffer uses `copy` only to stage a lock that reaches
  // where the mixer reads, copied into the mapping by Unlock.
  std::uint8_t* mapped = nullptr;
  std::unique_ptr<LockCopy> copy;
  AlDevice* device = nullptr;  // null once the renderer is gone
  ALuint al_buffer = 0;
  ALuint al_source = 0;
  bool playing = false;
  bool looping = false;
  DWORD position = 0;  // play cursor while not playing
  LONG volume = 0;
  DWORD frequency;
  bool muted_at_distance = false;
  // What the last push computed: the 3D gain the stand-in applies itself (distance, cone and
  // pan for buffers it pans; 1 where OpenAL attenuates) and the heard frequency (Doppler and
  // bounds included) over the set one.
  double gain3d = 1.0;
  double doppler_shift = 1.0;
  ds3d::BufferSettings settings;
  unsigned unpushed = 0;  // kPush* bits
  // What the moving part of a push last told the AL source (untold: not since its last full
  // push), compared bit for bit: a value that did not change is not told again.
  struct Told {
    float gain, pitch;
    float position[3], direction[3];
  };
  Told told = untold();
  static Told untold() {
    // A signalling NaN: no arithmetic gives one, so no value pushed is taken for it.
    const float n = std::bit_cast<float>(0x7fa5a5a5u);
    return {n, n, {n, n, n}, {n, n, n}};
  }
  // Whether its distance mute has been worked out since it was made.
  bool mute_known = false;
  // AL_SOURCE_STATE and AL_BYTE_OFFSET only move when the core renders or this buffer is
  // played, stopped or repositioned: read once per render block (Core::render_epoch).
  std::uint64_t cursor_epoch = 0;  // 0: stale
  DWORD cached_play = 0;
  DWORD cached_write = 0;

  bool is3d() const { return (flags & ds::DSBCAPS_CTRL3D) != 0; }
  DWORD align() const { return format.nBlockAlign; }

 private:
  friend class Core;
  ~BufferObject() = default;
  void mark_unpushed(unsigned push);
  // One 3D setter: `set` is its rule from dsound/rules.h; what it changes is pushed.
  template <typename Set>
  HRESULT set3d(unsigned push, Set&& set);
  void refresh_state();
  void read_cursor();  // the AL context must be current
  // The memory a Lock of these bytes hands out (indexed by buffer offset).
  std::uint8_t* lock_base(DWORD offset, DWORD count);
  bool reaches_mixer(DWORD offset, DWORD count);
  struct Cursors {
    DWORD play, write;
  };
  Cursors cursors();  // refreshes the state first
};

// The primary buffer; its IDirectSound3DListener drives the listener of every device.
class PrimaryObject final : public ds::IDirectSoundBuffer, public ds::IDirectSound3DListener {
 public:
  explicit PrimaryObject(std::shared_ptr<Core> core);

  HRESULT K3D_STDCALL QueryInterface(ds::REFIID iid, void** out) override;
  U32 K3D_STDCALL AddRef() override;
  U32 K3D_STDCALL Release() override;

  // IDirectSoundBuffer
  ALDS_BUFFER_METHODS

  // IDirectSound3DListener
  HRESULT K3D_STDCALL GetAllParameters(void* params) override;
  HRESULT K3D_STDCALL GetDistanceFactor(float* factor) override;
  HRESULT K3D_STDCALL GetDopplerFactor(float* factor) override;
  HRESULT K3D_STDCALL GetOrientation(ds::D3DVECTOR* front, ds::D3DVECTOR* top) override;
  HRESULT K3D_STDCALL GetPosition(ds::D3DVECTOR* position) override;
  HRESULT K3D_STDCALL GetRolloffFactor(float* factor) override;
  HRESULT K3D_STDCALL GetVelocity(ds::D3DVECTOR* velocity) override;
  HRESULT K3D_STDCALL SetAllParameters(const void* params, DWORD apply) override;
  HRESULT K3D_STDCALL SetDistanceFactor(float factor, DWORD apply) override;
  HRESULT K3D_STDCALL SetDopplerFactor(float factor, DWORD apply) override;
  HRESULT K3D_STDCALL SetOrientation(float fx, float fy, float fz, float tx, float ty, float tz,
                                     DWORD apply) override;
  HRESULT K3D_STDCALL SetPosition(float x, float y, float z, DWORD apply) override;
  HRESULT K3D_STDCALL SetRolloffFactor(float factor, DWORD apply) override;
  HRESULT K3D_STDCALL SetVelocity(float x, float y, float z, DWORD apply) override;
  HRESULT K3D_STDCALL CommitDeferredSettings() override;

  std::shared_ptr<Core> core;
  U32 refs = 1;
  bool playing = false;
  ds::WAVEFORMATEX format{};

 private:
  ~PrimaryObject() = default;
};

#undef ALDS_BUFFER_METHODS

class DirectSoundObject final : public ds::IDirectSound {
 public:
  explicit DirectSoundObject(std::shared_ptr<Core> core);

  HRESULT K3D_STDCALL QueryInterface(ds::REFIID iid, void** out) override;
  U32 K3D_STDCALL AddRef() override;
  U32 K3D_STDCALL Release() override;
  HRESULT K3D_STDCALL CreateSoundBuffer(const ds::DSBUFFERDESC* desc, ds::IDirectSoundBuffer** out,
                                        ds::IUnknown* outer) override;
  HRESULT K3D_STDCALL GetCaps(void* caps) override;
  HRESULT K3D_STDCALL DuplicateSoundBuffer(ds::IDirectSoundBuffer* source,
                                           ds::IDirectSoundBuffer** out) override;
  HRESULT K3D_STDCALL SetCooperativeLevel(void* window, DWORD level) override;
  HRESULT K3D_STDCALL Compact() override;
  HRESULT K3D_STDCALL GetSpeakerConfig(DWORD* config) override;
  HRESULT K3D_STDCALL SetSpeakerConfig(DWORD config) override;
  HRESULT K3D_STDCALL Initialize(const ds::GUID* device) override;

  std::shared_ptr<Core> core;
  U32 refs = 1;

 private:
  ~DirectSoundObject() = default;
};

}  // namespace aldsound::detail
