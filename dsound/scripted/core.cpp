// What the scripted objects share: time, the call gate, injections, the cursor model.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <stdexcept>

#include "dsound/scripted/core.h"

namespace scripted {

// Turns codes and identifiers into log text, computes buffer positions from an anchor and the
// elapsed time, parses method patterns, and runs the gate that wraps a COM call. A Gate reads the
// clock, locks the Core, lets admit() end the call early, and has done() build the log line and
// pass it to record_call(). Patterns from parse_pattern() have the form that take_injection()
// matches against the kind, id and name of a call. Positions are computed on demand: settle() has
// to run before frame_at(), or a finished one-shot buffer reports a frame past its end.
std::string result_name(HRESULT hr) {
  // Success reads as plain 0 in the log.
  if (hr == ds::DS_OK) return "0";
  if (const char* name = ds::result_code_name(hr)) return name;
  // The cast makes a negative HRESULT print as its bit pattern, so -2147467259 reads 0x80004005.
  return detail::fmt("0x%08X", static_cast<unsigned>(hr));
}

std::string guid_text(const ds::GUID& g) {
  return detail::fmt("{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1, g.data2,
                     g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4],
                     g.data4[5], g.data4[6], g.data4[7]);
}

namespace detail {

// Formats into a stack buffer first and allocates a larger one only when the text does not fit.
// The return value of the first pass gives the exact length needed.
std::string fmt(const char* format, ...) {
  char small[256];
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(small, sizeof small, format, ap);
  va_end(ap);
  // A negative count means a formatting error, which yields an empty string.
  if (n < 0) return {};
  // The count leaves out the terminator, so 255 characters fit in the 256 bytes, while a count of
  // 256 means the text was cut.
  if (static_cast<std::size_t>(n) < sizeof small)
    return std::string(small, static_cast<std::size_t>(n));
  // The extra byte is room for the terminator, which the resize below drops again.
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  // The first pass used up the argument list, so it has to be started again before the second.
  va_start(ap, format);
  std::vsnprintf(big.data(), big.size(), format, ap);
  va_end(ap);
  big.resize(static_cast<std::size_t>(n));
  return big;
}

std::string gtext(float v) { return fmt("%g", static_cast<double>(v)); }

std::string vec_text(float x, float y, float z) {
  return gtext(x) + ", " + gtext(y) + ", " + gtext(z);
}

std::string iid_text(const ds::GUID& iid) {
  if (iid == ds::IID_IUnknown) return "IID_IUnknown";
  if (iid == ds::IID_IDirectSound) return "IID_IDirectSound";
  if (iid == ds::IID_IDirectSoundBuffer) return "IID_IDirectSoundBuffer";
  if (iid == ds::IID_IDirectSound3DBuffer) return "IID_IDirectSound3DBuffer";
  if (iid == ds::IID_IDirectSound3DListener) return "IID_IDirectSound3DListener";
  return guid_text(iid);
}

Vec3 vec(float x, float y, float z) { return Vec3{x, y, z}; }
ds::D3DVECTOR d3d(const Vec3& v) { return ds::D3DVECTOR{v.x, v.y, v.z}; }

// ---- The cursor model ----

BufRec::BufRec(Core& core, int buffer_id)
    : id(buffer_id),
      name("buf" + std::to_string(buffer_id)),
      name3d("3d" + std::to_string(buffer_id)),
      com(core, this),
      com3d(core, this),
      handle(core, buffer_id) {}

// A lead set on the buffer wins over the default. Otherwise the time becomes whole frames before
// it becomes bytes, which keeps the lead on a frame boundary: 22050 Hz, 15 ms and 4-byte frames
// give 330 frames, so 1320 bytes. The 64-bit product keeps rate times milliseconds from
// overflowing.
DWORD BufRec::lead_bytes(unsigned default_ms) const {
  if (lead) return *lead;
  return static_cast<DWORD>(std::uint64_t{frequency()} * default_ms / 1000 * block());
}

// Adds the frames played since the anchor. With the anchor at frame 100, 500000 us at 22050 Hz add
// 11025 and give 11125; a looping buffer of 8000 frames wraps that to 3125. A one-shot result is
// not clamped, and a looping buffer must hold at least one frame for the modulo.
std::uint64_t BufRec::frame_at(std::uint64_t t) const {
  if (!playing || frozen) return anchor_frame;
  // A time before the anchor counts as no time passed, since the unsigned subtraction would wrap
  // to a huge value.
  const std::uint64_t dt = t > anchor_us ? t - anchor_us : 0;
  const std::uint64_t f = anchor_frame + dt * frequency() / 1000000;
  return looping ? f % frames() : f;
}

void BufRec::settle(std::uint64_t t) {
  if (!playing || frozen || looping) return;
  // Reaching the end stops the buffer and rewinds it to frame 0, so a later query reports the
  // start and not the end.
  if (frame_at(t) >= frames()) {
    playing = false;
    anchor_frame = 0;
    anchor_us = t;
  }
}

// Folds the time played so far into the anchor, so that a change of frequency after this call
// affects only the time after t. Settling first keeps a finished one-shot from being anchored past
// its end.
void BufRec::rebase(std::uint64_t t) {
  settle(t);
  if (frozen) return;  // the position stays where the freeze caught it
  anchor_frame = frame_at(t);
  anchor_us = t;
}

Cursors BufRec::auto_cursors(std::uint64_t t, unsigned default_ms) {
  settle(t);
  if (frozen) return frozen_at;
  const DWORD play = static_cast<DWORD>(frame_at(t) * block());
  // A stopped buffer has no lead, so both cursors are the same.
  if (!playing) return {play, play};
  // The span covers whole frames only: 4002 bytes of 4-byte frames wrap at 4000. There a play
  // cursor of 3600 with a lead of 1320 puts the write cursor at 920.
  const std::uint64_t span = frames() * block();
  return {play, static_cast<DWORD>((play + lead_bytes(default_ms)) % span)};
}

// Reports the cursors without using up a scripted entry, so repeated calls see the same front. In
// Auto mode it can still end a one-shot play through settle(), which is why it is not const.
Cursors BufRec::peek(std::uint64_t t, unsigned default_ms) {
  switch (mode) {
    case CursorMode::Auto: return auto_cursors(t, default_ms);
    case CursorMode::Manual: return manual;
    // An exhausted script falls back to the manual cursors.
    case CursorMode::Scripted: return script.empty() ? manual : script.front();
  }
  // Reached only when the mode holds a value outside the three cases.
  return manual;
}

// ---- Method patterns ----

namespace {

// Lists the names a pattern may use for each kind. Pattern::matches() compares text exactly, so an
// entry must be spelled like the method name given to the Gate, or a pattern would parse and then
// match nothing.
const std::vector<std::string_view>& methods_of(Kind k) {
  static const std::vector<std::string_view> ds_methods = {
      "QueryInterface",      "AddRef",    "Release",
      "CreateSoundBuffer",   "GetCaps",   "DuplicateSoundBuffer",
      "SetCooperativeLevel", "Compact",   "GetSpeakerConfig",
      "SetSpeakerConfig",    "Initialize"};
  static const std::vector<std::string_view> buffer_methods = {"QueryInterface",
                                                               "AddRef",
                                                               "Release",
                                                               "GetCaps",
                                                               "GetCurrentPosition",
                                                               "GetFormat",
                                                               "GetVolume",
                                                               "GetPan",
                                                               "GetFrequency",
                                                               "GetStatus",
                                                               "Initialize",
                                                               "Lock",
                                                               "Play",
                                                               "SetCurrentPosition",
                                                               "SetFormat",
                                                               "SetVolume",
                                                               "SetPan",
                                                               "SetFrequency",
                                                               "Stop",
                                                               "Unlock",
                                                               "Restore"};
  static const std::vector<std::string_view> b3d_methods = {"QueryInterface",
                                                            "AddRef",
                                                            "Release",
                                                            "GetAllParameters",
                                                            "GetConeAngles",
                                                            "GetConeOrientation",
                                                            "GetConeOutsideVolume",
                                                            "GetMaxDistance",
                                                            "GetMinDistance",
                                                            "GetMode",
                                                            "GetPosition",
                                                            "GetVelocity",
                                                            "SetAllParameters",
                                                            "SetConeAngles",
                                                            "SetConeOrientation",
                                                            "SetConeOutsideVolume",
                                                            "SetMaxDistance",
                                                            "SetMinDistance",
                                                            "SetMode",
                                                            "SetPosition",
                                                            "SetVelocity"};
  static const std::vector<std::string_view> listener_methods = {
      "QueryInterface",    "AddRef",
      "Release",           "GetAllParameters",
      "GetDistanceFactor", "GetDopplerFactor",
      "GetOrientation",    "GetPosition",
      "GetRolloffFactor",  "GetVelocity",
      "SetAllParameters",  "SetDistanceFactor",
      "SetDopplerFactor",  "SetOrientation",
      "SetPosition",       "SetRolloffFactor",
      "SetVelocity",       "CommitDeferredSettings"};
  switch (k) {
    case Kind::DirectSound: return ds_methods;
    case Kind::Primary:
    case Kind::Buffer: return buffer_methods;
    case Kind::Buffer3D: return b3d_methods;
    case Kind::Listener: return listener_methods;
  }
  return ds_methods;
}

bool has_method(Kind k, std::string_view m) {
  const auto& all = methods_of(k);
  return std::find(all.begin(), all.end(), m) != all.end();
}

// A kind left out here would make patterns without an object reject the methods that only it has.
constexpr Kind kAllKinds[] = {Kind::DirectSound, Kind::Primary, Kind::Buffer, Kind::Buffer3D,
                              Kind::Listener};

}  // namespace

// An unset kind matches every kind and id 0 matches every object, so "buf.Play" covers buf1 and
// buf2 while "buf2.Play" covers only the second.
bool Pattern::matches(Kind k, int object_id, std::string_view m) const {
  if (kind && *kind != k) return false;
  if (id != 0 && id != object_id) return false;
  return method == m;
}

// Accepts a bare method, or an object and a method split at the first dot, and throws
// std::invalid_argument for the rest. "3d4.SetMode" gives Kind::Buffer3D, id 4 and SetMode;
// "SetMode" leaves kind and id open.
Pattern parse_pattern(std::string_view text, bool allow_refcounting) {
  Pattern p;
  const auto dot = text.find('.');
  std::string_view method = text;
  if (dot != std::string_view::npos) {
    std::string_view object = text.substr(0, dot);
    method = text.substr(dot + 1);
    std::string_view digits;
    if (object.starts_with("buf")) {
      p.kind = Kind::Buffer;
      digits = object.substr(3);
    } else if (object.starts_with("3d")) {
      p.kind = Kind::Buffer3D;
      digits = object.substr(2);
    } else if (object == "ds") {
      p.kind = Kind::DirectSound;
    } else if (object == "primary") {
      p.kind = Kind::Primary;
    } else if (object == "listener") {
      p.kind = Kind::Listener;
    } else {
      throw std::invalid_argument("unknown object in method pattern: " + std::string(text));
    }
    // A prefix without digits keeps id 0 and so stands for all buffers.
    if (!digits.empty()) {
      int id = 0;
      for (char c : digits) {
        if (c < '0' || c > '9')
          throw std::invalid_argument("bad buffer id in method pattern: " + std::string(text));
        id = id * 10 + (c - '0');
      }
      // Id 0 is the wildcard, so letting "buf0" through would silently match every buffer.
      if (id == 0) throw std::invalid_argument("buffer ids start at 1: " + std::string(text));
      p.id = id;
    }
  }
  p.method = std::string(method);
  bool known = false;
  if (p.kind) {
    known = has_method(*p.kind, method);
  } else {
    // Without an object, one kind that has the method is enough.
    for (Kind k : kAllKinds) known = known || has_method(k, method);
  }
  if (!known) throw std::invalid_argument("no such method: " + std::string(text));
  if (!allow_refcounting && (method == "AddRef" || method == "Release"))
    throw std::invalid_argument("AddRef and Release return counts and take no injection");
  return p;
}

// ---- Core ----

Core::Core() : ds(*this), primary(*this, nullptr), listener(*this) {}

// The callback runs before the call is stored, so it does not find it in calls yet. It also runs
// with mu held, so taking that mutex in the callback would deadlock.
void Core::record_call(Call c) {
  if (on_call) on_call(c);
  calls.push_back(std::move(c));
}

std::uint64_t Core::read_clock() const {
  std::shared_ptr<const System::Clock> c;
  {
    // Only the pointer is copied under the lock. The clock then runs unlocked, and the copy keeps
    // it alive if another thread replaces it meanwhile.
    std::lock_guard lk(clock_mu);
    c = clock;
  }
  return c ? (*c)() : manual_us.load();
}

// Threads read the clock before they queue for mu, so times can arrive out of order. Readings of
// 120 and then 100 both yield 120, which keeps logged times from going backwards.
std::uint64_t Core::observe(std::uint64_t t) {
  if (t > last_us) last_us = t;
  return last_us;
}

// Ids start at 1, so buf1 sits at index 0. An id outside the range throws std::out_of_range.
BufRec& Core::rec(int id) {
  if (id < 1 || static_cast<std::size_t>(id) > bufs.size())
    throw std::out_of_range(fmt("no buffer %d (%zu made)", id, bufs.size()));
  return *bufs[static_cast<std::size_t>(id) - 1];
}

const BufRec& Core::rec(int id) const { return const_cast<Core*>(this)->rec(id); }

// The first live match in list order wins. A rule with 2 times fires twice and is then skipped,
// letting later rules apply; a negative count never runs out.
std::optional<HRESULT> Core::take_injection(Kind k, int id, std::string_view method) {
  for (Rule& r : rules) {
    if (r.times == 0 || !r.pattern.matches(k, id, method)) continue;
    if (r.times > 0) --r.times;
    return r.result;
  }
  return std::nullopt;
}

// ---- Gate ----

Gate::Gate(Core& c, Kind kind, int id, const std::string& object, const char* method,
           std::string args)
    : core(c),
      now_(c.read_clock()),
      lk_(c.mu),
      kind_(kind),
      id_(id),
      object_(object),
      method_(method),
      args_(std::move(args)) {
  // This updates shared state and so has to wait for the lock. The raw reading was taken before
  // it, because now_ is declared ahead of lk_ and members are initialized in that order.
  now_ = c.observe(now_);
}

// The order of checks matters: a call through a released interface uses up no injection, and an
// injected failure hides the lost state. An injected success does not end the call but waits for
// done(). A null pointer skips its check.
bool Gate::admit(const int* refs, const bool* lost) {
  if (refs && *refs <= 0) {
    early_ = ds::DSERR_GENERIC;
    core.errors.push_back("call through a released interface: " + object_ + "." + method_ + "(" +
                          args_ + ")");
    scripted_ = true;  // already recorded as an error
    done(early_);
    return false;
  }
  injected_ = core.take_injection(kind_, id_, method_);
  if (injected_ && *injected_ < 0) {
    early_ = *injected_;
    // Marks the failure as staged, so that done() does not also list an injected
    // DSERR_INVALIDPARAM as a refusal.
    scripted_ = true;
    done(early_);
    return false;
  }
  if (lost && *lost) {
    early_ = ds::DSERR_BUFFERLOST;
    scripted_ = true;
    done(early_);
    return false;
  }
  return true;
}

HRESULT Gate::done(HRESULT hr, const std::string& out) {
  // An injected success code replaces only another success; a real failure stands.
  if (hr >= 0 && injected_ && *injected_ >= 0) {
    hr = *injected_;
    scripted_ = true;
  }
  std::string line = object_ + "." + method_ + "(" + args_ + ")";
  // A failure shows its code and drops the output. A success shows its output, with a nonzero code
  // in brackets, and a plain DS_OK gets no arrow unless show_code() was called.
  if (hr < 0) {
    line += " -> " + result_name(hr);
  } else if (!out.empty()) {
    line += " -> " + out;
    if (hr != 0) line += " (" + result_name(hr) + ")";
  } else if (show_code_ || hr != 0) {
    line += " -> " + result_name(hr);
  }
  // Bad parameters and missing controls count as errors of the caller unless the result was
  // scripted. This must come before the line is moved into the record below.
  if (!scripted_ && (hr == ds::DSERR_INVALIDPARAM || hr == ds::DSERR_CONTROLUNAVAIL))
    core.errors.push_back("refused: " + line);
  core.record_call(Call{kind_, id_, object_, method_, args_, hr, now_, std::move(line)});
  return hr;
}

// Logs the call and then adds an error built from the line just recorded, so done() has to run
// first. It does not go through admit(), so by itself it uses up no injection.
HRESULT Gate::unsupported() {
  scripted_ = true;
  const HRESULT hr = done(ds::DSERR_UNSUPPORTED);
  core.errors.push_back("unsupported: " + core.calls.back().line);
  return hr;
}

}  // namespace detail
}  // namespace scripted
