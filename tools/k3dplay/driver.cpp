/*
 * Runs a scene's sources and listener through a K3DClient, with one slot per source that goes from
 * waiting to sounding to ended. The constructor sets the provider up and opens the listener;
 * apply() is then called with rising times and starts, moves and gives back samples, while
 * record() and sample_motion() read the state for the output. End-of-sample callbacks may come on
 * another thread: they find the driver through one global pointer and add to a list that apply()
 * consults before it gives a sample back. That pointer allows one driver at a time.
 */
#include "tools/k3dplay/driver.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "tools/k3dplay/host_session.h"
#include "tools/k3dplay/printable.h"
#include "tools/k3dplay/sound.h"

namespace k3dplay {

namespace {

// The end-of-sample callback carries only a number; it finds the driver here. The mutex keeps
// a callback on the host's timer thread from outliving the driver it found.
std::mutex current_driver_mutex;
// Read and written only with the mutex above held; null when no driver exists.
Driver* current_driver = nullptr;

// Scene velocities are per second; the module's are per millisecond.
std::array<float, 3> per_ms(Vec per_second) {
  // A speed of 20 per second is sent as 0.02.
  return {static_cast<float>(per_second.x / 1000), static_cast<float>(per_second.y / 1000),
          static_cast<float>(per_second.z / 1000)};
}

}  // namespace

// Factors the scene does not give are not sent, so the provider keeps its own. The slots are sized
// once, and a slot's index is also its source's index and the number its callback carries.
Driver::Driver(const Scene& scene, K3DClient& c, const RunOptions& options, Speakers speakers)
    : scene_(scene), c_(c), options_(options), slots_(scene.sources.size()) {
  c_.set_speaker_type(speaker_type_of(speakers));
  if (scene.factors.rolloff) c_.set_rolloff_factor(static_cast<float>(*scene.factors.rolloff));
  if (scene.factors.doppler) c_.set_doppler_factor(static_cast<float>(*scene.factors.doppler));
  if (scene.factors.distance) c_.set_distance_factor(static_cast<float>(*scene.factors.distance));
  capacity_ = static_cast<int>(c_.query_attribute(K3D_ATTR_MAX_SAMPLES));

  listener_ = c_.open_listener();
  place(listener_, scene.listener);
  // Registered last, so a callback cannot find a driver that is only half set up.
  std::lock_guard lock(current_driver_mutex);
  current_driver = this;
}

Driver::~Driver() {
  {
    // end_of_sample() holds this mutex for the whole of its work, so taking it here waits for a
    // running callback; later ones find null and do nothing.
    std::lock_guard lock(current_driver_mutex);
    current_driver = nullptr;
  }
  // Samples go back before the sounds they point at.
  for (Slot& s : slots_)
    if (s.handle) c_.release(s.handle);
  if (listener_) c_.close_listener(listener_);
}

// For each source the order is start, stop, done, move. A source started in this step goes on
// through the other tests, so one whose stop time has passed too is started and given back at
// once.
void Driver::apply(std::int64_t t_us) {
  const double t = static_cast<double>(t_us) / 1e6;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const Source& src = scene_.sources[i];
    Slot& s = slots_[i];
    if (s.state == State::Waiting && t_us >= to_us(src.start)) begin(i, t);
    if (s.state != State::Sounding) continue;
    // A stopped sample is given back directly, without waiting for an end-of-sample callback.
    if (src.stop && t_us >= to_us(*src.stop)) {
      c_.stop(s.handle);
      finish(s);
      continue;
    }
    // The module reports a sample done from its estimate of the end, which can be a few
    // milliseconds early and comes before the end-of-sample callback: the sample is given
    // back a while after, once a callback asked for has come.
    if ((c_.status(s.handle) & SAMPLE_STATE_MASK) == SAMPLE_DONE) {
      // Remembers when the sample was first seen done; a negative value means it is not done.
      if (s.done_since_us < 0) s.done_since_us = t_us;
      const std::int64_t done_for = t_us - s.done_since_us;
      // The shorter wait is enough when no callback was asked for or it has come. The longer one
      // limits the wait for a callback that never comes, which would otherwise keep one of the
      // provider's samples taken for good.
      if ((done_for >= kReleaseAfterUs && (!src.report_end || reported(i))) ||
          done_for >= kGiveUpOnCallbackUs) {
        finish(s);
        continue;
      }
    } else {
      // Starts the wait afresh, so only an unbroken stretch of being done counts.
      s.done_since_us = -1;
    }
    if (src.motion.path) follow(s.handle, *src.motion.path, s.follower, t);
  }
  if (scene_.listener.path) follow(listener_, *scene_.listener.path, listener_follower_, t);
}

Vec Driver::position_of(H3DOBJECT obj) const {
  float x = 0, y = 0, z = 0;
  c_.position(obj, &x, &y, &z);
  return {x, y, z};
}

