/*
 * Plays a scene of a listener and sound sources through a provider of the loaded module, either
 * mixed offline into blocks or live on an output device. render_scene and play_scene both build a
 * Stage, which brings up renderer, host, provider and Driver in turn, and then call Driver::apply
 * with a scene time that moves forward. Offline, render_blocks advances a virtual clock after each
 * block; live, the loop reads the real clock and sleeps. The module's end-of-sample callback finds
 * the current Driver through a global guarded by a mutex. The remaining functions plan a scene,
 * name devices and channels, or bring the module up briefly to ask about its providers.
 */
#include "tools/k3dplay/session.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>

#include <AL/alc.h>

#include <cstring>

#include "dsound/openal/al_dsound.h"
#include "host/k3d_client.h"
#include "host/k3dhost.h"
#include "tools/k3dplay/host_session.h"
#include "tools/k3dplay/quiet_stderr.h"
#include "tools/k3dplay/sound.h"

namespace k3dplay {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
  // tolower is undefined for negative values, so each character goes through unsigned char first;
  // bytes above 127 would otherwise be negative where char is signed.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

// Looks for a phrase anywhere in the name, whatever its case, so text around the phrase does not
// matter. A provider that matches none gets an empty alias and can still be chosen by its full
// name.
std::string alias_of(const std::string& provider_name) {
  const std::string n = lower(provider_name);
  if (n.find("pan and volume") != std::string::npos) return "pan";
  if (n.find("light hrtf") != std::string::npos) return "light";
  if (n.find("full hrtf") != std::string::npos) return "full";
  return "";
}

// The switch has no default, so a compiler can warn when a new Speakers value is left out; the
// return after it serves values outside the enumeration.
aldsound::Layout layout_of(Speakers s) {
  switch (s) {
    case Speakers::Stereo: return aldsound::Layout::Stereo;
    case Speakers::Headphones: return aldsound::Layout::Headphones;
    case Speakers::Quad: return aldsound::Layout::Quad;
    case Speakers::Surround51: return aldsound::Layout::Surround51;
    case Speakers::Surround71: return aldsound::Layout::Surround71;
  }
  return aldsound::Layout::Stereo;
}

S32 speaker_type_of(Speakers s) {
  switch (s) {
    case Speakers::Stereo: return K3D_SPEAKER_STEREO;
    case Speakers::Headphones: return K3D_SPEAKER_HEADPHONES;
    case Speakers::Quad: return K3D_SPEAKER_QUAD;
    case Speakers::Surround51: return K3D_SPEAKER_5_1;
    case Speakers::Surround71: return K3D_SPEAKER_7_1;
  }
  return K3D_SPEAKER_STEREO;
}

// The inverse of speaker_type_of for the five types it returns; any other type of the module has
// no Speakers value and gives nullopt.
std::optional<Speakers> speakers_of_type(S32 type) {
  switch (type) {
    case K3D_SPEAKER_STEREO: return Speakers::Stereo;
    case K3D_SPEAKER_HEADPHONES: return Speakers::Headphones;
    case K3D_SPEAKER_QUAD: return Speakers::Quad;
    case K3D_SPEAKER_5_1: return Speakers::Surround51;
    case K3D_SPEAKER_7_1: return Speakers::Surround71;
    default: return std::nullopt;
  }
}

// Accepts the short alias or the full name, ignoring case in both.
bool names_provider(const std::string& wanted, const std::string& name) {
  const std::string w = lower(wanted);
  return w == alias_of(name) || w == lower(name);
}

namespace {

std::string provider_name(HPROVIDER p) {
  K3DClient c;
  // The count of missing entries is ignored here: a name is wanted even from an incomplete
  // provider, and query_attribute is the one entry checked before asking for it.
  c.resolve(p);
  return c.query_attribute ? c.name() : "";
}

// The first match in the host's order wins. Unlike provider_name, this insists that every entry
// resolves, since the client it returns is going to be used. The names passed over are gathered as
// the loop goes, so the error can list what there is to choose from.
K3DClient find_provider(const std::string& wanted) {
  std::string known;
  for (int i = 0; i < khost_provider_count(); ++i) {
    const HPROVIDER p = khost_provider_at(i);
    const std::string name = provider_name(p);
    if (names_provider(wanted, name)) {
      K3DClient c;
      if (const int missing = c.resolve(p))
        throw RunError("the provider \"" + name + "\" lacks " + std::to_string(missing) +
                       " of its entries");
      return c;
    }
    known += "\n  " + alias_of(name) + ": " + name;
  }
  throw RunError("no provider \"" + wanted + "\"; the module has:" + known);
}

// K3D_startup and K3D_activate for the life of a render; their undoing on the way out.
class ActiveProvider {
 public:
  // The preference is set between startup and activation. A failed startup throws with nothing to
  // undo.
  ActiveProvider(K3DClient& c, bool mute_at_max) : c_(c) {
    if (c_.startup() != K3D_RESULT_OK)
      throw RunError(std::string("K3D_startup failed: ") + (c_.error() ? c_.error() : "?"));
    const U32 mute = mute_at_max ? 1 : 0;
    c_.set_provider_preference(K3D_PREF_MUTE_AT_MAX, &mute);
    khost_clear_error();
    if (c_.activate(1) != K3D_RESULT_OK) {
      // The message is built before shutdown, while the name and the host's error are still those
      // of the failed activation. The shutdown is done by hand because a destructor does not run
      // for an object whose constructor throws.
      const std::string why =
          "cannot activate \"" + std::string(c_.name()) + "\": " + host_error("?");
      c_.shutdown();
      throw RunError(why);
    }
  }
  ~ActiveProvider() {
    c_.activate(0);
    c_.shutdown();
  }
  ActiveProvider(const ActiveProvider&) = delete;
  ActiveProvider& operator=(const ActiveProvider&) = delete;

