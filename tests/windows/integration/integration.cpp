// kvrdx7.k3d on a real DirectSound: the module loaded through the host stand-in (kvr32.dll)
// on the system's DirectSound (Wine's, under scripts/wine-env) with the host's real-time clock,
// checked for each of the three providers as an application and a listener would see it.
//
//   k3d-integration CAPTURE.wav [MODULE]
//
// CAPTURE.wav is where scripts/wine-env's reader keeps the output stream (K3D_CAPTURE, a Unix
// path); MODULE defaults to kvrdx7.k3d next to the program. The program plays everything,
// closes the host's output, waits for the capture and judges it. One line per check; the
// exit status is 1 when any check failed.
//
// Timing. The reader consumes the stream at its byte rate, as a sound card plays it, and
// notes on CLOCK_MONOTONIC_RAW when it read frame 0 (CAPTURE.wav.clock); frame f was heard
// f / rate seconds after that. Under Wine the performance counter, which the host clock and
// this program's steady clock read, is that same clock, so every captured frame has a host
// time. Markers check that mapping: a short burst played straight on the host's DirectSound
// must be heard after its Play call, by DirectSound's output latency, and by much the same
// latency each time; otherwise no timing is judged.
//
// A tone's true end is the last frame of its run of sound in the capture. The end-of-sample
// callback is judged against that end as DirectSound played it, that is the end heard less
// the output latency below DirectSound, which no DirectSound client can see (Wine's mixer
// writes some 50 to 90 ms ahead of what is heard). That latency is the tone's own: its first
// frame heard minus the host time of the call that made it play (start or resume); from then
// on DirectSound plays the data on its sample clock. So the end as DirectSound played it is
// that call's time plus the tone's duration as heard. The time relative to the end heard is
// printed too: there the callback comes early by about the output latency.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "host/k3d_client.h"
#include "host/k3dhost.h"
#include "host/win32_output.h"
#include "platform/dsound.h"
#include "tests/windows/common/win32.h"
#include "tests/windows/pace/analyze.h"
#include "tests/windows/pace/wav.h"

namespace {

// ---- Checks ---------------------------------------------------------------------------------

int checks = 0;
int failures = 0;
int unjudged = 0;

std::string text(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));
std::string text(const char* format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return buf;
}

bool check(bool ok, const std::string& what) {
  ++checks;
  if (!ok) ++failures;
  std::printf("%s  %s\n", ok ? "PASS" : "FAIL", what.c_str());
  return ok;
}

void note(const std::string& what) { std::printf("      %s\n", what.c_str()); }

// What the capture cannot tell, said as such: neither passed nor failed.
void not_judged(const std::string& what) {
  ++unjudged;
  std::printf("SKIP  %s\n", what.c_str());
}

// The host's last error text, when there is one, for a failed step's line.
std::string host_error() {
  const std::string e = khost_last_error();
  return e.empty() ? e : " (" + e + ")";
}

// ---- Clock ----------------------------------------------------------------------------------

using Steady = std::chrono::steady_clock;

std::uint64_t now_us() { return khost_now_us(); }

