// Threads that meet at one provider, in two modes.
//
//   k3d_race activation SECONDS
//     Four threads per provider, on all three, race activate(1) and activate(0) with
//     allocations, new data, starts, the mute preference and startup/shutdown in between, on
//     the scripted DirectSound and the host's real timer thread; end-of-sample callbacks
//     deactivate or activate their own provider now and then. The successful activations
//     must be matched by successful deactivations (one more while active), no timer may be
//     left once every provider is inactive, and none may call back after the unload. Runs
//     in rounds of 20 s, each loading and unloading the module on a fresh host.
//
//   k3d_race voices SECONDS on|off
//     Host preference 18 (the lock around DirectSound calls) as given. Four threads call
//     every setter that reaches a voice or the listener on live handles, and give samples
//     data of other formats (which makes new voices), while the main thread deactivates and
//     activates the provider under them, on the OpenAL DirectSound, which frees a buffer once
//     it is released. In the AddressSanitizer build a use after free ends the run.
//
// Both print one line of figures and exit 0 when clean.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dsound/openal/al_dsound.h"
#include "dsound/scripted/scripted_ds.h"
#include "host/k3d_client.h"
#include "host/k3dhost.h"
#include "provider/provider_state.h"

extern "C" U32 K3D_STDCALL PLG_Main(U32 provider, U32 up);

namespace {

using Clock = std::chrono::steady_clock;

constexpr int THREADS = 4;
constexpr int POOL = 16;

int failures = 0;
void check(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "k3d_race: FAILED: %s\n", what.c_str());
  ++failures;
}

std::uint8_t pcm16[8000], pcm8[3000];

// Short data (a few milliseconds) ends soon enough to call back between activations.
void give(K3DClient& c, H3DSAMPLE s, bool eight, bool shortly = false) {
  const U32 length = eight ? U32{sizeof pcm8} : U32{sizeof pcm16};
  K3DSampleInfo info{1,
                     eight ? pcm8 : pcm16,
                     shortly ? length / 20 : length,
                     eight ? 11025u : 22050u,
                     eight ? 8 : 16,
                     1};
  c.set_data(s, &info);
}

Clock::time_point after(double seconds) {
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// ---- activation ----

struct Counts {
  std::atomic<std::uint64_t> on{0}, off{0}, refused_on{0}, refused_off{0};
};
K3DClient clients[PROVIDER_COUNT];
Counts counts[PROVIDER_COUNT];
std::atomic<std::uint64_t> eos_calls{0};

void count_activation(int which, S32 enable, S32 result) {
  Counts& c = counts[which];
  if (enable) {
    (result == 0 ? c.on : c.refused_on).fetch_add(1);
  } else {
    (result == 0 ? c.off : c.refused_off).fetch_add(1);
  }
}

// The value names the provider; a quarter of the callbacks deactivate it, a quarter activate
// it, from the timer thread that deactivation on another thread may be waiting for.
void K3D_STDCALL on_eos(U32 user) {
  eos_calls.fetch_add(1, std::memory_order_relaxed);
  const int which = static_cast<int>(user % PROVIDER_COUNT);
  switch ((user / PROVIDER_COUNT) % 4) {
    case 0: count_activation(which, 0, clients[which].activate(0)); break;
    case 1: count_activation(which, 1, clients[which].activate(1)); break;
    default: break;
  }
}

void activation_thread(int which, unsigned seed, Clock::time_point end) {
  K3DClient& c = clients[which];
  std::minstd_rand rng(seed);
  while (Clock::now() < end) {
    // Mostly activations, so that the provider stays active long enough to call back.
    const S32 enable = rng() % 5 != 0;
    count_activation(which, enable, c.activate(enable));
    // Between the calls, what an application does with the provider meanwhile.
    for (unsigned n = rng() % 4; n != 0; --n) {
      if (H3DSAMPLE h = c.allocate()) {
        give(c, h, rng() % 2, /*shortly=*/true);
        c.set_eos(static_cast<U32>(which) + PROVIDER_COUNT * (rng() % 8), h, &on_eos);
        c.start(h);
        if (rng() % 3 == 0) c.release(h);
      }
    }
    const U32 mute = rng() % 2;
    c.set_provider_preference(K3D_PREF_MUTE_AT_MAX, &mute);
    c.query_attribute(K3D_ATTR_MUTE_AT_MAX);
    if (c.startup() == 0) c.shutdown();
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 4000));
  }
}

