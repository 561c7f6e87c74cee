#include "tools/k3dplay/session.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "dsound/openal/al_dsound.h"
#include "host/k3d_client.h"
#include "host/k3dhost.h"

namespace k3dplay {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string alias_of(const std::string& provider_name) {
  const std::string n = lower(provider_name);
  if (n.find("pan and volume") != std::string::npos) return "pan";
  if (n.find("light hrtf") != std::string::npos) return "light";
  if (n.find("full hrtf") != std::string::npos) return "full";
  return "";
}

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

// The module's speaker types: 0 stereo, 1 headphones, 2 surround, 3 quad, 4 5.1, 5 7.1.
S32 speaker_type_of(Speakers s) {
  switch (s) {
    case Speakers::Stereo: return 0;
    case Speakers::Headphones: return 1;
    case Speakers::Quad: return 3;
    case Speakers::Surround51: return 4;
    case Speakers::Surround71: return 5;
  }
  return 0;
}

std::string host_error(const char* fallback) {
  const char* e = khost_last_error();
  return e && *e ? e : fallback;
}

// The host stand-in, started on a renderer's DirectSound, with the module loaded. Only one can
// exist at a time: the host is one per process.
class HostSession {
 public:
  HostSession(aldsound::Renderer& renderer, int clock, const fs::path& module) {
    std::error_code ec;
    if (!fs::is_regular_file(module, ec))
      throw RunError("cannot find the module at " + module.string() + " (give --module PATH)");
    KHostOptions o{};
    o.clock = clock;
    o.open_output = &aldsound::open_output;
    o.close_output = &aldsound::close_output;
    o.output_user = &renderer;
    if (khost_startup(&o) != 0) throw RunError("the host library is already running");
    module_ = khost_load_module(module.c_str());
    if (!module_) {
      const std::string why = host_error("unknown reason");
      khost_shutdown();
      throw RunError("cannot load the module " + module.string() + ": " + why);
    }
  }
  ~HostSession() {
    khost_unload_module(module_);
    khost_shutdown();
  }
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

