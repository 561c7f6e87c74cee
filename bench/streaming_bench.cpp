// What the streaming service and the auto-update cost the host's timer thread, on the static
// library over the scripted DirectSound and the virtual clock, 4, 16 or 64 voices.
//
// The scripted DirectSound logs every call and keeps a copy of every byte written, which
// costs a tick far more than the module's own work. So every call the module makes into it
// (through forwarders, bench/ds_proxy.h) or into the host stand-in (wrapped at link time) is
// timed from inside the tick, and the module's own work is what is left once those and the
// timing marks themselves are taken out. The floor is a plain memcpy of as many 16384-byte
// blocks as the tick locked, from an equal copy of the same data. As a cross-check the tick's
// calls are also made again without the module. Allocations are counted during every tick.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/alloc_count.h"
#include "bench/ds_proxy.h"
#include "bench/stand_in.h"
#include "bench/pcm.h"
#include "dsound/scripted/scripted_ds.h"
#include "host/k3dhost.h"
#include "provider/provider.h"
#include "provider/provider_state.h"
#include "sample/entries.h"
#include "sample/streaming.h"
#include "sample/voice.h"
#include "space/positioning.h"

namespace {

using Clock = std::chrono::steady_clock;

double ns_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::nano>(b - a).count();
}

constexpr U32 kTickMs = 50;
// A whole number of halves, so every refill is one 16384-byte copy, as the floor's are.
constexpr std::size_t kDataBytes = 24 * HALF_BYTES;
constexpr int kWarmupTicks = 8;

struct HostCalls {
  std::uint64_t preference = 0, lock = 0, unlock = 0, ms_count = 0;
  static HostCalls now() {
    return {khost_call_count("KSN_get_preference"), khost_call_count("KSN_lock"),
            khost_call_count("KSN_unlock"), khost_call_count("KSN_ms_count")};
  }
  HostCalls operator-(const HostCalls& o) const {
    return {preference - o.preference, lock - o.lock, unlock - o.unlock, ms_count - o.ms_count};
  }
};

// The host calls of one tick again, in the same numbers.
void replay_host(const HostCalls& c) {
  for (std::uint64_t i = 0; i < c.preference; ++i)
    benchmark::DoNotOptimize(KSN_get_preference(KSN_PREF_LOCK_PROTECTION));
  const std::uint64_t pairs = c.lock < c.unlock ? c.lock : c.unlock;
  for (std::uint64_t i = 0; i < pairs; ++i) {
    KSN_lock();
    KSN_unlock();
  }
  for (std::uint64_t i = 0; i < c.ms_count; ++i) benchmark::DoNotOptimize(KSN_ms_count());
}

// One DirectSound call of the log, ready to be made again through the same forwarder.
struct Step {
  enum Kind { Position, Lock, Unlock, SetPosition } kind;
  ds::IDirectSoundBuffer* buffer = nullptr;
  ds::IDirectSound3DBuffer* buffer_3d = nullptr;
  DWORD a = 0, b = 0, c = 0;
  float x = 0, y = 0, z = 0;
  int buffer_id = 0;
  std::size_t lock_step = 0;  // Unlock: the Lock it closes
  void* p1 = nullptr;
  void* p2 = nullptr;
  DWORD n1 = 0, n2 = 0;
};

// A provider of the static library with `voices` voices playing looped 16-bit mono data, its
// timers stopped so the benchmark runs each tick itself.
class Rig {
 public:
  Rig(U32 rate, bool moving, int voices = 64) {
    for (int i = 0; i < PROVIDER_COUNT; ++i)
      providers[i] = initial_provider_state(&provider_variants[i]);
    sys_.set_clock([] { return khost_now_us(); });
    fwd_.wrap_output(sys_.direct_sound(), sys_.primary());
    KHostOptions o{};
    o.clock = KHOST_CLOCK_VIRTUAL;
    o.open_output = &bench::Forwarders::open_output;
    o.close_output = &bench::Forwarders::close_output;
    o.output_user = &fwd_;
    if (khost_startup(&o) != 0) throw std::runtime_error("host did not start");
    if (K3D_activate(p_, 1) != 0)
      throw std::runtime_error(std::string("activate: ") + khost_last_error());
    KSN_stop_timer(p_.service_timer);
    KSN_stop_timer(p_.auto_update_timer);

    // Starts are spread over one half's play time, so refills spread over the ticks.
    const std::uint64_t half_us = std::uint64_t{HALF_BYTES / 2} * 1000000 / rate;
    for (int v = 0; v < voices; ++v) {
      data_.push_back(bench::noise_pcm(kDataBytes, static_cast<std::uint32_t>(v + 1)));
      mirror_.push_back(data_.back());
      auto* s = static_cast<Sample3D*>(K3D_allocate_3D_sample_handle(p_));
      if (!s) throw std::runtime_error(std::string("allocate: ") + khost_last_error());
      const K3DSampleInfo info{1, data_.back().data(), static_cast<U32>(kDataBytes), rate, 16, 1};
      if (K3D_set_3D_sample_data(p_, s, &info) != 1) throw std::runtime_error("set data");
      K3D_set_3D_sample_loop_count(s, 0);
      if (moving) {
        K3D_set_3D_position(p_, s, static_cast<float>(v % 8), 0.0f, static_cast<float>(v / 8));
        K3D_set_3D_velocity_vector(p_, s, 0.001f * static_cast<float>(v % 5 + 1), 0.0f, -0.002f);
        K3D_3D_auto_update_position(p_, s, 1);
      }
      K3D_start_3D_sample(s);
      ds::IDirectSoundBuffer* real = fwd_.real_buffer(rd(rd(s->voice)->ds_buffer));
      voice_of_id_[sys_.buffer_of(real).id()] = v;
      khost_advance_us(half_us / static_cast<std::uint64_t>(voices));
    }
    floor_pos_.assign(static_cast<std::size_t>(voices), 0);
    scratch_.assign(VOICE_BYTES, 0);
  }