 private:
  // Held by reference: the client has to outlive this object, which calls it once more on
  // destruction.
  K3DClient& c_;
};

// Rounds instead of truncating, so a time whose double lies just under a whole microsecond does
// not come out one short.
std::int64_t to_us(double seconds) { return std::llround(seconds * 1e6); }

// The scene applied to the module through the provider's entries.
class Driver;
// The end-of-sample callback carries only a number; it finds the driver here. The mutex keeps
// a callback on the host's timer thread from outliving the driver it found.
std::mutex current_driver_mutex;
// There is room for one driver at a time: a second one would take the first one's place, and the
// destructor of either clears the pointer.
Driver* current_driver = nullptr;

// Units are decimal. Kilobytes are rounded up, so any size above zero shows as at least 1 kB: 1500
// bytes give "2 kB", while 1500000 give "1.5 MB".
std::string format_size(double bytes) {
  char b[32];
  if (bytes >= 1e9)
    std::snprintf(b, sizeof b, "%.1f GB", bytes / 1e9);
  else if (bytes >= 1e6)
    std::snprintf(b, sizeof b, "%.1f MB", bytes / 1e6);
  else
    std::snprintf(b, sizeof b, "%.0f kB", std::ceil(bytes / 1e3));
  return b;
}

// Follows a path forwards in time with the segment it is in kept: the positions and
// velocities of Path::position_at and velocity_at, bit for bit, without a search each block.
class PathCursor {
 public:
  void at(const Path& path, double t, Vec& position, Vec& velocity) {
    // The path needs at least one key, and its keys in order of time. Before the first key and
    // from the last one on, the position is that of the end key and the velocity is zero.
    const std::vector<Path::Key>& k = path.keys;
    if (t < t_) next_ = 1;  // gone back: from the start again
    t_ = t;
    velocity = {};
    if (t < k.front().t || t >= k.back().t) {
      position = t < k.front().t ? k.front().position : k.back().position;
      return;
    }
    // The first key after t, as upper_bound finds it.
    while (next_ < k.size() && k[next_].t <= t) ++next_;
    // Here t lies from the first key's time up to, but not at, the last one's, so the loop has
    // stopped on a real key with a.t <= t < b.t and the division below is never by zero. With keys
    // at 0, 2 and 5 s and t = 3, next_ goes from 1 to 2, a is the key at 2 s, b the one at 5 s,
    // and the fraction is 1/3.
    const Path::Key& a = k[next_ - 1];
    const Path::Key& b = k[next_];
    // When several keys share the first time, a is the last of them, yet at exactly that time the
    // position is still the first key's.
    position = t == k.front().t
                   ? k.front().position
                   : a.position + (b.position - a.position) * ((t - a.t) / (b.t - a.t));
    velocity = (b.position - a.position) * (1.0 / (b.t - a.t));
  }

 private:
  // Starts at 1 so that the key before it exists.
  std::size_t next_ = 1;
  // Below every time, so the first call does not count as going back.
  double t_ = -HUGE_VAL;
};

// A path-driven object's motion: where it is on its path, and the velocity the module was
// last given (the same is not given again while a segment lasts).
struct Follower {
  PathCursor cursor;
  // Empty until follow() has sent a velocity, which makes the first one go out whatever it is.
  std::optional<std::array<float, 3>> velocity_sent;
};

// Each source takes one of the provider's samples when it starts and gives it back once it
// has ended (or been stopped), and its sound exists only in between: the provider's capacity
// and the memory count what sounds at once, not what the scene holds.
class Driver {
 public:
  Driver(const Scene& scene, K3DClient& c, const RunOptions& options, Speakers speakers)
      : scene_(scene), c_(c), options_(options), slots_(scene.sources.size()) {
    // The speaker type and the scene's factors go to the provider before the listener is opened or
    // a sample taken. A factor the scene leaves out is not touched.
    c_.set_speaker_type(speaker_type_of(speakers));
    if (scene.factors.rolloff) c_.set_rolloff_factor(static_cast<float>(*scene.factors.rolloff));
    if (scene.factors.doppler) c_.set_doppler_factor(static_cast<float>(*scene.factors.doppler));
    if (scene.factors.distance) c_.set_distance_factor(static_cast<float>(*scene.factors.distance));
    // Used for the messages in begin(); what actually limits the sources is whether allocate()
    // gives a sample.
    capacity_ = static_cast<int>(c_.query_attribute(K3D_ATTR_MAX_SAMPLES));

    listener_ = c_.open_listener();
    place(listener_, scene.listener);
    std::lock_guard lock(current_driver_mutex);
    current_driver = this;
  }

