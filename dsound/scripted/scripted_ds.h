// A scripted DirectSound 3D for the module's tests.
//
// A scripted::System stands for the host's DirectSound: one IDirectSound, its primary buffer
// and the primary's listener. The module makes its own secondary buffers on it; each of them
// has real memory, play and write cursors that move with a clock the test controls, 3D
// parameters with DirectSound's immediate and deferred application, and reference counts.
// A test can make any method fail, lose a buffer, freeze or script its cursors, and afterwards
// read every call in a log, every byte the module wrote, and which references are left.
//
//   scripted::System sys;
//   KHostOptions o{};  o.open_output = &scripted::System::open_output;  o.output_user = &sys;
//   sys.set_clock([] { return khost_now_us(); });
//   sys.inject("Lock", ds::DSERR_BUFFERLOST, 1, /*buffer id=*/1);
//   ... drive the module ...
//   EXPECT_EQ(sys.buffer(1).stream(), expected_pcm);
//   EXPECT_THAT(sys.leaks(), IsEmpty());
//
// Every COM method and every accessor below is thread-safe: one mutex guards all state. The
// clock function is called outside that mutex, so it may take locks of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dsound/params3d.h"
#include "platform/dsound.h"

namespace scripted {

namespace detail {
struct Core;
struct BufRec;
}  // namespace detail

// `times` of an injection that never runs out.
inline constexpr int always = -1;

// The five kinds of object. Their names in the log and in method patterns: "ds", "primary",
// "buf<id>", "3d<id>" (the 3D interface of buffer <id>), "listener".
enum class Kind { DirectSound, Primary, Buffer, Buffer3D, Listener };

// "0", "DSERR_BUFFERLOST", ... for the codes of platform/dsound.h, else "0x88780000".
std::string result_name(HRESULT hr);
// "{C241333F-1C1B-11D2-94F5-00C04FC28ACA}".
std::string guid_text(const ds::GUID& g);

using Vec3 = ds3d::Vec3;

// One call made on any of the objects, in call order.
struct Call {
  Kind kind;
  int object_id;       // the buffer id for buffers and their 3D interfaces, else 0
  std::string object;  // "buf1", "3d1", "ds", "primary", "listener"
  std::string method;  // "SetVolume"
  std::string args;    // "-2007"; floats as %g, flags in hex
  HRESULT result;      // for AddRef/Release: the new count
  std::uint64_t time_us;
  // "buf1.SetVolume(-2007)". A result is appended as " -> ..." when the call failed or
  // returned another success code than 0, and always for calls that hand something back:
  // "buf1.Lock(16384, 16384, 0) -> 0", "buf1.GetCurrentPosition() -> 4096, 4756",
  // "buf1.QueryInterface(IID_IDirectSound3DBuffer) -> 3d1", "buf1.Release() -> 0",
  // "ds.CreateSoundBuffer(flags=0x380B8, bytes=32768, fmt=1/1/22050/44100/2/16/0,
  //  alg={C241333F-...}) -> buf1" (fmt = tag/channels/rate/avg bytes/block align/bits/cbSize).
  std::string line;
};

// A wave format, naturally aligned: WAVEFORMATEX is byte-packed, and its fields cannot be
// bound to the references that EXPECT_EQ takes.
struct Format {
  std::uint16_t tag = 0;
  std::uint16_t channels = 0;
  U32 rate = 0;
  U32 avg_bytes = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits = 0;
  std::uint16_t extra = 0;  // cbSize
  static Format of(const ds::WAVEFORMATEX& f);
  bool operator==(const Format&) const = default;
};

// One CreateSoundBuffer call, made or refused. The descriptor as given; what the pointer
// pointed at is copied.
struct Creation {
  bool has_desc = false;
  DWORD size = 0;
  DWORD flags = 0;
  DWORD bytes = 0;
  DWORD reserved = 0;
  bool has_format = false;
  Format format{};
  ds::GUID algorithm{};
  HRESULT result = 0;
  int buffer_id = 0;  // 0: no buffer was made
};

struct Cursors {
  DWORD play = 0;
  DWORD write = 0;
  bool operator==(const Cursors&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Cursors& c);

// Where GetCurrentPosition takes its readings from; see Buffer.
enum class CursorMode { Auto, Manual, Scripted };

// One successful Unlock: the bytes that landed, in stream order (the first region, then the
// second one at offset 0 when the lock wrapped).
struct Write {
  DWORD offset = 0;  // of the first region
  DWORD first = 0;   // bytes written to the first region
  DWORD second = 0;  // bytes written at offset 0
  std::vector<std::uint8_t> bytes;
  std::uint64_t time_us = 0;
};

// A 3D buffer's parameters and the listener's, as DirectSound keeps them.
using Buffer3DParams = ds3d::Buffer3DParams;
using ListenerParams = ds3d::ListenerParams;

// The test's handle on one secondary buffer; valid for the System's lifetime, also after the
// module released the buffer.
//
// Cursors. In Auto mode (the default) the play cursor moves while the buffer plays, at the
// buffer's frequency (SetFrequency, else the format's rate) in whole sample frames of the
// System clock's time since the last Play, SetCurrentPosition or SetFrequency. Looping play
// wraps; a play without DSBPLAY_LOOPING stops at the end of the buffer with the position back
// at 0. The write cursor leads a playing buffer's play cursor by write_lead() bytes, modulo
// the size, and equals it on a stopped buffer. Manual mode returns the readings set with
// set_cursors; Scripted mode returns queued readings one per GetCurrentPosition and then turns
// Manual, repeating the last one. The readings of Manual and Scripted mode are not checked:
// a test may hand out cursors no driver would.
class Buffer {
 public:
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  int id() const { return id_; }
  std::string name() const;  // "buf1"
  // The interface pointers the module holds; no reference is added. (A buffer made without
  // DSBCAPS_CTRL3D has a 3D object too, but QueryInterface never hands it out.)
  ds::IDirectSoundBuffer* ds_buffer() const;
  ds::IDirectSound3DBuffer* ds_3d_buffer() const;