// Adds one entry per source on every call, sounding or not, so the tracks stay equally long.
// Without a sample the position comes from the scene. A sample that is done but not yet given back
// is held but not playing.
void Driver::record(Render& r, double t) const {
  r.listener.points.push_back(position_of(listener_));
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const Slot& s = slots_[i];
    const Motion& m = scene_.sources[i].motion;
    Track& track = r.sources[i];
    track.points.push_back(s.handle ? position_of(s.handle)
                           : m.path ? m.path->position_at(t)
                                    : m.position);
    track.held.push_back(s.handle != nullptr);
    track.playing.push_back(s.handle &&
                            (c_.status(s.handle) & SAMPLE_STATE_MASK) == SAMPLE_PLAYING);
  }
}

void Driver::sample_motion(std::vector<Track::Key>& out, double t) const {
  // Refilled on each call: entry 0 is the listener and entry i + 1 is source i. The state is 2 for
  // playing, 1 for held but silent and 0 for no sample; the listener also has 0.
  out.clear();
  const auto key = [t](Vec p, float fx, float fy, float fz, std::uint8_t state) {
    return Track::Key{static_cast<float>(t),
                      static_cast<float>(p.x),
                      static_cast<float>(p.y),
                      static_cast<float>(p.z),
                      fx,
                      fy,
                      fz,
                      state};
  };
  float fx = 0, fy = 0, fz = 0;
  c_.orientation(listener_, &fx, &fy, &fz, nullptr, nullptr, nullptr);
  out.push_back(key(position_of(listener_), fx, fy, fz, 0));
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const Slot& s = slots_[i];
    const Motion& m = scene_.sources[i].motion;
    if (s.handle) {
      c_.orientation(s.handle, &fx, &fy, &fz, nullptr, nullptr, nullptr);
      const bool playing = (c_.status(s.handle) & SAMPLE_STATE_MASK) == SAMPLE_PLAYING;
      out.push_back(key(position_of(s.handle), fx, fy, fz, playing ? 2 : 1));
    } else {
      out.push_back(key(m.path ? m.path->position_at(t) : m.position, static_cast<float>(m.front.x),
                        static_cast<float>(m.front.y), static_cast<float>(m.front.z), 0));
    }
  }
}

std::vector<EndReport> Driver::ends() {
  // Returns a copy made under the lock, as a callback may be adding to the list meanwhile.
  std::lock_guard lock(ends_mutex_);
  return ends_;
}

void K3D_STDCALL Driver::end_of_sample(U32 user) {
  std::lock_guard lock(current_driver_mutex);
  // A callback that comes after the driver is gone ends here.
  if (current_driver) current_driver->ended(user);
}

void Driver::place(H3DOBJECT obj, const Motion& m) {
  c_.set_position(obj, static_cast<float>(m.position.x), static_cast<float>(m.position.y),
                  static_cast<float>(m.position.z));
  c_.set_orientation(obj, static_cast<float>(m.front.x), static_cast<float>(m.front.y),
                     static_cast<float>(m.front.z), static_cast<float>(m.top.x),
                     static_cast<float>(m.top.y), static_cast<float>(m.top.z));
  set_velocity(obj, m.velocity);
  c_.auto_update_position(obj, m.auto_update ? 1 : 0);
}

void Driver::set_velocity(H3DOBJECT obj, Vec per_second) {
  const std::array<float, 3> v = per_ms(per_second);
  c_.set_velocity_vector(obj, v[0], v[1], v[2]);
}

void Driver::follow(H3DOBJECT obj, const Path& path, Follower& f, double t) {
  Vec p, v;
  // The cursor belongs to one object and is carried from step to step, so each path needs its own
  // follower.
  f.cursor.at(path, t, p, v);
  c_.set_position(obj, static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z));
  const std::array<float, 3> sent = per_ms(v);
  // The position is sent at every step, the velocity only when its bits differ from those last
  // sent. Comparing bytes also makes a NaN equal to itself, so it is not sent again and again.
  if (f.velocity_sent && std::memcmp(f.velocity_sent->data(), sent.data(), sizeof sent) == 0)
    return;
  f.velocity_sent = sent;
  c_.set_velocity_vector(obj, sent[0], sent[1], sent[2]);
}

std::string Driver::sounding_names() const {
  constexpr int kNamed = 6;
  std::string names;
  int count = 0;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    // Samples that are done but not yet given back are named too, since they still take a place.
    // With 8 held, six are named and " and 2 more" follows.
    if (!slots_[i].handle) continue;
    if (count++ < kNamed) names += (names.empty() ? "" : ", ") + source_label(scene_.sources[i]);
  }
  if (count > kNamed) names += " and " + std::to_string(count - kNamed) + " more";
  return names;
}