  ~Driver() {
    {
      // Taking the lock waits for a callback that is under way. One that comes later, even during
      // the releases below, finds no driver and does nothing.
      std::lock_guard lock(current_driver_mutex);
      current_driver = nullptr;
    }
    // Samples go back before the sounds they point at.
    for (Slot& s : slots_)
      if (s.handle) c_.release(s.handle);
    if (listener_) c_.close_listener(listener_);
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Scene time t: sources due start or stop, ended ones give their sample back, and paths
  // move on.
  void apply(std::int64_t t_us) {
    const double t = static_cast<double>(t_us) / 1e6;
    // Each source goes through start, stop, end and movement in one pass, so one that is due both
    // to start and to stop by t is begun and stopped in the same call.
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      const Source& src = scene_.sources[i];
      Slot& s = slots_[i];
      // Times are compared in whole microseconds, and a start takes effect at the first call at or
      // after it: with calls every 10 ms, a start at 0.015 s happens at 0.020 s. An ended source
      // is no longer Waiting and so never starts again.
      if (s.state == State::Waiting && t_us >= to_us(src.start)) begin(i, t);
      if (s.state != State::Sounding) continue;
      // A stop asked for by the scene gives the sample back at once, without the wait for a
      // callback below.
      if (src.stop && t_us >= to_us(*src.stop)) {
        c_.stop(s.handle);
        finish(s);
        continue;
      }
      // The module reports a sample done from its estimate of the end, which can be a few
      // milliseconds early and comes before the end-of-sample callback: the sample is given
      // back a while after, once a callback asked for has come.
      if ((c_.status(s.handle) & SAMPLE_STATE_MASK) == SAMPLE_DONE) {
        // Keeps the time the sample was first seen done. If that is 1.0 s, it is given back from
        // 1.2 s on when no report is wanted or the report has come; failing that, as soon as the
        // report comes, and at 3.0 s at the latest.
        if (s.done_since_us < 0) s.done_since_us = t_us;
        const std::int64_t done_for = t_us - s.done_since_us;
        if ((done_for >= kReleaseAfterUs && (!src.report_end || reported(i))) ||
            done_for >= kGiveUpOnCallbackUs) {
          finish(s);
          continue;
        }
      } else {
        // A sample seen not done starts the wait afresh, so only an unbroken stretch of done
        // counts.
        s.done_since_us = -1;
      }
      // Reached only by sources that still hold their sample; those finished above have left
      // through continue.
      if (src.motion.path) follow(s.handle, *src.motion.path, s.follower, t);
    }
    if (scene_.listener.path) follow(listener_, *scene_.listener.path, listener_follower_, t);
  }

  // Where the module has everything now; a source without a sample is where the scene says.
  Vec position_of(H3DOBJECT obj) const {
    float x = 0, y = 0, z = 0;
    c_.position(obj, &x, &y, &z);
    return {x, y, z};
  }
  void record(Render& r, double t) const {
    // Adds exactly one entry to each list of each track, so that the same index means the same
    // moment throughout the render.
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

  // One sample of every object for the page: listener first, then the sources in order.
  void sample_motion(std::vector<Track::Key>& out, double t) const {
    out.clear();
    // The state is 0 for the listener and for a source without a sample, 1 for a sample held but
    // not playing and 2 for one that is playing. KeyThinner never draws a line across a change of
    // state.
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
    // Only the front is kept, so null is passed for the three components of the top.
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
        out.push_back(key(m.path ? m.path->position_at(t) : m.position,
                          static_cast<float>(m.front.x), static_cast<float>(m.front.y),
                          static_cast<float>(m.front.z), 0));
      }
    }
  }

  // To be called before the first apply(): ended() subtracts this from the host's clock to get
  // scene seconds.
  void set_origin(std::uint64_t us) { origin_us_ = us; }
  int most_at_once() const { return most_at_once_; }

  // Returns a copy made under the lock, since a callback on another thread may be adding to the
  // list.
  std::vector<EndReport> ends() {
    std::lock_guard lock(ends_mutex_);
    return ends_;
  }

  static void K3D_STDCALL end_of_sample(U32 user) {
    // Held for the whole of ended(), the on_end callback included, so on_end must not create or
    // destroy a Driver: both lock this same mutex.
    std::lock_guard lock(current_driver_mutex);
    if (current_driver) current_driver->ended(user);
  }

 private:
  // How long a sample must have been seen done before it is given back, 0.2 s.
  static constexpr std::int64_t kReleaseAfterUs = 200'000;
  // After 2 s a sample goes back even if its callback never came, so that a missing report cannot
  // hold it for the rest of the scene.
  static constexpr std::int64_t kGiveUpOnCallbackUs = 2'000'000;

  // Goes one way, Waiting to Sounding to Ended. The handle is set when a source begins and cleared
  // by finish().
  enum class State { Waiting, Sounding, Ended };
  struct Slot {
    State state = State::Waiting;
    H3DSAMPLE handle = nullptr;
    // -1 while the sample is not seen as done; otherwise the scene time at which it first was.
    std::int64_t done_since_us = -1;
    Pcm pcm;  // referenced by the module while the handle is held
    Follower follower;
  };

  // Sets everything about an object's motion, for the listener and the sources alike. For an
  // object on a path, follow() later overrides the position and the velocity, but the front, top
  // and auto-update set here remain.
  void place(H3DOBJECT obj, const Motion& m) {
    c_.set_position(obj, static_cast<float>(m.position.x), static_cast<float>(m.position.y),
                    static_cast<float>(m.position.z));
    c_.set_orientation(obj, static_cast<float>(m.front.x), static_cast<float>(m.front.y),
                       static_cast<float>(m.front.z), static_cast<float>(m.top.x),
                       static_cast<float>(m.top.y), static_cast<float>(m.top.z));
    set_velocity(obj, m.velocity);
    c_.auto_update_position(obj, m.auto_update ? 1 : 0);
  }

  // Scene velocities are per second; the module's are per millisecond.
  void set_velocity(H3DOBJECT obj, Vec per_second) {
    // A speed of 5 per second along x is passed as 0.005.
    c_.set_velocity_vector(obj, static_cast<float>(per_second.x / 1000),
                           static_cast<float>(per_second.y / 1000),
                           static_cast<float>(per_second.z / 1000));
  }

  // The position is sent on every call, the velocity only when it changes, which is on entering
  // another segment or leaving the path's span.
  void follow(H3DOBJECT obj, const Path& path, Follower& f, double t) {
    Vec p, v;
    f.cursor.at(path, t, p, v);
    c_.set_position(obj, static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z));
    const std::array<float, 3> sent{static_cast<float>(v.x / 1000), static_cast<float>(v.y / 1000),
                                    static_cast<float>(v.z / 1000)};
    // Compares the bits of the floats as they were sent: 0 and -0 count as a change and go out
    // again, while an unchanged NaN does not.
    if (f.velocity_sent && std::memcmp(f.velocity_sent->data(), sent.data(), sizeof sent) == 0)
      return;
    f.velocity_sent = sent;
    c_.set_velocity_vector(obj, sent[0], sent[1], sent[2]);
  }

