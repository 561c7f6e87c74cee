// The test-facing side: System and Buffer.
#include <ostream>
#include <stdexcept>

#include "dsound/scripted/core.h"

namespace scripted {

using detail::BufRec;
using detail::Core;

std::ostream& operator<<(std::ostream& os, const Cursors& c) {
  return os << "{play " << c.play << ", write " << c.write << "}";
}

// The initialisers are positional and must follow the order in which Format declares its fields.
// Several neighbours share a type, so two swapped ones would still compile.
Format Format::of(const ds::WAVEFORMATEX& f) {
  return Format{f.wFormatTag,  f.nChannels,      f.nSamplesPerSec, f.nAvgBytesPerSec,
                f.nBlockAlign, f.wBitsPerSample, f.cbSize};
}

namespace {

// The plural "s" goes on the end of what, so "extra reference" works too: ("buf1", 1) gives "buf1:
// 1 reference", ("ds", 2, "extra reference") gives "ds: 2 extra references".
std::string refs_text(const std::string& name, int n, const char* what = "reference") {
  return name + ": " + std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

}  // namespace

// ---- Buffer ----

#define LOCKED_REC                \
  std::unique_lock lk(core_->mu); \
  BufRec& r = core_->rec(id_)

// For accessors whose answer depends on the time.
#define TIMED_REC                               \
  const std::uint64_t t0 = core_->read_clock(); \
  std::unique_lock lk(core_->mu);               \
  const std::uint64_t now = core_->observe(t0); \
  BufRec& r = core_->rec(id_)

std::string Buffer::name() const { return "buf" + std::to_string(id_); }

ds::IDirectSoundBuffer* Buffer::ds_buffer() const {
  LOCKED_REC;
  return &r.com;
}

ds::IDirectSound3DBuffer* Buffer::ds_3d_buffer() const {
  LOCKED_REC;
  return &r.com3d;
}

DWORD Buffer::flags() const {
  LOCKED_REC;
  return r.flags;
}

DWORD Buffer::size() const {
  LOCKED_REC;
  return r.size;
}

Format Buffer::format() const {
  LOCKED_REC;
  return Format::of(r.format);
}

ds::GUID Buffer::algorithm() const {
  LOCKED_REC;
  return r.algorithm;
}

std::vector<std::uint8_t> Buffer::bytes() const {
  LOCKED_REC;
  return r.data;
}

std::vector<Write> Buffer::writes() const {
  LOCKED_REC;
  return r.writes;
}

std::size_t Buffer::write_count() const {
  LOCKED_REC;
  return r.writes.size();
}

// Joins the writes in the order they were recorded. A first_write at or past write_count() gives
// an empty stream, not an error.
std::vector<std::uint8_t> Buffer::stream(std::size_t first_write) const {
  LOCKED_REC;
  std::vector<std::uint8_t> out;
  for (std::size_t i = first_write; i < r.writes.size(); ++i)
    out.insert(out.end(), r.writes[i].bytes.begin(), r.writes[i].bytes.end());
  return out;
}

void Buffer::mark() {
  LOCKED_REC;
  r.mark = r.writes.size();
}

std::vector<std::uint8_t> Buffer::stream_since_mark() const {
  std::size_t from;
  {
    // The inner scope gives the mutex back before stream() locks it again. A write that lands
    // between the two locks is part of the result.
    LOCKED_REC;
    from = r.mark;
  }
  return stream(from);
}

bool Buffer::locked() const {
  LOCKED_REC;
  return !r.locks.empty();
}

bool Buffer::playing() const {
  TIMED_REC;
  // A play without looping ends by time passing, with no call to mark the moment, so the record is
  // brought up to now before its flag is read.
  r.settle(now);
  return r.playing;
}

bool Buffer::looping() const {
  TIMED_REC;
  r.settle(now);
  // The looping flag counts only together with playing, so a stopped buffer reads false whatever
  // its last Play asked for.
  return r.playing && r.looping;
}

DWORD Buffer::frequency() const {
  LOCKED_REC;
  return r.frequency();
}

LONG Buffer::volume() const {
  LOCKED_REC;
  return r.volume;
}

Cursors Buffer::cursors() const {
  TIMED_REC;
  return r.peek(now, core_->lead_ms);
}

CursorMode Buffer::cursor_mode() const {
  LOCKED_REC;
  return r.mode;
}

void Buffer::use_auto() {
  LOCKED_REC;
  r.mode = CursorMode::Auto;
  r.script.clear();
}

void Buffer::set_cursors(DWORD play, DWORD write) {
  LOCKED_REC;
  r.mode = CursorMode::Manual;
  r.script.clear();
  r.manual = {play, write};
}

void Buffer::script(std::vector<Cursors> readings) {
  LOCKED_REC;
  // Only a buffer already in Scripted mode appends: script({a, b}) then script({c}) queues a, b,
  // c, while coming from another mode starts with an empty queue.
  if (r.mode != CursorMode::Scripted) r.script.clear();
  for (const Cursors& c : readings) r.script.push_back(c);
  // Scripted mode implies at least one queued reading. An empty list given in another mode
  // therefore leaves the buffer in Manual mode, on the readings it already has there.
  r.mode = r.script.empty() ? CursorMode::Manual : CursorMode::Scripted;
}

std::size_t Buffer::script_left() const {
  LOCKED_REC;
  return r.script.size();
}

// Repeating the current state changes nothing: a second freeze(true) keeps the position of the
// first, and freeze(false) on a running buffer does not move its anchor.
void Buffer::freeze(bool on) {
  TIMED_REC;
  if (on && !r.frozen) {
    r.frozen_at = r.auto_cursors(now, core_->lead_ms);
    r.frozen = true;
  } else if (!on && r.frozen) {
    r.frozen = false;
    // Playback is re-anchored at the frozen position and the present time, otherwise the cursor
    // would jump ahead by the time spent frozen. The play cursor is in bytes and the anchor in
    // frames: 4096 with 2-byte frames is frame 2048.
    r.anchor_frame = r.frozen_at.play / r.block();
    r.anchor_us = now;
  }
}

bool Buffer::frozen() const {
  LOCKED_REC;
  return r.frozen;
}

void Buffer::grant_short_locks(DWORD bytes) {
  LOCKED_REC;
  r.lock_shortfall = bytes;
}

void Buffer::set_write_lead(DWORD bytes) {
  LOCKED_REC;
  r.lead = bytes;
}

DWORD Buffer::write_lead() const {
  LOCKED_REC;
  // The System's default is passed in on each call, so a changed default reaches buffers without a
  // lead of their own at once. For example, 15 ms at 22050 Hz is 330 whole frames, or 660 bytes of
  // 16-bit mono.
  return r.lead_bytes(core_->lead_ms);
}

void Buffer::lose() {
  LOCKED_REC;
  r.lost = true;
}

bool Buffer::lost() const {
  LOCKED_REC;
  return r.lost;
}

Buffer3DParams Buffer::applied_3d() const {
  LOCKED_REC;
  return r.settings.applied;
}

Buffer3DParams Buffer::pending_3d() const {
  LOCKED_REC;
  return r.settings.latest;
}

bool Buffer::has_pending_3d() const {
  LOCKED_REC;
  return r.settings.held();
}

int Buffer::refcount() const {
  LOCKED_REC;
  return r.refs;
}

int Buffer::refcount_3d() const {
  LOCKED_REC;
  return r.refs3d;
}

bool Buffer::released() const {
  LOCKED_REC;
  // The two interfaces are counted separately, so a buffer whose 3D interface is still held is not
  // released, even with its own count at 0.
  return r.refs == 0 && r.refs3d == 0;
}

#undef TIMED_REC
#undef LOCKED_REC

// ---- System ----

System::System() : core_(std::make_unique<Core>()) {}
// Defined here because destroying the unique_ptr needs the complete Core, which the header only
// declares.
System::~System() = default;

// These three take no lock: they return addresses of members of Core, which stay the same for the
// System's lifetime.
ds::IDirectSound* System::direct_sound() { return &core_->ds; }
ds::IDirectSoundBuffer* System::primary() { return &core_->primary; }
ds::IDirectSound3DListener* System::listener_interface() { return &core_->listener; }

int System::open_output(void* user, ds::IDirectSound** direct_sound,
                        ds::IDirectSoundBuffer** primary) {
  auto* sys = static_cast<System*>(user);
  // Both results are cleared before any refusal, so a caller that gets -1 is not left with stale
  // pointers.
  if (direct_sound) *direct_sound = nullptr;
  if (primary) *primary = nullptr;
  if (!sys || !direct_sound || !primary) return -1;
  std::lock_guard lk(sys->core_->mu);
  if (!sys->core_->output_available) return -1;
  // A flag, not a count: a second open succeeds as well, and a single close then reads as closed.
  sys->core_->output_open = true;
  *direct_sound = &sys->core_->ds;
  *primary = &sys->core_->primary;
  return 0;
}

void System::close_output(void* user, ds::IDirectSound*, ds::IDirectSoundBuffer*) {
  auto* sys = static_cast<System*>(user);
  if (!sys) return;
  std::lock_guard lk(sys->core_->mu);
  sys->core_->output_open = false;
}

void System::set_output_available(bool available) {
  std::lock_guard lk(core_->mu);
  core_->output_available = available;
}

bool System::output_open() const {
  std::lock_guard lk(core_->mu);
  return core_->output_open;
}

void System::set_clock(Clock clock) {
  // An empty function is stored as a null pointer, since calling an empty std::function would
  // throw.
  auto c = clock ? std::make_shared<const Clock>(std::move(clock)) : nullptr;
  {
    // The clock has a mutex of its own. It is released before the state mutex is taken, so the two
    // are not nested here.
    std::lock_guard lk(core_->clock_mu);
    core_->clock = std::move(c);
  }
  // A new clock starts its own time line.
  std::lock_guard lk(core_->mu);
  // Without the reset, a new clock that starts at 0 would read as the latest time of the old one
  // until it had caught up with it.
  core_->last_us = 0;
}

// Unlike set_clock, this keeps the latest time seen: after a reading of 1000, setting 400 still
// reads 1000 until the clock passes it.
void System::set_time_us(std::uint64_t t) { core_->manual_us.store(t); }
void System::advance_us(std::uint64_t dt) { core_->manual_us.fetch_add(dt); }

std::uint64_t System::now_us() const {
  // The clock is read before the mutex is taken, so another thread may get a later reading in
  // first; observe() then keeps the result from going back.
  const std::uint64_t t = core_->read_clock();
  std::lock_guard lk(core_->mu);
  return core_->observe(t);
}

void System::set_default_write_lead_ms(unsigned ms) {
  std::lock_guard lk(core_->mu);
  core_->lead_ms = ms;
}

DWORD System::speaker_config() const {
  std::lock_guard lk(core_->mu);
  return core_->speaker;
}

// Changes the value directly, so nothing appears in the call log.
void System::set_speaker_config(DWORD config) {
  std::lock_guard lk(core_->mu);
  core_->speaker = config;
}

void System::inject(std::string_view method, HRESULT result, int times, int buffer_id) {
  detail::Pattern p = detail::parse_pattern(method, false);
  if (buffer_id != 0) {
    // An id in the pattern and buffer_id may both be given if they agree: "buf2.Lock" with 2 is
    // accepted, with 1 it throws.
    if (p.id != 0 && p.id != buffer_id)
      throw std::invalid_argument("two buffer ids for one injection: " + std::string(method));
    p.id = buffer_id;
  }
  // Accepts -1 (always) and 1 upwards; 0 and -2 throw. Every check comes before the rule is added,
  // so a refused call leaves the rules as they were.
  if (times == 0 || times < always) throw std::invalid_argument("times must be >= 1 or always");
  std::lock_guard lk(core_->mu);
  core_->rules.push_back({std::move(p), result, times});
}

void System::on_create_with_algorithm(const ds::GUID& algorithm, HRESULT result) {
  std::lock_guard lk(core_->mu);
  // These rules have no call count: they stay until clear_injections() and are not part of
  // injections_left().
  core_->algorithm_rules.emplace_back(algorithm, result);
}

void System::clear_injections() {
  std::lock_guard lk(core_->mu);
  core_->rules.clear();
  core_->algorithm_rules.clear();
}

std::size_t System::injections_left() const {
  std::lock_guard lk(core_->mu);
  std::size_t n = 0;
  // A rule at 0 is used up but may still be in the list, and always is -1, so the test is for
  // non-zero: rules with 0, 2 and -1 left count as 2.
  for (const detail::Rule& r : core_->rules) n += r.times != 0;
  return n;
}

std::vector<Call> System::log() const {
  std::lock_guard lk(core_->mu);
  return core_->calls;
}

void System::on_call(std::function<void(const Call&)> observer) {
  std::lock_guard lk(core_->mu);
  core_->on_call = std::move(observer);
}

void System::clear_log() {
  std::lock_guard lk(core_->mu);
  // Only the calls go, and with them what count() and lines() see; creations, errors,
  // over-releases and the record of host touches are kept.
  core_->calls.clear();
}

std::vector<std::string> System::lines() const {
  std::lock_guard lk(core_->mu);
  std::vector<std::string> out;
  out.reserve(core_->calls.size());
  for (const Call& c : core_->calls) out.push_back(c.line);
  return out;
}

std::vector<std::string> System::lines_for(std::string_view object) const {
  // A bare kind name ("buf", "3d") stands for every object of that kind.
  const bool kind_only = object == "buf" || object == "3d";
  std::lock_guard lk(core_->mu);
  std::vector<std::string> out;
  for (const Call& c : core_->calls) {
    // The size test makes the index valid, and the digit test requires an id right after the kind
    // name. Any other name must match in full, so "buf1" does not pick up "buf12".
    const bool hit = kind_only ? (c.object_id != 0 && c.object.starts_with(object) &&
                                  c.object.size() > object.size() &&
                                  c.object[object.size()] >= '0' && c.object[object.size()] <= '9')
                               : c.object == object;
    if (hit) out.push_back(c.line);
  }
  return out;
}

// Works on a copy of the log, so keep may call the System, and moving the matches out leaves the
// log itself intact.
std::vector<Call> System::filter(const std::function<bool(const Call&)>& keep) const {
  std::vector<Call> all = log();  // the predicate runs without the mutex
  std::vector<Call> out;
  for (Call& c : all)
    if (keep(c)) out.push_back(std::move(c));
  return out;
}

std::size_t System::count(std::string_view method) const {
  // An unknown method name throws here, so a misspelt pattern does not pass for a count of 0.
  const detail::Pattern p = detail::parse_pattern(method, true);
  std::lock_guard lk(core_->mu);
  std::size_t n = 0;
  for (const Call& c : core_->calls) n += p.matches(c.kind, c.object_id, c.method);
  return n;
}

std::string System::log_text() const {
  std::string out;
  for (const std::string& l : lines()) out += l + "\n";
  return out;
}

std::vector<Creation> System::creations() const {
  std::lock_guard lk(core_->mu);
  return core_->creations;
}

Buffer& System::buffer(int id) {
  std::lock_guard lk(core_->mu);
  return core_->rec(id).handle;
}

std::vector<Buffer*> System::buffers() {
  std::lock_guard lk(core_->mu);
  std::vector<Buffer*> out;
  // Each handle lives in a record reached through a pointer, so its address does not depend on the
  // list growing as buffers are added.
  for (auto& r : core_->bufs) out.push_back(&r->handle);
  return out;
}

std::size_t System::buffer_count() const {
  std::lock_guard lk(core_->mu);
  return core_->bufs.size();
}

// Compares addresses only and does not dereference the argument, so a foreign pointer leads to the
// exception.
Buffer& System::buffer_of(const ds::IDirectSoundBuffer* buffer) {
  std::lock_guard lk(core_->mu);
  for (auto& r : core_->bufs)
    if (buffer == &r->com) return r->handle;
  throw std::invalid_argument(buffer ? "not a buffer of this System" : "null buffer");
}

Buffer& System::buffer_of_3d(const ds::IDirectSound3DBuffer* buffer_3d) {
  std::lock_guard lk(core_->mu);
  for (auto& r : core_->bufs)
    if (buffer_3d == &r->com3d) return r->handle;
  throw std::invalid_argument(buffer_3d ? "not a 3D buffer of this System" : "null 3D buffer");
}

ListenerParams System::listener_applied() const {
  std::lock_guard lk(core_->mu);
  return core_->listener_settings.applied;
}

ListenerParams System::listener_pending() const {
  std::lock_guard lk(core_->mu);
  return core_->listener_settings.latest;
}

int System::refcount(const ds::IUnknown* object) const {
  std::lock_guard lk(core_->mu);
  const Core& c = *core_;
  // Each object is converted to IUnknown before comparing, so that both sides are the address of
  // the same base.
  if (object == static_cast<const ds::IUnknown*>(&c.ds)) return c.ds_refs;
  if (object == static_cast<const ds::IUnknown*>(&c.primary)) return c.primary_refs;
  if (object == static_cast<const ds::IUnknown*>(&c.listener)) return c.listener_refs;
  for (const auto& r : c.bufs) {
    if (object == static_cast<const ds::IUnknown*>(&r->com)) return r->refs;
    if (object == static_cast<const ds::IUnknown*>(&r->com3d)) return r->refs3d;
  }
  throw std::invalid_argument("not an object of this System");
}

std::vector<std::string> System::leaks() const {
  std::lock_guard lk(core_->mu);
  const Core& c = *core_;
  std::vector<std::string> out;
  // The host owns one reference to ds and one to primary, so only those above 1 are reported: a
  // count of 3 reads "ds: 2 extra references". The listener and the buffers have no such owner and
  // are reported from 1.
  if (c.ds_refs > 1) out.push_back(refs_text("ds", c.ds_refs - 1, "extra reference"));
  if (c.primary_refs > 1)
    out.push_back(refs_text("primary", c.primary_refs - 1, "extra reference"));
  if (c.listener_refs > 0) out.push_back(refs_text("listener", c.listener_refs));
  for (const auto& r : c.bufs) {
    if (r->refs > 0) out.push_back(refs_text(r->name, r->refs));
    if (r->refs3d > 0) out.push_back(refs_text(r->name3d, r->refs3d));
  }
  return out;
}

std::vector<std::string> System::over_releases() const {
  std::lock_guard lk(core_->mu);
  return core_->over_releases;
}

std::vector<std::string> System::errors() const {
  std::lock_guard lk(core_->mu);
  return core_->errors;
}

bool System::host_objects_untouched() const {
  std::lock_guard lk(core_->mu);
  // The counts alone would miss an AddRef followed by its Release, which leaves them at 1, so the
  // touches are counted as well.
  return core_->host_touches == 0 && core_->ds_refs == 1 && core_->primary_refs == 1;
}

}  // namespace scripted
