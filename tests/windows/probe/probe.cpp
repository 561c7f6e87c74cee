// Asks a real DirectSound 3D (Wine's, under scripts/wine-env) what the module relies on:
// which 3D algorithms it grants, how a streamed 3D buffer's play cursor moves, and that a
// source at x = -5 and then at x = +5 comes out left, then right. The sound itself is judged
// afterwards from the capture (k3d-wavstat).
//
//   probe [--alg none|light|full|default] [--seconds S]   S: seconds on each side (1)
//
// Exit status 0 when every step the module depends on worked.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/dsound.h"
#include "tests/windows/common/win32.h"

namespace {

using DirectSoundCreateFn = HRESULT(K3D_STDCALL*)(const ds::GUID*, ds::IDirectSound**,
                                                  ds::IUnknown*);

// One selectable 3D algorithm: option is the spelling accepted after --alg, name the one printed
// in the report, and guid what goes into the buffer description.
struct Algorithm {
  const char* option;
  const char* name;
  ds::GUID guid;
};
// Order matters here: main takes entry 1, no virtualization, when --alg is not given, so a new row
// belongs at the end.
const Algorithm kAlgorithms[] = {
    {"default", "DEFAULT", ds::DS3DALG_DEFAULT},
    {"none", "NO_VIRTUALIZATION", ds::DS3DALG_NO_VIRTUALIZATION},
    {"light", "HRTF_LIGHT", ds::DS3DALG_HRTF_LIGHT},
    {"full", "HRTF_FULL", ds::DS3DALG_HRTF_FULL},
};

// Formats a result as its name and raw value. A code that result_code_name does not know prints as
// "other" with the hex value, so it can still be looked up.
std::string describe(HRESULT hr) {
  char buf[64];
  const char* name = ds::result_code_name(hr);
  const char* text = name ? name : "other";
  std::snprintf(buf, sizeof buf, "%s (0x%08lX)", text, static_cast<unsigned long>(hr));
  return buf;
}

// Prints one step and returns true for each code that is not a failure, so a success code other
// than plain DS_OK also passes. Callers write ok(...) && good, with the call on the left, so that
// the step still runs and is reported after an earlier one has failed.
bool ok(const char* what, HRESULT hr) {
  std::printf("%s: %s\n", what, describe(hr).c_str());
  return !ds::failed(hr);
}

// What CreateSoundBuffer answers for a 3D buffer of each algorithm, and that the buffer
// made then has the 3D interface.
void probe_algorithms(ds::IDirectSound* dsound) {
  // One format serves both kinds of buffer; d only points at it, so it has to outlive the loops.
  ds::WAVEFORMATEX format = ds::pcm_format(1, 11025, 16);
  const struct {
    DWORD flags;
    DWORD bytes;
  } kinds[] = {{0x12, 1024}, {0x380B8, 32768}};
  // Each kind is tried with each algorithm, 2 x 4 = 8 buffers. The results are only printed: a
  // refused algorithm does not change the exit status.
  for (const auto& kind : kinds) {
    for (const Algorithm& a : kAlgorithms) {
      ds::DSBUFFERDESC d = ds::buffer_desc(kind.flags, kind.bytes, &format, a.guid);
      ds::IDirectSoundBuffer* buffer = nullptr;
      const HRESULT hr = dsound->CreateSoundBuffer(&d, &buffer, nullptr);
      std::printf("create 3D flags=0x%05lX bytes=%lu alg=%-17s: %s",
                  static_cast<unsigned long>(kind.flags), static_cast<unsigned long>(kind.bytes),
                  a.name, describe(hr).c_str());
      // The test is on the pointer, not on hr, because a create can succeed with an informational
      // code such as DS_NO_VIRTUALIZATION and still hand over a buffer that must be released.
      if (buffer != nullptr) {
        ds::IDirectSound3DBuffer* b3 = nullptr;
        const HRESULT qi =
            buffer->QueryInterface(ds::IID_IDirectSound3DBuffer, reinterpret_cast<void**>(&b3));
        // The 3D interface is released before the buffer it came from, and both remaining
        // reference counts go into the report.
        std::printf("; 3D interface %s", describe(qi).c_str());
        if (b3 != nullptr)
          std::printf("; Release 3D -> %lu", static_cast<unsigned long>(b3->Release()));
        std::printf("; Release -> %lu", static_cast<unsigned long>(buffer->Release()));
      }
      std::printf("\n");
    }
  }
}

// A looping buffer kept fed half by half, as the module's streaming does.
class Stream {
 public:
  // In 16-bit mono this is 44100 bytes a second, so the whole buffer lasts about 743 ms and each
  // half about 372 ms. A poller has to notice a change of half within that time or old sound is
  // heard again.
  static constexpr DWORD kRate = 22050;
  static constexpr DWORD kBytes = 32768;
  static constexpr DWORD kHalf = kBytes / 2;