  std::string sounding_names() const {
    constexpr int kNamed = 6;
    std::string names;
    int count = 0;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (!slots_[i].handle) continue;
      // The count goes on after the sixth name so that the rest can be told: nine sounding sources
      // give six names and " and 3 more".
      if (count++ < kNamed) names += (names.empty() ? "" : ", ") + source_label(scene_.sources[i]);
    }
    if (count > kNamed) names += " and " + std::to_string(count - kNamed) + " more";
    return names;
  }

  void begin(std::size_t index, double t) {
    const Source& src = scene_.sources[index];
    Slot& slot = slots_[index];
    // The start of the messages below: the scene's file and the source at fault, made printable.
    const std::string where = printable(scene_.file) + ": " + source_label(src) + ": ";
    try {
      // The sound is loaded before a sample is asked for, so a file that cannot be read leaves no
      // sample taken.
      slot.pcm = src.sound.load();
    } catch (const std::bad_alloc&) {
      throw RunError(where + "its sound needs " +
                     format_size(static_cast<double>(src.sound.byte_count())) + " (" +
                     seconds_text(src.sound.seconds()) + " at " + std::to_string(src.sound.rate) +
                     " Hz, " + std::to_string(src.sound.bits) +
                     "-bit), more memory than could be had at " + seconds_text(t));
    } catch (const SoundError& e) {
      // The key that named the file, as the scene's own messages have it.
      throw RunError(printable(scene_.file) + ": " + src.key + ".file: cannot read " +
                     printable(src.sound.file.string()) + ": " + e.what());
    }
    // Clears older errors, so that host_error() below tells of this allocation or of the sound
    // being refused.
    khost_clear_error();
    H3DSAMPLE h = c_.allocate();
    if (!h) {
      slot.pcm = {};
      // at_once_ does not count this source yet: with a capacity of 16 and 16 sounding, this would
      // be number 17. If fewer are sounding, the scene is not the cause and the host's own error
      // is given.
      if (at_once_ >= capacity_)
        throw RunError(where + "at " + seconds_text(t) + " it would be source number " +
                       std::to_string(at_once_ + 1) + " sounding at once, and the provider holds " +
                       std::to_string(capacity_) + "; still sounding: " + sounding_names());
      throw RunError(where + "the provider has no free sample (it holds " +
                     std::to_string(capacity_) + "): " + host_error("allocation failed"));
    }
    // Stored before the steps that can throw: if the sound is refused, the destructor finds the
    // handle in its slot and releases it.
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
    c_.set_playback_rate(h,
                         src.playback_rate ? *src.playback_rate : static_cast<S32>(slot.pcm.rate));
    c_.set_volume(h, static_cast<float>(src.volume));
    c_.set_loop_count(h, src.loop_count);
    // Rounds to a whole sample first and multiplies by its size afterwards, so an offset never
    // falls inside a sample: 0.5 s at 22050 Hz and 16 bits is 11025 samples, 22050 bytes.
    const auto bytes = [&](double seconds) {
      return static_cast<S32>(std::llround(seconds * slot.pcm.rate)) * (slot.pcm.bits / 8);
    };
    // Without loop_from the loop starts at byte 0; without loop_to its end is passed as -1.
    c_.set_loop_block(h, bytes(src.loop_from.value_or(0)), src.loop_to ? bytes(*src.loop_to) : -1);
    c_.set_distances(h, static_cast<float>(src.max_distance), static_cast<float>(src.min_distance));
    // A source without a cone gets the default one, which replaces the cone a reused sample may
    // still have.
    const Cone cone = src.cone.value_or(Cone{});
    c_.set_cone(h, static_cast<float>(cone.inner), static_cast<float>(cone.outer),
                static_cast<float>(cone.outer_volume));
    c_.set_obstruction(h, static_cast<float>(src.obstruction));
    c_.set_occlusion(h, static_cast<float>(src.occlusion));
    c_.set_exclusion(h, static_cast<float>(src.exclusion));
    place(h, src.motion);
    slot.follower = {};  // place() set the velocity
    // Moves the source to where its path is at t before it is started, so it is not heard first at
    // the position place() gave it.
    if (src.motion.path) follow(h, *src.motion.path, slot.follower, t);
    // The source's index is the number that comes back in end_of_sample(). A null callback is set
    // on purpose when no report is wanted, since a reused sample could still have the last one.
    c_.set_eos(static_cast<U32>(index), h, src.report_end ? &Driver::end_of_sample : nullptr);
    // Started last, once its data, settings and callback are in place.
    c_.start(h);
    ++at_once_;
    most_at_once_ = std::max(most_at_once_, at_once_);
  }

  void finish(Slot& s) {
    // The sample is released before its sound is freed, because the module reads those bytes as
    // long as the sample is held. The null handle then makes record() and sample_motion() take the
    // position from the scene.
    c_.release(s.handle);
    s.handle = nullptr;
    s.pcm = {};
    s.state = State::Ended;
    --at_once_;
  }

  bool reported(std::size_t index) {
    // The list is searched under its lock, because callbacks may add to it meanwhile.
    std::lock_guard lock(ends_mutex_);
    return std::any_of(ends_.begin(), ends_.end(),
                       [&](const EndReport& e) { return e.source == index; });
  }

  void ended(U32 index) {
    // The number comes back from the module and is used as an index, so one beyond the sources is
    // dropped.
    if (index >= scene_.sources.size()) return;
    const double seconds = static_cast<double>(khost_now_us() - origin_us_) / 1e6;
    {
      // Taken while end_of_sample() holds current_driver_mutex, so the order is that mutex first
      // and this one second; no code holding this one may take the other. It is let go before
      // on_end is called, which leaves ends() and reported() free to run.
      std::lock_guard lock(ends_mutex_);
      ends_.push_back({index, seconds});
    }
    if (options_.on_end) options_.on_end(scene_.sources[index], seconds);
  }

  // The scene, the client and the options are held by reference and have to outlive the driver.
  const Scene& scene_;
  K3DClient& c_;
  const RunOptions& options_;
  H3DOBJECT listener_ = nullptr;
  Follower listener_follower_;
  // One slot for each scene source, under the same index; sized in the constructor and never
  // resized.
  std::vector<Slot> slots_;
  int capacity_ = 0;
  // at_once_ goes up at the end of begin() and down in finish(); most_at_once_ keeps its highest
  // value.
  int at_once_ = 0, most_at_once_ = 0;
  std::uint64_t origin_us_ = 0;
  std::mutex ends_mutex_;
  std::vector<EndReport> ends_;
};

