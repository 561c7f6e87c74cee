// What k3dplay's render of a scene would cost as plain OpenAL Soft: the scene's sounds played
// by sources of a loopback device made as the OpenAL DirectSound makes its own (same format,
// the same resampler, HRTF set and no limiter), moved along their paths every block, the mix
// written to a 16-bit WAV. No module, host or DirectSound. scripts/bench-k3dplay runs it
// beside k3dplay on the same scenes.
//
//   k3d_plain_render SCENE -o OUT.wav [--provider pan|light|full] [--block-ms N]
//
// It takes the scenes that benchmark makes: looping sources on paths, a still listener at the
// origin facing ahead, 48000 Hz stereo.
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "dsound/openal/al_device.h"
#include "dsound/openal/al_spatial.h"
#include "tools/k3dplay/scene.h"

namespace {

namespace al = aldsound::detail;
using k3dplay::Path;
using k3dplay::Vec;

// Device mixing, the WAV header and the time-to-frame arithmetic share this rate, so the output
// plays at the right speed only while they agree.
constexpr unsigned kRate = 48000;

struct Args {
  std::string scene, out, provider = "pan";
  unsigned block_ms = 5;
};

// Options may come in any order; the one bare argument is the scene and a second is refused. Bad
// input throws, including a non-numeric block length through std::stoul, and main reports it.
Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    // Captures i by reference, so taking a value also moves the loop past it.
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(k + " needs a value");
      return argv[++i];
    };
    if (k == "-o")
      a.out = value();
    else if (k == "--provider")
      a.provider = value();
    else if (k == "--block-ms")
      a.block_ms = static_cast<unsigned>(std::stoul(value()));
    else if (a.scene.empty())
      a.scene = k;
    else
      throw std::runtime_error("unexpected argument " + k);
  }
  // A zero block length is refused because render's clock would never advance and its loop would
  // not end.
  if (a.scene.empty() || a.out.empty() || a.block_ms == 0)
    throw std::runtime_error(
        "usage: k3d_plain_render SCENE -o OUT.wav [--provider pan|light|full]");
  if (a.provider != "pan" && a.provider != "light" && a.provider != "full")
    throw std::runtime_error("--provider: pan, light or full");
  return a;
}

// A path followed forwards, the segment kept from one block to the next.
struct Follower {
  // Borrowed from the loaded scene; null for a source without a path, which render then never
  // moves.
  const Path* path = nullptr;
  // Index of the key that ends the current segment. It only grows, so calls must come with
  // non-decreasing t.
  std::size_t next = 1;
  // Interpolates linearly between keys and holds the end positions, with zero velocity, outside
  // them. With x = 0 at t = 0 and x = 4 at t = 2, t = 0.5 gives x = 1 and velocity 2. Needs at
  // least one key; a single key is handled by the two early returns.
  void at(double t, Vec& position, Vec& velocity) {
    const auto& k = path->keys;
    velocity = {};
    if (t <= k.front().t) {
      position = k.front().position;
      return;
    }
    if (t >= k.back().t) {
      position = k.back().position;
      return;
    }
    while (k[next].t <= t) ++next;
    // Here a.t <= t < b.t, so the divisions below are never by zero, even when two keys share a
    // time. The search needs no bounds check because t is before the last key.
    const auto& a = k[next - 1];
    const auto& b = k[next];
    position = a.position + (b.position - a.position) * ((t - a.t) / (b.t - a.t));
    velocity = (b.position - a.position) * (1.0 / (b.t - a.t));
  }
};