  // Keeps a plain pointer without taking a reference: the caller releases the buffer, and must not
  // call fill after that.
  explicit Stream(ds::IDirectSoundBuffer* buffer) : buffer_(buffer) {}

  // Writes the next stretch of tone into half 0 or 1 and returns false if it cannot be locked.
  // Half 1, for example, locks 16384 bytes from offset 16384.
  bool fill(DWORD half) {
    void* p1 = nullptr;
    void* p2 = nullptr;
    DWORD n1 = 0;
    DWORD n2 = 0;
    HRESULT hr = buffer_->Lock(half * kHalf, kHalf, &p1, &n1, &p2, &n2, 0);
    // A lost buffer refuses Lock until it is restored, so it is restored and locked once more. A
    // second failure is reported like any other.
    if (hr == ds::DSERR_BUFFERLOST) {
      ++restores_;
      buffer_->Restore();
      hr = buffer_->Lock(half * kHalf, kHalf, &p1, &n1, &p2, &n2, 0);
    }
    if (ds::failed(hr)) {
      std::printf("Lock: %s\n", describe(hr).c_str());
      return false;
    }
    // Lock answers in up to two pieces, the second for a range that wraps past the end of the
    // buffer. Lengths are in bytes and samples take two, hence the halving; a piece of length 0
    // writes nothing.
    tone(static_cast<std::int16_t*>(p1), n1 / 2);
    tone(static_cast<std::int16_t*>(p2), n2 / 2);
    // Unlock needs the same pointers and lengths that Lock returned.
    buffer_->Unlock(p1, n1, p2, n2);
    ++fills_;
    return true;
  }

  unsigned fills() const { return fills_; }
  unsigned restores() const { return restores_; }

 private:
  // 1 kHz at half of full scale, continuous across refills.
  void tone(std::int16_t* out, DWORD n) {
    // frame_ carries on from the previous call. A half holds 8192 samples, about 371.5 periods of
    // the tone, so starting again from zero at each refill would make a jump in the wave and an
    // audible click.
    for (DWORD i = 0; i < n; ++i, ++frame_)
      out[i] = static_cast<std::int16_t>(
          16384.0 * std::sin(2.0 * 3.14159265358979323846 * 1000.0 * frame_ / kRate));
  }

