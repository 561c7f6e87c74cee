// kvrdx7_render.dll's two entries (platform/renderer.h): a stream-mode Renderer on the host's
// DirectSound, made and closed for the module. No exception leaves the DLL.
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>

#include "dsound/openal/al_dsound.h"
#include "platform/renderer.h"

namespace {

void say(K3DRendererOpen* in, const char* what) {
  std::snprintf(in->error, sizeof in->error, "%s", what);
}

void copy_name(char (&out)[64], const std::string& name) {
  std::snprintf(out, sizeof out, "%s", name.c_str());
}

}  // namespace

extern "C" __declspec(dllexport) int k3d_renderer_open(K3DRendererOpen* in,
                                                       K3DRendererObjects* out) {
  if (!in || !out) return 1;
  in->error[0] = '\0';
  if (in->abi != K3D_RENDERER_ABI) {
    std::snprintf(
        in->error, sizeof in->error, "the module asks for entries of version %lu, this DLL has %lu",
        static_cast<unsigned long>(in->abi), static_cast<unsigned long>(K3D_RENDERER_ABI));
    return 1;
  }
  if (!in->host) {
    say(in, "no DirectSound object to play on");
    return 1;
  }
  try {
    aldsound::Options o;
    o.mode = aldsound::Mode::Stream;
    o.stream_to = in->host;
    o.sample_rate = in->rate;
    if (in->hrtf_file) o.hrtf_file = in->hrtf_file;
    DWORD speakers = 0;
    if (!ds::failed(in->host->GetSpeakerConfig(&speakers))) o.speaker_config = speakers;
    auto renderer = std::make_unique<aldsound::Renderer>(o);
    // Both sets opened now, so that a missing one is said at activation, not at the first voice.
    if (!renderer->hrtf_available()) {
      say(in, "OpenAL Soft has not both HRTF data sets (hrtf\\kvrdx7-*.mhr beside the DLL)");
      return 1;
    }
    *out = K3DRendererObjects{};
    out->direct_sound = renderer->direct_sound();
    out->primary = renderer->primary();
    out->rate = renderer->sample_rate();
    out->added_latency_ms = renderer->stream_lead_ms();
    copy_name(out->hrtf_light, renderer->hrtf_data_set(ds::DS3DALG_HRTF_LIGHT));
    copy_name(out->hrtf_full, renderer->hrtf_data_set(ds::DS3DALG_HRTF_FULL));
    out->renderer = renderer.release();
    return 0;
  } catch (const std::exception& e) {
    say(in, e.what());
  } catch (...) {
    say(in, "an unknown failure");
  }
  return 1;
}

extern "C" __declspec(dllexport) void k3d_renderer_close(void* renderer) {
  delete static_cast<aldsound::Renderer*>(renderer);
}

namespace {
// Both match the types the module calls them through.
[[maybe_unused]] constexpr K3DRendererOpenFn kOpen = &k3d_renderer_open;
[[maybe_unused]] constexpr K3DRendererCloseFn kClose = &k3d_renderer_close;
}  // namespace
