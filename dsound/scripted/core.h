// Internal state of the scripted DirectSound: the COM objects and what they share.
#pragma once

#include <atomic>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dsound/rules.h"
#include "dsound/scripted/scripted_ds.h"

#define SCR_METHOD(type) type K3D_STDCALL

namespace scripted::detail {

struct Core;
struct BufRec;

class DirectSoundObject final : public ds::IDirectSound {
 public:
  explicit DirectSoundObject(Core& core) : core_(core) {}
  SCR_METHOD(HRESULT) QueryInterface(ds::REFIID iid, void** out) override;
  SCR_METHOD(U32) AddRef() override;
  SCR_METHOD(U32) Release() override;
  SCR_METHOD(HRESULT)
  CreateSoundBuffer(const ds::DSBUFFERDESC* desc, ds::IDirectSoundBuffer** out,
                    ds::IUnknown* outer) override;
  SCR_METHOD(HRESULT) GetCaps(void* caps) override;
  SCR_METHOD(HRESULT)
  DuplicateSoundBuffer(ds::IDirectSoundBuffer* source, ds::IDirectSoundBuffer** out) override;
  SCR_METHOD(HRESULT) SetCooperativeLevel(void* window, DWORD level) override;
  SCR_METHOD(HRESULT) Compact() override;
  SCR_METHOD(HRESULT) GetSpeakerConfig(DWORD* config) override;
  SCR_METHOD(HRESULT) SetSpeakerConfig(DWORD config) override;
  SCR_METHOD(HRESULT) Initialize(const ds::GUID* device) override;

 private:
  Core& core_;
};

// The primary buffer and the secondary buffers share one implementation; `rec_` is null for
// the primary, which supports only QueryInterface for the listener.
class BufferObject final : public ds::IDirectSoundBuffer {
 public:
  BufferObject(Core& core, BufRec* rec) : core_(core), rec_(rec) {}
  SCR_METHOD(HRESULT) QueryInterface(ds::REFIID iid, void** out) override;
  SCR_METHOD(U32) AddRef() override;
  SCR_METHOD(U32) Release() override;
  SCR_METHOD(HRESULT) GetCaps(void* caps) override;
  SCR_METHOD(HRESULT) GetCurrentPosition(DWORD* play, DWORD* write) override;
  SCR_METHOD(HRESULT) GetFormat(ds::WAVEFORMATEX* format, DWORD size, DWORD* written) override;
  SCR_METHOD(HRESULT) GetVolume(LONG* volume) override;
  SCR_METHOD(HRESULT) GetPan(LONG* pan) override;
  SCR_METHOD(HRESULT) GetFrequency(DWORD* frequency) override;
  SCR_METHOD(HRESULT) GetStatus(DWORD* status) override;
  SCR_METHOD(HRESULT) Initialize(ds::IDirectSound* owner, const ds::DSBUFFERDESC* desc) override;
  SCR_METHOD(HRESULT)
  Lock(DWORD offset, DWORD bytes, void** p1, DWORD* n1, void** p2, DWORD* n2, DWORD flags) override;
  SCR_METHOD(HRESULT) Play(DWORD reserved, DWORD priority, DWORD flags) override;
  SCR_METHOD(HRESULT) SetCurrentPosition(DWORD position) override;
  SCR_METHOD(HRESULT) SetFormat(const ds::WAVEFORMATEX* format) override;
  SCR_METHOD(HRESULT) SetVolume(LONG volume) override;
  SCR_METHOD(HRESULT) SetPan(LONG pan) override;
  SCR_METHOD(HRESULT) SetFrequency(DWORD frequency) override;
  SCR_METHOD(HRESULT) Stop() override;
  SCR_METHOD(HRESULT) Unlock(void* p1, DWORD n1, void* p2, DWORD n2) override;
  SCR_METHOD(HRESULT) Restore() override;

