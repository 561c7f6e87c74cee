// Live output: a pump thread renders blocks and queues them on a streaming source of an
// OpenAL output device. The mix is made at the device's own rate unless another was asked
// for; a device that then runs at another rate gets the mix through libsoxr, so OpenAL's
// own resampler (linear by default) never converts it.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "dsound/openal/al_core.h"

namespace aldsound::detail {

std::unique_ptr<LiveOutput> open_live_output(const Options& options) {
  setup_openal_once();  // before the first device, so the configuration is ours
  auto out = std::make_unique<LiveOutput>();
  const std::string& name = options.device;
  out->device = alcOpenDevice(name.empty() ? nullptr : name.c_str());
  if (!out->device && !name.empty())
    throw Error("aldsound: cannot open the output device \"" + name + "\"");
  if (!out->device)
    throw Error(
        "aldsound: live mode needs an audio output, and OpenAL's default device "
        "could not be opened (no sound device?)");
  const ALCint asked[] = {ALC_FREQUENCY, static_cast<ALCint>(options.sample_rate), 0};
  out->context = alcCreateContext(out->device, options.sample_rate ? asked : nullptr);
  if (!out->context) {
    alcCloseDevice(out->device);
    throw Error("aldsound: could not create a context on OpenAL's output device");
  }
  ALCint rate = 0;
  alcGetIntegerv(out->device, ALC_FREQUENCY, 1, &rate);
  out->rate = rate > 0 ? static_cast<unsigned>(rate) : 0;
  const ALCchar* called = alcGetString(out->device, ALC_ALL_DEVICES_SPECIFIER);
  out->name = called ? called : name;
  if (out->rate == 0) {
    close_live_output(*out);
    throw Error("aldsound: OpenAL's output device does not say its rate");
  }
  return out;
}

void close_live_output(LiveOutput& out) {
  if (alcGetThreadContext() == out.context) alcSetThreadContext(nullptr);
  if (out.context) alcDestroyContext(out.context);
  if (out.device) alcCloseDevice(out.device);
  out.context = nullptr;
  out.device = nullptr;
}

}  // namespace aldsound::detail

namespace aldsound {

unsigned output_device_rate(const std::string& device) {
  Options o;
  o.sample_rate = 0;
  o.device = device;
  try {
    auto out = detail::open_live_output(o);
    const unsigned rate = out->rate;
    detail::close_live_output(*out);
    return rate;
  } catch (const Error&) {
    return 0;
  }
}

}  // namespace aldsound

namespace aldsound::detail {

void Core::start_live(std::unique_ptr<LiveOutput> out) {
  {
    ContextScope scope(out->context);
    alGenSources(1, &out->source);
    alSourcei(out->source, AL_SOURCE_RELATIVE, AL_TRUE);
    alSourcei(out->source, AL_DIRECT_CHANNELS_SOFT, AL_TRUE);
    // Only ever used if libsoxr could not take a new layout (below).
    const ALint best = resampler_of({"23rd order Sinc", "11th order Sinc"});
    if (best >= 0) alSourcei(out->source, AL_SOURCE_RESAMPLER_SOFT, best);
    out->buffers.resize(4);
    alGenBuffers(static_cast<ALsizei>(out->buffers.size()), out->buffers.data());
    out->idle = out->buffers;
  }
  out->block_frames = out->rate / 50;  // 20 ms of the device's; four of them queued
  // The largest render request: a block, or what the converter asks for one.
  lead_frames_ = (out->block_frames * options_.sample_rate + out->rate - 1) / out->rate;
  out->layout = active_layout_;
  if (out->rate != options_.sample_rate) {
    try {
      out->converter =
          std::make_unique<RateConverter>(options_.sample_rate, out->rate, pan_.channels);
    } catch (...) {
      {
        ContextScope scope(out->context);
        alDeleteSources(1, &out->source);
        alDeleteBuffers(static_cast<ALsizei>(out->buffers.size()), out->buffers.data());
      }
      close_live_output(*out);
      throw;
    }
  }
  live_ = std::move(out);
  live_->thread = std::thread([this] {
    std::unique_lock lock(mutex_);
    while (!live_->stop) {
      pump_live();
      live_->wake.wait_for(lock, std::chrono::milliseconds(5));
    }
  });
}

LiveRates Core::live_rates() const {
  if (!live_) return {};
  return {live_->name, live_->rate, options_.sample_rate, live_->converter != nullptr};
}

void Core::pump_live() {
  LiveOutput& out = *live_;
  ContextScope scope(out.context);
  const Layout want = wanted_layout();
  if (want != active_layout_) {
    set_layout(want);
  }
  if (out.layout != active_layout_) {
    // Queued buffers must share a format: start the stream over in the new layout.
    alSourceStop(out.source);
    alSourcei(out.source, AL_BUFFER, 0);
    out.idle = out.buffers;
    out.layout = active_layout_;
    if (out.converter) {
      try {
        out.converter =
            std::make_unique<RateConverter>(options_.sample_rate, out.rate, pan_.channels);
      } catch (const Error& e) {
        std::fprintf(stderr, "%s; OpenAL converts the stream\n", e.what());
        out.converter.reset();
      }
    }
  }
  ALint processed = 0;
  alGetSourcei(out.source, AL_BUFFERS_PROCESSED, &processed);
  while (processed-- > 0) {
    ALuint done = 0;
    alSourceUnqueueBuffers(out.source, 1, &done);
    out.idle.push_back(done);
  }
  const auto channels = static_cast<std::size_t>(pan_.channels);
  out.mix.resize(out.block_frames * channels);
  out.pcm.resize(out.mix.size());
  for (ALuint buffer : out.idle) {
    if (out.converter) {
      out.converter->pull(out.mix.data(), out.block_frames,
                          [this](float* in, std::size_t n) { render_locked(in, n); });
    } else {
      render_locked(out.mix.data(), out.block_frames);
    }
    std::transform(out.mix.begin(), out.mix.end(), out.pcm.begin(), to_pcm16);
    alBufferData(buffer, stream_format(active_layout_), out.pcm.data(),
                 static_cast<ALsizei>(out.pcm.size() * sizeof(std::int16_t)),
                 static_cast<ALsizei>(out.converter ? out.rate : options_.sample_rate));
    alSourceQueueBuffers(out.source, 1, &buffer);
  }
  out.idle.clear();
  ALint state = AL_STOPPED;
  alGetSourcei(out.source, AL_SOURCE_STATE, &state);
  if (state != AL_PLAYING) alSourcePlay(out.source);
}

void Core::stop_live(std::unique_lock<std::mutex>& lock) {
  if (!live_) return;
  live_->stop = true;
  live_->wake.notify_all();
  lock.unlock();
  if (live_->thread.joinable()) live_->thread.join();
  lock.lock();
  {
    ContextScope scope(live_->context);
    alSourceStop(live_->source);
    alSourcei(live_->source, AL_BUFFER, 0);
    alDeleteSources(1, &live_->source);
    alDeleteBuffers(static_cast<ALsizei>(live_->buffers.size()), live_->buffers.data());
  }
  close_live_output(*live_);
  live_.reset();
}

}  // namespace aldsound::detail