// One round: the host started, the module loaded, the race, the unload and its checks. The
// scripted DirectSound keeps every buffer and every fill, so a long run is many rounds, each
// on a fresh one.
bool activation_round(double seconds, std::size_t& buffers) {
  scripted::System sys;
  sys.set_clock([] { return khost_now_us(); });
  KHostOptions o{};
  o.clock = KHOST_CLOCK_REAL;
  o.open_output = &scripted::System::open_output;
  o.close_output = &scripted::System::close_output;
  o.output_user = &sys;
  o.timer_speedup = 10;
  if (khost_startup(&o) != 0) return false;
  const HPROVIDER module = PLG_alloc_provider_handle(0);
  PLG_Main(module, 1);
  for (int i = 0; i < PROVIDER_COUNT; ++i) {
    if (clients[i].resolve(khost_provider_at(i)) != 0) return false;
  }
  std::uint64_t on_before[PROVIDER_COUNT], off_before[PROVIDER_COUNT];
  for (int i = 0; i < PROVIDER_COUNT; ++i) {
    on_before[i] = counts[i].on;
    off_before[i] = counts[i].off;
  }

  const Clock::time_point end = after(seconds);
  std::vector<std::thread> threads;
  for (int p = 0; p < PROVIDER_COUNT; ++p) {
    for (int t = 0; t < THREADS; ++t) {
      const unsigned seed = 100u * static_cast<unsigned>(p) + static_cast<unsigned>(t) +
                            static_cast<unsigned>(buffers);
      threads.emplace_back(activation_thread, p, seed, end);
    }
  }
  // The log of every call is only kept for the last moment.
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sys.clear_log();
  }
  for (std::thread& t : threads) t.join();

  // Callbacks may still (de)activate; the counts settle once every provider is inactive.
  for (int pass = 0; pass < 2; ++pass) {
    for (K3DClient& c : clients) c.activate(0);
  }
  int active = 0;
  for (int i = 0; i < PROVIDER_COUNT; ++i) {
    active += rd(providers[i].active);
    const std::uint64_t on = counts[i].on - on_before[i], off = counts[i].off - off_before[i];
    // The final calls above are not counted: each provider is inactive now, so every counted
    // activation has its counted deactivation, or the uncounted one that ended it.
    check(on >= off && on - off <= 1, std::string(providers[i].variant->name) + ": " +
                                          std::to_string(on) + " activations, " +
                                          std::to_string(off) + " deactivations");
  }
  check(active == 0, "a provider stayed active");
  check(khost_timer_count() == 0,
        "timers left with every provider inactive: " + std::to_string(khost_timer_count()));
  PLG_Main(module, 0);
  const std::uint64_t callbacks = khost_timer_callbacks();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  check(khost_timer_callbacks() == callbacks, "a timer called back after unload");
  check(khost_timer_count() == 0, "timers left after unload");
  check(khost_blocks_outstanding() == 0,
        "host blocks outstanding: " + std::to_string(khost_blocks_outstanding()));
  khost_shutdown();
  buffers += sys.buffer_count();
  check(sys.leaks().empty(), "interfaces held");
  check(sys.over_releases().empty(), "interfaces released twice");
  // A module loaded again starts from its file's state.
  for (int i = 0; i < PROVIDER_COUNT; ++i) {
    providers[i] = initial_provider_state(&provider_variants[i]);
  }
  return true;
}

constexpr double ROUND_SECONDS = 20;

int run_activation(double seconds) {
  std::size_t buffers = 0;
  int rounds = 0;
  for (double left = seconds; left > 0 && failures == 0; left -= ROUND_SECONDS, ++rounds) {
    if (!activation_round(left < ROUND_SECONDS ? left : ROUND_SECONDS, buffers)) return 2;
  }
  std::uint64_t on = 0, off = 0, refused = 0;
  for (const Counts& c : counts) {
    on += c.on;
    off += c.off;
    refused += c.refused_on + c.refused_off;
  }
  std::printf(
      "k3d_race activation: %d threads on each of %d providers, %.1f s in %d rounds: %llu "
      "activations, %llu deactivations, %llu answered already so or busy, %llu end-of-sample "
      "callbacks, %zu buffers made: %s\n",
      THREADS, PROVIDER_COUNT, seconds, rounds, static_cast<unsigned long long>(on),
      static_cast<unsigned long long>(off), static_cast<unsigned long long>(refused),
      static_cast<unsigned long long>(eos_calls.load()), buffers, failures ? "FAILED" : "passed");
  return failures ? 1 : 0;
}

// ---- voices ----

std::atomic<H3DSAMPLE> pool[POOL];
std::atomic<bool> stop{false};
std::atomic<std::uint64_t> setter_calls{0};