 private:
  Core& core_;
  BufRec* rec_;
};

class Buffer3DObject final : public ds::IDirectSound3DBuffer {
 public:
  Buffer3DObject(Core& core, BufRec* rec) : core_(core), rec_(rec) {}
  SCR_METHOD(HRESULT) QueryInterface(ds::REFIID iid, void** out) override;
  SCR_METHOD(U32) AddRef() override;
  SCR_METHOD(U32) Release() override;
  SCR_METHOD(HRESULT) GetAllParameters(void* params) override;
  SCR_METHOD(HRESULT) GetConeAngles(DWORD* inside, DWORD* outside) override;
  SCR_METHOD(HRESULT) GetConeOrientation(ds::D3DVECTOR* orientation) override;
  SCR_METHOD(HRESULT) GetConeOutsideVolume(LONG* volume) override;
  SCR_METHOD(HRESULT) GetMaxDistance(float* distance) override;
  SCR_METHOD(HRESULT) GetMinDistance(float* distance) override;
  SCR_METHOD(HRESULT) GetMode(DWORD* mode) override;
  SCR_METHOD(HRESULT) GetPosition(ds::D3DVECTOR* position) override;
  SCR_METHOD(HRESULT) GetVelocity(ds::D3DVECTOR* velocity) override;
  SCR_METHOD(HRESULT) SetAllParameters(const void* params, DWORD apply) override;
  SCR_METHOD(HRESULT) SetConeAngles(DWORD inside, DWORD outside, DWORD apply) override;
  SCR_METHOD(HRESULT) SetConeOrientation(float x, float y, float z, DWORD apply) override;
  SCR_METHOD(HRESULT) SetConeOutsideVolume(LONG volume, DWORD apply) override;
  SCR_METHOD(HRESULT) SetMaxDistance(float distance, DWORD apply) override;
  SCR_METHOD(HRESULT) SetMinDistance(float distance, DWORD apply) override;
  SCR_METHOD(HRESULT) SetMode(DWORD mode, DWORD apply) override;
  SCR_METHOD(HRESULT) SetPosition(float x, float y, float z, DWORD apply) override;
  SCR_METHOD(HRESULT) SetVelocity(float x, float y, float z, DWORD apply) override;

 private:
  Core& core_;
  BufRec* rec_;
};

class Listener3DObject final : public ds::IDirectSound3DListener {
 public:
  explicit Listener3DObject(Core& core) : core_(core) {}
  SCR_METHOD(HRESULT) QueryInterface(ds::REFIID iid, void** out) override;
  SCR_METHOD(U32) AddRef() override;
  SCR_METHOD(U32) Release() override;
  SCR_METHOD(HRESULT) GetAllParameters(void* params) override;
  SCR_METHOD(HRESULT) GetDistanceFactor(float* factor) override;
  SCR_METHOD(HRESULT) GetDopplerFactor(float* factor) override;
  SCR_METHOD(HRESULT) GetOrientation(ds::D3DVECTOR* front, ds::D3DVECTOR* top) override;
  SCR_METHOD(HRESULT) GetPosition(ds::D3DVECTOR* position) override;
  SCR_METHOD(HRESULT) GetRolloffFactor(float* factor) override;
  SCR_METHOD(HRESULT) GetVelocity(ds::D3DVECTOR* velocity) override;
  SCR_METHOD(HRESULT) SetAllParameters(const void* params, DWORD apply) override;
  SCR_METHOD(HRESULT) SetDistanceFactor(float factor, DWORD apply) override;
  SCR_METHOD(HRESULT) SetDopplerFactor(float factor, DWORD apply) override;
  SCR_METHOD(HRESULT)
  SetOrientation(float fx, float fy, float fz, float tx, float ty, float tz, DWORD apply) override;
  SCR_METHOD(HRESULT) SetPosition(float x, float y, float z, DWORD apply) override;
  SCR_METHOD(HRESULT) SetRolloffFactor(float factor, DWORD apply) override;
  SCR_METHOD(HRESULT) SetVelocity(float x, float y, float z, DWORD apply) override;
  SCR_METHOD(HRESULT) CommitDeferredSettings() override;

 private:
  Core& core_;
};

// A Lock waiting for its Unlock. The module writes into copies of the locked bytes, each
// region its own allocation of exactly its length so that AddressSanitizer sees overruns;
// Unlock puts the bytes it is told of into the buffer.
struct LockRec {
  DWORD offset = 0, n1 = 0, n2 = 0;
  std::unique_ptr<std::uint8_t[]> r1, r2;
};

// One secondary buffer: both interfaces, the test handle and the state behind them.
struct BufRec {
  BufRec(Core& core, int buffer_id);

  int id;
  std::string name, name3d;
  DWORD flags = 0, size = 0;
  ds::WAVEFORMATEX format{};
  ds::GUID algorithm{};
  std::vector<std::uint8_t> data;

  int refs = 1, refs3d = 0;
  bool lost = false;

  // Playback; the position is anchored at a frame and a time and computed when asked.
  bool playing = false, looping = false;
  DWORD frequency_set = 0;  // 0: the format's rate
  LONG volume = 0;
  std::uint64_t anchor_frame = 0, anchor_us = 0;

  CursorMode mode = CursorMode::Auto;
  Cursors manual{};
  std::deque<Cursors> script;
  bool frozen = false;
  Cursors frozen_at{};
  std::optional<DWORD> lead;

