// Internals of the OpenAL-backed DirectSound: the shared core (devices, mixing, listener
// state) and the COM objects. Everything here is guarded by Core::mutex.
#pragma once

#define AL_ALEXT_PROTOTYPES
#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "dsound/openal/al_dsound.h"
#include "dsound/openal/al_resample.h"
#include "dsound/params3d.h"

namespace aldsound::detail {

// DirectSound's constants come from platform/dsound.h; Doppler shifts stay within its
// frequency range too.
inline constexpr float kSpeedOfSound = 343.3f;  // metres per second
// Frames the resampler may read past its position (the 24-tap band-limited sinc reads 12;
// OpenAL Soft pads its source reads to 24).
inline constexpr std::size_t kResamplerLookAhead = 24;
// Largest block mixed in one go; render() splits longer requests. OpenAL Soft 1.19 mixes in
// passes of 2048 frames itself, and each pass smooths gains and crossfades moving HRTF voices
// anew: smaller pieces would add passes that a plain render of the same block does not make.
inline constexpr std::size_t kChunkFrames = 2048;

using Vec3 = ds3d::Vec3;

// 3D settings of one buffer and of the listener, in DirectSound terms.
using Buffer3DParams = ds3d::Buffer3DParams;
using ListenerParams = ds3d::ListenerParams;

// Where a placed buffer is heard from.
struct Geometry {
  // Unit vector from the listener to the source in the frame the buffer's vectors are given
  // in (the listener's own for a head-relative buffer); zero when the two coincide.
  std::array<double, 3> dir{0, 0, 0};
  // The listener's right, top and front in that frame.
  std::array<std::array<double, 3>, 3> axes{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  // The direction along those axes.
  double right = 0, up = 0, ahead = 0;
  double distance = 0;  // infinite for a position out of float range
};
Geometry geometry(const Buffer3DParams& p, const ListenerParams& l);
// Just the distance, as geometry() gives it.
double distance(const Buffer3DParams& p, const ListenerParams& l);
// DirectSound's inverse distance law, held beyond the maximum distance.
double distance_gain(const Buffer3DParams& p, float rolloff, double distance);
double cone_gain(const Buffer3DParams& p, const Geometry& g);
// The buffer's frequency with Doppler, within ds::DSBFREQUENCY_MIN..ds::DSBFREQUENCY_MAX.
double heard_frequency(double frequency, const Buffer3DParams& p, const ListenerParams& l,
                       const Geometry& g);

// DirectSound's stereo pan for a buffer without virtualization, and how OpenAL Soft is made
// to produce it: a head-relative source in the direction (x, 0, -z) of the listener (OpenAL
// coordinates) played at `gain` times its level gives left and right sqrt((90 - a) / 180) and
// sqrt((90 + a) / 180) for the azimuth a, folded to the front.
struct StereoPan {
  float x = 0, z = 1;
  double gain = 1;
};
StereoPan stereo_pan(const Geometry& g);
// What OpenAL is told of a buffer it renders itself, in the listener's frame (DirectSound's
// axes: +x right, +y up, +z ahead), so that OpenAL never sees the listener's place: the
// position (beyond the maximum distance moved onto it, the same level, so that places out of
// float range reach OpenAL as a far place it can work with) and the cone's aim.
Vec3 listener_relative(const Buffer3DParams& p, const Geometry& g);
Vec3 listener_relative_aim(const Buffer3DParams& p, const Geometry& g);

// What of a buffer's AL source is behind its settings; pushed before the next render block,
// which is when OpenAL would first use it anyway.
inline constexpr unsigned kPushAll = 1;
inline constexpr unsigned kPushPosition = 2;
inline constexpr unsigned kPushVelocity = 4;

// The HRTF data sets, each on a device of its own (HRTF is device-wide in OpenAL Soft).
enum class HrtfSet { Light, Full };
inline constexpr std::size_t kHrtfSets = 2;
inline std::size_t index(HrtfSet set) { return set == HrtfSet::Light ? 0 : 1; }
// The name OpenAL Soft gives the set's file in the data folder ("kvrdx7-light-48000").
std::string hrtf_set_name(HrtfSet set, unsigned rate);

struct AlDevice {
  ALCdevice* device = nullptr;
  ALCcontext* context = nullptr;
  int channels = 0;
  ALint resampler = -1;  // AL_SOURCE_RESAMPLER_SOFT for its sources; -1: OpenAL's default
  unsigned rate = 0;
  // Set when the device runs at another rate than the output: its mix is converted.
  std::unique_ptr<RateConverter> converter;
  std::size_t idle_drained = 0;  // output frames of silence through the converter since idle
  explicit operator bool() const { return device != nullptr; }
};

// Makes an AL context current on this thread for a scope (thread-local, so renderers on
// other threads are not disturbed), restoring whatever was current before.
class ContextScope {
 public:
  explicit ContextScope(ALCcontext* context) : previous_(alcGetThreadContext()) {
    alcSetThreadContext(context);
  }
  ~ContextScope() { alcSetThreadContext(previous_); }
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  ALCcontext* previous_;
};

class Core;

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

// AL_SOFTX_map_buffer, which OpenAL Soft 1.19 offers without declaring it in its headers.
inline constexpr unsigned kMapRead = 0x1;
inline constexpr unsigned kMapWrite = 0x2;
inline constexpr unsigned kMapPersistent = 0x4;

struct MapBufferApi {
  using Storage = void(AL_APIENTRY*)(ALuint buffer, ALenum format, const ALvoid* data,
                                     ALsizei size, ALsizei freq, unsigned flags);
  using Map = void*(AL_APIENTRY*)(ALuint buffer, ALsizei offset, ALsizei length, unsigned access);
  using Unmap = void(AL_APIENTRY*)(ALuint buffer);
  Storage storage = nullptr;
  Map map = nullptr;
  Unmap unmap = nullptr;
  explicit operator bool() const { return storage && map && unmap; }
  // Empty where the extension is missing; an AL context must be current.
  static MapBufferApi load();
};

// IDirectSoundBuffer's methods in interface order; both buffer objects implement all of them.
#define ALDS_BUFFER_METHODS                                                                     \
  HRESULT K3D_STDCALL GetCaps(void* caps) override;                                            \
  HRESULT K3D_STDCALL GetCurrentPosition(DWORD* play, DWORD* write) override;                  \
  HRESULT K3D_STDCALL GetFormat(ds::WAVEFORMATEX* format, DWORD size, DWORD* written) override; \
  HRESULT K3D_STDCALL GetVolume(LONG* volume) override;                                        \
  HRESULT K3D_STDCALL GetPan(LONG* pan) override;                                              \
  HRESULT K3D_STDCALL GetFrequency(DWORD* frequency) override;                                 \
  HRESULT K3D_STDCALL GetStatus(DWORD* status) override;                                       \
  HRESULT K3D_STDCALL Initialize(ds::IDirectSound* owner, const ds::DSBUFFERDESC* desc)        \
      override;                                                                                \
  HRESULT K3D_STDCALL Lock(DWORD offset, DWORD bytes, void** p1, DWORD* n1, void** p2,         \
                           DWORD* n2, DWORD flags) override;                                   \
  HRESULT K3D_STDCALL Play(DWORD reserved, DWORD priority, DWORD flags) override;              \
  HRESULT K3D_STDCALL SetCurrentPosition(DWORD position) override;                             \
  HRESULT K3D_STDCALL SetFormat(const ds::WAVEFORMATEX* format) override;                      \
  HRESULT K3D_STDCALL SetVolume(LONG volume) override;                                         \
  HRESULT K3D_STDCALL SetPan(LONG pan) override;                                               \
  HRESULT K3D_STDCALL SetFrequency(DWORD frequency) override;                                  \
  HRESULT K3D_STDCALL Stop() override;                                                         \
  HRESULT K3D_STDCALL Unlock(void* p1, DWORD n1, void* p2, DWORD n2) override;                 \
  HRESULT K3D_STDCALL Restore() override;

// A secondary buffer: its IDirectSoundBuffer and IDirectSound3DBuffer share one count.
class BufferObject final : public ds::IDirectSoundBuffer, public ds::IDirectSound3DBuffer {
 public:
  BufferObject(std::shared_ptr<Core> core, DWORD flags, const ds::WAVEFORMATEX& format,
               DWORD bytes, bool hrtf);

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
  AlDevice* device = nullptr;      // null once the renderer is gone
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
  Buffer3DParams applied;
  Buffer3DParams pending;
  unsigned unpushed = 0;  // kPush* bits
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
  template <typename Fn>
  HRESULT set3d(DWORD apply, unsigned push, Fn&& change);
  void refresh_state();
  void read_cursor();  // the AL context must be current
  void mark_unpushed(unsigned push);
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
  template <typename Fn>
  HRESULT set3d(DWORD apply, Fn&& change);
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

// Live output: blocks mixed by the core, queued on a streaming source of the default device.
struct LiveOutput {
  ALCdevice* device = nullptr;
  ALCcontext* context = nullptr;
  ALuint source = 0;
  std::vector<ALuint> buffers;
  std::vector<ALuint> idle;  // not queued
  Layout layout = Layout::Stereo;
  std::size_t block_frames = 0;
  std::thread thread;
  std::condition_variable wake;
  bool stop = false;
  std::vector<float> mix;
  std::vector<std::int16_t> pcm;
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(const Options& options);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  std::mutex mutex;
  const Options options;
  bool open = true;
  DWORD speaker_config;
  Layout active_layout;
  bool layout_fixed = false;  // offline: the first render fixes it
  AlDevice pan;
  std::array<AlDevice, kHrtfSets> hrtf;  // indexed by index(HrtfSet)
  std::array<bool, kHrtfSets> hrtf_tried{};
  std::array<std::string, kHrtfSets> user_hrtf;  // names of options.hrtf_file's sets, or ""
  std::vector<BufferObject*> buffers;  // creation order keeps updates deterministic
  DirectSoundObject* direct_sound = nullptr;
  PrimaryObject* primary = nullptr;
  ListenerParams listener_applied;
  ListenerParams listener_pending;
  LONG master_volume = 0;
  DWORD cooperative_level = 0;
  std::size_t lead_frames;
  MapBufferApi map_api;  // empty: every buffer takes the copying path
  std::unique_ptr<LiveOutput> live;
  std::uint64_t render_epoch = 1;  // bumped by every render block
  int devices_mixed = 0;            // by the latest block
  bool sources_unpushed = false;
  bool listener_unpushed = false;
  float pushed_rolloff = 1.0f;  // OpenAL keeps the listener's rolloff per source