 private:
  KHostModule* module_ = nullptr;
};

std::string provider_name(HPROVIDER p) {
  K3DClient c;
  c.resolve(p);
  return c.query_attribute ? c.name() : "";
}

K3DClient find_provider(const std::string& wanted) {
  const std::string w = lower(wanted);
  std::string known;
  for (int i = 0; i < khost_provider_count(); ++i) {
    const HPROVIDER p = khost_provider_at(i);
    const std::string name = provider_name(p);
    if (w == alias_of(name) || w == lower(name)) {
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
  ActiveProvider(K3DClient& c, bool mute_at_max) : c_(c) {
    if (c_.startup() != 0)
      throw RunError(std::string("K3D_startup failed: ") + (c_.error() ? c_.error() : "?"));
    const U32 mute = mute_at_max ? 1 : 0;
    c_.set_provider_preference(K3D_PREF_MUTE_AT_MAX, &mute);
    khost_clear_error();
    if (c_.activate(1) != 0) {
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
  K3DClient& c_;
};

std::int64_t to_us(double seconds) { return std::llround(seconds * 1e6); }

// The scene applied to the module through the provider's entries.
class Driver;
// The end-of-sample callback carries only a number; it finds the driver here. The mutex keeps
// a callback on the host's timer thread from outliving the driver it found.
std::mutex current_driver_mutex;
Driver* current_driver = nullptr;

class Driver {
 public:
  Driver(const Scene& scene, K3DClient& c, const RunOptions& options, Speakers speakers)
      : scene_(scene), c_(c), options_(options) {
    c_.set_speaker_type(speaker_type_of(speakers));
    if (scene.factors.rolloff) c_.set_rolloff_factor(static_cast<float>(*scene.factors.rolloff));
    if (scene.factors.doppler) c_.set_doppler_factor(static_cast<float>(*scene.factors.doppler));
    if (scene.factors.distance) c_.set_distance_factor(static_cast<float>(*scene.factors.distance));

    listener_ = c_.open_listener();
    place(listener_, scene.listener);
    std::lock_guard lock(current_driver_mutex);
    current_driver = this;
  }

  // Apart from the constructor, so that the destructor releases what a failure leaves.
  void set_up_sources() {
    samples_.reserve(scene_.sources.size());
    for (std::size_t i = 0; i < scene_.sources.size(); ++i) set_up(i);
  }

  ~Driver() {
    {
      std::lock_guard lock(current_driver_mutex);
      current_driver = nullptr;
    }
    for (Slot& s : samples_) c_.release(s.handle);
    if (listener_) c_.close_listener(listener_);
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Scene time t: samples due start or stop, and paths move on.
  void apply(std::int64_t t_us) {
    const double t = static_cast<double>(t_us) / 1e6;
    for (std::size_t i = 0; i < samples_.size(); ++i) {
      const Source& src = scene_.sources[i];
      Slot& s = samples_[i];
      if (!s.started && t_us >= to_us(src.start)) {
        c_.start(s.handle);
        s.started = true;
      }
      if (s.started && !s.stopped && src.stop && t_us >= to_us(*src.stop)) {
        c_.stop(s.handle);
        s.stopped = true;
      }
      if (src.motion.path) follow(s.handle, *src.motion.path, t);
    }
    if (scene_.listener.path) follow(listener_, *scene_.listener.path, t);
  }

  // Where the module has everything now.
  Vec position_of(H3DOBJECT obj) const {
    float x = 0, y = 0, z = 0;
    c_.position(obj, &x, &y, &z);
    return {x, y, z};
  }
  void record(Render& r) const {
    r.listener.points.push_back(position_of(listener_));
    for (std::size_t i = 0; i < samples_.size(); ++i) {
      r.sources[i].points.push_back(position_of(samples_[i].handle));
      r.sources[i].playing.push_back((c_.status(samples_[i].handle) & 0xFF) == SAMPLE_PLAYING);
    }
  }

  void set_origin(std::uint64_t us) { origin_us_ = us; }

  std::vector<EndReport> ends() {
    std::lock_guard lock(ends_mutex_);
    return ends_;
  }

  static void K3D_STDCALL end_of_sample(U32 user) {
    std::lock_guard lock(current_driver_mutex);
    if (current_driver) current_driver->ended(user);
  }

 private:
  struct Slot {
    H3DSAMPLE handle = nullptr;
    bool started = false, stopped = false;
  };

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
    c_.set_velocity_vector(obj, static_cast<float>(per_second.x / 1000),
                           static_cast<float>(per_second.y / 1000),
                           static_cast<float>(per_second.z / 1000));
  }

  void follow(H3DOBJECT obj, const Path& path, double t) {
    const Vec p = path.position_at(t);
    c_.set_position(obj, static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z));
    set_velocity(obj, path.velocity_at(t));
  }

  void set_up(std::size_t index) {
    const Source& src = scene_.sources[index];
    const std::string where = scene_.file + ": " + src.key + " (" + src.name + "): ";
    khost_clear_error();
    H3DSAMPLE h = c_.allocate();
    if (!h) {
      throw RunError(where + "the provider has no free sample (it holds " +
                     std::to_string(c_.query_attribute(K3D_ATTR_MAX_SAMPLES)) +
                     "): " + host_error("allocation failed"));
    }
    samples_.push_back({h});
    const K3DSampleInfo info{1,
                             src.sound.bytes.data(),
                             static_cast<U32>(src.sound.bytes.size()),
                             src.sound.rate,
                             src.sound.bits,
                             1};
    if (!c_.set_data(h, &info))
      throw RunError(where + "the module refused the sound: " + host_error("?"));
    if (src.playback_rate) c_.set_playback_rate(h, *src.playback_rate);
    c_.set_volume(h, static_cast<float>(src.volume));
    c_.set_loop_count(h, src.loop_count);
    if (src.loop_from || src.loop_to) {
      const auto bytes = [&](double seconds) {
        return static_cast<S32>(std::llround(seconds * src.sound.rate)) * (src.sound.bits / 8);
      };
      c_.set_loop_block(h, bytes(src.loop_from.value_or(0)),
                        src.loop_to ? bytes(*src.loop_to) : -1);
    }
    c_.set_distances(h, static_cast<float>(src.max_distance), static_cast<float>(src.min_distance));
    if (src.cone) {
      c_.set_cone(h, static_cast<float>(src.cone->inner), static_cast<float>(src.cone->outer),
                  static_cast<float>(src.cone->outer_volume));
    }
    c_.set_obstruction(h, static_cast<float>(src.obstruction));
    c_.set_occlusion(h, static_cast<float>(src.occlusion));
    c_.set_exclusion(h, static_cast<float>(src.exclusion));
    place(h, src.motion);
    if (src.report_end) c_.set_eos(static_cast<U32>(index), h, &Driver::end_of_sample);
  }

  void ended(U32 index) {
    if (index >= scene_.sources.size()) return;
    const double seconds = static_cast<double>(khost_now_us() - origin_us_) / 1e6;
    {
      std::lock_guard lock(ends_mutex_);
      ends_.push_back({index, seconds});
    }
    if (options_.on_end) options_.on_end(scene_.sources[index], seconds);
  }

  const Scene& scene_;
  K3DClient& c_;
  const RunOptions& options_;
  H3DOBJECT listener_ = nullptr;
  std::vector<Slot> samples_;
  std::uint64_t origin_us_ = 0;
  std::mutex ends_mutex_;
  std::vector<EndReport> ends_;
};

void check_options(const RunOptions& o) {
  if (o.rate < 8000 || o.rate > 192000)
    throw RunError("the output rate must be between 8000 and 192000 Hz, got " +
                   std::to_string(o.rate));
  if (o.block_ms == 0 || o.block_ms > 50)
    throw RunError("the render block must be 1..50 ms, got " + std::to_string(o.block_ms));
}

aldsound::Options renderer_options(const RunOptions& o, Speakers speakers, aldsound::Mode mode) {
  aldsound::Options ao;
  ao.sample_rate = o.rate;
  ao.layout = layout_of(speakers);
  ao.mode = mode;
  return ao;
}

Speakers checked_speakers(const Scene& scene, const RunOptions& o) {
  check_options(o);
  return o.speakers.value_or(scene.speakers.value_or(Speakers::Stereo));
}

// Offline, a renderer that cannot be made means wrong options; live, it means no device.
aldsound::Renderer open_renderer(const RunOptions& o, Speakers speakers, aldsound::Mode mode) {
  try {
    return aldsound::Renderer(renderer_options(o, speakers, mode));
  } catch (const aldsound::Error& e) {
    if (mode == aldsound::Mode::Live) throw NoDeviceError(e.what());
    throw RunError(e.what());
  }
}

// What rendering and playing a scene both stand on, made in this order and undone in reverse.
struct Stage {
  Stage(const Scene& scene, const RunOptions& options, aldsound::Mode mode)
      : speakers(checked_speakers(scene, options)),
        renderer(open_renderer(options, speakers, mode)),
        host(renderer, mode == aldsound::Mode::Live ? KHOST_CLOCK_REAL : KHOST_CLOCK_VIRTUAL,
             options.module),
        client(find_provider(options.provider)),
        active(client, scene.mute_at_max),
        driver(scene, client, options, speakers) {
    driver.set_up_sources();
  }
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  const Speakers speakers;
  aldsound::Renderer renderer;
  HostSession host;
  K3DClient client;
  ActiveProvider active;
  Driver driver;
};

}  // namespace

fs::path default_module_path() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return (ec ? fs::path(".") : exe.parent_path()) / "kvrdx7.k3d";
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
  n.resize(static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < n.size(); ++i)
    if (n[i].empty()) n[i] = "ch" + std::to_string(i);
  return n;
}

Render render_scene(const Scene& scene, const RunOptions& options) {
  Stage stage(scene, options, aldsound::Mode::Offline);
  aldsound::Renderer& renderer = stage.renderer;
  K3DClient& c = stage.client;
  Driver& driver = stage.driver;

  Render r;
  r.rate = options.rate;
  r.channels = renderer.channels();
  r.speakers = stage.speakers;
  r.provider = c.name();
  r.speaker_type = c.speaker_type();
  r.listener.name = "listener";
  r.listener.front = scene.listener.front;
  for (const Source& s : scene.sources) r.sources.push_back({s.name, {}, {}, {}});
  driver.set_origin(khost_now_us());

  const auto total = static_cast<std::size_t>(std::llround(scene.duration * options.rate));
  r.samples.assign(total * static_cast<std::size_t>(r.channels), 0.0f);
  const std::int64_t block_us = std::int64_t{options.block_ms} * 1000;
  const auto track_us = to_us(r.track_step);
  std::int64_t next_track = 0;
  std::size_t done = 0;
  for (std::int64_t t = 0; done < total; t += block_us) {
    driver.apply(t);
    if (t >= next_track) {
      driver.record(r);
      next_track += track_us;
    }
    // Frame counts come from the block's end time, so rates that do not divide into whole
    // frames per block do not drift.
    const auto end = std::min<std::size_t>(
        total, static_cast<std::size_t>((t + block_us) * static_cast<std::int64_t>(options.rate) /
                                        1000000));
    renderer.render(r.samples.data() + done * static_cast<std::size_t>(r.channels), end - done);
    done = end;
    khost_advance_us(static_cast<std::uint64_t>(block_us));
    if (options.progress) options.progress(static_cast<double>(done) / static_cast<double>(total));
  }
  r.ends = driver.ends();
  return r;
}

void play_scene(const Scene& scene, const RunOptions& options) {
  Stage stage(scene, options, aldsound::Mode::Live);
  Driver& driver = stage.driver;
  const std::uint64_t origin = khost_now_us();
  driver.set_origin(origin);
  const auto duration_us = static_cast<std::uint64_t>(to_us(scene.duration));
  for (;;) {
    const std::uint64_t t = khost_now_us() - origin;
    driver.apply(static_cast<std::int64_t>(t));
    if (options.progress)
      options.progress(std::min(1.0, static_cast<double>(t) / static_cast<double>(duration_us)));
    if (t >= duration_us) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(options.block_ms));
  }
}

std::vector<ProviderInfo> list_providers(const fs::path& module) {
  aldsound::Renderer renderer;
  HostSession host(renderer, KHOST_CLOCK_VIRTUAL, module);
  std::vector<ProviderInfo> out;
  for (int i = 0; i < khost_provider_count(); ++i) {
    const HPROVIDER p = khost_provider_at(i);
    K3DClient c;
    c.resolve(p);
    ProviderInfo info;
    info.alias = alias_of(c.query_attribute ? c.name() : "");

    struct Token {
      std::string name;
      S32 token, type;
    };
    std::vector<Token> tokens;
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
        case VALUE_VERSION: return std::to_string((v >> 8) & 0xFF) + "." + std::to_string(v & 0xFF);
        default: return std::to_string(v);
      }
    };
    for (const Token& t : tokens) info.attributes.push_back({t.name, read(t), ""});

    if (c.startup && c.startup() == 0) {
      khost_clear_error();
      if (c.activate(1) == 0) {
        for (std::size_t k = 0; k < tokens.size(); ++k) info.attributes[k].after = read(tokens[k]);
        c.activate(0);
      } else {
        info.activation_error = host_error("activation failed");
      }
      c.shutdown();
    }
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace k3dplay