void Driver::begin(std::size_t index, double t) {
  const Source& src = scene_.sources[index];
  Slot& slot = slots_[index];
  const std::string where = printable(scene_.file) + ": " + source_label(src) + ": ";
  try {
    // Loaded into the slot because the module is given the address of these bytes, so they must
    // stay there until the sample is released.
    slot.pcm = src.sound.load();
  } catch (const std::bad_alloc&) {
    throw RunError(where + "its sound needs " +
                   size_text(static_cast<double>(src.sound.byte_count())) + " (" +
                   seconds_text(src.sound.seconds()) + " at " + std::to_string(src.sound.rate) +
                   " Hz, " + std::to_string(src.sound.bits) +
                   "-bit), more memory than could be had at " + seconds_text(t));
  } catch (const SoundError& e) {
    // The key that named the file, as the scene's own messages have it.
    throw RunError(printable(scene_.file) + ": " + src.key + ".file: cannot read " +
                   printable(src.sound.file.string()) + ": " + e.what());
  }
  // Clears an older error, so that the messages below tell what went wrong in this start.
  khost_clear_error();
  H3DSAMPLE h = c_.allocate();
  if (!h) {
    slot.pcm = {};
    // With 16 held and room for 16, the message calls this source number 17. With fewer held the
    // shortage has another cause, and the host's error is told.
    if (at_once_ >= capacity_)
      throw RunError(where + "at " + seconds_text(t) + " it would be source number " +
                     std::to_string(at_once_ + 1) + " sounding at once, and the provider holds " +
                     std::to_string(capacity_) + "; still sounding: " + sounding_names());
    throw RunError(where + "the provider has no free sample (it holds " +
                   std::to_string(capacity_) + "): " + host_error("allocation failed"));
  }
  // Stored before set_data() can fail, so that the destructor releases the sample if this throws.
  slot.handle = h;
  slot.state = State::Sounding;
  const K3DSampleInfo info{1,
                           slot.pcm.bytes.data(),
                           static_cast<U32>(slot.pcm.bytes.size()),
                           slot.pcm.rate,
                           slot.pcm.bits,
                           1};
  if (!c_.set_data(h, &info))
    throw RunError(where + "the module refused the sound: " + host_error("?"));
  // A sample handed out again keeps what its last use set: everything is set anew.
  c_.set_playback_rate(h, src.playback_rate ? *src.playback_rate : static_cast<S32>(slot.pcm.rate));
  c_.set_volume(h, static_cast<float>(src.volume));
  c_.set_loop_count(h, src.loop_count);
  // Rounds to a whole sample before turning it into bytes, so an offset cannot split a 16-bit
  // sample: 0.5 s at 22050 Hz is 11025 samples, or 22050 bytes.
  const auto bytes = [&](double seconds) {
    return static_cast<S32>(std::llround(seconds * slot.pcm.rate)) * (slot.pcm.bits / 8);
  };
  // Without loop points the block runs from 0 to -1, which stands for an end that was not given.
  c_.set_loop_block(h, bytes(src.loop_from.value_or(0)), src.loop_to ? bytes(*src.loop_to) : -1);
  c_.set_distances(h, static_cast<float>(src.max_distance), static_cast<float>(src.min_distance));
  const Cone cone = src.cone.value_or(Cone{});
  c_.set_cone(h, static_cast<float>(cone.inner), static_cast<float>(cone.outer),
              static_cast<float>(cone.outer_volume));
  c_.set_obstruction(h, static_cast<float>(src.obstruction));
  c_.set_occlusion(h, static_cast<float>(src.occlusion));
  c_.set_exclusion(h, static_cast<float>(src.exclusion));
  place(h, src.motion);
  slot.follower = {};  // place() set the velocity
  // The fresh follower has sent no velocity yet, so the path's replaces the one place() set before
  // the sound starts.
  if (src.motion.path) follow(h, *src.motion.path, slot.follower, t);
  // The index comes back as the callback's number. Null is sent when no report is wanted, which
  // clears a callback left from the sample's last use.
  c_.set_eos(static_cast<U32>(index), h, src.report_end ? &Driver::end_of_sample : nullptr);
  c_.start(h);
  ++at_once_;
  most_at_once_ = std::max(most_at_once_, at_once_);
}

// The sample is released before its bytes are freed. Clearing the handle keeps the destructor from
// releasing it twice, and the ended state keeps apply() from starting the source again.
void Driver::finish(Slot& s) {
  c_.release(s.handle);
  s.handle = nullptr;
  s.pcm = {};
  s.state = State::Ended;
  --at_once_;
}

bool Driver::reported(std::size_t index) {
  std::lock_guard lock(ends_mutex_);
  return std::any_of(ends_.begin(), ends_.end(),
                     [&](const EndReport& e) { return e.source == index; });
}

void Driver::ended(U32 index) {
  // The number comes from outside and is used as an index below.
  if (index >= scene_.sources.size()) return;
  const double seconds = static_cast<double>(khost_now_us() - origin_us_) / 1e6;
  {
    std::lock_guard lock(ends_mutex_);
    ends_.push_back({index, seconds});
  }
  // The list's lock is free again here, so the handler may call ends(). The lock on the current
  // driver is still held, so it must not create or destroy a Driver.
  if (options_.on_end) options_.on_end(scene_.sources[index], seconds);
}
}  // namespace k3dplay