  // As created.
  DWORD flags() const;
  DWORD size() const;
  Format format() const;
  ds::GUID algorithm() const;

  // Contents. A new buffer is filled with 0xA5, which is no format's silence, so a test can
  // tell whether the module cleared it.
  std::vector<std::uint8_t> bytes() const;
  std::vector<Write> writes() const;
  std::size_t write_count() const;
  // The bytes of every Write from index first_write on, concatenated: the byte stream the
  // voice was given.
  std::vector<std::uint8_t> stream(std::size_t first_write = 0) const;
  // mark() remembers write_count(); stream_since_mark() is stream(that count).
  void mark();
  std::vector<std::uint8_t> stream_since_mark() const;
  bool locked() const;  // a Lock is waiting for its Unlock
  // A driver that grants each Lock `bytes` fewer than asked (at least one); 0 grants them whole.
  void grant_short_locks(DWORD bytes);

  // Playback as DirectSound would report it now.
  bool playing() const;
  bool looping() const;
  DWORD frequency() const;  // the rate it plays at
  LONG volume() const;

  // The reading GetCurrentPosition would return now; takes no scripted reading.
  Cursors cursors() const;
  CursorMode cursor_mode() const;
  void use_auto();
  void set_cursors(DWORD play, DWORD write);   // Manual mode
  void script(std::vector<Cursors> readings);  // Scripted mode; appends to the queue
  std::size_t script_left() const;
  // A stuck driver: in Auto mode the cursors stay where they are now, whatever time, Play,
  // Stop or SetCurrentPosition do. freeze(false) plays on from there.
  void freeze(bool on = true);
  bool frozen() const;
  // Write-cursor lead; by default the System's lead time (15 ms) of data at the current
  // frequency, in whole frames.
  void set_write_lead(DWORD bytes);
  DWORD write_lead() const;

  // Lost: every call on the buffer interface except AddRef, Release, QueryInterface, Restore
  // and GetStatus (which reports DSBSTATUS_BUFFERLOST) returns DSERR_BUFFERLOST until a
  // Restore succeeds. Contents and playback are kept.
  void lose();
  bool lost() const;

  // 3D parameters in effect, and those that a CommitDeferredSettings would put in effect.
  Buffer3DParams applied_3d() const;
  Buffer3DParams pending_3d() const;
  bool has_pending_3d() const;

  int refcount() const;
  int refcount_3d() const;
  bool released() const;  // both interfaces back at 0

 private:
  friend struct detail::BufRec;
  Buffer(detail::Core& core, int id) : core_(&core), id_(id) {}
  detail::Core* core_;
  int id_;
};

class System {
 public:
  using Clock = std::function<std::uint64_t()>;  // microseconds

  System();
  ~System();  // safe with references still held; the objects die with the System
  System(const System&) = delete;
  System& operator=(const System&) = delete;