void check_options(const RunOptions& o) {
  // A rate of 0 means that none was asked for and passes the check.
  if (o.rate != 0 && (o.rate < aldsound::kMinSampleRate || o.rate > aldsound::kMaxSampleRate))
    throw RunError("the output rate must be between " + std::to_string(aldsound::kMinSampleRate) +
                   " and " + std::to_string(aldsound::kMaxSampleRate) + " Hz, got " +
                   std::to_string(o.rate));
  if (o.block_ms == 0 || o.block_ms > 50)
    throw RunError("the render block must be 1..50 ms, got " + std::to_string(o.block_ms));
}

aldsound::Options renderer_options(const RunOptions& o, Speakers speakers, aldsound::Mode mode) {
  aldsound::Options ao;
  ao.sample_rate = o.rate;
  ao.layout = layout_of(speakers);
  ao.mode = mode;
  ao.device = o.device;
  ao.hrtf_file = o.hrtf;
  return ao;
}

Speakers checked_speakers(const Scene& scene, const RunOptions& o) {
  // Stage makes its speakers first, so bad options are refused before a renderer is opened.
  check_options(o);
  return speakers_of(scene, o.speakers);
}

// Offline, a renderer that cannot be made means wrong options; live, it means no device.

aldsound::Renderer open_renderer(const RunOptions& o, Speakers speakers, aldsound::Mode mode) {
  try {
    if (mode != aldsound::Mode::Live)
      return aldsound::Renderer(renderer_options(o, speakers, mode));
    // Lives until the function returns, and so covers the opening of the device.
    const QuietStderr quiet;
    return aldsound::Renderer(renderer_options(o, speakers, mode));
  } catch (const aldsound::Error& e) {
    if (mode == aldsound::Mode::Live) throw NoDeviceError(e.what());
    throw RunError(e.what());
  }
}

// Adds sampled keys to a track, leaving out each that lies within kMotionTolerance of the line
// between the keys kept around it. Only the samples since the last kept key are checked, at
// most kMaxRun of them, so a long straight run costs a key every kMaxRun samples.
class KeyThinner {
 public:
  // Holds samples back until it is known whether they are needed. On a straight run each new key
  // that fits() is added to the pending ones. The first that does not fit makes the newest pending
  // key a kept one and begins a new run from there: with 0 kept, 1 to 4 pending and a bend at 5,
  // key 4 is kept and 5 waits.
  void add(std::vector<Track::Key>& keys, const Track::Key& k) {
    if (keys.empty()) {
      keys.push_back(k);
      return;
    }
    const Track::Key& a = keys.back();
    // A still run is as good as its last sample: only the newest strays furthest from a line
    // that starts where all of them are.
    if (still_ && same(a, k)) {
      pending_.assign(1, k);
      return;
    }
    if (pending_.size() < kMaxRun && fits(a, k)) {
      pending_.push_back(k);
      still_ = false;
      return;
    }
    // This key passed fits() if others were pending when it came, so the line from the last kept
    // key to it is already known to stay close to all of those.
    if (!pending_.empty()) keys.push_back(pending_.back());
    pending_.assign(1, k);
    still_ = same(keys.back(), k);
  }
  void finish(std::vector<Track::Key>& keys) {
    // The newest sample is still waiting, so without this call a track would end before its last
    // sample. Afterwards the thinner is ready for another track.
    if (!pending_.empty()) keys.push_back(pending_.back());
    pending_.clear();
    still_ = true;
  }

 private:
  static constexpr std::size_t kMaxRun = 100;