void render(const Args& args) {
  const k3dplay::Scene scene = k3dplay::load_scene(args.scene);
  al::setup_openal_once();
  al::AlDevice device;
  std::string why;
  const bool hrtf = args.provider != "pan";
  const std::string set =
      hrtf ? al::hrtf_set_name(args.provider == "light" ? al::HrtfSet::Light : al::HrtfSet::Full,
                               kRate)
           : "";
  if (!al::open_loopback(device, kRate, aldsound::Layout::Stereo, hrtf ? set.c_str() : nullptr,
                         &why))
    throw std::runtime_error(why);
  // The al* calls below act on this thread's context, so this must precede them.
  alcSetThreadContext(device.context);
  if (args.provider == "light") device.resampler = al::resampler_of({"11th order Sinc"});
  alDistanceModel(AL_INVERSE_DISTANCE_CLAMPED);
  alSpeedOfSound(al::kSpeedOfSound);

  const std::size_t n = scene.sources.size();
  std::vector<ALuint> buffers(n), sources(n);
  std::vector<Follower> paths(n);
  alGenBuffers(static_cast<ALsizei>(n), buffers.data());
  alGenSources(static_cast<ALsizei>(n), sources.data());
  for (std::size_t i = 0; i < n; ++i) {
    const k3dplay::Source& src = scene.sources[i];
    const k3dplay::Pcm pcm = src.sound.load();
    // OpenAL copies the samples, so pcm may go at the end of each iteration.
    alBufferData(buffers[i], pcm.bits == 8 ? AL_FORMAT_MONO8 : AL_FORMAT_MONO16, pcm.bytes.data(),
                 static_cast<ALsizei>(pcm.bytes.size()), static_cast<ALsizei>(pcm.rate));
    const ALuint s = sources[i];
    alSourcei(s, AL_BUFFER, static_cast<ALint>(buffers[i]));
    alSourcei(s, AL_LOOPING, src.loop_count == 0 ? AL_TRUE : AL_FALSE);
    if (device.resampler >= 0) alSourcei(s, AL_SOURCE_RESAMPLER_SOFT, device.resampler);
    // Under the clamped inverse model with the default rolloff, gain is reference / distance: a
    // minimum of 2 heard at 8 gives 0.25.
    alSourcef(s, AL_REFERENCE_DISTANCE, static_cast<float>(src.min_distance));
    alSourcef(s, AL_MAX_DISTANCE, static_cast<float>(src.max_distance));
    if (src.motion.path) paths[i].path = &*src.motion.path;
  }
  // OpenAL keeps the first error until it is read, so one check covers the whole setup.
  if (alGetError() != AL_NO_ERROR) throw std::runtime_error("OpenAL refused the scene's sources");

  SF_INFO info{};
  info.samplerate = static_cast<int>(kRate);
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* out = sf_open(args.out.c_str(), SFM_WRITE, &info);
  if (!out) throw std::runtime_error(args.out + ": " + sf_strerror(nullptr));

  const auto total = static_cast<std::size_t>(std::llround(scene.duration * kRate));
  const std::int64_t block_us = std::int64_t{args.block_ms} * 1000;
  std::vector<float> mix;
  std::vector<short> pcm;
  bool started = false;
  std::size_t done = 0;
  for (std::int64_t t_us = 0; done < total; t_us += block_us) {
    const double t = static_cast<double>(t_us) / 1e6;
    // Holds back the moves until alProcessUpdatesSOFT, so all sources change together.
    alDeferUpdatesSOFT();
    for (std::size_t i = 0; i < n; ++i) {
      if (!paths[i].path) continue;
      Vec p, v;
      paths[i].at(t, p, v);
      // DirectSound's axes to OpenAL's: z flips.
      alSource3f(sources[i], AL_POSITION, static_cast<float>(p.x), static_cast<float>(p.y),
                 static_cast<float>(-p.z));
      alSource3f(sources[i], AL_VELOCITY, static_cast<float>(v.x), static_cast<float>(v.y),
                 static_cast<float>(-v.z));
    }
    alProcessUpdatesSOFT();
    // Playback starts only after the first positions are applied, so no source is heard from its
    // default place.
    if (!started) {
      alSourcePlayv(static_cast<ALsizei>(n), sources.data());
      started = true;
    }
    // The end comes from absolute time, and the last block is cut to fit: 500 frames at 5 ms
    // render as 240, 240 and 20.
    const auto end =
        std::min<std::size_t>(total, static_cast<std::size_t>((t_us + block_us) * kRate / 1000000));
    const std::size_t frames = end - done;
    mix.resize(frames * 2);
    pcm.resize(frames * 2);
    // A loopback device advances only by the frames requested here, so rendering isn't tied to
    // real time.
    alcRenderSamplesSOFT(device.device, mix.data(), static_cast<ALCsizei>(frames));
    for (std::size_t k = 0; k < mix.size(); ++k) pcm[k] = al::to_pcm16(mix[k]);
    sf_writef_short(out, pcm.data(), static_cast<sf_count_t>(frames));
    done = end;
  }
  sf_close(out);
  // Sources go first, since OpenAL refuses to delete a buffer still attached to one.
  alDeleteSources(static_cast<ALsizei>(n), sources.data());
  alDeleteBuffers(static_cast<ALsizei>(n), buffers.data());
  alcSetThreadContext(nullptr);
  al::close_device(device);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    render(parse(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "k3d_plain_render: %s\n", e.what());
    return 1;
  }
  return 0;
}
