// What each provider does with a head's directions, played through kvrdx7.k3d on the system's
// DirectSound (Wine's, under scripts/wine-env) for check-hrtf, which judges the capture with
// the native k3d-hrtfcheck. For each provider: a marker burst straight on the host's
// DirectSound, then noise bursts at the right, left, front and back (1 unit away), then a
// looping noise at the left moved to the right while it plays. Every call's host time goes to
// EVENTS, and the noise to NOISE.wav (22050 Hz, 16-bit) for the native render of the same scene.
//
//   k3d-hrtf-play EVENTS NOISE.wav MODULE [PROVIDER...] [--sides] [--cycles N]
//
// PROVIDER: 0 Pan, 1 Light, 2 Full (all three unless named). --sides: only the right and left
// bursts, for a quick look at which DirectSound renders. --cycles N: instead, each provider
// activated N times, deactivated each time with a burst still playing, and left active with
// one playing for the module's unload.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/k3d_client.h"
#include "host/k3dhost.h"
#include "host/win32_output.h"
#include "platform/dsound.h"
#include "tests/windows/common/win32.h"

namespace {

constexpr U32 kRate = 22050;
constexpr double kBurstSeconds = 0.4;

std::atomic<int> ended{0};
void K3D_STDCALL on_end(U32) { ++ended; }

// White noise from a fixed seed, with 5 ms fades: the same samples on every run.
std::vector<std::int16_t> noise(double seconds) {
  const auto n = static_cast<std::size_t>(seconds * kRate);
  const std::size_t fade = kRate / 200;
  std::vector<std::int16_t> v(n);
  std::uint32_t state = 0x6b336470;
  for (std::size_t i = 0; i < n; ++i) {
    state = state * 1664525u + 1013904223u;
    const double white = static_cast<double>(state >> 8) / (1u << 24) * 2.0 - 1.0;
    const double ramp =
        std::min(1.0, static_cast<double>(std::min(i, n - 1 - i)) / static_cast<double>(fade));
    v[i] = static_cast<std::int16_t>(white * ramp * 6000.0);
  }
  return v;
}

bool write_wav(const char* path, const std::vector<std::int16_t>& pcm) {
  FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  const auto put32 = [&](U32 v) { std::fwrite(&v, 4, 1, f); };
  const auto put16 = [&](std::uint16_t v) { std::fwrite(&v, 2, 1, f); };
  const U32 bytes = static_cast<U32>(pcm.size() * 2);
  std::fwrite("RIFF", 1, 4, f);
  put32(36 + bytes);
  std::fwrite("WAVEfmt ", 1, 8, f);
  put32(16);
  put16(1);
  put16(1);
  put32(kRate);
  put32(kRate * 2);
  put16(2);
  put16(16);
  std::fwrite("data", 1, 4, f);
  put32(bytes);
  std::fwrite(pcm.data(), 2, pcm.size(), f);
  return std::fclose(f) == 0;
}

// A short 3 kHz burst straight on the host's DirectSound: where the capture's clock starts.
class Marker {
 public:
  bool create(ds::IDirectSound* dsound) {
    std::vector<std::int16_t> burst(kRate / 50);
    for (std::size_t i = 0; i < burst.size(); ++i)
      burst[i] = static_cast<std::int16_t>(i % 7 < 4 ? 12000 : -12000);
    ds::WAVEFORMATEX format = ds::pcm_format(1, kRate, 16);
    const ds::DSBUFFERDESC d =
        ds::buffer_desc(ds::DSBCAPS_GLOBALFOCUS, static_cast<DWORD>(burst.size() * 2), &format);
    if (ds::failed(dsound->CreateSoundBuffer(&d, &buffer_, nullptr)) || !buffer_) return false;
    void* p1 = nullptr;
    void* p2 = nullptr;
    DWORD n1 = 0, n2 = 0;
    if (ds::failed(buffer_->Lock(0, d.dwBufferBytes, &p1, &n1, &p2, &n2, 0))) return false;
    std::memcpy(p1, burst.data(), n1);
    buffer_->Unlock(p1, n1, p2, n2);
    return true;
  }
  std::uint64_t play() {
    buffer_->SetCurrentPosition(0);
    const std::uint64_t t = khost_now_us();
    buffer_->Play(0, 0, 0);
    return t;
  }
  void release() {
    if (buffer_) buffer_->Release();
  }

