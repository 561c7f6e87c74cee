// The scene applied to the module through one provider's entries, as time moves on: sources
// take a sample when they start and give it back once they have ended, paths are followed,
// and what the module reports is recorded for the render's summary.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/k3d_client.h"
#include "tools/k3dplay/render_data.h"
#include "tools/k3dplay/run_options.h"
#include "tools/k3dplay/scene.h"

namespace k3dplay {

// Scene seconds on the host's clock.
inline std::int64_t to_us(double seconds) { return std::llround(seconds * 1e6); }

// Follows a path forwards in time with the segment it is in kept: the positions and
// velocities of Path::position_at and velocity_at, bit for bit, without a search each block.
class PathCursor {
 public:
  void at(const Path& path, double t, Vec& position, Vec& velocity) {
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
    const Path::Key& a = k[next_ - 1];
    const Path::Key& b = k[next_];
    position = t == k.front().t
                   ? k.front().position
                   : a.position + (b.position - a.position) * ((t - a.t) / (b.t - a.t));
    velocity = (b.position - a.position) * (1.0 / (b.t - a.t));
  }

 private:
  std::size_t next_ = 1;
  double t_ = -HUGE_VAL;
};

// A path-driven object's motion: where it is on its path, and the velocity the module was
// last given (the same is not given again while a segment lasts).
struct Follower {
  PathCursor cursor;
  std::optional<std::array<float, 3>> velocity_sent;
};

// Each source takes one of the provider's samples when it starts and gives it back once it
// has ended (or been stopped), and its sound exists only in between: the provider's capacity
// and the memory count what sounds at once, not what the scene holds.
class Driver {
 public:
  Driver(const Scene& scene, K3DClient& c, const RunOptions& options, Speakers speakers);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Scene time t: sources due start or stop, ended ones give their sample back, and paths
  // move on.
  void apply(std::int64_t t_us);

  // Where the module has everything now; a source without a sample is where the scene says.
  Vec position_of(H3DOBJECT obj) const;
  void record(Render& r, double t) const;
  // One sample of every object for the page: listener first, then the sources in order.
  void sample_motion(std::vector<Track::Key>& out, double t) const;

  void set_origin(std::uint64_t us) { origin_us_ = us; }
  int most_at_once() const { return most_at_once_; }

  std::vector<EndReport> ends();
  static void K3D_STDCALL end_of_sample(U32 user);

 private:
  static constexpr std::int64_t kReleaseAfterUs = 200'000;
  static constexpr std::int64_t kGiveUpOnCallbackUs = 2'000'000;

  enum class State { Waiting, Sounding, Ended };
  struct Slot {
    State state = State::Waiting;
    H3DSAMPLE handle = nullptr;
    std::int64_t done_since_us = -1;
    Pcm pcm;  // referenced by the module while the handle is held
    Follower follower;
  };

  void place(H3DOBJECT obj, const Motion& m);
  void set_velocity(H3DOBJECT obj, Vec per_second);

  void follow(H3DOBJECT obj, const Path& path, Follower& f, double t);
  std::string sounding_names() const;
  void begin(std::size_t index, double t);
  void finish(Slot& s);
  bool reported(std::size_t index);
  void ended(U32 index);

  const Scene& scene_;
  K3DClient& c_;
  const RunOptions& options_;
  H3DOBJECT listener_ = nullptr;
  Follower listener_follower_;
  std::vector<Slot> slots_;
  int capacity_ = 0;
  int at_once_ = 0, most_at_once_ = 0;
  std::uint64_t origin_us_ = 0;
  std::mutex ends_mutex_;
  std::vector<EndReport> ends_;
};

}  // namespace k3dplay
