// What an offline render of one scene costs through the module and the OpenAL Soft stand-in,
// against the same PCM rendered as plain OpenAL Soft sources with no module.
//
// The scene: n sources (4, 16 and 64 panned; 4, 16 and 32 with HRTF, which holds 32), each
// looping its own 16-bit mono 48000 Hz noise, moving on a straight line at a few metres per
// second around a listener at the origin, rendered to 48000 Hz stereo float, 50 ms at a time. Through the module, the module file is loaded by the host
// stand-in on its virtual clock, the samples move by auto-update (every 100 ms), and the
// host's timers run between blocks. The baseline sets the same positions every 100 ms on
// sources of a loopback device made like the stand-in's (same format, HRTF on or off, no
// limiter, DirectSound's distance model and speed of sound, the same resampler).
//
// The two HRTF providers are also rendered side by side, the same 32-source scene through
// each, to show what the light one saves.
#include <benchmark/benchmark.h>

#define AL_ALEXT_PROTOTYPES
#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/ds_proxy.h"
#include "bench/pcm.h"
#include "bench/stand_in.h"
#include "dsound/openal/al_dsound.h"
#include "host/k3d_client.h"
#include "host/k3dhost.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kRate = 48000;
constexpr std::size_t kBlockFrames = kRate / 20;   // one service period
constexpr std::size_t kLoopBytes = 4 * kRate * 2;  // 4 s of data per source
constexpr double kSeconds = 20.0;

struct Path {
  float x, y, z;     // at time 0, DirectSound coordinates
  float vx, vy, vz;  // metres per second
};

std::vector<Path> scene_paths(int n) {
  std::vector<Path> paths;
  for (int i = 0; i < n; ++i) {
    const double a = 2.0 * M_PI * i / n;
    const double r = 5.0 + (i % 8) * 2.0;
    const double speed = 1.0 + (i % 5);
    paths.push_back({static_cast<float>(r * std::cos(a)), static_cast<float>(i % 3) - 1.0f,
                     static_cast<float>(r * std::sin(a)), static_cast<float>(-speed * std::sin(a)),
                     0.0f, static_cast<float>(speed * std::cos(a))});
  }
  return paths;
}

struct Scene {
  int sources;
  bool hrtf;
  const char* provider;  // found by this part of its name
  std::vector<Path> paths;
  std::vector<std::vector<std::uint8_t>> pcm;
  std::size_t blocks;
  Scene(int n, bool with_hrtf, const char* provider_name = nullptr)
      : sources(n),
        hrtf(with_hrtf),
        provider(provider_name ? provider_name
                 : with_hrtf   ? "Full HRTF"
                               : "Pan and Volume"),
        paths(scene_paths(n)) {
    for (int i = 0; i < n; ++i)
      pcm.push_back(bench::noise_pcm(kLoopBytes, static_cast<std::uint32_t>(100 + i)));
    blocks = static_cast<std::size_t>(kSeconds * kRate / kBlockFrames);
  }
};

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Through the module file, the host stand-in and the OpenAL Soft DirectSound stand-in.
struct ModuleRun {
  double total_s = 0;
  double ticks_s = 0;  // inside the host's timers: the module's ticks and their DirectSound calls
  double ticks_ds_s = 0;  // of which inside the DirectSound stand-in (marked runs only)
  double ds_calls = 0;    // the module's DirectSound calls (marked runs only)
};