  // The time is left out on purpose: two samples of an object at rest differ in nothing else.
  static bool same(const Track::Key& a, const Track::Key& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z && a.fx == b.fx && a.fy == b.fy && a.fz == b.fz &&
           a.state == b.state;
  }
  bool fits(const Track::Key& a, const Track::Key& b) const {
    // A line across a change of state would hide when it happened, so such a change always ends a
    // run.
    if (a.state != b.state) return false;
    const double span = static_cast<double>(b.t) - a.t;
    const double la = std::hypot(a.fx, a.fy, a.fz), lb = std::hypot(b.fx, b.fy, b.fz);
    // A front that stays as it is lies on the line between its neighbours exactly.
    const bool same_front = a.fx == b.fx && a.fy == b.fy && a.fz == b.fz;
    for (const Track::Key& p : pending_) {
      if (p.state != a.state) return false;
      // How far p lies between a and b in time. With a at 0 s and x = 0, b at 2 s and x = 4, and p
      // at 1 s and x = 1.9, f is 0.5, the line gives 2 and p is off by 0.1. A span of zero uses 0
      // instead of dividing by it.
      const double f = span > 0 ? (p.t - a.t) / span : 0;
      const auto off = [f](float pa, float pb, float pp) {
        return pa + (static_cast<double>(pb) - pa) * f - pp;
      };
      if (std::hypot(off(a.x, b.x, p.x), off(a.y, b.y, p.y), off(a.z, b.z, p.z)) > kMotionTolerance)
        return false;
      if (same_front && p.fx == a.fx && p.fy == a.fy && p.fz == a.fz) continue;
      // Fronts are compared as directions, whatever their length.
      const double lp = std::hypot(p.fx, p.fy, p.fz);
      if (la > 0 && lb > 0 && lp > 0) {
        // The point between the two unit fronts lies on the chord and is not brought back to
        // length 1, so wide turns need keys closer together: halfway through a quarter turn the
        // chord is 0.71 long and an evenly turning front is off by 0.29.
        const double d = std::hypot(a.fx / la + (b.fx / lb - a.fx / la) * f - p.fx / lp,
                                    a.fy / la + (b.fy / lb - a.fy / la) * f - p.fy / lp,
                                    a.fz / la + (b.fz / lb - a.fz / la) * f - p.fz / lp);
        if (d > kMotionTolerance) return false;
      } else if ((la > 0) != (lp > 0)) {
        // One of a and p has a front of zero length and so no direction, which no line can stand
        // in for.
        return false;
      }
    }
    return true;
  }

  std::vector<Track::Key> pending_;  // sampled since the last kept key; the newest last
  bool still_ = true;                // every pending sample is the last kept key
};

RunOptions with_scene_hrtf(RunOptions o, const Scene& scene) {
  // A file given in the options wins over the scene's. The options are a copy, so the caller's
  // stay as they were.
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
  // The active provider and the driver hold references to the client in this same object; a copy
  // would leave them pointing at the old one.
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  // Members are made in the order declared here, whatever the constructor's list says. The client
  // can be found only once the host is up, and the driver needs a provider already active. If one
  // step throws, those before it are undone.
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
  // One track for each source in the scene's order, because the driver's record() and
  // sample_motion() go by that index.
  for (const Source& s : scene.sources) {
    Track t;
    t.name = s.name;
    t.front = s.motion.front;
    t.cone = s.cone;
    r.sources.push_back(std::move(t));
  }
  // Needs the rate and channels set above, and may raise track_step, so it comes before the number
  // of points is worked out.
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

}  // namespace

fs::path default_module_path() {
  std::error_code ec;
  // On Linux this link leads to the running program, so the module is looked for next to it and
  // not in the current directory, which is used only if the link cannot be read.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return (ec ? fs::path(".") : exe.parent_path()) / "kvrdx7.k3d";
}

std::string size_text(double bytes) { return format_size(bytes); }

Speakers speakers_of(const Scene& scene, std::optional<Speakers> chosen) {
  // The caller's choice comes first, then the scene's, then stereo.
  return chosen.value_or(scene.speakers.value_or(Speakers::Stereo));
}

int channel_count(Speakers speakers) { return aldsound::channel_count(layout_of(speakers)); }

std::vector<std::string> output_devices() {
  std::vector<std::string> out;
  const QuietStderr quiet;
  // The extension's list is preferred where it is present, with the plain device list otherwise. A
  // null list gives no names.
  const ALCchar* list = alcIsExtensionPresent(nullptr, "ALC_ENUMERATE_ALL_EXT")
                            ? alcGetString(nullptr, ALC_ALL_DEVICES_SPECIFIER)
                            : alcGetString(nullptr, ALC_DEVICE_SPECIFIER);
  // Names one after another, each ending in a NUL, the list in two.
  for (const ALCchar* p = list; p && *p; p += std::strlen(p) + 1) out.emplace_back(p);
  return out;
}

unsigned output_device_rate(const std::string& device) {
  const QuietStderr quiet;
  return aldsound::output_device_rate(device);
}

std::vector<std::string> channel_names(Speakers speakers, int channels) {
  std::vector<std::string> n;
  switch (speakers) {
    case Speakers::Stereo:
    case Speakers::Headphones: n = {"FL", "FR"}; break;
    case Speakers::Quad: n = {"FL", "FR", "BL", "BR"}; break;
    case Speakers::Surround51: n = {"FL", "FR", "FC", "LFE", "SL", "SR"}; break;
    case Speakers::Surround71: n = {"FL", "FR", "FC", "LFE", "BL", "BR", "SL", "SR"}; break;
  }
  // Cuts or extends the names to the channels there really are; each added one is named by its
  // index, so stereo with 4 channels gives FL, FR, ch2, ch3.
  n.resize(static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < n.size(); ++i)
    if (n[i].empty()) n[i] = "ch" + std::to_string(i);
  return n;
}

LevelMeter::LevelMeter(std::size_t channels, std::size_t window_frames)
    : channels_(channels),
      window_frames_(std::max<std::size_t>(1, window_frames)),
      sum_(channels, 0.0),
      power_(channels) {}

// Windows need not line up with blocks. With a window of 100 frames and blocks of 64, the first
// block leaves 64 frames in the window; the second closes it with 36 and starts the next with 28.
// What is stored is the mean of the squares over the window.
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
  // The swap leaves one empty list per channel behind, so the meter can be used again. A window
  // not yet full is dropped.
  out.swap(power_);
  std::fill(sum_.begin(), sum_.end(), 0.0);
  in_window_ = 0;
  return out;
}

void size_render(Render& r, double seconds, const RunOptions& options) {
  r.frame_count = static_cast<std::size_t>(std::llround(seconds * options.rate));
  if (options.keep_samples) r.samples.reserve(r.frame_count * static_cast<std::size_t>(r.channels));
  // The step that would divide the whole length into kSummaryPoints parts. The two lines below
  // only ever raise a step to it, so long renders get a coarser summary and short ones keep the
  // steps they had.
  const double summary_step = std::max(0.0, seconds / kSummaryPoints);
  r.track_step = std::max(r.track_step, summary_step);
  r.levels.window = std::max(r.levels.window, summary_step);
}

