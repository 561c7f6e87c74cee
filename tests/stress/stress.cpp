// Threads against the module: application threads drive shared slots of one provider through
// its tables while the host's real timer thread streams them, end-of-sample callbacks call
// entries from that timer thread, and every few seconds the provider is deactivated and
// activated again under the threads' feet. A second provider plays its own samples meanwhile,
// and the threads now and then hand one provider's handles to the other's entries and the
// listener to sample entries, as a careless application does. In the ThreadSanitizer build
// (tsan preset) any data race ends the run with a report; a watchdog ends it when no call or
// callback has come back for a minute. Afterwards every slot must be free, every interface,
// timer and memory block given back, and DirectSound must have refused nothing.
//
//   k3d_stress [SECONDS]   default 5
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dsound/scripted/scripted_ds.h"
#include "host/k3d_client.h"
#include "host/k3dhost.h"
#include "provider/provider_state.h"

#if defined(__SANITIZE_THREAD__)
#define K3D_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define K3D_TSAN 1
#endif
#endif

#if defined(K3D_TSAN)
// A report must fail the run even when TSAN_OPTIONS is not set.
extern "C" const char* __tsan_default_options() {
  return "halt_on_error=1:second_deadlock_stack=1";
}
#endif

extern "C" U32 K3D_STDCALL PLG_Main(U32 provider, U32 up);

namespace {

using namespace std::chrono_literals;

constexpr int APP_THREADS = 4;
constexpr int POOL = 24;         // handles the threads share
constexpr unsigned SPEEDUP = 5;  // service tick every 10 ms, auto-update every 20 ms
constexpr int OTHER_POOL = 8;    // handles of the second provider
constexpr auto WATCHDOG = 60s;

K3DClient api;    // Pan and Volume, driven hard
K3DClient other;  // Light HRTF, whose handles stray into the first provider's entries
std::atomic<H3DSAMPLE> pool[POOL];
std::atomic<H3DSAMPLE> other_pool[OTHER_POOL];
std::atomic<bool> stop{false};
std::atomic<std::uint64_t> calls{0};
std::atomic<std::uint64_t> eos_calls{0};
std::atomic<std::uint64_t> bad_status{0};
std::atomic<std::uint64_t> cycles{0};
// Steady-clock time of the last call or callback that came back, for the watchdog.
std::atomic<std::int64_t> last_progress_ns{0};

void progress() {
  last_progress_ns.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                         std::memory_order_relaxed);
}

// The callers' PCM, alive for the whole run: long and short, 16-bit and 8-bit.
std::uint8_t pcm16_long[60000], pcm16_short[3000], pcm8_long[30000], pcm8_short[1500];

struct Pcm {
  const std::uint8_t* data;
  U32 length;
  S32 bits;
  U32 rate;
};
const Pcm pcms[] = {
    {pcm16_long, sizeof pcm16_long, 16, 22050},
    {pcm16_short, sizeof pcm16_short, 16, 44100},
    {pcm8_long, sizeof pcm8_long, 8, 22050},
    {pcm8_short, sizeof pcm8_short, 8, 11025},
};

void give(H3DSAMPLE s, const Pcm& pcm, K3DClient& to = api) {
  K3DSampleInfo info{1, pcm.data, pcm.length, pcm.rate, pcm.bits, 1};
  to.set_data(s, &info);
}

bool valid_status(U32 st) {
  return st == SAMPLE_FREE || st == SAMPLE_DONE || st == SAMPLE_PLAYING || st == SAMPLE_STOPPED ||
         st == (SAMPLE_PLAYING | EOS_SIGNALLED);
}

// The client value names the slot and what to do when its sample ends.
enum EosAction : U32 { EOS_RESTART, EOS_RELEASE, EOS_NEW_DATA, EOS_NOTHING, EOS_ACTIONS };