void sleep_ms(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Steady-clock microseconds minus host microseconds: both read the performance counter.
long long steady_minus_host_us() {
  const long long host_before = static_cast<long long>(khost_now_us());
  const long long steady =
      std::chrono::duration_cast<std::chrono::microseconds>(Steady::now().time_since_epoch())
          .count();
  const long long host_after = static_cast<long long>(khost_now_us());
  return steady - (host_before + host_after) / 2;
}

// ---- Sound data -----------------------------------------------------------------------------

constexpr U32 kRate = 22050;
constexpr double kPi = 3.14159265358979323846;

// 16-bit mono, starting at a peak so that the first frame already sounds.
std::vector<std::uint8_t> tone(double seconds, double hz, double amplitude) {
  const auto frames = static_cast<std::size_t>(std::lround(seconds * kRate));
  std::vector<std::uint8_t> v(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto s = static_cast<std::int16_t>(
        std::lround(32767.0 * amplitude * std::cos(2 * kPi * hz * static_cast<double>(i) / kRate)));
    std::memcpy(&v[2 * i], &s, 2);
  }
  return v;
}

double seconds_of(std::size_t bytes) { return static_cast<double>(bytes) / (2.0 * kRate); }

// ---- DirectSound helpers --------------------------------------------------------------------

// The reference count as AddRef and Release report it.
U32 refs(ds::IUnknown* p) {
  p->AddRef();
  return p->Release();
}

std::string hr_text(HRESULT hr) {
  return text("0x%08lX", static_cast<unsigned long>(static_cast<U32>(hr)));
}

// A short burst on a buffer of its own, played straight on the host's DirectSound.
class Marker {
 public:
  bool create(ds::IDirectSound* dsound) {
    const std::vector<std::uint8_t> burst = tone(0.02, 3000.0, 0.5);
    ds::WAVEFORMATEX format = ds::pcm_format(1, kRate, 16);
    const ds::DSBUFFERDESC d = ds::buffer_desc(0, static_cast<DWORD>(burst.size()), &format);
    if (ds::failed(dsound->CreateSoundBuffer(&d, &buffer_, nullptr)) || !buffer_) return false;
    void* p1 = nullptr;
    void* p2 = nullptr;
    DWORD n1 = 0, n2 = 0;
    if (ds::failed(buffer_->Lock(0, d.dwBufferBytes, &p1, &n1, &p2, &n2, 0))) return false;
    std::memcpy(p1, burst.data(), n1);
    buffer_->Unlock(p1, n1, p2, n2);
    return true;
  }
  // Host time of the Play call.
  std::uint64_t play() {
    buffer_->SetCurrentPosition(0);
    const std::uint64_t t = now_us();
    buffer_->Play(0, 0, 0);
    return t;
  }
  void release() {
    if (buffer_) buffer_->Release();
    buffer_ = nullptr;
  }

 private:
  ds::IDirectSoundBuffer* buffer_ = nullptr;
};

// ---- End-of-sample callbacks ----------------------------------------------------------------

struct EosRecord {
  std::atomic<int> calls{0};
  std::atomic<std::uint64_t> first_us{0};
};
constexpr int kMaxSamples = 16;
EosRecord eos_records[kMaxSamples];

void K3D_STDCALL on_end_of_sample(U32 user) {
  if (user >= kMaxSamples) return;
  EosRecord& r = eos_records[user];
  const std::uint64_t t = now_us();
  if (r.calls.fetch_add(1) == 0) r.first_us = t;
}

bool wait_for_eos(U32 user, unsigned timeout_ms) {
  for (unsigned waited = 0; waited < timeout_ms; waited += 5) {
    if (eos_records[user].calls.load() > 0) return true;
    sleep_ms(5);
  }
  return eos_records[user].calls.load() > 0;
}

// ---- What was played, for judging the capture afterwards ------------------------------------

struct Played {
  std::string what;
  U32 user = 0;  // its end-of-sample callback's value
  std::vector<std::uint8_t> data;
  float x = 0, y = 0, z = 0;
  char side = 'C';  // where it must be heard: L, R, or C (not judged)
  std::uint64_t start_us = 0;
  // Stopped and resumed once when stop_us is set.
  std::uint64_t stop_us = 0;
  std::uint64_t resume_us = 0;
  U32 offset_at_resume = 0;
  H3DSAMPLE handle = nullptr;
};

struct ProviderRun {
  std::string name;
  std::vector<Played> played;
};

constexpr double kToneSeconds = 1.0;
constexpr double kStopResumeSeconds = 2.0;

void start_sample(K3DClient& c, Played& s) {
  s.handle = c.allocate();
  if (!s.handle) return;
  const K3DSampleInfo info{1, s.data.data(), static_cast<U32>(s.data.size()), kRate, 16, 1};
  if (c.set_data(s.handle, &info) != 1) {
    s.handle = nullptr;
    return;
  }
  // After the data: new data clears the callback.
  c.set_eos(s.user, s.handle, &on_end_of_sample);
  c.set_position(s.handle, s.x, s.y, s.z);
  s.start_us = now_us();
  c.start(s.handle);
}

// The DirectSound interfaces behind a sample, held by this program too while the provider
// is active, so that deactivation's releases can be counted afterwards.
struct HeldVoice {
  std::string what;
  ds::IDirectSound3DBuffer* b3 = nullptr;
  ds::IDirectSoundBuffer* buffer = nullptr;
};

HeldVoice hold_voice(K3DClient& c, const std::string& provider, const Played& s) {
  HeldVoice h;
  h.what = provider + ": " + s.what;
  const std::intptr_t attr = c.sample_query_attribute(s.handle, K3D_SAMPLE_ATTR_DS_BUFFER);
  auto* b3 = reinterpret_cast<ds::IDirectSound3DBuffer*>(attr);
  if (!check(b3 != nullptr, h.what + ": \"DirectSound sample buffer\" gives an interface"))
    return h;
  void* same = nullptr;
  const HRESULT hr = b3->QueryInterface(ds::IID_IDirectSound3DBuffer, &same);
  check(!ds::failed(hr) && same == b3,
        h.what + ": it is the voice's IDirectSound3DBuffer (QueryInterface gives it back)");
  if (same) static_cast<ds::IUnknown*>(same)->Release();
  ds::D3DVECTOR at{};
  b3->GetPosition(&at);
  check(at.x == s.x && at.y == s.y && at.z == s.z,
        h.what + text(": DirectSound holds the position set, (%g, %g, %g)", at.x, at.y, at.z));
  b3->AddRef();
  h.b3 = b3;
  void* buffer = nullptr;
  if (!ds::failed(b3->QueryInterface(ds::IID_IDirectSoundBuffer, &buffer)))
    h.buffer = static_cast<ds::IDirectSoundBuffer*>(buffer);
  const U32 b3_refs = refs(h.b3);
  const U32 buffer_refs = h.buffer ? refs(h.buffer) : 0;
  check(b3_refs == 2 && buffer_refs == 2,
        h.what + text(": while active the module holds one reference to each of the voice's "
                      "interfaces (3D %u, buffer %u, with this program's one)",
                      b3_refs, buffer_refs));
  return h;
}

void release_held(const HeldVoice& h) {
  if (!h.b3) return;
  const U32 buffer_left = h.buffer ? h.buffer->Release() : 0;
  const U32 b3_left = h.b3->Release();
  check(buffer_left == 0 && b3_left == 0,
        h.what + text(": after deactivation this program's were the last references "
                      "(buffer %u, 3D %u left)",
                      buffer_left, b3_left));
}

// The activation probe's buffer, made here straight on the host's DirectSound.
HRESULT probe(ds::IDirectSound* dsound, const ds::GUID& algorithm) {
  ds::WAVEFORMATEX format = ds::pcm_format(1, 11025, 16);
  const ds::DSBUFFERDESC d =
      ds::buffer_desc(ds::DSBCAPS_STATIC | ds::DSBCAPS_CTRL3D, 1024, &format, algorithm);
  ds::IDirectSoundBuffer* b = nullptr;
  const HRESULT hr = dsound->CreateSoundBuffer(&d, &b, nullptr);
  if (b) b->Release();
  return hr;
}

const ds::GUID kAlgorithms[3] = {ds::DS3DALG_NO_VIRTUALIZATION, ds::DS3DALG_HRTF_LIGHT,
                                 ds::DS3DALG_HRTF_FULL};

struct Host {
  ds::IDirectSound* dsound = nullptr;
  ds::IDirectSoundBuffer* primary = nullptr;
  ds::IDirectSound3DListener* listener = nullptr;  // this program's own reference
  Marker marker;
  std::vector<std::uint64_t> marker_us;
};

void run_provider(Host& host, int index, ProviderRun& run) {
  K3DClient c;
  const int missing = c.resolve(khost_provider_at(index));
  run.name = text("provider %d (%s)", index + 1, missing == 0 ? c.name() : "?");
  std::printf("---- %s\n", run.name.c_str());
  if (!check(missing == 0, run.name + ": every table entry is there")) return;

  host.marker_us.push_back(host.marker.play());
  sleep_ms(300);

  const HRESULT probed = probe(host.dsound, kAlgorithms[index]);
  const S32 expected = probed == ds::DS_OK ? 0 : 8;
  const U32 ds_before = refs(host.dsound);
  const U32 primary_before = refs(host.primary);
  const U32 listener_before = refs(host.listener);

  c.startup();
  const S32 activated = c.activate(1);
  check(activated == expected,
        run.name + text(": activation returns %d; the probe buffer's creation answered %s",
                        activated, hr_text(probed).c_str()));
  if (activated != 0) {
    check(refs(host.dsound) == ds_before && refs(host.primary) == primary_before &&
              refs(host.listener) == listener_before && khost_timer_count() == 0,
          run.name + ": the refused activation holds no reference and no timer");
    c.shutdown();
    return;
  }
  check(refs(host.dsound) == ds_before && refs(host.primary) == primary_before &&
            refs(host.listener) == listener_before + 1,
        run.name + text(": active, it borrows the DirectSound object (%u) and primary buffer (%u) "
                        "and holds one listener reference (%u -> %u)",
                        ds_before, primary_before, listener_before, refs(host.listener)));

  const U32 base = static_cast<U32>(index * 3);
  Played left{"left tone", base, tone(kToneSeconds, 1000.0, 0.5), -5, 0, 0, 'L'};
  Played right{"right tone", base + 1, tone(kToneSeconds, 1000.0, 0.5), 5, 0, 0, 'R'};
  Played paused{
      "stopped and resumed tone", base + 2, tone(kStopResumeSeconds, 1000.0, 0.5), 0, 0, 2, 'C'};
  for (Played* s : {&left, &right}) {
    start_sample(c, *s);
    if (!check(s->handle != nullptr, run.name + ": " + s->what + " started")) continue;
    wait_for_eos(s->user, 3000);
    sleep_ms(300);
  }

  start_sample(c, paused);
  if (check(paused.handle != nullptr, run.name + ": " + paused.what + " started")) {
    sleep_ms(500);
    paused.stop_us = now_us();
    c.stop(paused.handle);
    // Past the data the voice held when stopped, so that resuming times its end afresh.
    sleep_ms(1000);
    paused.offset_at_resume = static_cast<U32>(c.offset(paused.handle));
    paused.resume_us = now_us();
    c.resume(paused.handle);
    wait_for_eos(paused.user, 3000);
    // Long enough for the service to mark it done: a second callback would come by then.
    sleep_ms(1500);
  }

  std::vector<HeldVoice> held;
  for (Played* s : {&left, &right, &paused})
    if (s->handle) held.push_back(hold_voice(c, run.name, *s));

  const S32 deactivated = c.activate(0);
  check(deactivated == 0, run.name + text(": deactivation returns %d", deactivated));
  check(khost_timer_count() == 0,
        run.name + text(": no host timer left after deactivation (%d)", khost_timer_count()));
  const U32 ds_after = refs(host.dsound);
  const U32 primary_after = refs(host.primary);
  const U32 listener_after = refs(host.listener);
  check(
      ds_after == ds_before && primary_after == primary_before && listener_after == listener_before,
      run.name + text(": deactivated, the host's objects are back at their counts "
                      "(DirectSound %u, primary %u, listener %u)",
                      ds_after, primary_after, listener_after));
  for (const HeldVoice& h : held) release_held(h);
  c.shutdown();
  run.played = {left, right, paused};
}

// ---- The capture ----------------------------------------------------------------------------

std::string windows_path(const std::string& unix_path) {
  // Wine maps the Unix root to drive Z:.
  return !unix_path.empty() && unix_path[0] == '/' ? "Z:" + unix_path : unix_path;
}

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool wait_for_file(const std::string& path, unsigned timeout_ms) {
  for (unsigned waited = 0; waited <= timeout_ms; waited += 20) {
    if (std::ifstream(path)) return true;
    sleep_ms(20);
  }
  return false;
}

// Silence the reader put in because the machine held Wine's output back (frames).
struct Stall {
  std::size_t frame = 0;
  std::size_t frames = 0;
};

struct Capture {
  wav::Format format;
  std::vector<std::uint8_t> file;
  const std::uint8_t* data = nullptr;
  std::size_t frames = 0;
  double frame0_host_us = 0;
  std::vector<Stall> stalls;

  double host_us(std::size_t frame) const {
    return frame0_host_us + static_cast<double>(frame) * 1e6 / format.rate;
  }
  std::size_t frame_at(double us) const {
    const double f = (us - frame0_host_us) * format.rate / 1e6;
    if (f <= 0) return 0;
    return std::min(frames, static_cast<std::size_t>(f));
  }
  // Runs of sound between two host times: either channel at -50 dBFS or more, quiet stretches
  // under 5 ms bridged.
  std::vector<wav::Run> runs(double from_us, double to_us) const {
    return wav::runs(format, data, frame_at(from_us), frame_at(to_us), 0.00316, format.rate / 200);
  }
  double seconds(const wav::Run& r) const {
    return static_cast<double>(r.end - r.begin) / format.rate;
  }
  // The first stall between two host times, or null.
  const Stall* stall_in(double from_us, double to_us) const {
    const std::size_t from = frame_at(from_us), to = frame_at(to_us);
    for (const Stall& st : stalls)
      if (st.frame < to && st.frame + st.frames > from) return &st;
    return nullptr;
  }
  std::string stall_text(const Stall& st) const {
    return text(
        "the capture stalled at host time %.1f ms for %.1f ms (the machine held Wine's "
        "output back)",
        host_us(st.frame) / 1000.0, static_cast<double>(st.frames) * 1e3 / format.rate);
  }
  // The runs found, relative to a host time, for a line that says their number was wrong.
  std::string runs_text(const std::vector<wav::Run>& runs, double from_us) const {
    std::string t;
    for (const wav::Run& r : runs)
      t += text("%s%+.3f s for %.3f s", t.empty() ? ": " : ", ", (host_us(r.begin) - from_us) / 1e6,
                seconds(r));
    return t;
  }
};

std::string level_text(double db) {
  return db <= wav::kFloorDb ? std::string("silent") : text("%.1f dBFS", db);
}

// A stretch played without interruption lasts as long as its data, to a couple of mixing
// periods.
constexpr double kDurationTolerance = 0.020;
constexpr double kEosLimitMs = 150;
// A callback may precede the end by the measurement's resolution: the module's end estimate
// counts whole milliseconds per fill, the host clock whole milliseconds, and the tone's last
// half period does not reach the level.
constexpr double kEosResolutionMs = 5;

// DirectSound's output latency varies by up to this from one Play call to the next (one of
// the mixer's writes ahead; Wine's cursors step by 30 to 40 ms), so a stretch that starts
// and ends with calls lasts as long as the calls were apart to within this.
constexpr double kLatencySpreadMs = 50;

// `started_us`: the host time of the call that made this stretch of sound play; `heard`: its
// run in the capture.
void judge_eos(const Capture& cap, const std::string& who, const Played& s,
               std::uint64_t started_us, const wav::Run& heard) {
  const double start_latency_ms =
      (cap.host_us(heard.begin) - static_cast<double>(started_us)) / 1000.0;
  const EosRecord& r = eos_records[s.user];
  const int calls = r.calls.load();
  if (!check(calls == 1, who + text(": the end-of-sample callback ran %d time(s)", calls)) ||
      calls == 0)
    return;
  const double called_us = static_cast<double>(r.first_us.load());
  const double played_end_us = static_cast<double>(started_us) + cap.seconds(heard) * 1e6;
  const double late_ms = (called_us - played_end_us) / 1000.0;
  const double after_heard_ms = (called_us - cap.host_us(heard.end)) / 1000.0;
  check(late_ms >= -kEosResolutionMs && late_ms <= kEosLimitMs,
        who + text(": the callback came %.1f ms after the audio's true end as DirectSound played "
                   "it (%+.1f ms from the end heard; output latency %.1f ms)",
                   late_ms, after_heard_ms, start_latency_ms));
}

void judge_sample(const Capture& cap, const std::string& provider, const Played& s) {
  if (!s.handle) return;  // failed to start, and said so
  const std::string who = provider + ": " + s.what;
  const EosRecord& r = eos_records[s.user];
  const double until = r.calls.load() > 0 ? static_cast<double>(r.first_us.load()) + 300e3
                                          : static_cast<double>(s.start_us) + 4e6;
  const double from = static_cast<double>(s.start_us) - 20e3;
  if (const Stall* st = cap.stall_in(from, until)) {
    not_judged(who + ": " + cap.stall_text(*st));
    return;
  }
  const std::vector<wav::Run> runs = cap.runs(from, until);

  if (!s.stop_us) {
    if (!check(runs.size() == 1, who + text(": heard as one run of sound (%zu found", runs.size()) +
                                     cap.runs_text(runs, static_cast<double>(s.start_us)) + ")"))
      return;
    const wav::Run& t = runs[0];
    const double expected = seconds_of(s.data.size());
    check(std::fabs(cap.seconds(t) - expected) <= kDurationTolerance,
          who + text(": lasts %.3f s of its %.3f s", cap.seconds(t), expected));
    const std::size_t margin = (t.end - t.begin) / 10;
    const wav::Part p = wav::measure(cap.format, cap.data, t.begin + margin, t.end - margin);
    const double diff = p.left_db - p.right_db;
    const std::string levels = text(" at x = %g: left %s, right %s", s.x,
                                    level_text(p.left_db).c_str(), level_text(p.right_db).c_str());
    if (s.side == 'L') check(diff >= 6.0, who + levels + text(", left louder by %.1f dB", diff));
    if (s.side == 'R') check(-diff >= 6.0, who + levels + text(", right louder by %.1f dB", -diff));
    judge_eos(cap, who, s, s.start_us, t);
    return;
  }

  if (!check(runs.size() == 2,
             who +
                 text(": heard as two runs of sound, before and after the pause (%zu found",
                      runs.size()) +
                 cap.runs_text(runs, static_cast<double>(s.start_us)) + ")"))
    return;
  const double before = cap.seconds(runs[0]);
  const double played_before = static_cast<double>(s.stop_us - s.start_us) / 1e6;
  check(std::fabs(before - played_before) * 1000 <= kLatencySpreadMs,
        who + text(": %.3f s before the stop, which came %.3f s after the start", before,
                   played_before));
  const double gap = static_cast<double>(runs[1].begin - runs[0].end) / cap.format.rate;
  const double paused_s = static_cast<double>(s.resume_us - s.stop_us) / 1e6;
  check(std::fabs(gap - paused_s) * 1000 <= kLatencySpreadMs,
        who + text(": a gap of %.3f s for the %.3f s between stop and resume", gap, paused_s));
  const double after = cap.seconds(runs[1]);
  const double rest =
      seconds_of(s.data.size() - std::min<std::size_t>(s.data.size(), s.offset_at_resume));
  check(
      std::fabs(after - rest) <= kDurationTolerance,
      who + text(": then %.3f s, the %.3f s of data from offset %u on (a restart would be %.3f s)",
                 after, rest, s.offset_at_resume, seconds_of(s.data.size())));
  judge_eos(cap, who, s, s.resume_us, runs[1]);
}

bool load_capture(const std::string& path, long long steady_minus_host, Capture& cap) {
  if (!check(wait_for_file(path, 10000), "the output stream was captured in " + path)) return false;
  cap.file = read_file(path);
  const wav::Header h = wav::parse_header(cap.file.data(), cap.file.size());
  if (!check(h.status == wav::Header::ok, "the capture is a PCM WAV file")) return false;
  cap.format = h.format;
  cap.data = cap.file.data() + h.data_offset;
  std::size_t bytes = cap.file.size() - h.data_offset;
  if (h.data_size != 0 && h.data_size < bytes) bytes = h.data_size;
  cap.frames = bytes / cap.format.block_align;
  note(text("capture: %u Hz, %u channels, %u-bit, %.3f s", cap.format.rate, cap.format.channels,
            cap.format.bits, static_cast<double>(cap.frames) / cap.format.rate));

  const std::vector<std::uint8_t> clock_file = read_file(path + ".clock");
  const std::string clock(clock_file.begin(), clock_file.end());
  long long frame0_ns = 0;
  if (!check(std::sscanf(clock.c_str(), "frame0_ns %lld", &frame0_ns) == 1,
             "the reader noted when it read the capture's first frame"))
    return false;
  cap.frame0_host_us = static_cast<double>(frame0_ns / 1000 - steady_minus_host);
  note(text("frame 0 was played at host time %.1f ms", cap.frame0_host_us / 1000.0));
  for (std::size_t at = clock.find("\nstall "); at != std::string::npos;
       at = clock.find("\nstall ", at + 1)) {
    unsigned long long frame = 0, frames = 0;
    if (std::sscanf(clock.c_str() + at + 1, "stall %llu %llu", &frame, &frames) != 2) continue;
    cap.stalls.push_back({static_cast<std::size_t>(frame), static_cast<std::size_t>(frames)});
    note(cap.stall_text(cap.stalls.back()));
  }
  return true;
}

// Each marker must sound after its Play call, by DirectSound's output latency, much the same
// each time: then the capture's host times can be trusted.
constexpr double kMaxLatencyMs = 200;

bool judge_markers(const Capture& cap, const std::vector<std::uint64_t>& marker_us) {
  std::vector<double> latencies;
  for (std::uint64_t t : marker_us) {
    const double from = static_cast<double>(t) - 100e3, to = static_cast<double>(t) + 300e3;
    if (const Stall* st = cap.stall_in(from, to)) {
      note(text("marker played at %.1f ms left out: ", t / 1000.0) + cap.stall_text(*st));
      continue;
    }
    const std::vector<wav::Run> runs = cap.runs(from, to);
    if (runs.empty()) {
      check(false, text("marker played at %.1f ms is in the capture", t / 1000.0));
      return false;
    }
    latencies.push_back((cap.host_us(runs[0].begin) - static_cast<double>(t)) / 1000.0);
  }
  if (latencies.size() < 2) {
    not_judged(
        text("the capture's clock: %zu of %zu markers heard without a stall, too few to "
             "time anything by",
             latencies.size(), marker_us.size()));
    return false;
  }
  double low = latencies.front(), high = latencies.front();
  std::string list;
  for (double l : latencies) {
    low = std::min(low, l);
    high = std::max(high, l);
    list += text(" %.1f", l);
  }
  return check(
      low > 0 && high <= kMaxLatencyMs && high - low <= kLatencySpreadMs,
      text("the capture's clock holds: markers sound%s ms after their Play calls", list.c_str()));
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: k3d-integration CAPTURE.wav [MODULE]\n");
    return 2;
  }
  const std::string capture_path = windows_path(argv[1]);
  const char* module_path = argc > 2 ? argv[2] : "kvrdx7.k3d";
  // An earlier run's capture would pass for this one's.
  std::remove(capture_path.c_str());
  std::remove((capture_path + ".clock").c_str());
  win32::start_debug_capture();

  KHostOptions options{};
  options.clock = KHOST_CLOCK_REAL;
  options.open_output = &khost_win32_open_output;
  options.close_output = &khost_win32_close_output;
  if (khost_startup(&options) != 0) {
    check(false, "the host starts");
    return 1;
  }
  Host host;
  host.dsound = khost_direct_sound();
  host.primary = khost_primary_buffer();
  if (!check(host.dsound && host.primary,
             "the host's output has the system's DirectSound" + host_error())) {
    khost_shutdown();
    return 1;
  }
  const long long steady_minus_host = steady_minus_host_us();
  void* listener = nullptr;
  host.primary->QueryInterface(ds::IID_IDirectSound3DListener, &listener);
  host.listener = static_cast<ds::IDirectSound3DListener*>(listener);
  const bool marker_ok = host.marker.create(host.dsound);
  if (!check(host.listener && marker_ok, "this program's own listener and marker buffer")) {
    khost_shutdown();
    return 1;
  }
  sleep_ms(300);

  KHostModule* module = khost_load_module(module_path);
  std::vector<ProviderRun> runs(3);
  if (check(module != nullptr, text("%s loads through kvr32.dll", module_path) + host_error()) &&
      check(khost_provider_count() == 3,
            text("it registers three providers (%d)", khost_provider_count()))) {
    for (int i = 0; i < 3; ++i) run_provider(host, i, runs[static_cast<std::size_t>(i)]);
  }
  host.marker_us.push_back(host.marker.play());
  sleep_ms(400);
  if (module) khost_unload_module(module);
  check(khost_timer_count() == 0,
        text("no host timer is left after unloading (%d)", khost_timer_count()));
  host.marker.release();
  host.listener->Release();
  khost_shutdown();

  std::printf("---- the capture\n");
  Capture cap;
  if (load_capture(capture_path, steady_minus_host, cap) && judge_markers(cap, host.marker_us)) {
    for (const ProviderRun& run : runs)
      for (const Played& s : run.played) judge_sample(cap, run.name, s);
  }

  const std::vector<std::string> debug = win32::debug_lines();
  std::size_t watchdog = 0;
  for (const std::string& line : debug)
    if (line.find("non-moving playback cursor") != std::string::npos) ++watchdog;
  note(text("stall watchdog: %zu restart(s)", watchdog));
  for (std::size_t i = 0; i < debug.size() && i < 10; ++i) {
    std::string line = debug[i];
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    note("debug output: " + line);
  }

  // A stalled capture judges less, but is no failure; scripts/test-windows plays again then.
  std::printf("integration: %d checks, %d failed, %d not judged\n", checks, failures, unjudged);
  return failures == 0 ? 0 : 1;
}