  // The host's objects; the System holds the one reference each that belongs to the host.
  ds::IDirectSound* direct_sound();
  ds::IDirectSoundBuffer* primary();
  // The primary's listener object, without a reference (for refcount() and for tests).
  ds::IDirectSound3DListener* listener_interface();

  // KHostOpenOutput / KHostCloseOutput with user = System*. Open returns 0 and the two
  // pointers without adding references (they are the host's); close changes nothing. With
  // set_output_available(false), open returns -1: a machine without DirectSound.
  static int open_output(void* user, ds::IDirectSound** direct_sound,
                         ds::IDirectSoundBuffer** primary);
  static void close_output(void* user, ds::IDirectSound* direct_sound,
                           ds::IDirectSoundBuffer* primary);
  void set_output_available(bool available);
  bool output_open() const;

  // Time. By default a manual clock that only set_time_us/advance_us move. Readings are
  // made monotonic: a clock that goes back reads as the latest time seen.
  void set_clock(Clock clock);
  void set_time_us(std::uint64_t t);
  void advance_us(std::uint64_t dt);
  std::uint64_t now_us() const;
  // Write-cursor lead of buffers without set_write_lead, in milliseconds of data.
  void set_default_write_lead_ms(unsigned ms);

  DWORD speaker_config() const;
  void set_speaker_config(DWORD config);  // as the user's control panel would

  // Results. `method` is "Lock" (any object that has it), "buf.Lock" (any secondary buffer),
  // "buf2.Lock", "3d.SetPosition", "listener.SetPosition", "primary.QueryInterface",
  // "ds.CreateSoundBuffer"; an unknown name, AddRef or Release throws std::invalid_argument.
  // buffer_id 0 = any object; otherwise only that buffer and its 3D interface. Rules apply in
  // the order given, each to `times` calls (or `always`). A failure code replaces the call:
  // no effect, out-pointers set to null. A success code lets the call do its work and then
  // replaces its DS_OK. Calls of unsupported methods take no injection.
  void inject(std::string_view method, HRESULT result, int times = 1, int buffer_id = 0);
  // Every CreateSoundBuffer asking for this 3D algorithm: a failure code makes no buffer, a
  // success code makes it and returns the code. An inject() on CreateSoundBuffer goes first.
  void on_create_with_algorithm(const ds::GUID& algorithm, HRESULT result);
  void clear_injections();
  std::size_t injections_left() const;  // inject() rules with calls left (`always` counts)

  // The call log.
  std::vector<Call> log() const;
  // Runs on the calling thread as each call is logged, with the System's mutex held, so it
  // must not call the System. Set it while no other thread is calling.
  void on_call(std::function<void(const Call&)> observer);
  void clear_log();
  std::vector<std::string> lines() const;
  // Lines of one object ("buf1", "3d1", "listener", ...) or of a kind ("buf", "3d").
  std::vector<std::string> lines_for(std::string_view object) const;
  std::vector<Call> filter(const std::function<bool(const Call&)>& keep) const;
  // Calls matching a method pattern as for inject() (AddRef and Release allowed).
  std::size_t count(std::string_view method) const;
  std::string log_text() const;  // every line, one per line, for failure messages
  std::vector<Creation> creations() const;

  // Secondary buffers, in creation order; ids from 1. buffer() and buffer_of*() throw when
  // there is no such buffer.
  Buffer& buffer(int id);
  std::vector<Buffer*> buffers();
  std::size_t buffer_count() const;
  Buffer& buffer_of(const ds::IDirectSoundBuffer* buffer);
  Buffer& buffer_of_3d(const ds::IDirectSound3DBuffer* buffer_3d);

  ListenerParams listener_applied() const;
  ListenerParams listener_pending() const;

  // References. refcount() takes any of the objects (throws for a foreign pointer); the host's
  // two objects count the host's reference. leaks() lists the interfaces the module obtained
  // and still holds ("buf1: 1 reference", "listener: 2 references", "ds: 1 extra reference").
  int refcount(const ds::IUnknown* object) const;
  std::vector<std::string> leaks() const;
  std::vector<std::string> over_releases() const;
  // What a correct client never causes: over-releases, calls through released interfaces,
  // an Unlock that matches no Lock, unsupported methods, and parameters DirectSound refuses
  // (DSERR_INVALIDPARAM, DSERR_CONTROLUNAVAIL). Injected results are not errors.
  std::vector<std::string> errors() const;
  // No AddRef, Release or reference-adding QueryInterface reached the host's IDirectSound or
  // primary buffer.
  bool host_objects_untouched() const;

 private:
  std::unique_ptr<detail::Core> core_;
};

}  // namespace scripted
