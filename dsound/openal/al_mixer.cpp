// The mix: what each buffer's AL source is told (the stand-in's own panning, distance, cone
// and Doppler, or OpenAL Soft's for HRTF and multichannel output), deferred settings landing
// together, and the panning and HRTF devices rendered in step and summed.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

#include "dsound/openal/al_core.h"

namespace aldsound::detail {
namespace {

bool same(float a, float b) {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// Each AL call takes OpenAL's locks: what a source already has is not sent again. True when
// sent.
bool tell(ALuint source, ALenum param, float v, float& told) {
  if (same(v, told)) return false;
  told = v;
  alSourcef(source, param, v);
  return true;
}

bool tell(ALuint source, ALenum param, float x, float y, float z, float (&told)[3]) {
  if (same(x, told[0]) && same(y, told[1]) && same(z, told[2])) return false;
  told[0] = x;
  told[1] = y;
  told[2] = z;
  alSource3f(source, param, x, y, z);
  return true;
}

// DirectSound is left-handed, OpenAL right-handed: z flips on the way in.
bool tell(ALuint source, ALenum param, const Vec3& v, float (&told)[3]) {
  return tell(source, param, v.x, v.y, -v.z, told);
}

// When the source gets an update anyway, a pitch that keeps its voice's step changes nothing
// heard and is not sent. Alone it is: an update of its own may not be a no-op.
void tell_pitch(BufferObject& b, float pitch, bool updated) {
  if (updated &&
      openal_1_19::same_step(pitch, b.told.pitch, b.format.nSamplesPerSec, b.device->rate))
    return;
  tell(b.al_source, AL_PITCH, pitch, b.told.pitch);
}

float gain(const BufferObject& b) {
  return b.muted_at_distance ? 0.0f : static_cast<float>(volume_to_gain(b.volume) * b.gain3d);
}

}  // namespace

std::array<AlDevice*, 1 + kHrtfSets> Core::devices() { return {&pan_, &hrtf_[0], &hrtf_[1]}; }

bool Core::busy(const AlDevice& device) const {
  if (!device) return false;
  return std::any_of(buffers_.begin(), buffers_.end(),
                     [&](const BufferObject* b) { return b->device == &device && b->playing; });
}

void Core::render_device(AlDevice& d, float* out, std::size_t frames) {
  if (!d.converter) {
    alcRenderSamplesSOFT(d.device, out, static_cast<ALCsizei>(frames));
    return;
  }
  d.converter->pull(out, frames, [&d](float* in, std::size_t n) {
    alcRenderSamplesSOFT(d.device, in, static_cast<ALCsizei>(n));
  });
}

bool Core::drain_idle(AlDevice& d, float* out, std::size_t frames) {
  // The converter still holds the end of what the device last played: that comes out on
  // time, fed silence, before the device is left alone. Without it, it would come out when
  // the device plays again.
  const std::size_t drain = options_.sample_rate / 10;
  if (!d.converter || d.idle_drained >= drain) return false;
  const auto channels = static_cast<std::size_t>(d.channels);
  // Up to the tenth of a second exactly, whatever the size of the render chunks.
  const std::size_t n = std::min(frames, drain - d.idle_drained);
  d.converter->pull(out, n,
                    [channels](float* in, std::size_t k) { std::fill_n(in, k * channels, 0.0f); });
  std::fill(out + n * channels, out + frames * channels, 0.0f);
  d.idle_drained += n;
  return true;
}

void Core::set_layout(Layout layout) {
  if (alc_channels(layout) != alc_channels(active_layout_)) {
    const auto attributes = device_attributes(options_.sample_rate, alc_channels(layout), -1);
    if (!alcResetDeviceSOFT(pan_.device, attributes.data())) {
      std::fprintf(stderr, "aldsound: could not switch the output layout; keeping the old one\n");
      return;
    }
    pan_.channels = channel_count(layout);
  }
  if (layout == active_layout_) return;
  active_layout_ = layout;
  // Whether the stand-in pans a buffer itself depends on the layout.
  for (BufferObject* b : buffers_) b->mark_unpushed(kPushAll);
}

void Core::push_listener(AlDevice& device) {
  if (!device) return;
  ContextScope scope(device.context);
  // OpenAL's listener stays at its origin: the stand-in places every source relative to the
  // listener itself and works out Doppler itself.
  alListenerf(AL_GAIN, volume_to_gain(master_volume_));
  alDistanceModel(AL_INVERSE_DISTANCE_CLAMPED);
}

void Core::push_source(BufferObject& b) {
  if (!b.device) return;
  ContextScope scope(b.device->context);
  b.unpushed = kPushAll;
  push_source_here(b);
}

bool Core::pans_itself(const BufferObject& b) const {
  return !b.hrtf && (active_layout_ == Layout::Stereo || active_layout_ == Layout::Headphones);
}

void Core::push_source_here(BufferObject& b) {
  const unsigned what = b.unpushed;
  b.unpushed = 0;
  if (what & kPushAll) b.told = BufferObject::untold();
  const ALuint s = b.al_source;
  const Buffer3DParams& p = b.settings.applied;
  const auto rate = static_cast<double>(b.format.nSamplesPerSec);
  if (!b.is3d() || p.mode == ds::DS3DMODE_DISABLE) {
    if (!(what & kPushAll)) return;  // position and velocity do not matter to it
    b.gain3d = 1.0;
    b.doppler_shift = 1.0;
    alSourcef(s, AL_GAIN, gain(b));
    alSourcef(s, AL_PITCH, static_cast<float>(b.frequency / rate));
    // Heard from inside the head: no panning, attenuation or Doppler.
    alSourcei(s, AL_SOURCE_RELATIVE, AL_TRUE);
    alSource3f(s, AL_POSITION, 0, 0, 0);
    alSource3f(s, AL_VELOCITY, 0, 0, 0);
    alSource3f(s, AL_DIRECTION, 0, 0, 0);
    alSourcef(s, AL_ROLLOFF_FACTOR, 0);
    alSourcef(s, AL_DOPPLER_FACTOR, 0);
    alSourcef(s, AL_MAX_GAIN, 1);
    return;
  }
  // A placed buffer's gain, pitch and direction depend on both ends: whatever moved, all three
  // are worked out again. Doppler is always the stand-in's, so that it stays within
  // DirectSound's frequency range (OpenAL's is unbounded at the speed of sound).
  const ListenerParams& l = listener_.applied;
  const Geometry g = geometry(p, l, listener_axes_now());
  bool updated = false;  // whether OpenAL gets an update of the source in this push
  const double heard = heard_frequency(b.frequency, p, l, g);
  b.doppler_shift = heard / b.frequency;
  if (pans_itself(b)) {
    const StereoPan placed = stereo_pan(g);
    b.gain3d = distance_gain(p, l.rolloff_factor, g.distance) * cone_gain(p, g) * placed.gain;
    if (what & kPushAll) {
      alSourcei(s, AL_SOURCE_RELATIVE, AL_TRUE);
      alSource3f(s, AL_VELOCITY, 0, 0, 0);
      alSource3f(s, AL_DIRECTION, 0, 0, 0);
      alSourcef(s, AL_ROLLOFF_FACTOR, 0);
      alSourcef(s, AL_DOPPLER_FACTOR, 0);
      // The pan's level makeup goes above 1 in the middle.
      alSourcef(s, AL_MAX_GAIN, 2);
    }
    updated = tell(s, AL_POSITION, placed.x, 0, -placed.z, b.told.position);
  } else {
    b.gain3d = 1.0;
    if (what & kPushAll) {
      alSourcei(s, AL_SOURCE_RELATIVE, AL_TRUE);
      alSource3f(s, AL_VELOCITY, 0, 0, 0);
      alSourcef(s, AL_CONE_INNER_ANGLE, static_cast<float>(p.cone_inside));
      alSourcef(s, AL_CONE_OUTER_ANGLE, static_cast<float>(p.cone_outside));
      alSourcef(s, AL_CONE_OUTER_GAIN, volume_to_gain(p.cone_outside_volume));
      alSourcef(s, AL_REFERENCE_DISTANCE, p.min_distance);
      // OpenAL takes finite distances only; beyond float range is as far as it gets.
      alSourcef(s, AL_MAX_DISTANCE, std::min(p.max_distance, std::numeric_limits<float>::max()));
      alSourcef(s, AL_ROLLOFF_FACTOR, l.rolloff_factor);
      alSourcef(s, AL_DOPPLER_FACTOR, 0);
      alSourcef(s, AL_MAX_GAIN, 1);
    }
    updated = tell(s, AL_POSITION, listener_relative(p, g), b.told.position);
    updated |= tell(s, AL_DIRECTION, listener_relative_aim(p, g), b.told.direction);
  }
  updated |= tell(s, AL_GAIN, gain(b), b.told.gain);
  tell_pitch(b, static_cast<float>(heard / rate), updated);
}

const Axes& Core::listener_axes_now() {
  const ListenerParams& l = listener_.applied;
  // Bit for bit: a -0 in front or top can change the sign of a zero in the axes.
  const auto same3 = [](const Vec3& a, const Vec3& b) {
    return same(a.x, b.x) && same(a.y, b.y) && same(a.z, b.z);
  };
  if (!same3(l.front, axes_front_) || !same3(l.top, axes_top_)) {
    axes_ = listener_axes(l);
    axes_front_ = l.front;
    axes_top_ = l.top;
  }
  return axes_;
}

void Core::push_unpushed() {
  if (!listener_unpushed_ && !sources_unpushed_) return;
  // Only what moved (or was made) since the last block can have crossed a maximum distance.
  update_distance_mutes(listener_unpushed_);
  if (listener_unpushed_) {
    listener_unpushed_ = false;
    for (AlDevice* d : devices()) push_listener(*d);
    const bool rolloff = listener_.applied.rolloff_factor != pushed_rolloff_;
    pushed_rolloff_ = listener_.applied.rolloff_factor;
    // Every placed buffer's gain and pitch follow the listener.
    for (BufferObject* b : buffers_) b->mark_unpushed(rolloff ? kPushAll : kPushPosition);
  }
  if (!sources_unpushed_) return;
  sources_unpushed_ = false;
  for (AlDevice* d : devices()) {
    if (!*d) continue;
    std::optional<ContextScope> scope;  // one switch per device, and none if nothing changed
    for (BufferObject* b : buffers_) {
      if (b->device != d || b->unpushed == 0) continue;
      if (!scope) {
        scope.emplace(d->context);
        alDeferUpdatesSOFT();  // one update per source however many properties it got
      }
      push_source_here(*b);
    }
    if (scope) alProcessUpdatesSOFT();
  }
}

void Core::refresh_cursors() {
  for (AlDevice* d : devices()) {
    if (!*d) continue;
    std::optional<ContextScope> scope;
    for (BufferObject* b : buffers_) {
      if (b->device != d || !b->playing || b->cursor_epoch == render_epoch_) continue;
      if (!scope) scope.emplace(d->context);
      b->read_cursor();
    }
  }
}

void Core::commit() {
  // Held settings of the listener and every buffer land in the same mix: all are pushed
  // together before the next render block.
  if (listener_.commit()) listener_unpushed_ = true;
  for (BufferObject* b : buffers_) {
    if (b->settings.commit()) b->mark_unpushed(kPushAll);
  }
}

void Core::update_distance_mutes(bool listener_moved) {
  for (BufferObject* b : buffers_) {
    if (!b->device || !b->is3d() || !(b->flags & ds::DSBCAPS_MUTE3DATMAXDISTANCE)) continue;
    if (!listener_moved && b->unpushed == 0 && b->mute_known) continue;
    b->mute_known = true;
    const Buffer3DParams& p = b->settings.applied;
    const bool muted =
        p.mode != ds::DS3DMODE_DISABLE && distance(p, listener_.applied) > p.max_distance;
    if (muted != b->muted_at_distance) {
      b->muted_at_distance = muted;
      ContextScope scope(b->device->context);
      tell(b->al_source, AL_GAIN, gain(*b), b->told.gain);
    }
  }
}

void Core::render_locked(float* out, std::size_t frames) {
  const int channels = pan_.channels;
  hrtf_scratch_.resize(kChunkFrames * 2);
  push_unpushed();
  ++render_epoch_;  // every cached cursor is behind from here on
  // A device with nothing playing would mix silence at its full fixed cost (an HRTF
  // device's ambisonic decode): it is left out until one of its buffers_ plays.
  const auto all = devices();
  std::array<bool, 1 + kHrtfSets> playing{};  // as devices() orders them
  for (std::size_t i = 0; i < all.size(); ++i) {
    playing[i] = busy(*all[i]);
    if (playing[i]) all[i]->idle_drained = 0;
  }
  devices_mixed_ = static_cast<int>(std::count(playing.begin(), playing.end(), true));
  while (frames > 0) {
    const std::size_t n = std::min(frames, kChunkFrames);
    // The devices that play advance by the same time, so their sources stay in step.
    if (playing[0])
      render_device(pan_, out, n);
    else if (!drain_idle(pan_, out, n))
      std::fill_n(out, n * static_cast<std::size_t>(channels), 0.0f);
    for (std::size_t d = 0; d < kHrtfSets; ++d) {
      if (playing[1 + d])
        render_device(hrtf_[d], hrtf_scratch_.data(), n);
      else if (!drain_idle(hrtf_[d], hrtf_scratch_.data(), n))
        continue;
      for (std::size_t i = 0; i < n; ++i) {
        const float l = hrtf_scratch_[2 * i];
        const float r = hrtf_scratch_[2 * i + 1];
        float* frame = out + i * static_cast<std::size_t>(channels);
        if (channels == 1) {
          frame[0] += 0.5f * (l + r);
        } else {
          frame[0] += l;
          frame[1] += r;
        }
      }
    }
    out += n * static_cast<std::size_t>(channels);
    frames -= n;
  }
}

void Core::begin_offline_render(std::size_t frames) {
  if (!layout_fixed_) {
    set_layout(wanted_layout());
    layout_fixed_ = true;
  }
  lead_frames_ = std::max(lead_frames_, frames);
}

std::size_t Core::write_lead_bytes(const BufferObject& b) const {
  const double step = b.frequency * b.doppler_shift / options_.sample_rate;
  const auto frames =
      static_cast<std::size_t>(std::ceil(2.0 * step * lead_frames_)) + kResamplerLookAhead;
  const std::size_t cap = b.bytes - b.align();
  return std::min(frames * b.align(), cap);
}

}  // namespace aldsound::detail