  ds::IDirectSoundBuffer* buffer_;
  // Counts samples since the first fill and is never reset, so that the phase survives refills and
  // the change of side.
  unsigned long long frame_ = 0;
  unsigned fills_ = 0;
  unsigned restores_ = 0;
};

// Summarises how far the play cursor jumped between polls, which shows the granularity at which
// the driver moves it. The steps are non-zero byte counts.
void print_steps(const std::vector<DWORD>& steps, double bytes_per_ms) {
  if (steps.empty()) {
    std::printf("cursor steps: none\n");
    return;
  }
  // Sorts a copy to read minimum, median and maximum by index. With an even count the median is
  // the upper of the middle two: of 4 steps, the one at index 2.
  std::vector<DWORD> sorted = steps;
  std::sort(sorted.begin(), sorted.end());
  const auto ms = [&](DWORD b) { return b / bytes_per_ms; };
  std::printf("cursor steps: %zu, bytes min %lu median %lu max %lu (ms %.1f / %.1f / %.1f)\n",
              sorted.size(), static_cast<unsigned long>(sorted.front()),
              static_cast<unsigned long>(sorted[sorted.size() / 2]),
              static_cast<unsigned long>(sorted.back()), ms(sorted.front()),
              ms(sorted[sorted.size() / 2]), ms(sorted.back()));
  std::map<DWORD, unsigned> histogram;
  for (DWORD s : steps) ++histogram[s];
  // Putting the count first makes the pair's own ordering sort by frequency. The reverse iterators
  // give descending order, so equal counts list the larger step first.
  std::vector<std::pair<unsigned, DWORD>> common;
  for (const auto& [step, count] : histogram) common.emplace_back(count, step);
  std::sort(common.rbegin(), common.rend());
  std::printf("commonest steps:");
  for (std::size_t i = 0; i < common.size() && i < 6; ++i)
    std::printf(" %lu bytes x%u", static_cast<unsigned long>(common[i].second), common[i].first);
  std::printf("\n");
}

// Plays the tone at x = -5, then at x = +5, polling the cursor as a streaming thread would.
bool play_left_then_right(ds::IDirectSound* dsound, const Algorithm& algorithm, double side_s) {
  // The return value covers creating, filling, positioning and playing the buffer, and requires
  // that the cursor moved at least once. Timing figures are printed but not judged.
  ds::WAVEFORMATEX format = ds::pcm_format(1, Stream::kRate, 16);
  ds::DSBUFFERDESC d = ds::buffer_desc(0x380B8, Stream::kBytes, &format, algorithm.guid);
  ds::IDirectSoundBuffer* buffer = nullptr;
  if (!ok("create streaming buffer", dsound->CreateSoundBuffer(&d, &buffer, nullptr))) return false;
  ds::IDirectSound3DBuffer* b3 = nullptr;
  if (!ok("streaming buffer 3D interface",
          buffer->QueryInterface(ds::IID_IDirectSound3DBuffer, reinterpret_cast<void**>(&b3)))) {
    buffer->Release();
    return false;
  }

  Stream stream(buffer);
  // Both halves are filled before Play so that the first lap already holds tone. If half 0 fails,
  // half 1 is not tried.
  bool good = stream.fill(0) && stream.fill(1);
  // DS3D_IMMEDIATE applies the position at once instead of holding it for a later commit, so the
  // sound starts out on the left.
  good =
      ok("SetPosition(-5, 0, 0)", b3->SetPosition(-5.0f, 0.0f, 0.0f, ds::DS3D_IMMEDIATE)) && good;
  good = ok("Play(looping)", buffer->Play(0, 0, ds::DSBPLAY_LOOPING)) && good;

  const double start = win32::seconds();
  // A negative value means no movement seen yet; if it stays so, the report shows -1000.0 ms.
  double first_move = -1.0;
  double last_move = start;
  bool on_right = false;
  DWORD last_play = 0;
  // Starts at 0 to match a cursor at the beginning of the buffer; half 0 is therefore first
  // refilled when the cursor enters half 1.
  DWORD playing_half = 0;
  unsigned long long played = 0;
  // Starts above each possible lead, which is at most kBytes - 1, so the first poll replaces it.
  DWORD lead_min = Stream::kBytes;
  DWORD lead_max = 0;
  unsigned polls = 0;
  std::vector<DWORD> steps;
  // Runs for twice side_s, or until a step fails. A failure to move the source or refill a half
  // ends the loop at the next test of good, after the rest of that pass.
  while (good) {
    win32::sleep_ms(5);
    const double now = win32::seconds();
    if (now - start >= 2 * side_s) break;
    // on_right makes the switch happen once, at the first poll at or after side_s. The buffer
    // keeps playing, so only the position changes.
    if (!on_right && now - start >= side_s) {
      good = ok("SetPosition(+5, 0, 0)", b3->SetPosition(5.0f, 0.0f, 0.0f, ds::DS3D_IMMEDIATE));
      std::printf("switched at %.3f s, %llu bytes played\n", now - start, played);
      on_right = true;
    }
    DWORD play = 0;
    DWORD write = 0;
    const HRESULT hr = buffer->GetCurrentPosition(&play, &write);
    if (ds::failed(hr)) {
      good = ok("GetCurrentPosition", hr);
      break;
    }
    ++polls;
    // Distance moved since the last poll, modulo the buffer size so that wrapping counts forward:
    // from 32000 to 500 gives (500 + 32768 - 32000) % 32768 = 1268. It relies on polls coming much
    // more often than one lap, since whole laps cannot be seen.
    const DWORD step = (play + Stream::kBytes - last_play) % Stream::kBytes;
    if (step != 0) {
      steps.push_back(step);
      played += step;
      last_move = now;
      if (first_move < 0) first_move = now - start;
    }
    last_play = play;
    // The same wrapped difference, here for how far the write cursor runs ahead of the play
    // cursor.
    const DWORD lead = (write + Stream::kBytes - play) % Stream::kBytes;
    lead_min = std::min(lead_min, lead);
    lead_max = std::max(lead_max, lead);
    // The half the cursor left is free again.
    const DWORD half = play / Stream::kHalf;
    if (half != playing_half) {
      // Refills the half just left, not the one now playing. With play at 20000 the half is 20000
      // / 16384 = 1, so half 0 is rewritten while 1 sounds.
      good = stream.fill(playing_half) && good;
      playing_half = half;
    }
  }
  // Measured to the last cursor movement instead of the end of the loop, so idle time after the
  // last step does not lower the ratio below.
  const double elapsed = last_move - start;
  ok("Stop", buffer->Stop());

  // 22050 samples of 2 bytes a second make 44.1 bytes per millisecond.
  const double bytes_per_ms = Stream::kRate * 2 / 1000.0;
  std::printf("polls: %u, refills: %u, restores: %u\n", polls, stream.fills() - 2,
              stream.restores());
  print_steps(steps, bytes_per_ms);
  std::printf("write cursor ahead of play cursor: %lu..%lu bytes (%.1f..%.1f ms)\n",
              static_cast<unsigned long>(lead_min), static_cast<unsigned long>(lead_max),
              lead_min / bytes_per_ms, lead_max / bytes_per_ms);
  std::printf("first cursor move after %.1f ms\n", first_move * 1000.0);
  // A ratio near 1 means the cursor advances at the speed of real time. The division is skipped
  // when the cursor never moved.
  if (elapsed > 0) {
    std::printf("played %llu bytes = %.3f s of sound in %.3f s of wall time: ratio %.3f\n", played,
                played / (bytes_per_ms * 1000.0), elapsed,
                played / (bytes_per_ms * 1000.0) / elapsed);
  }
  // Calls that all succeed do not prove playback: a cursor that never moved fails the run.
  if (steps.empty()) good = false;

  std::printf("Release 3D buffer interface -> %lu\n", static_cast<unsigned long>(b3->Release()));
  std::printf("Release streaming buffer -> %lu\n", static_cast<unsigned long>(buffer->Release()));
  return good;
}

}  // namespace

