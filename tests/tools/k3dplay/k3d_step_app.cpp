// An application that moves its clock and renders in 10 ms steps but calls the module only on
// 50 ms boundaries: a looped tone circling the listener, its position set every fifth step.
// Writes what it rendered as interleaved 32-bit floats, to compare with a replay of its trace.
//
//   k3d_step_app MODULE OUT.f32
#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include "tests/tools/k3dplay/app_host.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  aldsound::Renderer renderer(app_output());
  KHostModule* module = start_app_host(renderer, argv[1], "k3d_step_app");
  if (!module) return 1;
  K3DClient k3d;
  if (k3d.resolve(khost_provider_at(0)) != 0 || k3d.startup() != 0 || k3d.activate(1) != 0) {
    std::fprintf(stderr, "k3d_step_app: %s\n", khost_last_error());
    return 1;
  }
  std::vector<std::int16_t> pcm(22050);
  for (std::size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = static_cast<std::int16_t>(9000 * std::sin(2 * std::numbers::pi * 330 * i / 22050.0));
  const K3DSampleInfo info{1, pcm.data(), static_cast<U32>(pcm.size() * 2), 22050, 16, 1};
  H3DSAMPLE sound = k3d.allocate();
  if (!sound || k3d.set_data(sound, &info) != 1) return 1;
  k3d.set_loop_count(sound, 0);
  k3d.set_position(sound, 0.0f, 0.0f, 3.0f);
  k3d.start(sound);

  std::FILE* out = std::fopen(argv[2], "wb");
  if (!out) return 1;
  const std::size_t frames = renderer.sample_rate() / 100;
  std::vector<float> block(frames * 2);
  for (int step = 0; step < 200; ++step) {
    renderer.render(block.data(), frames);
    std::fwrite(block.data(), sizeof(float), block.size(), out);
    khost_advance_ms(10);
    if ((step + 1) % 5 == 0) {
      const double a = 0.05 * (step + 1);
      k3d.set_position(sound, static_cast<float>(3 * std::sin(a)), 0.0f,
                       static_cast<float>(3 * std::cos(a)));
    }
  }
  std::fclose(out);
  k3d.release(sound);
  k3d.activate(0);
  k3d.shutdown();
  khost_unload_module(module);
  khost_shutdown();
  return 0;
}