void K3D_STDCALL on_eos(U32 user) {
  eos_calls.fetch_add(1, std::memory_order_relaxed);
  progress();
  H3DSAMPLE s = &providers[0].slots[(user >> 8) % MAX_SLOTS];
  switch (static_cast<EosAction>(user & 0xFF)) {
    case EOS_RESTART: api.start(s); break;
    case EOS_RELEASE: api.release(s); break;
    case EOS_NEW_DATA:
      give(s, pcms[(user >> 16) % 4]);
      api.start(s);
      break;
    default: break;
  }
}

void app_thread(unsigned seed) {
  std::minstd_rand rng(seed);
  auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
  auto fl = [&](float lo, float hi) {
    return lo + (hi - lo) * static_cast<float>(rng() % 1000) / 1000.0f;
  };
  H3DOBJECT listener = api.open_listener();
  H3DOBJECT other_listener = other.open_listener();
  while (!stop.load(std::memory_order_relaxed)) {
    const unsigned index = pick(POOL);
    H3DSAMPLE s = pool[index].load();
    unsigned op = pick(26);
    if (op == 24) {
      // The second provider's own use of its samples.
      H3DSAMPLE o = other_pool[pick(OTHER_POOL)].load();
      give(o, pcms[pick(4)], other);
      other.start(o);
      other.set_position(pick(2) ? o : other_listener, fl(-5, 5), 0, fl(-5, 5));
      if (pick(4) == 0) other.end(o);
    } else if (op == 25) {
      // Mistakes: the other provider's handles and the listeners where samples belong.
      H3DSAMPLE o = other_pool[pick(OTHER_POOL)].load();
      H3DSAMPLE wrong[] = {o, other_listener, listener};
      H3DSAMPLE w = wrong[pick(3)];
      give(w, pcms[pick(4)]);
      api.start(w);
      api.set_volume(w, fl(0, 1));
      api.set_distances(w, 10, 1);
      api.set_cone(w, 90, 180, 0.5f);
      api.set_position(pick(2) ? o : other_listener, 1, 2, 3);
      other.set_position(pick(2) ? s : listener, 1, 2, 3);
      give(s, pcms[pick(4)], other);
      api.stop(w);
      api.release(pick(2) ? listener : other_listener);
      api.end(w);
    }
    // A third of the handles are left to play to their end (and call back), apart from new
    // data now and then; they get the positioning and acoustics calls instead.
    if (op >= 24) {
      calls.fetch_add(1, std::memory_order_relaxed);
      progress();
      continue;
    }
    if (index < POOL / 3 && op < 12 && op != 7) op = 12 + pick(12);
    switch (op) {
      case 0:
        if (H3DSAMPLE h = api.allocate()) pool[pick(POOL)].store(h);
        break;
      case 1: api.release(s); break;
      case 2:
      case 3: api.start(s); break;
      case 4: api.stop(s); break;
      case 5: api.resume(s); break;
      case 6: api.end(s); break;
      case 7:
      case 8:
        // As an application plays a sound: data, a callback for its end, start.
        give(s, pcms[pick(4)]);
        if (pick(2)) {
          const auto slot =
              static_cast<U32>(s ? static_cast<Sample3D*>(s) - providers[0].slots : 0);
          api.set_eos(pick(EOS_ACTIONS) | slot << 8 | pick(4) << 16, s, &on_eos);
          api.start(s);
        }
        break;
      case 9: api.set_offset(s, static_cast<S32>(pick(40000))); break;
      case 10: api.set_loop_count(s, static_cast<S32>(pick(4))); break;
      case 11:
        api.set_loop_block(s, static_cast<S32>(pick(2000)), static_cast<S32>(pick(4000)) - 1);
        break;
      case 12: api.set_volume(s, fl(0, 1)); break;
      case 13: api.set_playback_rate(s, static_cast<S32>(8000 + pick(40000))); break;
      case 14:
        api.set_position(pick(4) ? s : listener, fl(-10, 10), fl(-10, 10), fl(-10, 10));
        break;
      case 15:
        api.set_velocity(pick(4) ? s : listener, fl(-1, 1), 0, fl(-1, 1), fl(0, 0.01f));
        break;
      case 16: api.set_orientation(pick(4) ? s : listener, 0, 0, 1, 0, 1, 0); break;
      case 17: api.auto_update_position(pick(4) ? s : listener, static_cast<S32>(pick(2))); break;
      case 18: api.set_distances(s, fl(50, 200), fl(0.5f, 2)); break;
      case 19: api.set_cone(s, fl(0, 180), fl(180, 360), fl(0, 1)); break;
      case 20:
        api.set_obstruction(s, fl(0, 1));
        api.set_occlusion(s, fl(0, 1));
        api.set_exclusion(s, fl(0, 0.5f));
        break;
      case 21: {
        const auto slot = static_cast<U32>(s ? static_cast<Sample3D*>(s) - providers[0].slots : 0);
        api.set_eos(pick(EOS_ACTIONS) | slot << 8 | pick(4) << 16, s, pick(5) ? &on_eos : nullptr);
        break;
      }
      case 22: {
        if (s && !valid_status(api.status(s))) bad_status.fetch_add(1);
        float a, b, c;
        api.offset(s);
        api.length(s);
        api.loop_count(s);
        api.volume(s);
        api.active_count();
        api.sample_query_attribute(s, K3D_SAMPLE_ATTR_DS_BUFFER);
        api.distances(s, &a, &b);
        api.cone(s, &a, &b, &c);
        api.position(listener, &a, &b, &c);
        break;
      }
      default:
        api.set_rolloff_factor(fl(0, 2));
        api.doppler_factor();
        api.speaker_type();
        api.update_position(pick(2) ? s : listener, 10);
        break;
    }
    calls.fetch_add(1, std::memory_order_relaxed);
    progress();
    // Samples also need the time to reach their end and call back.
    std::this_thread::sleep_for(std::chrono::microseconds(pick(400)));
  }
}