// Returns 2 for bad arguments, 1 when a required step fails and 0 otherwise. Speaker configuration
// and primary format are informative, so their failure does not count.
int main(int argc, char** argv) {
  // Unbuffered output keeps each line printed so far even if a later call crashes the process.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const Algorithm* algorithm = &kAlgorithms[1];
  double side_s = 1.0;
  for (int i = 1; i < argc; ++i) {
    // The i + 1 < argc test makes an option without its value fall through to the usage message.
    if (std::strcmp(argv[i], "--alg") == 0 && i + 1 < argc) {
      const char* want = argv[++i];
      algorithm = nullptr;
      for (const Algorithm& a : kAlgorithms)
        if (std::strcmp(a.option, want) == 0) algorithm = &a;
      if (algorithm == nullptr) {
        std::fprintf(stderr, "probe: unknown algorithm %s\n", want);
        return 2;
      }
    } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      // Text that is not a number becomes 0. The play loop then ends before its first cursor
      // reading, no step is recorded and the run fails.
      side_s = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: probe [--alg none|light|full|default] [--seconds S]\n");
      return 2;
    }
  }

  const auto create = reinterpret_cast<DirectSoundCreateFn>(win32::find_direct_sound_create());
  if (create == nullptr) {
    std::printf("dsound.dll or DirectSoundCreate not found\n");
    return 1;
  }
  const double t0 = win32::seconds();
  ds::IDirectSound* dsound = nullptr;
  if (!ok("DirectSoundCreate", create(nullptr, &dsound, nullptr))) return 1;
  std::printf("DirectSoundCreate took %.1f ms\n", (win32::seconds() - t0) * 1000.0);

  bool good = ok("SetCooperativeLevel(desktop, PRIORITY)",
                 dsound->SetCooperativeLevel(win32::desktop_window(), ds::DSSCL_PRIORITY));
  DWORD speakers = 0;
  if (ok("GetSpeakerConfig", dsound->GetSpeakerConfig(&speakers)))
    std::printf("speaker config 0x%08lX: layout %lu, geometry %lu degrees\n",
                static_cast<unsigned long>(speakers), static_cast<unsigned long>(speakers & 0xFF),
                static_cast<unsigned long>((speakers >> 16) & 0xFF));

  // DirectSound takes a primary buffer only with zero bytes and no format. CTRL3D is what lets the
  // listener interface be queried from it.
  ds::DSBUFFERDESC pd = ds::buffer_desc(ds::DSBCAPS_PRIMARYBUFFER | ds::DSBCAPS_CTRL3D, 0, nullptr,
                                        ds::DS3DALG_DEFAULT);
  ds::IDirectSoundBuffer* primary = nullptr;
  good = ok("create primary (PRIMARYBUFFER|CTRL3D)",
            dsound->CreateSoundBuffer(&pd, &primary, nullptr)) &&
         good;
  ds::IDirectSound3DListener* listener = nullptr;
  if (primary != nullptr) {
    ds::WAVEFORMATEX pf{};
    DWORD written = 0;
    if (ok("primary GetFormat", primary->GetFormat(&pf, sizeof pf, &written)))
      std::printf("primary format: tag %u, %u ch, %lu Hz, %u bits\n", pf.wFormatTag, pf.nChannels,
                  static_cast<unsigned long>(pf.nSamplesPerSec), pf.wBitsPerSample);
    good = ok("listener QueryInterface",
              primary->QueryInterface(ds::IID_IDirectSound3DListener,
                                      reinterpret_cast<void**>(&listener))) &&
           good;
  }
  if (listener != nullptr) {
    // Zeroed first because the results of the two getters are not checked; the line below then
    // prints zeros if they fail.
    ds::D3DVECTOR front{};
    ds::D3DVECTOR top{};
    float factor = 0;
    listener->GetOrientation(&front, &top);
    listener->GetDistanceFactor(&factor);
    std::printf("listener front (%g, %g, %g) top (%g, %g, %g), distance factor %g\n", front.x,
                front.y, front.z, top.x, top.y, top.z, factor);
  }

  probe_algorithms(dsound);
  std::printf("streaming with %s, %.2f s on each side\n", algorithm->name, side_s);
  good = play_left_then_right(dsound, *algorithm, side_s) && good;

  if (listener != nullptr)
    std::printf("Release listener -> %lu\n", static_cast<unsigned long>(listener->Release()));
  if (primary != nullptr)
    std::printf("Release primary -> %lu\n", static_cast<unsigned long>(primary->Release()));
  // The DirectSound object goes last, after the buffers and listener obtained through it.
  std::printf("Release DirectSound -> %lu\n", static_cast<unsigned long>(dsound->Release()));
  std::printf("%s\n", good ? "probe: ok" : "probe: FAILED");
  return good ? 0 : 1;
}
