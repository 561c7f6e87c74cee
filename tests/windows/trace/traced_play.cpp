// An application for the trace test: two tones through kvrdx7.k3d on the system's DirectSound
// (Wine's, under scripts/wine-env), the first on the left, then, once its end-of-sample
// callback has come and a pause has passed, the second on the right, on one provider (0 Pan and
// Volume, the default; 1 Light HRTF and 2 Full HRTF, on the built-in renderer when it is beside
// the module). The caller sets K3D_TRACE (and K3D_CAPTURE); check-traced-play replays the trace
// natively and compares what was heard.
//
//   k3d-traced-play [MODULE [PROVIDER]]
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <vector>

#include "host/k3d_client.h"
#include "host/k3dhost.h"
#include "host/win32_output.h"
#include "tests/windows/common/win32.h"

namespace {

std::atomic<bool> ended[2];

void K3D_STDCALL on_end(U32 user) {
  if (user < 2) ended[user] = true;
}

// 0.6 s of a tone at 22050 Hz, 16-bit, with 10 ms fades so that no click sounds on either side.
std::vector<std::int16_t> tone(double hz) {
  constexpr int rate = 22050, n = rate * 6 / 10, fade = rate / 100;
  std::vector<std::int16_t> v(n);
  for (int i = 0; i < n; ++i) {
    const double ramp = std::fmin(1.0, std::fmin(i, n - 1 - i) / static_cast<double>(fade));
    v[static_cast<std::size_t>(i)] =
        static_cast<std::int16_t>(12000 * ramp * std::sin(2 * 3.14159265358979 * hz * i / rate));
  }
  return v;
}

int fail(const char* what) {
  std::printf("traced-play: %s: %s\n", what, khost_last_error());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const char* module_path = argc > 1 ? argv[1] : "kvrdx7.k3d";
  const int provider = argc > 2 ? argv[2][0] - '0' : 0;
  if (provider < 0 || provider > 2) return fail("no such provider");
  KHostOptions options{};
  options.clock = KHOST_CLOCK_REAL;
  options.open_output = &khost_win32_open_output;
  options.close_output = &khost_win32_close_output;
  if (khost_startup(&options) != 0) return fail("the host does not start");
  win32::sleep_ms(300);
  KHostModule* module = khost_load_module(module_path);
  if (!module) return fail("the module does not load");
  K3DClient k3d;
  if (k3d.resolve(khost_provider_at(provider)) != 0 || k3d.startup() != 0 || k3d.activate(1) != 0)
    return fail("the provider does not start");
  H3DOBJECT listener = k3d.open_listener();
  k3d.set_position(listener, 0, 0, 0);
  k3d.set_orientation(listener, 0, 0, 1, 0, 1, 0);

  const std::vector<std::int16_t> pcm[2] = {tone(440), tone(660)};
  const float x[2] = {-3.0f, 3.0f};
  H3DSAMPLE samples[2] = {};
  for (U32 k = 0; k < 2; ++k) {
    samples[k] = k3d.allocate();
    const K3DSampleInfo info{1, pcm[k].data(), static_cast<U32>(pcm[k].size() * 2), 22050, 16, 1};
    if (!samples[k] || k3d.set_data(samples[k], &info) != 1) return fail("no sample");
    k3d.set_position(samples[k], x[k], 0.0f, 1.0f);
    k3d.set_eos(k, samples[k], on_end);
    k3d.start(samples[k]);
    for (int waited = 0; !ended[k] && waited < 3000; waited += 10) win32::sleep_ms(10);
    std::printf("traced-play: tone %u %s\n", k + 1, ended[k] ? "ended" : "did not end in 3 s");
    win32::sleep_ms(400);
  }
  for (H3DSAMPLE s : samples) k3d.release(s);
  k3d.close_listener(listener);
  k3d.activate(0);
  k3d.shutdown();
  khost_unload_module(module);
  khost_shutdown();
  return ended[0] && ended[1] ? 0 : 1;
}