void render_blocks(aldsound::Renderer& renderer, const RunOptions& options, std::int64_t block_us,
                   Render& r, const std::function<void(std::int64_t)>& due) {
  const std::size_t total = r.frame_count;
  const auto channels = static_cast<std::size_t>(r.channels);
  // The window in whole frames, at least one.
  LevelMeter meter(channels, static_cast<std::size_t>(
                                 std::max(1.0, std::round(r.levels.window * options.rate))));
  std::vector<float> block;
  std::size_t done = 0;
  for (std::int64_t t = 0; done < total; t += block_us) {
    // Changes due at t are made before the block that starts at t is mixed, so they are heard from
    // its first frame.
    due(t);
    // Frame counts come from the block's end time, so rates that do not divide into whole
    // frames per block do not drift.
    const auto end = std::min<std::size_t>(
        total, static_cast<std::size_t>((t + block_us) * static_cast<std::int64_t>(options.rate) /
                                        1000000));
    // At 44100 Hz with 5 ms blocks, end is 220 and then 441, so the blocks hold 220 and 221
    // frames. The last block is cut short at total.
    const std::size_t n = end - done;
    block.resize(n * channels);
    renderer.render(block.data(), n);
    meter.add(block.data(), n);
    // The buffer is used again for the next block, so a sink must copy whatever it wants to keep.
    if (options.sink) options.sink(block.data(), n);
    if (options.keep_samples) r.samples.insert(r.samples.end(), block.begin(), block.end());
    done = end;
    // The virtual clock moves after the block is mixed, and by a whole block even when the last
    // one was cut short.
    khost_advance_us(static_cast<std::uint64_t>(block_us));
    if (options.progress) options.progress(static_cast<double>(done) / static_cast<double>(total));
  }
  r.levels.power = meter.take();
}

Render render_scene(const Scene& scene, const RunOptions& options) {
  Stage stage(scene, options, aldsound::Mode::Offline);
  Driver& driver = stage.driver;
  Render r = start_render(scene, options, stage);
  // Taken once the stage is up and just before the first block, so scene time 0 is the time of the
  // first apply().
  driver.set_origin(khost_now_us());

  const auto track_us = to_us(r.track_step);
  std::int64_t next_track = 0;
  const auto motion_us = to_us(kMotionStep);
  std::int64_t next_motion = 0;
  // One for the listener and one for each source, in the order sample_motion() gives its keys;
  // track_of turns that index into a track.
  std::vector<KeyThinner> thinners(1 + r.sources.size());
  std::vector<Track::Key> sampled;
  const auto track_of = [&r](std::size_t k) -> Track& { return k ? r.sources[k - 1] : r.listener; };
  render_blocks(stage.renderer, options, std::int64_t{options.block_ms} * 1000, r,
                [&](std::int64_t t) {
                  // Comes before the recording below, so a point shows what this block is going to
                  // sound like, with the sources just started or ended.
                  driver.apply(t);
                  if (t >= next_track) {
                    driver.record(r, static_cast<double>(t) / 1e6);
                    // At most one point is recorded in a block.
                    next_track += track_us;
                  }
                  // The next time is moved past t, so steps that a long block skipped are not made
                  // up: a step of 10 ms with blocks of 25 ms samples at 0, 25 and 50 ms.
                  if (t >= next_motion) {
                    driver.sample_motion(sampled, static_cast<double>(t) / 1e6);
                    for (std::size_t k = 0; k < sampled.size(); ++k)
                      thinners[k].add(track_of(k).keys, sampled[k]);
                    while (next_motion <= t) next_motion += motion_us;
                  }
                });
  // Adds the last sample each thinner is still holding back.
  for (std::size_t k = 0; k < thinners.size(); ++k) thinners[k].finish(track_of(k).keys);
  // Copied out while the stage still exists; the driver and its list go when this function
  // returns.
  r.ends = driver.ends();
  r.most_at_once = driver.most_at_once();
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
  // Said only when the HRTF runs at a rate other than the mix's, which makes a second conversion,
  // apart from the one to the device.
  if (r.hrtf_rate() != live.mix_rate)
    s += "; HRTF sources mixed at " + std::to_string(r.hrtf_rate()) + hz + " and converted to " +
         std::to_string(live.mix_rate) + hz + " by libsoxr";
  return s;
}

void play_scene(const Scene& scene, const RunOptions& options) {
  Stage stage(scene, options, aldsound::Mode::Live);
  if (options.on_output) options.on_output(output_text(stage.renderer, options.rate != 0));
  Driver& driver = stage.driver;
  const std::uint64_t origin = khost_now_us();
  driver.set_origin(origin);
  const auto duration_us = static_cast<std::uint64_t>(to_us(scene.duration));
  for (;;) {
    // Time is read from the host's clock on each round, not added up from the sleeps, so a sleep
    // that runs long does not put the scene behind.
    const std::uint64_t t = khost_now_us() - origin;
    driver.apply(static_cast<std::int64_t>(t));
    if (options.progress)
      options.progress(std::min(1.0, static_cast<double>(t) / static_cast<double>(duration_us)));
    // Checked after apply() and the progress call, so the end of the scene is still applied and
    // reported as 1.
    if (t >= duration_us) break;
    // Here block_ms sets how often the scene is brought up to date.
    std::this_thread::sleep_for(std::chrono::milliseconds(options.block_ms));
  }
}