  Layout wanted_layout() const;
  // Creates the set's HRTF device on first use, at the rate with HRTF data nearest the
  // output's; false when OpenAL cannot do HRTF or the set is not in the data folder (said
  // once on stderr).
  bool ensure_hrtf(HrtfSet set);
  // Converts (or finds cached) options.hrtf_file for the HRTF devices' rate; throws Error.
  void choose_hrtf_sets();
  std::string hrtf_set_for(HrtfSet set, unsigned rate) const;
  // Every device, open or not: the panning one first.
  std::array<AlDevice*, 1 + kHrtfSets> devices();
  // Whether any buffer on the device is playing: an idle one is not rendered.
  bool busy(const AlDevice& device) const;
  // Gives a device running at another rate than the output the converter of its mix; false
  // (said on stderr) when libsoxr cannot convert.
  bool convert_to_output(AlDevice& device);
  // Renders `frames` output frames of a device, through its rate converter if it has one.
  void render_device(AlDevice& device, float* out, std::size_t frames);
  // For an idle device: false when it is left out; true when `out` got the next `frames`
  // of its converter, which still had some of the last sound to give.
  bool drain_idle(AlDevice& device, float* out, std::size_t frames);
  HRESULT create_buffer(const ds::DSBUFFERDESC* desc, ds::IDirectSoundBuffer** out);
  void destroy_buffer(BufferObject* buffer);
  // Buffers without HRTF on a stereo or headphone output get DirectSound's pan from the
  // stand-in; the others are rendered by OpenAL Soft's own panning.
  bool pans_itself(const BufferObject& buffer) const;
  void push_source(BufferObject& buffer);
  void push_source_here(BufferObject& buffer);  // its context current
  void push_listener(AlDevice& device);
  // Pushes what immediate and committed settings left behind, once before a render block.
  void push_unpushed();
  // Re-reads the state and play cursor of every playing buffer not yet read this block.
  void refresh_cursors();
  void commit();
  void update_distance_mutes();
  void set_layout(Layout layout);
  void render_locked(float* out, std::size_t frames);
  // Offline render(): fixes the layout on first use and records the block size.
  void begin_offline_render(std::size_t frames);
  void start_live();
  void stop_live(std::unique_lock<std::mutex>& lock);
  void pump_live();
  void close();  // renderer going away: AL objects released, objects keep failing safely
  std::size_t write_lead_bytes(const BufferObject& buffer) const;

 private:
  std::vector<float> hrtf_scratch_;
};

float volume_to_gain(LONG hundredths_db);

inline std::int16_t to_pcm16(float v) {
  return static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
}

}  // namespace aldsound::detail