// Aborts the run with a message when no call, end-of-sample callback or timer callback has
// come back for WATCHDOG: something is stuck. A long run that keeps moving is not stopped.
class Watchdog {
 public:
  Watchdog()
      : thread_([this] {
          progress();
          std::uint64_t timer_callbacks = khost_timer_callbacks();
          std::unique_lock lk(m_);
          while (!cv_.wait_for(lk, 1s, [this] { return done_; })) {
            const std::uint64_t now_callbacks = khost_timer_callbacks();
            if (now_callbacks != timer_callbacks) progress();
            timer_callbacks = now_callbacks;
            const auto since = std::chrono::steady_clock::now().time_since_epoch() -
                               std::chrono::steady_clock::duration(last_progress_ns.load());
            if (since < WATCHDOG) continue;
            std::fprintf(stderr, "k3d_stress: no progress for %lld s: deadlock\n",
                         static_cast<long long>(WATCHDOG.count()));
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lk(m_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

int failures = 0;
void check(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "k3d_stress: FAILED: %s\n", what.c_str());
  ++failures;
}

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : "; ") + s;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  for (std::size_t i = 0; i < sizeof pcm16_long; ++i)
    pcm16_long[i] = static_cast<std::uint8_t>(i * 3);
  std::memset(pcm16_short, 0x11, sizeof pcm16_short);
  std::memset(pcm8_long, 0x90, sizeof pcm8_long);
  std::memset(pcm8_short, 0x70, sizeof pcm8_short);

  scripted::System sys;
  sys.set_clock([] { return khost_now_us(); });
  KHostOptions o{};
  o.clock = KHOST_CLOCK_REAL;
  o.open_output = &scripted::System::open_output;
  o.close_output = &scripted::System::close_output;
  o.output_user = &sys;
  o.timer_speedup = SPEEDUP;
  if (khost_startup(&o) != 0) return 2;
  const HPROVIDER module = PLG_alloc_provider_handle(0);
  PLG_Main(module, 1);
  if (api.resolve(khost_provider_at(0)) != 0 || other.resolve(khost_provider_at(1)) != 0) return 2;
  if (api.activate(1) != 0 || other.activate(1) != 0) {
    std::fprintf(stderr, "k3d_stress: activation failed: %s\n", khost_last_error());
    return 2;
  }
  for (auto& h : pool) h = api.allocate();
  for (auto& h : other_pool) h = other.allocate();

  {
    Watchdog watchdog;
    std::vector<std::thread> threads;
    for (int i = 0; i < APP_THREADS; ++i)
      threads.emplace_back(app_thread, 1000u + static_cast<unsigned>(i));
    // Deactivation and activation again and again, every 0.5 to 2.5 s, under the threads'
    // feet: their entries find free slots or fail meanwhile.
    std::minstd_rand rng(7);
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(seconds));
    for (;;) {
      const auto next =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(500 + rng() % 2000);
      std::this_thread::sleep_until(std::min(end, next));
      if (std::chrono::steady_clock::now() >= end) break;
      K3DClient& which = rng() % 4 ? api : other;
      check(which.activate(0) == 0, "deactivation");
      progress();
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 200));
      // Allocations and new data while the provider is inactive, landing while activation
      // clears the slots.
      std::atomic<bool> activated{false};
      std::thread allocator([&] {
        unsigned n = 0;
        while (!activated.load()) {
          if (H3DSAMPLE h = which.allocate()) {
            if (&which == &api) pool[n++ % POOL].store(h);
            K3DSampleInfo info{1, pcm8_short, sizeof pcm8_short, 11025, n % 2 ? 8 : 16, 1};
            which.set_data(h, &info);
          }
          progress();
        }
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 3));
      check(which.activate(1) == 0, std::string("activation: ") + khost_last_error());
      activated = true;
      allocator.join();
      progress();
      ++cycles;
    }
    stop = true;
    for (std::thread& t : threads) t.join();
    check(api.activate(0) == 0, "final deactivation");
    check(other.activate(0) == 0, "final deactivation of the second provider");
  }

  for (const ProviderState* p : {&providers[0], &providers[1]}) {
    for (S32 i = 0; i < rd(p->slot_count); ++i) {
      const std::string slot = p->variant->name + std::string(" slot ") + std::to_string(i);
      check(rd(p->slots[i].status) == SAMPLE_FREE,
            slot + " status " + std::to_string(rd(p->slots[i].status)));
      check(rd(p->slots[i].busy) == 0, slot + " busy " + std::to_string(rd(p->slots[i].busy)));
    }
  }
  // The listeners' records are never written through a handle.
  check(providers[0].listener_object.object_kind == 1 &&
            providers[1].listener_object.object_kind == 1,
        "a listener record was overwritten");
  check(bad_status == 0, std::to_string(bad_status.load()) + " invalid status words seen");
  const std::uint64_t timer_callbacks = khost_timer_callbacks();
  PLG_Main(module, 0);
  check(khost_timer_count() == 0, "timers left: " + std::to_string(khost_timer_count()));
  check(khost_blocks_outstanding() == 0,
        "host blocks outstanding: " + std::to_string(khost_blocks_outstanding()));
  khost_shutdown();
  check(sys.leaks().empty(), "interfaces held: " + join(sys.leaks()));
  check(sys.over_releases().empty(), "released twice: " + join(sys.over_releases()));
  check(sys.host_objects_untouched(), "the host's DirectSound objects were touched");
  // Every value the threads pass is one DirectSound takes: any refusal is the module's. But for
  // the primary buffer's format, which a traced or logged activation asks for and the scripted
  // primary buffer does not tell.
  std::vector<std::string> misuse;
  for (const std::string& e : sys.errors())
    if (e.find("primary.GetFormat") == std::string::npos) misuse.push_back(e);
  check(misuse.empty(), "DirectSound misuse: " + join(misuse));

  std::printf(
      "k3d_stress: %d threads, %.1f s: %llu table calls, %llu end-of-sample callbacks, "
      "%llu timer callbacks, %llu deactivations and activations, %zu buffers made: %s\n",
      APP_THREADS, seconds, static_cast<unsigned long long>(calls.load()),
      static_cast<unsigned long long>(eos_calls.load()),
      static_cast<unsigned long long>(timer_callbacks),
      static_cast<unsigned long long>(cycles.load()), sys.buffer_count(),
      failures ? "FAILED" : "passed");
  return failures ? 1 : 0;
}