  DWORD lock_shortfall = 0;
  std::vector<LockRec> locks;
  std::vector<Write> writes;
  std::size_t mark = 0;

  ds3d::BufferSettings settings;

  BufferObject com;
  Buffer3DObject com3d;
  Buffer handle;

  DWORD frequency() const { return frequency_set ? frequency_set : format.nSamplesPerSec; }
  DWORD block() const { return format.nBlockAlign; }
  std::uint64_t frames() const { return size / block(); }
  DWORD lead_bytes(unsigned default_ms) const;
  // Ends a one-shot play that has reached the end by time t.
  void settle(std::uint64_t t);
  std::uint64_t frame_at(std::uint64_t t) const;  // after settle
  // Makes the current position the anchor at time t.
  void rebase(std::uint64_t t);
  Cursors auto_cursors(std::uint64_t t, unsigned default_ms);
  Cursors peek(std::uint64_t t, unsigned default_ms);
};

// A method pattern of inject() and count().
struct Pattern {
  std::optional<Kind> kind;
  int id = 0;
  std::string method;
  bool matches(Kind k, int object_id, std::string_view m) const;
};
Pattern parse_pattern(std::string_view text, bool allow_refcounting);

struct Rule {
  Pattern pattern;
  HRESULT result;
  int times;
};

struct Core {
  Core();

  mutable std::mutex mu;

  // The clock sits behind its own small mutex so that calling it never needs `mu`.
  mutable std::mutex clock_mu;
  std::shared_ptr<const System::Clock> clock;
  std::atomic<std::uint64_t> manual_us{0};
  std::uint64_t last_us = 0;  // under mu
  unsigned lead_ms = 15;

  DWORD speaker = ds::DSSPEAKER_STEREO_WIDE;
  bool output_available = true, output_open = false;

  int ds_refs = 1, primary_refs = 1, listener_refs = 0;
  int host_touches = 0;
  DirectSoundObject ds;
  BufferObject primary;
  Listener3DObject listener;
  ds3d::ListenerSettings listener_settings;

  std::vector<std::unique_ptr<BufRec>> bufs;
  std::vector<Call> calls;
  std::function<void(const Call&)> on_call;
  std::vector<Creation> creations;
  std::vector<std::string> errors, over_releases;
  std::vector<Rule> rules;
  std::vector<std::pair<ds::GUID, HRESULT>> algorithm_rules;

  void record_call(Call c);                // with mu
  std::uint64_t read_clock() const;        // without mu
  std::uint64_t observe(std::uint64_t t);  // with mu: monotonic time
  BufRec& rec(int id);
  const BufRec& rec(int id) const;
  // The first injection rule for this call, consumed; nullopt when none.
  std::optional<HRESULT> take_injection(Kind k, int id, std::string_view method);
};

// One COM call: takes the time, then the mutex for the whole call, checks the injections,
// a released interface and the lost state, and logs the call when it ends.
class Gate {
 public:
  Gate(Core& core, Kind kind, int id, const std::string& object, const char* method,
       std::string args);
  // False: the call ends at once with result(), already logged.
  bool admit(const int* refs, const bool* lost);
  HRESULT result() const { return early_; }
  // Logs and returns the call's result; `out` is what the call hands back, if anything.
  HRESULT done(HRESULT hr, const std::string& out = {});
  HRESULT unsupported();
  void show_code() { show_code_ = true; }  // append " -> 0" even for DS_OK
  void scripted_result() { scripted_ = true; }
  std::uint64_t now() const { return now_; }
  bool injected_failure() const { return injected_ && *injected_ < 0; }

  Core& core;

 private:
  std::uint64_t now_;
  std::unique_lock<std::mutex> lk_;
  Kind kind_;
  int id_;
  const std::string& object_;
  const char* method_;
  std::string args_;
  std::optional<HRESULT> injected_;
  HRESULT early_ = 0;
  bool show_code_ = false;
  bool scripted_ = false;
};

// Checked as the format family std::vsnprintf implements: ISO also on MinGW, whose headers
// name it, where plain "printf" would mean Microsoft's.
#if defined(__MINGW_PRINTF_FORMAT)
#define SCRIPTED_PRINTF_FORMAT __MINGW_PRINTF_FORMAT
#else
#define SCRIPTED_PRINTF_FORMAT printf
#endif
std::string fmt(const char* format, ...) __attribute__((format(SCRIPTED_PRINTF_FORMAT, 1, 2)));
std::string gtext(float v);  // %g
std::string vec_text(float x, float y, float z);
std::string iid_text(const ds::GUID& iid);
Vec3 vec(float x, float y, float z);
ds::D3DVECTOR d3d(const Vec3& v);

}  // namespace scripted::detail