// With `marked`, every DirectSound call goes through a forwarder that times it: the split of
// the ticks' time, at the cost of the marks (so that run is not the one compared).
ModuleRun render_through_module(const Scene& scene, bool marked = false) {
  aldsound::Options options;
  options.sample_rate = kRate;
  options.layout = aldsound::Layout::Stereo;
  aldsound::Renderer renderer(options);
  bench::Forwarders forwarders;
  forwarders.wrap_output(renderer.direct_sound(), renderer.primary());
  KHostOptions o{};
  o.clock = KHOST_CLOCK_VIRTUAL;
  o.open_output = marked ? &bench::Forwarders::open_output : &aldsound::open_output;
  o.close_output = marked ? &bench::Forwarders::close_output : &aldsound::close_output;
  o.output_user = marked ? static_cast<void*>(&forwarders) : static_cast<void*>(&renderer);
  if (khost_startup(&o) != 0) throw std::runtime_error("host did not start");
  KHostModule* module = khost_load_module(K3D_MODULE_PATH);
  if (!module) throw std::runtime_error(std::string("load: ") + khost_last_error());
  const char* wanted = scene.provider;
  K3DClient c;
  bool found = false;
  for (int i = 0; i < khost_provider_count() && !found; ++i) {
    K3DClient each;
    if (each.resolve(khost_provider_at(i)) != 0) continue;
    const auto* name = reinterpret_cast<const char*>(each.query_attribute(K3D_ATTR_NAME));
    if (name && std::strstr(name, wanted)) {
      c = each;
      found = true;
    }
  }
  if (!found || c.activate(1) != 0)
    throw std::runtime_error(std::string("activate: ") + khost_last_error());

  std::vector<H3DSAMPLE> samples;
  for (int i = 0; i < scene.sources; ++i) {
    H3DSAMPLE s = c.allocate();
    if (!s) throw std::runtime_error(std::string("allocate: ") + khost_last_error());
    const auto& data = scene.pcm[static_cast<std::size_t>(i)];
    const K3DSampleInfo info{1, data.data(), static_cast<U32>(data.size()), kRate, 16, 1};
    if (c.set_data(s, &info) != 1) throw std::runtime_error("set data");
    c.set_playback_rate(s, static_cast<S32>(kRate));
    c.set_loop_count(s, 0);
    const Path& p = scene.paths[static_cast<std::size_t>(i)];
    c.set_position(s, p.x, p.y, p.z);
    c.set_velocity_vector(s, p.vx / 1000.0f, p.vy / 1000.0f, p.vz / 1000.0f);  // per ms
    c.auto_update_position(s, 1);
    c.start(s);
    samples.push_back(s);
  }

  std::vector<float> out(kBlockFrames * 2);
  ModuleRun run;
  const bench::MarkCost mark = marked ? bench::measure_mark_cost() : bench::MarkCost{};
  bench::reset_stand_in_time();
  const auto a = Clock::now();
  for (std::size_t b = 0; b < scene.blocks; ++b) {
    renderer.render(out.data(), kBlockFrames);
    benchmark::DoNotOptimize(out.data());
    const auto t0 = Clock::now();
    khost_advance_ms(50);
    run.ticks_s += seconds_between(t0, Clock::now());
  }
  run.total_s = seconds_between(a, Clock::now());
  if (marked) {
    const bench::StandInTime t = bench::stand_in_time();
    const int ds = static_cast<int>(bench::Owner::DirectSound);
    run.ticks_ds_s = (static_cast<double>(t.stamps[ds]) * bench::ns_per_stamp() -
                      static_cast<double>(t.entries[ds]) * mark.inside) *
                     1e-9;
    run.ticks_s -= static_cast<double>(t.entries[ds]) * (mark.inside + mark.outside) * 1e-9;
    run.ds_calls = static_cast<double>(t.entries[ds]);
  }

  for (H3DSAMPLE s : samples) c.release(s);
  c.activate(0);
  khost_unload_module(module);
  khost_shutdown();
  return run;
}

// The same PCM and paths as plain OpenAL Soft sources.
double render_plain(const Scene& scene) {
  ALCdevice* device = alcLoopbackOpenDeviceSOFT(nullptr);
  if (!device) throw std::runtime_error("no loopback device");
  const ALCint attributes[] = {ALC_FORMAT_CHANNELS_SOFT,
                               ALC_STEREO_SOFT,
                               ALC_FORMAT_TYPE_SOFT,
                               ALC_FLOAT_SOFT,
                               ALC_FREQUENCY,
                               static_cast<ALCint>(kRate),
                               ALC_HRTF_SOFT,
                               scene.hrtf ? ALC_TRUE : ALC_FALSE,
                               ALC_OUTPUT_LIMITER_SOFT,
                               ALC_FALSE,
                               0};
  ALCcontext* context = alcCreateContext(device, attributes);
  if (!context) throw std::runtime_error("no loopback context");
  ALCcontext* previous = alcGetThreadContext();
  alcSetThreadContext(context);
  if (scene.hrtf) {
    ALCint status = ALC_HRTF_DISABLED_SOFT;
    alcGetIntegerv(device, ALC_HRTF_STATUS_SOFT, 1, &status);
    if (status != ALC_HRTF_ENABLED_SOFT) throw std::runtime_error("OpenAL Soft gave no HRTF");
  }
  alDistanceModel(AL_INVERSE_DISTANCE_CLAMPED);
  alSpeedOfSound(343.3f);
  alDopplerFactor(1.0f);
  const ALfloat orientation[6] = {0, 0, -1, 0, 1, 0};
  alListenerfv(AL_ORIENTATION, orientation);

  // The stand-in's sources use the 24-tap sinc resampler; so do these.
  ALint resampler = -1;
  for (ALint i = 0; i < alGetInteger(AL_NUM_RESAMPLERS_SOFT); ++i)
    if (std::strcmp(alGetStringiSOFT(AL_RESAMPLER_NAME_SOFT, i), "23rd order Sinc") == 0)
      resampler = i;

  const auto n = static_cast<std::size_t>(scene.sources);
  std::vector<ALuint> buffers(n), sources(n);
  alGenBuffers(static_cast<ALsizei>(n), buffers.data());
  alGenSources(static_cast<ALsizei>(n), sources.data());
  for (std::size_t i = 0; i < n; ++i) {
    alBufferData(buffers[i], AL_FORMAT_MONO16, scene.pcm[i].data(),
                 static_cast<ALsizei>(scene.pcm[i].size()), static_cast<ALsizei>(kRate));
    const ALuint s = sources[i];
    const Path& p = scene.paths[i];
    alSourcei(s, AL_BUFFER, static_cast<ALint>(buffers[i]));
    alSourcei(s, AL_LOOPING, AL_TRUE);
    if (resampler >= 0) alSourcei(s, AL_SOURCE_RESAMPLER_SOFT, resampler);
    alSourcef(s, AL_REFERENCE_DISTANCE, 1.0f);
    alSourcef(s, AL_MAX_DISTANCE, 200.0f);
    alSourcef(s, AL_ROLLOFF_FACTOR, 1.0f);
    alSource3f(s, AL_DIRECTION, 0, 0, -1);
    alSource3f(s, AL_POSITION, p.x, p.y, -p.z);
    alSource3f(s, AL_VELOCITY, p.vx, p.vy, -p.vz);
  }
  alSourcePlayv(static_cast<ALsizei>(n), sources.data());
  if (alGetError() != AL_NO_ERROR) throw std::runtime_error("OpenAL error in the baseline scene");

  std::vector<float> out(kBlockFrames * 2);
  const auto a = Clock::now();
  for (std::size_t b = 0; b < scene.blocks; ++b) {
    alcRenderSamplesSOFT(device, out.data(), static_cast<ALCsizei>(kBlockFrames));
    benchmark::DoNotOptimize(out.data());
    if (b % 2 == 1) {
      const float t = static_cast<float>(b + 1) * 0.05f;
      for (std::size_t i = 0; i < n; ++i) {
        const Path& p = scene.paths[i];
        alSource3f(sources[i], AL_POSITION, p.x + p.vx * t, p.y + p.vy * t, -(p.z + p.vz * t));
      }
    }
  }
  const auto b = Clock::now();

  alDeleteSources(static_cast<ALsizei>(n), sources.data());
  alDeleteBuffers(static_cast<ALsizei>(n), buffers.data());
  alcSetThreadContext(previous);
  alcDestroyContext(context);
  alcCloseDevice(device);
  return seconds_between(a, b);
}