 private:
  ds::IDirectSoundBuffer* buffer_ = nullptr;
};

U32 refs(ds::IUnknown* p) {
  p->AddRef();
  return p->Release();
}

struct Place {
  const char* name;
  float x, z;
};
constexpr Place kPlaces[] = {{"right", 1, 0}, {"left", -1, 0}, {"front", 0, 1}, {"back", 0, -1}};

void wait_ms(unsigned ms) { win32::sleep_ms(ms); }

bool sides_only = false;

void play_provider(int index, FILE* events, Marker& marker, ds::IDirectSoundBuffer* host_primary,
                   const std::vector<std::int16_t>& burst, const std::vector<std::int16_t>& loop) {
  K3DClient k3d;
  if (k3d.resolve(khost_provider_at(index)) != 0) {
    std::fprintf(events, "refused %d missing-entries\n", index);
    return;
  }
  void* listener_iface = nullptr;
  host_primary->QueryInterface(ds::IID_IDirectSound3DListener, &listener_iface);
  auto* host_listener = static_cast<ds::IUnknown*>(listener_iface);
  const U32 listener_before = host_listener ? refs(host_listener) : 0;
  k3d.startup();
  if (k3d.activate(1) != 0) {
    std::fprintf(events, "refused %d %s\n", index, khost_last_error());
    k3d.shutdown();
    if (host_listener) host_listener->Release();
    return;
  }
  // On the built-in renderer the provider's listener is the renderer's, not the host's.
  const bool builtin = host_listener && refs(host_listener) == listener_before;
  if (host_listener) host_listener->Release();
  std::fprintf(events, "provider %d %s %s\n", index, builtin ? "builtin" : "system", k3d.name());
  H3DOBJECT listener = k3d.open_listener();
  k3d.set_position(listener, 0, 0, 0);
  k3d.set_orientation(listener, 0, 0, 1, 0, 1, 0);
  std::fprintf(events, "marker %d %llu\n", index, static_cast<unsigned long long>(marker.play()));
  wait_ms(400);

  const K3DSampleInfo burst_info{1, burst.data(), static_cast<U32>(burst.size() * 2), kRate, 16, 1};
  for (const Place& at : kPlaces) {
    if (sides_only && at.z != 0) continue;
    H3DSAMPLE s = k3d.allocate();
    if (!s || k3d.set_data(s, &burst_info) != 1) continue;
    k3d.set_eos(0, s, &on_end);
    k3d.set_position(s, at.x, 0, at.z);
    const int before = ended.load();
    const std::uint64_t t = khost_now_us();
    k3d.start(s);
    std::fprintf(events, "burst %d %s %llu\n", index, at.name, static_cast<unsigned long long>(t));
    for (int waited = 0; ended.load() == before && waited < 3000; waited += 5) wait_ms(5);
    wait_ms(300);
    k3d.release(s);
  }

  // A position change while it plays: from the left to the right.
  const K3DSampleInfo loop_info{1, loop.data(), static_cast<U32>(loop.size() * 2), kRate, 16, 1};
  if (H3DSAMPLE s = sides_only ? nullptr : k3d.allocate(); s && k3d.set_data(s, &loop_info) == 1) {
    k3d.set_loop_count(s, 0);
    k3d.set_position(s, -1, 0, 0);
    k3d.start(s);
    wait_ms(600);
    const std::uint64_t t = khost_now_us();
    k3d.set_position(s, 1, 0, 0);
    std::fprintf(events, "move %d %llu\n", index, static_cast<unsigned long long>(t));
    wait_ms(600);
    k3d.stop(s);
    wait_ms(300);
    k3d.release(s);
  }
  k3d.close_listener(listener);
  k3d.activate(0);
  k3d.shutdown();
}

// Activation and deactivation in a row, each time with a voice playing when it goes.
void cycle_provider(int index, int cycles, FILE* events, const std::vector<std::int16_t>& burst) {
  K3DClient k3d;
  if (k3d.resolve(khost_provider_at(index)) != 0) return;
  k3d.startup();
  const K3DSampleInfo info{1, burst.data(), static_cast<U32>(burst.size() * 2), kRate, 16, 1};
  int done = 0;
  for (int n = 0; n < cycles; ++n) {
    if (k3d.activate(1) != 0) {
      std::fprintf(events, "refused %d cycle %d: %s\n", index, n, khost_last_error());
      break;
    }
    H3DSAMPLE s = k3d.allocate();
    if (s && k3d.set_data(s, &info) == 1) {
      k3d.set_position(s, n % 2 ? 1.0f : -1.0f, 0, 0);
      k3d.start(s);
    }
    wait_ms(60);
    ++done;
    if (n + 1 == cycles) break;  // left active: the unload deactivates it
    k3d.activate(0);
  }
  std::fprintf(events, "cycled %d %d\n", index, done);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc < 4) {
    std::fprintf(stderr, "usage: k3d-hrtf-play EVENTS NOISE.wav MODULE [PROVIDER...]\n");
    return 2;
  }
  std::vector<int> which;
  int cycles = 0;
  for (int i = 4; i < argc; ++i) {
    if (std::strcmp(argv[i], "--sides") == 0)
      sides_only = true;
    else if (std::strcmp(argv[i], "--cycles") == 0 && i + 1 < argc)
      cycles = std::atoi(argv[++i]);
    else
      which.push_back(std::atoi(argv[i]));
  }
  if (which.empty()) which = {0, 1, 2};
  const std::vector<std::int16_t> burst = noise(kBurstSeconds);
  const std::vector<std::int16_t> loop = noise(0.25);
  if (!write_wav(argv[2], burst)) {
    std::fprintf(stderr, "hrtf-play: cannot write %s\n", argv[2]);
    return 1;
  }
  FILE* events = std::fopen(argv[1], "w");
  if (!events) return 1;
  std::setvbuf(events, nullptr, _IONBF, 0);

  KHostOptions options{};
  options.clock = KHOST_CLOCK_REAL;
  options.open_output = &khost_win32_open_output;
  options.close_output = &khost_win32_close_output;
  if (khost_startup(&options) != 0 || !khost_direct_sound()) {
    std::fprintf(stderr, "hrtf-play: the host has no DirectSound: %s\n", khost_last_error());
    return 1;
  }
  Marker marker;
  if (!marker.create(khost_direct_sound())) return 1;
  wait_ms(300);
  KHostModule* module = khost_load_module(argv[3]);
  if (!module) {
    std::fprintf(stderr, "hrtf-play: the module does not load: %s\n", khost_last_error());
    return 1;
  }
  for (int i : which) {
    if (cycles > 0)
      cycle_provider(i, cycles, events, burst);
    else
      play_provider(i, events, marker, khost_primary_buffer(), burst, loop);
  }
  std::fprintf(events, "marker -1 %llu\n", static_cast<unsigned long long>(marker.play()));
  wait_ms(400);
  khost_unload_module(module);
  marker.release();
  khost_shutdown();
  std::fclose(events);
  std::printf("hrtf-play: done\n");
  return 0;
}
