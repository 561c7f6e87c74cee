/*
 * Turns a scene into sound, either offline into a Render or live on the output device. Both routes
 * build a Stage, which opens the renderer, starts the host, activates a provider and makes the
 * Driver that applies the scene. Offline, size_render fixes the length and the summary's steps
 * before render_blocks loops over callback, render, metering and clock advance; the replay uses
 * those two as well, with its own callback. Live play has no loop over frames: it applies the
 * scene at the real clock's time and sleeps between turns.
 */
#include "tools/k3dplay/render_loop.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include "host/k3d_client.h"
#include "host/k3dhost.h"
#include "tools/k3dplay/driver.h"
#include "tools/k3dplay/host_session.h"
#include "tools/k3dplay/motion_keys.h"
#include "tools/k3dplay/providers.h"

namespace k3dplay {

namespace {

// Stage initialises `speakers` first, so options refused here stop the run before a renderer is
// opened.
Speakers checked_speakers(const Scene& scene, const RunOptions& o) {
  check_options(o);
  return speakers_of(scene, o.speakers);
}

RunOptions with_scene_hrtf(RunOptions o, const Scene& scene) {
  if (o.hrtf.empty()) o.hrtf = scene.hrtf.string();
  return o;
}

// What rendering and playing a scene both stand on, made in this order and undone in reverse.
struct Stage {
  Stage(const Scene& scene, const RunOptions& options, aldsound::Mode mode)
      : speakers(checked_speakers(scene, options)),
        renderer(open_renderer(with_scene_hrtf(options, scene), speakers, mode)),
        host(renderer, mode == aldsound::Mode::Live ? KHOST_CLOCK_REAL : KHOST_CLOCK_VIRTUAL,
             options.module),
        client(find_provider(options.provider)),
        active(client, scene.mute_at_max),
        driver(scene, client, options, speakers) {}
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  // Members are built in the order they are declared here, whatever the constructor's list says.
  // The renderer takes the speakers, the host takes the renderer, and find_provider looks through
  // the module the host has loaded, so a line cannot be moved above what it needs.
  const Speakers speakers;
  aldsound::Renderer renderer;
  HostSession host;
  K3DClient client;
  ActiveProvider active;
  Driver driver;
};

// A render's summary before its first block: what it is of, its tracks named, and how fine
// its track points and level windows are.
Render start_render(const Scene& scene, const RunOptions& options, Stage& stage) {
  Render r;
  r.rate = options.rate;
  r.channels = stage.renderer.channels();
  r.speakers = stage.speakers;
  r.provider = stage.client.name();
  r.speaker_type = stage.client.speaker_type();
  r.listener.name = "listener";
  r.listener.front = scene.listener.front;
  for (const Source& s : scene.sources) {
    Track t;
    t.name = s.name;
    t.front = s.motion.front;
    t.cone = s.cone;
    r.sources.push_back(std::move(t));
  }
  // Has to come after `channels` is set, which it uses to reserve the samples, and before the
  // reserve below, since it may widen track_step.
  size_render(r, scene.duration, options);
  // Room for every track point at once: they are recorded as the render goes.
  const auto points = static_cast<std::size_t>(scene.duration / r.track_step) + 2;
  const auto reserve = [points](Track& t) {
    t.points.reserve(points);
    t.held.reserve(points);
    t.playing.reserve(points);
  };
  reserve(r.listener);
  for (Track& t : r.sources) reserve(t);
  return r;
}

// What `play -v` says of the output: the device's rate, the mix's, and what converts where.
std::string output_text(const aldsound::Renderer& r, bool rate_asked) {
  const aldsound::LiveRates live = r.live_rates();
  const std::string hz = " Hz";
  std::string s = "output \"" + live.device + "\" runs at " + std::to_string(live.device_rate) +
                  hz + "; mixing at " + std::to_string(live.mix_rate) + hz +
                  (rate_asked ? " (--rate)" : " (the device's rate)");
  s += live.converted ? ", converted to " + std::to_string(live.device_rate) + hz +
                            " by libsoxr (flat to 0.9 of the lower Nyquist frequency)"
                      : ", sent as mixed";
  if (r.hrtf_rate() != live.mix_rate)
    s += "; HRTF sources mixed at " + std::to_string(r.hrtf_rate()) + hz + " and converted to " +
         std::to_string(live.mix_rate) + hz + " by libsoxr";
  return s;
}

}  // namespace

// A window of 0 frames is raised to 1: add would otherwise take 0 frames a turn for ever and
// divide by zero.
LevelMeter::LevelMeter(std::size_t channels, std::size_t window_frames)
    : channels_(channels),
      window_frames_(std::max<std::size_t>(1, window_frames)),
      sum_(channels, 0.0),
      power_(channels) {}

// Cuts the block at window ends and carries an unfinished window over in sum_ and in_window_. With
// windows of 4 frames and blocks of 3, the first block leaves 3 frames waiting; the second gives 1
// to close that window and 2 to open the next.
void LevelMeter::add(const float* block, std::size_t frames) {
  // A channel at a time up to the window's end: the same sums in the same order.
  for (std::size_t i = 0; i < frames;) {
    const std::size_t n = std::min(frames - i, window_frames_ - in_window_);
    for (std::size_t ch = 0; ch < channels_; ++ch) {
      double sum = sum_[ch];
      for (std::size_t j = i; j < i + n; ++j) {
        const double x = block[j * channels_ + ch];
        sum += x * x;
      }
      sum_[ch] = sum;
    }
    i += n;
    in_window_ += n;
    if (in_window_ == window_frames_) {
      for (std::size_t ch = 0; ch < channels_; ++ch) {
        power_[ch].push_back(sum_[ch] / static_cast<double>(window_frames_));
        sum_[ch] = 0;
      }
      in_window_ = 0;
    }
  }
}

std::vector<std::vector<double>> LevelMeter::take() {
  std::vector<std::vector<double>> out(channels_);
  out.swap(power_);
  std::fill(sum_.begin(), sum_.end(), 0.0);
  in_window_ = 0;
  return out;
}

void size_render(Render& r, double seconds, const RunOptions& options) {
  r.frame_count = static_cast<std::size_t>(std::llround(seconds * options.rate));
  if (options.keep_samples) r.samples.reserve(r.frame_count * static_cast<std::size_t>(r.channels));
  // A render of 400 s gives 400 / 4000 = 0.1 s, which replaces both the 0.02 s track step and the
  // 0.05 s window. One of 100 s gives 0.025 s and widens the track step alone.
  const double summary_step = std::max(0.0, seconds / kSummaryPoints);
  r.track_step = std::max(r.track_step, summary_step);
  r.levels.window = std::max(r.levels.window, summary_step);
}

void render_blocks(aldsound::Renderer& renderer, const RunOptions& options, std::int64_t block_us,
                   Render& r, const std::function<void(std::int64_t)>& due) {
  const std::size_t total = r.frame_count;
  const auto channels = static_cast<std::size_t>(r.channels);
  LevelMeter meter(channels, static_cast<std::size_t>(
                                 std::max(1.0, std::round(r.levels.window * options.rate))));
  std::vector<float> block;
  std::size_t done = 0;
  for (std::int64_t t = 0; done < total; t += block_us) {
    due(t);
    // Frame counts come from the block's end time, so rates that do not divide into whole
    // frames per block do not drift.
    const auto end = std::min<std::size_t>(
        total, static_cast<std::size_t>((t + block_us) * static_cast<std::int64_t>(options.rate) /
                                        1000000));
    // At 44100 Hz a 5 ms block is 220.5 frames: the ends fall at 220 and 441, so the blocks take
    // 220 and 221. The last block is cut at `total`.
    const std::size_t n = end - done;
    block.resize(n * channels);
    renderer.render(block.data(), n);
    meter.add(block.data(), n);
    if (options.sink) options.sink(block.data(), n);
    if (options.keep_samples) r.samples.insert(r.samples.end(), block.begin(), block.end());
    done = end;
    // Comes after the render, so what the module's timers do here is heard from the next block on.
    // The clock moves by a whole block even when the last one was cut short.
    khost_advance_us(static_cast<std::uint64_t>(block_us));
    if (options.progress) options.progress(static_cast<double>(done) / static_cast<double>(total));
  }
  r.levels.power = meter.take();
}

Render render_scene(const Scene& scene, const RunOptions& options) {
  Stage stage(scene, options, aldsound::Mode::Offline);
  Driver& driver = stage.driver;
  Render r = start_render(scene, options, stage);
  driver.set_origin(khost_now_us());

  const auto track_us = to_us(r.track_step);
  std::int64_t next_track = 0;
  const auto motion_us = to_us(kMotionStep);
  std::int64_t next_motion = 0;
  // Slot 0 is the listener and slot k is source k - 1, as track_of maps them; sample_motion has to
  // fill `sampled` in that order.
  std::vector<KeyThinner> thinners(1 + r.sources.size());
  std::vector<Track::Key> sampled;
  const auto track_of = [&r](std::size_t k) -> Track& { return k ? r.sources[k - 1] : r.listener; };
  render_blocks(stage.renderer, options, std::int64_t{options.block_ms} * 1000, r,
                [&](std::int64_t t) {
                  driver.apply(t);
                  if (t >= next_track) {
                    driver.record(r, static_cast<double>(t) / 1e6);
                    // Adding the step to the due time, not to t, keeps the average spacing when
                    // blocks and steps do not line up: with 20 ms blocks and a 50 ms step, points
                    // fall at 0, 60, 100 and 160 ms.
                    next_track += track_us;
                  }
                  // Takes at most one sample a block, at the block's start. With 50 ms blocks the
                  // due time goes from 0 to 20 ms, then at t = 50 ms to 60 ms: steps already
                  // passed are skipped, not made up for.
                  if (t >= next_motion) {
                    driver.sample_motion(sampled, static_cast<double>(t) / 1e6);
                    for (std::size_t k = 0; k < sampled.size(); ++k)
                      thinners[k].add(track_of(k).keys, sampled[k]);
                    while (next_motion <= t) next_motion += motion_us;
                  }
                });
  for (std::size_t k = 0; k < thinners.size(); ++k) thinners[k].finish(track_of(k).keys);
  r.ends = driver.ends();
  r.most_at_once = driver.most_at_once();
  return r;
}

void play_scene(const Scene& scene, const RunOptions& options) {
  Stage stage(scene, options, aldsound::Mode::Live);
  if (options.on_output) options.on_output(output_text(stage.renderer, options.rate != 0));
  Driver& driver = stage.driver;
  const std::uint64_t origin = khost_now_us();
  driver.set_origin(origin);
  const auto duration_us = static_cast<std::uint64_t>(to_us(scene.duration));
  for (;;) {
    // Taken from the clock on each turn, so a sleep that runs over delays one turn and the error
    // does not add up.
    const std::uint64_t t = khost_now_us() - origin;
    driver.apply(static_cast<std::int64_t>(t));
    if (options.progress)
      options.progress(std::min(1.0, static_cast<double>(t) / static_cast<double>(duration_us)));
    // Tested after apply, so changes due at the very end are still made when the last sleep
    // overshoots.
    if (t >= duration_us) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(options.block_ms));
  }
}

}  // namespace k3dplay