// Each repetition renders the scene both ways, the order alternating between repetitions; nine
// of them, since the ratio of a pair swings with what else the machine is doing.
void BM_Render(benchmark::State& state) {
  const bool hrtf = state.range(0) != 0;
  const Scene scene(static_cast<int>(state.range(1)), hrtf);
  static int round = 0;
  ModuleRun m, split;
  double plain_s = 0;
  for (auto _ : state) {
    try {
      if (round++ % 2 == 0) {
        m = render_through_module(scene);
        plain_s = render_plain(scene);
      } else {
        plain_s = render_plain(scene);
        m = render_through_module(scene);
      }
      split = render_through_module(scene, true);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    state.SetIterationTime(m.total_s);
  }
  const double module_s = m.total_s;
  const double audio_s = static_cast<double>(scene.blocks * kBlockFrames) / kRate;
  state.counters["sources"] = scene.sources;
  state.counters["audio_s"] = audio_s;
  state.counters["module_s"] = module_s;
  state.counters["plain_s"] = plain_s;
  state.counters["module_to_plain"] = module_s / plain_s;
  state.counters["module_ticks_s"] = m.ticks_s;
  state.counters["stand_in_render_s"] = module_s - m.ticks_s;
  state.counters["ticks_share"] = m.ticks_s / module_s;
  // The ticks' split, from the marked run: the stand-in's DirectSound calls, and the rest
  // (the module and the host stand-in).
  state.counters["ticks_in_ds_standin_s"] = split.ticks_ds_s;
  state.counters["ticks_module_and_host_s"] = split.ticks_s - split.ticks_ds_s;
  state.counters["ds_calls_per_service_tick"] = split.ds_calls / static_cast<double>(scene.blocks);
  state.counters["ds_call_us"] = split.ds_calls > 0 ? split.ticks_ds_s * 1e6 / split.ds_calls : 0;
  state.counters["module_realtime_factor"] = audio_s / module_s;
  state.counters["plain_realtime_factor"] = audio_s / plain_s;
}

// Light against Full HRTF. Each repetition renders the scene through both providers twice,
// in the order light, full, full, light, and keeps each provider's faster render: on a
// shared machine a burst of other work then spoils one render of a pair, not the ratio.
void BM_HrtfProviders(benchmark::State& state) {
  const Scene light(32, true, "Light HRTF");
  const Scene full(32, true, "Full HRTF");
  double light_s = 0, full_s = 0;
  for (auto _ : state) {
    try {
      light_s = render_through_module(light).total_s;
      full_s = render_through_module(full).total_s;
      full_s = std::min(full_s, render_through_module(full).total_s);
      light_s = std::min(light_s, render_through_module(light).total_s);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    state.SetIterationTime(light_s);
  }
  state.counters["sources"] = light.sources;
  state.counters["audio_s"] = static_cast<double>(light.blocks * kBlockFrames) / kRate;
  state.counters["light_s"] = light_s;
  state.counters["full_s"] = full_s;
  state.counters["light_to_full"] = light_s / full_s;
}

}  // namespace

BENCHMARK(BM_HrtfProviders)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_Render)
    ->ArgNames({"hrtf", "sources"})
    ->Args({0, 4})
    ->Args({0, 16})
    ->Args({0, 64})
    ->Args({1, 4})
    ->Args({1, 16})
    ->Args({1, 32})
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
