// A one-second tone passes the listener from left to right, played through the kvrdx7 module
// on the OpenAL DirectSound, offline: the host's clock moves in step with what is rendered, so
// it needs no sound card. (For the speakers: aldsound::Mode::Live and KHOST_CLOCK_REAL.)
//
//   passby [MODULE]        prints where the tone was heard and when its end was reported
#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include "dsound/openal/al_dsound.h"
#include "host/k3d_client.h"

namespace {
double ended_at = -1;
void K3D_STDCALL on_end(U32) { ended_at = static_cast<double>(khost_now_us()) / 1e6; }
}  // namespace

int main(int argc, char** argv) {
  aldsound::Options output;
  output.layout = aldsound::Layout::Stereo;
  aldsound::Renderer renderer(output);
  KHostOptions options{};
  options.clock = KHOST_CLOCK_VIRTUAL;
  options.open_output = aldsound::open_output;
  options.close_output = aldsound::close_output;
  options.output_user = &renderer;
  KHostModule* module = khost_startup(&options) == 0
                            ? khost_load_module(argc > 1 ? argv[1] : KVRDX7_MODULE)
                            : nullptr;
  K3DClient k3d;  // provider 0: Pan and Volume
  if (!module || k3d.resolve(khost_provider_at(0)) != 0 || k3d.startup() != 0 ||
      k3d.activate(1) != 0) {
    std::fprintf(stderr, "passby: %s\n", khost_last_error());
    return 1;
  }

  std::vector<std::int16_t> pcm(22050);
  for (std::size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = static_cast<std::int16_t>(12000 * std::sin(2 * std::numbers::pi * 440 * i / 22050.0));
  const K3DSampleInfo info{1, pcm.data(), static_cast<U32>(pcm.size() * 2), 22050, 16, 1};
  H3DSAMPLE sound = k3d.allocate();
  if (!sound || k3d.set_data(sound, &info) != 1) {
    std::fprintf(stderr, "passby: the module refused the sound: %s\n", khost_last_error());
    return 1;
  }
  k3d.set_eos(0, sound, on_end);
  k3d.set_position(sound, -10.0f, 0.0f, 2.0f);
  k3d.start(sound);

  // 10 ms steps: render what DirectSound plays, move the clock on, move the tone 20 cm right.
  const std::size_t frames = renderer.sample_rate() / 100;
  std::vector<float> block(frames * 2);
  double energy[2][2] = {};  // [first or second half][left or right]
  for (int step = 0; step < 150 && k3d.status(sound) != SAMPLE_DONE; ++step) {
    renderer.render(block.data(), frames);
    for (std::size_t f = 0; f < frames; ++f)
      for (int c = 0; c < 2; ++c)
        energy[step < 50 ? 0 : 1][c] += block[2 * f + c] * block[2 * f + c];
    khost_advance_ms(10);
    k3d.set_position(sound, -10.0f + 0.2f * static_cast<float>(step + 1), 0.0f, 2.0f);
  }
  for (int half = 0; half < 2; ++half) {
    const double db = 10 * std::log10(energy[half][0] / energy[half][1]);
    std::printf("%s half: %s %.1f dB above %s\n", half == 0 ? "first" : "second",
                db > 0 ? "left" : "right", std::fabs(db), db > 0 ? "right" : "left");
  }
  std::printf("end of sample at %.2f s\n", ended_at);

  k3d.release(sound);
  k3d.activate(0);
  k3d.shutdown();
  khost_unload_module(module);
  khost_shutdown();
  return ended_at > 0 ? 0 : 1;
}
