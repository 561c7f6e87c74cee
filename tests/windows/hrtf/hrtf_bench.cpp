// What a provider costs under Wine: SOURCES looping noise sources spread round the listener,
// played for SECONDS through kvrdx7.k3d, and the CPU time the whole process took meanwhile
// (the module, the renderer if the provider is on it, and Wine's DirectSound mixer), less what
// the same time with the provider active and nothing playing took. Run by hand, for the
// figures in docs/windows.md; K3D_RENDERER=system puts the HRTF providers on Wine's DirectSound.
//
//   k3d-hrtf-bench PROVIDER SOURCES SECONDS [MODULE]
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "host/k3d_client.h"
#include "host/k3dhost.h"
#include "host/win32_output.h"
#include "tests/windows/common/win32.h"

namespace {

double cpu_percent(double seconds, void (*during)(double)) {
  const double cpu0 = win32::process_cpu_seconds(), t0 = win32::seconds();
  during(seconds);
  return (win32::process_cpu_seconds() - cpu0) / (win32::seconds() - t0) * 100;
}

void wait(double seconds) { win32::sleep_ms(static_cast<unsigned>(seconds * 1000)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: k3d-hrtf-bench PROVIDER SOURCES SECONDS [MODULE]\n");
    return 2;
  }
  const int provider = std::atoi(argv[1]), count = std::atoi(argv[2]);
  const double seconds = std::atof(argv[3]);
  KHostOptions o{};
  o.clock = KHOST_CLOCK_REAL;
  o.open_output = &khost_win32_open_output;
  o.close_output = &khost_win32_close_output;
  if (khost_startup(&o) != 0) return 1;
  KHostModule* module = khost_load_module(argc > 4 ? argv[4] : "kvrdx7.k3d");
  K3DClient k3d;
  if (!module || k3d.resolve(khost_provider_at(provider)) != 0 || k3d.startup() != 0 ||
      k3d.activate(1) != 0) {
    std::fprintf(stderr, "hrtf-bench: the provider does not start: %s\n", khost_last_error());
    return 1;
  }
  std::vector<std::int16_t> pcm(22050);
  std::uint32_t state = 1;
  for (std::int16_t& v : pcm) {
    state = state * 1664525u + 1013904223u;
    v = static_cast<std::int16_t>(static_cast<int>(state >> 20) - 2048);
  }
  const K3DSampleInfo info{1, pcm.data(), static_cast<U32>(pcm.size() * 2), 22050, 16, 1};
  wait(1);
  const double idle = cpu_percent(seconds, &wait);
  std::vector<H3DSAMPLE> samples;
  for (int i = 0; i < count; ++i) {
    H3DSAMPLE s = k3d.allocate();
    if (!s || k3d.set_data(s, &info) != 1) break;
    const double a = 2 * 3.14159265358979 * i / count;
    k3d.set_loop_count(s, 0);
    k3d.set_position(s, static_cast<float>(3 * std::sin(a)), 0,
                     static_cast<float>(3 * std::cos(a)));
    k3d.start(s);
    samples.push_back(s);
  }
  wait(0.5);
  const double busy = cpu_percent(seconds, &wait);
  std::printf("%s, %zu sources: %.1f %% of one core playing, %.1f %% idle: %.2f %% per source\n",
              k3d.name(), samples.size(), busy, idle,
              samples.empty() ? 0.0 : (busy - idle) / static_cast<double>(samples.size()));
  for (H3DSAMPLE s : samples) k3d.release(s);
  k3d.activate(0);
  k3d.shutdown();
  khost_unload_module(module);
  khost_shutdown();
  return 0;
}