std::pair<std::string, int> provider_capacity(const fs::path& module, const std::string& provider,
                                              unsigned rate) {
  RunOptions o;
  o.rate = rate;
  // A stereo offline renderer is enough to host the module for one question, and it needs no
  // output device.
  aldsound::Renderer renderer = open_renderer(o, Speakers::Stereo, aldsound::Mode::Offline);
  HostSession host(renderer, KHOST_CLOCK_VIRTUAL, module);
  K3DClient c = find_provider(provider);
  // Declared after the client it refers to, so it deactivates the provider while that client still
  // exists. The capacity is read with the provider active, as the driver reads it.
  ActiveProvider active(c, true);
  return {c.name(), static_cast<int>(c.query_attribute(K3D_ATTR_MAX_SAMPLES))};
}

Span expected_span(const Scene& scene, const Source& s) {
  Span span{s.start, scene.duration};
  // A stop before the start gives an end before its beginning, which plan_scene() takes as never
  // sounding.
  if (s.stop) span.to = std::min(span.to, *s.stop);
  // A loop count of 0 repeats without end, so only the stop or the end of the scene limits it.
  if (s.loop_count == 0) return span;
  const double length = s.sound.seconds();
  const double from = s.loop_from.value_or(0), to = s.loop_to.value_or(length);
  // The part before the loop once, the loop as often as asked, then the rest once. A 4 s sound
  // looping three times from 1 to 3 s plays 1 + 3 * 2 + 1 = 8 s of data; at twice its own rate
  // that takes 4 s.
  const double data = from + s.loop_count * (to - from) + (length - to);
  const double speed = s.playback_rate ? *s.playback_rate / static_cast<double>(s.sound.rate) : 1;
  // The module marks a sample done once it has played a voice buffer of silence after the
  // data.
  const double tail = K3D_VOICE_BYTES / (s.sound.rate * (s.sound.bits / 8.0) * speed);
  span.to = std::min(span.to, s.start + data / speed + tail);
  return span;
}

Plan plan_scene(const Scene& scene) {
  // When each source is expected to hold a sample, and what its sound takes meanwhile.
  struct Edge {
    double t;
    int count;
    double bytes;
  };
  Plan plan;
  std::vector<Edge> edges;
  for (const Source& s : scene.sources) {
    const Span span = expected_span(scene, s);
    // Added even when the span is empty, so that the spans keep the index of the sources.
    plan.spans.push_back(span);
    if (span.to > span.from) {
      const auto bytes = static_cast<double>(s.sound.byte_count());
      edges.push_back({span.from, 1, bytes});
      edges.push_back({span.to, -1, -bytes});
    }
  }
  // Ends before starts at the same time: a sample given back can be taken again.
  std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) {
    return a.t < b.t || (a.t == b.t && a.count < b.count);
  });
  int now = 0;
  double bytes = 0;
  for (const Edge& e : edges) {
    now += e.count;
    bytes += e.bytes;
    // Only a higher count replaces the last, so first_most is when the peak is first reached.
    // Spans of 0 to 2, 1 to 3 and 2 to 4 s give a peak of 2, first at 1 s; at 2 s the end is taken
    // before the start and the count does not reach 3.
    if (now > plan.most_at_once) plan.most_at_once = now, plan.first_most = e.t;
    // Kept apart from the count, since a few long sounds can need more memory than many short ones
    // at another time.
    plan.most_bytes = std::max(plan.most_bytes, bytes);
  }
  return plan;
}

std::vector<ProviderInfo> list_providers(const fs::path& module) {
  aldsound::Renderer renderer;
  HostSession host(renderer, KHOST_CLOCK_VIRTUAL, module);
  std::vector<ProviderInfo> out;
  for (int i = 0; i < khost_provider_count(); ++i) {
    const HPROVIDER p = khost_provider_at(i);
    K3DClient c;
    // Missing entries are no error here: an incomplete provider is still listed, with empty values
    // if it cannot be asked.
    c.resolve(p);
    ProviderInfo info;
    info.alias = alias_of(c.query_attribute ? c.name() : "");

    struct Token {
      std::string name;
      S32 token, type;
    };
    std::vector<Token> tokens;
    // The attributes are taken from the provider's own table, so the list shows whatever it
    // declares, not a fixed set.
    const int n = khost_entry_count(p, K3D_AUDIO_TABLE);
    for (int e = 0; e < n; ++e) {
      KHostEntry entry{};
      if (khost_entry_at(p, K3D_AUDIO_TABLE, e, &entry) && entry.kind == ENTRY_ATTRIBUTE)
        tokens.push_back({entry.name, static_cast<S32>(entry.value), entry.subtype});
    }
    const auto read = [&](const Token& t) -> std::string {
      if (!c.query_attribute) return "";
      const std::intptr_t v = c.query_attribute(t.token);
      switch (t.type) {
        case VALUE_TEXT: return v ? reinterpret_cast<const char*>(v) : "";
        // The second lowest byte is the major number and the lowest the minor: 0x0203 reads "2.3".
        case VALUE_VERSION: return std::to_string((v >> 8) & 0xFF) + "." + std::to_string(v & 0xFF);
        default: return std::to_string(v);
      }
    };
    // The first reading is made before startup. Attributes go in the order of the tokens, which
    // lets the second reading below fill in its values by index.
    for (const Token& t : tokens) info.attributes.push_back({t.name, read(t), ""});

    // If startup is absent or fails, the second values stay empty and no activation error is set.
    if (c.startup && c.startup() == K3D_RESULT_OK) {
      khost_clear_error();
      if (c.activate(1) == K3D_RESULT_OK) {
        for (std::size_t k = 0; k < tokens.size(); ++k) info.attributes[k].after = read(tokens[k]);
        c.activate(0);
      } else {
        // Read before the shutdown below, which follows whether or not the activation worked.
        info.activation_error = host_error("activation failed");
      }
      c.shutdown();
    }
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace k3dplay
