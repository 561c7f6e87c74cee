// An application that makes the mistakes the log warns about, each once, and overwrites the
// data it gave set-data before starting it again: renders in 10 ms steps with a call at each,
// and writes what it rendered as interleaved 32-bit floats, to compare with a replay.
//
//   k3d_mistakes_app MODULE OUT.f32
#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include "tests/tools/k3dplay/app_host.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  aldsound::Renderer renderer(app_output());
  KHostModule* module = start_app_host(renderer, argv[1], "k3d_mistakes_app");
  if (!module) return 1;
  K3DClient k3d, other;
  if (k3d.resolve(khost_provider_at(0)) != 0 || other.resolve(khost_provider_at(1)) != 0 ||
      k3d.startup() != 0 || k3d.activate(1) != 0) {
    std::fprintf(stderr, "k3d_mistakes_app: %s\n", khost_last_error());
    return 1;
  }
  std::vector<std::int16_t> pcm(11025);
  for (std::size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = static_cast<std::int16_t>(9000 * std::sin(2 * std::numbers::pi * 330 * i / 22050.0));
  const U32 bytes = static_cast<U32>(pcm.size() * 2);
  const K3DSampleInfo info{1, pcm.data(), bytes, 22050, 16, 1};
  const K3DSampleInfo no_data{1, nullptr, bytes, 22050, 16, 1};
  H3DOBJECT listener = k3d.open_listener();
  H3DSAMPLE sound = k3d.allocate();
  H3DSAMPLE empty = k3d.allocate();
  H3DSAMPLE gone = k3d.allocate();
  if (!listener || !sound || !empty || !gone || k3d.set_data(sound, &info) != 1) return 1;
  k3d.release(gone);

  k3d.start(empty);                                  // no data
  k3d.set_volume(gone, 0.5f);                        // released
  if (k3d.set_data(empty, &no_data) != 0) return 1;  // null data with a length: refused
  other.set_volume(sound, 0.9f);                     // another provider's table
  k3d.set_position(sound, NAN, 0.0f, 1.0f);          // NaN
  k3d.start(listener);                               // the listener as a sample
  k3d.set_playback_rate(sound, 99);                  // a rate DirectSound does not play
  k3d.set_position(sound, 1.0f, 0.0f, 2.0f);
  k3d.start(sound);

  std::FILE* out = std::fopen(argv[2], "wb");
  if (!out) return 1;
  const std::size_t frames = renderer.sample_rate() / 100;
  std::vector<float> block(frames * 2);
  for (int step = 0; step < 120; ++step) {
    renderer.render(block.data(), frames);
    std::fwrite(block.data(), sizeof(float), block.size(), out);
    khost_advance_ms(10);
    k3d.status(sound);
    if (step == 59) {
      // The application reuses its buffer for another sound and starts the sample again.
      for (std::size_t i = 0; i < pcm.size(); ++i)
        pcm[i] =
            static_cast<std::int16_t>(9000 * std::sin(2 * std::numbers::pi * 880 * i / 22050.0));
      k3d.start(sound);
    }
  }
  std::fclose(out);
  k3d.release(sound);
  k3d.release(empty);
  k3d.activate(0);
  k3d.shutdown();
  khost_unload_module(module);
  khost_shutdown();
  return 0;
}