  ~Rig() {
    for (ProviderState& each : providers) provider_unload(each);
    khost_shutdown();
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  ProviderState& provider() { return p_; }
  scripted::System& sys() { return sys_; }

  // The tick's DirectSound calls as steps; false if it made a call the replay cannot make.
  bool steps_from_log(std::vector<Step>& steps, std::string& unexpected) {
    steps.clear();
    std::map<int, std::size_t> open_lock;
    for (const scripted::Call& c : sys_.log()) {
      Step s{};
      if (c.kind == scripted::Kind::Buffer) {
        s.buffer = fwd_.buffer(sys_.buffer(c.object_id).ds_buffer());
        s.buffer_id = c.object_id;
        if (c.method == "GetCurrentPosition") {
          s.kind = Step::Position;
        } else if (c.method == "Lock") {
          s.kind = Step::Lock;
          unsigned off = 0, bytes = 0, flags = 0;
          std::sscanf(c.args.c_str(), "%u, %u, %u", &off, &bytes, &flags);
          s.a = off;
          s.b = bytes;
          s.c = flags;
          open_lock[c.object_id] = steps.size();
        } else if (c.method == "Unlock") {
          s.kind = Step::Unlock;
          unsigned n1 = 0, n2 = 0;
          std::sscanf(c.args.c_str(), "%u, %u", &n1, &n2);
          s.n1 = n1;
          s.n2 = n2;
          s.lock_step = open_lock.at(c.object_id);
        } else {
          unexpected = c.line;
          return false;
        }
      } else if (c.kind == scripted::Kind::Buffer3D && c.method == "SetPosition") {
        s.kind = Step::SetPosition;
        s.buffer_3d = fwd_.buffer_3d(sys_.buffer(c.object_id).ds_3d_buffer());
        unsigned apply = 0;
        std::sscanf(c.args.c_str(), "%f, %f, %f, %u", &s.x, &s.y, &s.z, &apply);
        s.a = apply;
      } else {
        unexpected = c.line;
        return false;
      }
      steps.push_back(s);
    }
    return true;
  }

  static void replay(std::vector<Step>& steps) {
    for (Step& s : steps) {
      switch (s.kind) {
        case Step::Position: {
          DWORD play = 0, write = 0;
          s.buffer->GetCurrentPosition(&play, &write);
          benchmark::DoNotOptimize(play);
          break;
        }
        case Step::Lock: s.buffer->Lock(s.a, s.b, &s.p1, &s.n1, &s.p2, &s.n2, s.c); break;
        case Step::Unlock: {
          const Step& l = steps[s.lock_step];
          s.buffer->Unlock(l.p1, s.n1, l.p2, s.n2);
          break;
        }
        case Step::SetPosition: s.buffer_3d->SetPosition(s.x, s.y, s.z, s.a); break;
      }
    }
  }

  // Brings the floor's destinations into the cache, as the scripted DirectSound's Lock does
  // for the module's (it fills the region it hands out). Untimed: with one copy a tick, the
  // rest of the tick would otherwise have pushed them out.
  void warm_floor(const std::vector<Step>& steps) {
    for (const Step& s : steps)
      if (s.kind == Step::Lock) std::memset(scratch_.data() + (s.a % VOICE_BYTES), 0, s.b);
    benchmark::ClobberMemory();
  }

  // The floor: each Lock of the tick as one plain copy of as many bytes of the same voice's
  // data (its twin, so that the module's copy has not just brought it into the cache), into
  // a destination in the cache, as the module's is.
  std::uint64_t floor_copies(const std::vector<Step>& steps) {
    std::uint64_t bytes = 0;
    for (const Step& s : steps) {
      if (s.kind != Step::Lock) continue;
      const int v = voice_of_id_.at(s.buffer_id);
      std::size_t& pos = floor_pos_[static_cast<std::size_t>(v)];
      std::memcpy(scratch_.data() + (s.a % VOICE_BYTES),
                  mirror_[static_cast<std::size_t>(v)].data() + pos, s.b);
      pos = (pos + s.b) % kDataBytes;
      bytes += s.b;
    }
    benchmark::DoNotOptimize(scratch_.data());
    benchmark::ClobberMemory();
    return bytes;
  }

 private:
  scripted::System sys_;
  bench::Forwarders fwd_;
  ProviderState& p_ = providers[0];
  std::vector<std::vector<std::uint8_t>> data_, mirror_;
  std::map<int, int> voice_of_id_;
  std::vector<std::size_t> floor_pos_;
  std::vector<std::uint8_t> scratch_;
};

struct Totals {
  double tick_ns = 0, ds_ns = 0, host_ns = 0, marks_ns = 0, floor_ns = 0;
  double ds_replay_ns = 0, host_replay_ns = 0;
  std::uint64_t bytes = 0, copies = 0, ticks = 0;
  bench::AllocCounts allocs{};
  std::uint64_t host_blocks = 0;
  HostCalls last_host_calls{};
};

// One tick of `work`, timed, with the time it spent inside the stand-ins (each call into them
// is marked, and the marks' own cost is taken out). As a cross-check, the same calls are made
// again without the module: after the tick, or (with replay_first) the previous tick's before
// it, alternately, since whichever runs second finds the stand-ins' data in the cache. Then,
// with a floor, the floor.
template <class Work>
bool measure_tick(benchmark::State& state, Rig& rig, Totals& t, std::vector<Step>& steps,
                  const bench::MarkCost& mark, bool with_floor, bool timed, bool replay_first,
                  Work&& work) {
  double replay_ds = 0, replay_host_ns = 0;
  const auto replay_timed = [&] {
    bench::Armed armed;  // as during the tick, so the allocator costs the same
    const auto c = Clock::now();
    Rig::replay(steps);
    const auto d = Clock::now();
    replay_host(t.last_host_calls);
    const auto e = Clock::now();
    replay_ds = ns_between(c, d);
    replay_host_ns = ns_between(d, e);
  };
  const bool before = timed && replay_first && !steps.empty();
  if (before) replay_timed();

  rig.sys().clear_log();
  const HostCalls host_before = HostCalls::now();
  const std::uint64_t blocks_before = khost_call_count("KSN_mem_alloc_lock");
  const bench::AllocCounts allocs_before = bench::alloc_counts();
  bench::reset_stand_in_time();
  Clock::time_point a, b;
  {
    bench::Armed armed;
    a = Clock::now();
    work();
    b = Clock::now();
  }
  const bench::StandInTime inside = bench::stand_in_time();
  const bench::AllocCounts made = bench::alloc_counts() - allocs_before;
  for (int i = 0; i < bench::kOwners; ++i) t.allocs.by[i] += made.by[i];
  t.host_blocks += khost_call_count("KSN_mem_alloc_lock") - blocks_before;
  t.last_host_calls = HostCalls::now() - host_before;

  std::string unexpected;
  if (!rig.steps_from_log(steps, unexpected)) {
    state.SkipWithError(("a call the replay does not make: " + unexpected).c_str());
    return false;
  }
  if (!timed) return true;
  if (!before) replay_timed();

  std::uint64_t bytes = 0;
  if (with_floor) rig.warm_floor(steps);
  const auto g = Clock::now();
  if (with_floor) bytes = rig.floor_copies(steps);
  const auto h = Clock::now();

  const double k = bench::ns_per_stamp();
  const int ds = static_cast<int>(bench::Owner::DirectSound);
  const int host = static_cast<int>(bench::Owner::Host);
  const auto entries = static_cast<double>(inside.entries[ds] + inside.entries[host]);
  t.tick_ns += ns_between(a, b);
  t.ds_ns += static_cast<double>(inside.stamps[ds]) * k -
             static_cast<double>(inside.entries[ds]) * mark.inside;
  t.host_ns += static_cast<double>(inside.stamps[host]) * k -
               static_cast<double>(inside.entries[host]) * mark.inside;
  t.marks_ns += entries * (mark.inside + mark.outside);
  t.ds_replay_ns += replay_ds;
  t.host_replay_ns += replay_host_ns;
  t.floor_ns += ns_between(g, h);
  for (const Step& s : steps) t.copies += s.kind == Step::Lock;
  t.bytes += bytes;
  ++t.ticks;
  state.SetIterationTime(ns_between(a, b) * 1e-9);
  return true;
}

double own_ns(const Totals& t) {
  return (t.tick_ns - t.ds_ns - t.host_ns - t.marks_ns) /
         static_cast<double>(t.ticks ? t.ticks : 1);
}

void report(benchmark::State& state, const Totals& t, const bench::MarkCost& mark) {
  const double n = t.ticks ? static_cast<double>(t.ticks) : 1.0;
  state.counters["mark_inside_ns"] = mark.inside;
  state.counters["mark_outside_ns"] = mark.outside;
  state.counters["tick_ns"] = t.tick_ns / n;
  state.counters["scripted_ds_ns"] = t.ds_ns / n;
  state.counters["host_standin_ns"] = t.host_ns / n;
  state.counters["marking_ns"] = t.marks_ns / n;
  state.counters["own_ns"] = own_ns(t);
  state.counters["scripted_ds_replay_ns"] = t.ds_replay_ns / n;
  state.counters["host_standin_replay_ns"] = t.host_replay_ns / n;
  state.counters["own_by_replay_ns"] = (t.tick_ns - t.ds_replay_ns - t.host_replay_ns) / n;
  state.counters["allocs_module"] = static_cast<double>(t.allocs.of(bench::Owner::Module));
  state.counters["allocs_scripted_ds_per_tick"] =
      static_cast<double>(t.allocs.of(bench::Owner::DirectSound)) / n;
  state.counters["allocs_host_standin_per_tick"] =
      static_cast<double>(t.allocs.of(bench::Owner::Host)) / n;
  state.counters["ksn_mem_alloc_lock"] = static_cast<double>(t.host_blocks);
  state.counters["ticks"] = n;
}

void BM_ServiceTick(benchmark::State& state) {
  const auto rate = static_cast<U32>(state.range(0));
  const int voices = static_cast<int>(state.range(1));
  Rig rig(rate, false, voices);
  ProviderState& p = rig.provider();
  Totals t;
  std::vector<Step> steps;
  steps.reserve(1024);
  const bench::MarkCost mark = bench::measure_mark_cost();
  const auto tick = [&] { service_tick(p, 0); };
  for (int i = 0; i < kWarmupTicks; ++i) {
    khost_advance_ms(kTickMs);
    if (!measure_tick(state, rig, t, steps, mark, true, false, false, tick)) return;
  }
  for (auto _ : state) {
    khost_advance_ms(kTickMs);
    if (!measure_tick(state, rig, t, steps, mark, true, true, t.ticks % 2 == 1, tick)) return;
  }
  report(state, t, mark);
  const double n = static_cast<double>(t.ticks);
  const double own = own_ns(t);
  state.counters["floor_ns"] = t.floor_ns / n;
  state.counters["own_to_floor"] = t.floor_ns > 0 ? own / (t.floor_ns / n) : 0;
  state.counters["tick_to_floor"] = t.floor_ns > 0 ? t.tick_ns / t.floor_ns : 0;
  state.counters["copies_per_tick"] = static_cast<double>(t.copies) / n;
  state.counters["bytes_per_audio_second"] = static_cast<double>(t.bytes) / (n * kTickMs / 1000.0);
  state.counters["bytes_per_audio_second_expected"] = static_cast<double>(voices) * 2 * rate;
  state.counters["voices"] = voices;
}

void BM_AutoUpdateTick(benchmark::State& state) {
  Rig rig(48000, true);
  ProviderState& p = rig.provider();
  Totals t;
  std::vector<Step> steps;
  steps.reserve(1024);
  const bench::MarkCost mark = bench::measure_mark_cost();
  const auto tick = [&] { auto_update_tick(p, 0); };
  for (int i = 0; i < kWarmupTicks; ++i) {
    khost_advance_ms(100);
    if (!measure_tick(state, rig, t, steps, mark, false, false, false, tick)) return;
  }
  for (auto _ : state) {
    khost_advance_ms(100);
    if (!measure_tick(state, rig, t, steps, mark, false, true, t.ticks % 2 == 1, tick)) return;
  }
  report(state, t, mark);
  std::size_t moved = 0;
  for (const Step& s : steps) moved += s.kind == Step::SetPosition;
  state.counters["samples_moved_per_tick"] = static_cast<double>(moved);
  state.counters["own_ns_per_sample"] = moved ? own_ns(t) / static_cast<double>(moved) : 0;
}

}  // namespace

// Each run keeps every byte the scripted DirectSound was given: the tick count is fixed so
// that memory stays bounded (40 s of audio per run).
BENCHMARK(BM_ServiceTick)
    ->ArgNames({"rate", "voices"})
    ->Args({44100, 64})
    ->Args({48000, 4})
    ->Args({48000, 16})
    ->Args({48000, 64})
    ->UseManualTime()
    ->Iterations(800)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_AutoUpdateTick)
    ->UseManualTime()
    ->Iterations(2000)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);
