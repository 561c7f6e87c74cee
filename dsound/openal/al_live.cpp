// Live output: a pump thread renders blocks and queues them on a streaming source of an
// OpenAL output device.
#include <algorithm>
#include <chrono>

#include "dsound/openal/al_core.h"

namespace aldsound::detail {

void Core::start_live() {
  auto out = std::make_unique<LiveOutput>();
  const std::string& name = options_.device;
  out->device = alcOpenDevice(name.empty() ? nullptr : name.c_str());
  if (!out->device && !name.empty())
    throw Error("aldsound: cannot open the output device \"" + name + "\"");
  if (!out->device)
    throw Error("aldsound: live mode needs an audio output, and OpenAL's default device "
                "could not be opened (no sound device?)");
  out->context = alcCreateContext(out->device, nullptr);
  if (!out->context) {
    alcCloseDevice(out->device);
    throw Error("aldsound: could not create a context on OpenAL's default device");
  }
  {
    ContextScope scope(out->context);
    alGenSources(1, &out->source);
    alSourcei(out->source, AL_SOURCE_RELATIVE, AL_TRUE);
    alSourcei(out->source, AL_DIRECT_CHANNELS_SOFT, AL_TRUE);
    out->buffers.resize(4);
    alGenBuffers(static_cast<ALsizei>(out->buffers.size()), out->buffers.data());
    out->idle = out->buffers;
  }
  out->block_frames = options_.sample_rate / 50;  // 20 ms; four of them queued
  lead_frames_ = out->block_frames;
  out->layout = active_layout_;
  live_ = std::move(out);
  live_->thread = std::thread([this] {
    std::unique_lock lock(mutex_);
    while (!live_->stop) {
      pump_live();
      live_->wake.wait_for(lock, std::chrono::milliseconds(5));
    }
  });
}

void Core::pump_live() {
  LiveOutput& out = *live_;
  ContextScope scope(out.context);
  const Layout want = wanted_layout();
  if (want != active_layout_) {
    set_layout(want);
  }
  if (out.layout != active_layout_) {
    // Queued buffers_ must share a format: start the stream over in the new layout.
    alSourceStop(out.source);
    alSourcei(out.source, AL_BUFFER, 0);
    out.idle = out.buffers;
    out.layout = active_layout_;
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
    render_locked(out.mix.data(), out.block_frames);
    std::transform(out.mix.begin(), out.mix.end(), out.pcm.begin(), to_pcm16);
    alBufferData(buffer, stream_format(active_layout_), out.pcm.data(),
                 static_cast<ALsizei>(out.pcm.size() * sizeof(std::int16_t)),
                 static_cast<ALsizei>(options_.sample_rate));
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
  if (alcGetThreadContext() == live_->context) alcSetThreadContext(nullptr);
  alcDestroyContext(live_->context);
  alcCloseDevice(live_->device);
  live_.reset();
}

}  // namespace aldsound::detail