void setter_thread(K3DClient& c, unsigned seed) {
  std::minstd_rand rng(seed);
  auto fl = [&](float lo, float hi) {
    return lo + (hi - lo) * static_cast<float>(rng() % 1000) / 1000.0f;
  };
  H3DOBJECT listener = c.open_listener();
  while (!stop.load(std::memory_order_relaxed)) {
    H3DSAMPLE s = pool[rng() % POOL].load();
    H3DOBJECT o = rng() % 4 ? s : listener;
    switch (rng() % 16) {
      case 0: c.set_volume(s, fl(0, 1)); break;
      case 1: c.set_playback_rate(s, static_cast<S32>(8000 + rng() % 40000)); break;
      case 2: c.set_position(o, fl(-10, 10), fl(-10, 10), fl(-10, 10)); break;
      case 3: c.set_velocity(o, fl(-1, 1), 0, fl(-1, 1), fl(0, 0.01f)); break;
      case 4: c.set_velocity_vector(o, fl(-1, 1), 0, fl(-1, 1)); break;
      case 5: c.set_orientation(o, 0, 0, 1, 0, 1, 0); break;
      case 6: c.set_distances(s, fl(50, 200), fl(0.5f, 2)); break;
      case 7: c.set_cone(s, fl(0, 180), fl(180, 360), fl(0, 1)); break;
      case 8: c.set_obstruction(s, fl(0, 1)); break;
      case 9: c.set_occlusion(s, fl(0, 1)); break;
      case 10: c.set_exclusion(s, fl(0, 1)); break;
      case 11: c.update_position(o, 10); break;
      case 12: c.sample_query_attribute(s, K3D_SAMPLE_ATTR_DS_BUFFER); break;
      case 13:
        c.set_rolloff_factor(fl(0, 2));
        c.set_doppler_factor(fl(0, 2));
        c.set_distance_factor(fl(0.5f, 2));
        break;
      case 14:
        // Another format: the slot's voice is given up for a new one.
        give(c, s, rng() % 2);
        break;
      default: c.start(s); break;
    }
    setter_calls.fetch_add(1, std::memory_order_relaxed);
  }
}

int run_voices(double seconds, bool lock) {
  // Offline rendering needs no device; without one OpenAL opens no sound server either.
  setenv("ALSOFT_DRIVERS", "null", 0);
  aldsound::Renderer renderer;
  KHostOptions o{};
  o.clock = KHOST_CLOCK_REAL;
  o.open_output = &aldsound::open_output;
  o.close_output = &aldsound::close_output;
  o.output_user = &renderer;
  if (khost_startup(&o) != 0) return 2;
  khost_set_preference(KSN_PREF_LOCK_PROTECTION, lock ? 1 : 0);
  const HPROVIDER module = PLG_alloc_provider_handle(0);
  PLG_Main(module, 1);
  K3DClient& c = clients[0];
  if (c.resolve(khost_provider_at(0)) != 0) return 2;
  if (c.activate(1) != 0) return 2;
  auto fill_pool = [&] {
    for (auto& h : pool) {
      H3DSAMPLE s = c.allocate();
      if (s) give(c, s, false);
      h.store(s);
    }
  };
  fill_pool();

  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back(setter_thread, std::ref(c), 7u + static_cast<unsigned>(t));
  }
  std::uint64_t cycles = 0;
  const Clock::time_point end = after(seconds);
  std::minstd_rand rng(3);
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    check(c.activate(0) == 0, "deactivation");
    check(c.activate(1) == 0, std::string("activation: ") + khost_last_error());
    fill_pool();
    ++cycles;
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  check(c.activate(0) == 0, "final deactivation");
  PLG_Main(module, 0);
  check(khost_timer_count() == 0, "timers left after unload");
  check(khost_blocks_outstanding() == 0,
        "host blocks outstanding: " + std::to_string(khost_blocks_outstanding()));
  khost_shutdown();
  std::printf(
      "k3d_race voices: host lock %s, %d threads, %.1f s: %llu setter calls, %llu "
      "deactivations and activations: %s\n",
      lock ? "on" : "off", THREADS, seconds, static_cast<unsigned long long>(setter_calls.load()),
      static_cast<unsigned long long>(cycles), failures ? "FAILED" : "passed");
  return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
  for (std::size_t i = 0; i < sizeof pcm16; ++i) pcm16[i] = static_cast<std::uint8_t>(i * 7);
  std::memset(pcm8, 0x90, sizeof pcm8);
  if (mode == "activation") return run_activation(seconds);
  if (mode == "voices" && argc > 3) {
    const std::string lock = argv[3];
    if (lock == "on" || lock == "off") return run_voices(seconds, lock == "on");
  }
  std::fprintf(stderr, "usage: k3d_race activation SECONDS | voices SECONDS on|off\n");
  return 2;
}
