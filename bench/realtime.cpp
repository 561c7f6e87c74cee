// Real-time play: the module file on the host's real clock and the scripted DirectSound,
// whose cursors then move in real time, with 64 voices of 48000 Hz 16-bit data started over
// and over at random lengths while every other core is kept busy. Afterwards each play is
// judged from its buffer's writes against where the cursor was (bench/analysis.h), and each
// end-of-sample callback is compared with the audio's true end: the Play plus the data's
// length at the byte rate.
//
//   k3d_realtime [--seconds 60] [--voices 64] [--spin N] [--json out.json]
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>

#include <nlohmann/json.hpp>

#include "bench/analysis.h"
#include "dsound/scripted/scripted_ds.h"
#include "host/k3d_client.h"
#include "host/k3dhost.h"

namespace {

constexpr U32 kRate = 48000;
constexpr std::uint32_t kBytesPerFrame = 2;
// 0.3 s is 14400 frames or 28800 bytes, less than the 32768 bytes of two halves, so the shortest
// plays fit in what is written before the Play. The 4 s maximum also sets the size of the shared
// data.
constexpr double kMinPlaySeconds = 0.3;
constexpr double kMaxPlaySeconds = 4.0;
// Sizes g_slots, so voice indexes must stay below it; parse clamps --voices to this.
constexpr int kMaxVoices = 64;

struct Options {
  double seconds = 60;
  int voices = kMaxVoices;
  int spin = -1;  // -1: one fewer than the cores
  std::string json;
};

// Passes the end-of-sample callback's result to the polling loop in main without a lock. The count
// only grows, so the loop recognises a new callback by a changed value.
struct VoiceSlot {
  std::atomic<std::uint64_t> eos_us{0};
  std::atomic<int> eos_count{0};
};
std::array<VoiceSlot, kMaxVoices> g_slots;

// user is the voice index that start_play gave to set_eos. The callback does no more than stamp
// the time and count, so it adds little to the timing being measured.
void K3D_STDCALL on_end(U32 user) {
  VoiceSlot& v = g_slots[user];
  v.eos_us.store(khost_now_us(), std::memory_order_relaxed);
  // Released after the time is stored: a reader that acquires the new count also sees the matching
  // eos_us.
  v.eos_count.fetch_add(1, std::memory_order_release);
}

// One start of a voice, kept until the run is over and then matched with the log of the scripted
// DirectSound.
struct Play {
  int voice = 0;
  std::uint32_t length = 0;                      // bytes
  std::uint64_t called_us = 0, returned_us = 0;  // around the start entry
  std::uint64_t eos_us = 0;                      // 0: no callback
};

// Used by the main thread only. buffer belongs to the scripted system; play is the index of the
// latest start in plays, -1 before the first; seen_eos is the callback count when that start was
// made.
struct Voice {
  H3DSAMPLE sample = nullptr;
  scripted::Buffer* buffer = nullptr;
  bool playing = false;
  int seen_eos = 0;
  int play = -1;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument and moves i past it, so the loop does not read the value as an
    // option.
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--seconds") {
      o.seconds = std::atof(value().c_str());
    } else if (a == "--voices") {
      // Out-of-range values are pulled in: 100 becomes 64, and text that is no number reads as 0
      // and becomes 1.
      o.voices = std::clamp(std::atoi(value().c_str()), 1, kMaxVoices);
    } else if (a == "--spin") {
      o.spin = std::atoi(value().c_str());
    } else if (a == "--json") {
      o.json = value();
    } else {
      std::fprintf(stderr, "usage: %s [--seconds S] [--voices N] [--spin N] [--json FILE]\n",
                   argv[0]);
      std::exit(2);
    }
  }
  return o;
}

// The start value is fixed, so each run plays the same bytes and the later comparison has a known
// reference.
std::vector<std::uint8_t> noise(std::size_t bytes) {
  std::vector<std::uint8_t> v(bytes);
  std::uint32_t x = 7;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    // Uses the top byte, since the low bits of such a generator repeat after short periods.
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return v;
}

// Ends with status 1 when the run cannot be carried out; bad arguments end with 2.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "k3d_realtime: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse(argc, argv);
  // The cores this process may run on, as nproc counts them.
  cpu_set_t set;
  CPU_ZERO(&set);
  // If the affinity cannot be read, the hardware count is used, raised to 1 because it may be
  // reported as 0.
  const unsigned cores = sched_getaffinity(0, sizeof set, &set) == 0
                             ? static_cast<unsigned>(CPU_COUNT(&set))
                             : std::max(1u, std::thread::hardware_concurrency());
  // On 8 cores this starts 7 spinners; on a single core none. Any negative --spin selects this
  // default.
  const int spinners = opt.spin >= 0 ? opt.spin : static_cast<int>(cores) - 1;
  // What the rest of the machine was doing before this run added its own load.
  double load_before = -1;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load_before) != 1) load_before = -1;
    std::fclose(f);
  }

  scripted::System sys;
  // The scripted log must use the same clock as called_us, returned_us and the callback times, or
  // plays could not be matched with their Play calls.
  sys.set_clock([] { return khost_now_us(); });
  KHostOptions ho{};
  ho.clock = KHOST_CLOCK_REAL;
  ho.open_output = &scripted::System::open_output;
  ho.close_output = &scripted::System::close_output;
  ho.output_user = &sys;
  if (khost_startup(&ho) != 0) fail("the host did not start");
  KHostModule* module = khost_load_module(K3D_MODULE_PATH);
  if (!module) fail(std::string("loading the module: ") + khost_last_error());
  K3DClient c;
  bool found = false;
  // Stops at the first match, which leaves c resolved to that provider for the calls below.
  for (int i = 0; i < khost_provider_count() && !found; ++i) {
    if (c.resolve(khost_provider_at(i)) != 0) continue;
    const auto* name = reinterpret_cast<const char*>(c.query_attribute(K3D_ATTR_NAME));
    found = name && std::strstr(name, "Pan and Volume");
  }
  if (!found || c.activate(1) != 0) fail(std::string("activating: ") + khost_last_error());

  // One block of 384000 bytes serves all voices. Each play is a prefix of it, so its expected
  // content starts at data.begin() whatever its length.
  const auto data = noise(static_cast<std::size_t>(kMaxPlaySeconds * kRate) * kBytesPerFrame);
  std::vector<Voice> voices(static_cast<std::size_t>(opt.voices));
  for (std::size_t v = 0; v < voices.size(); ++v) {
    voices[v].sample = c.allocate();
    if (!voices[v].sample) fail(std::string("allocating: ") + khost_last_error());
    // The sample gives out its 3D interface; the scripted system finds the buffer behind it, whose
    // id and writes are read after the run.
    const std::intptr_t b3 = c.sample_query_attribute(voices[v].sample, K3D_SAMPLE_ATTR_DS_BUFFER);
    voices[v].buffer = &sys.buffer_of_3d(reinterpret_cast<const ds::IDirectSound3DBuffer*>(b3));
  }

  std::atomic<bool> stop_spinning{false};
  std::vector<std::thread> spin;
  for (int i = 0; i < spinners; ++i) {
    spin.emplace_back([&stop_spinning, i] {
      std::uint64_t x = static_cast<std::uint64_t>(i) + 1;
      while (!stop_spinning.load(std::memory_order_relaxed)) {
        for (int k = 0; k < 1000; ++k) x = x * 6364136223846793005ull + 1442695040888963407ull;
        // Makes x count as used, so the compiler cannot drop the arithmetic that keeps the core
        // busy.
        asm volatile("" : : "r"(x));
      }
    });
  }

  // A fixed seed repeats the sequence of lengths. Which voice draws which length still depends on
  // the order in which voices end.
  std::mt19937 rng(2026);
  std::uniform_int_distribution<std::uint32_t> frames(
      static_cast<std::uint32_t>(kMinPlaySeconds * kRate),
      static_cast<std::uint32_t>(kMaxPlaySeconds * kRate));
  std::vector<Play> plays;
  // Room for 16384 plays up front, so the vector does not have to move during the run unless there
  // are more.
  plays.reserve(16384);
  // Gives voice v a new random length and starts it. The voice must have ended or never have
  // played, since its play index is overwritten here.
  const auto start_play = [&](std::size_t v) {
    Voice& voice = voices[v];
    Play p;
    p.voice = static_cast<int>(v);
    p.length = frames(rng) * kBytesPerFrame;
    const K3DSampleInfo info{1, data.data(), p.length, kRate, 16, 1};
    if (c.set_data(voice.sample, &info) != 1) fail("set data");
    c.set_playback_rate(voice.sample, static_cast<S32>(kRate));
    c.set_eos(static_cast<U32>(v), voice.sample, &on_end);  // new data clears the callback
    // Read before the start, so that even a callback arriving at once shows up as a change.
    voice.seen_eos = g_slots[v].eos_count.load(std::memory_order_acquire);
    // The two times bracket the start call; afterwards the Play logged between them is taken as
    // this one's.
    p.called_us = khost_now_us();
    c.start(voice.sample);
    p.returned_us = khost_now_us();
    voice.play = static_cast<int>(plays.size());
    voice.playing = true;
    plays.push_back(p);
  };

  // First starts spread over a second, then each voice starts again as soon as it has ended.
  const std::uint64_t t0 = khost_now_us();
  const auto run_us = static_cast<std::uint64_t>(opt.seconds * 1e6);
  std::vector<std::uint64_t> first_start(voices.size());
  // With 64 voices the starts are 15625 us apart, the last at 984375 us.
  for (std::size_t v = 0; v < voices.size(); ++v) first_start[v] = t0 + 1000000 * v / voices.size();
  std::uint64_t now = t0;
  while ((now = khost_now_us()) < t0 + run_us) {
    for (std::size_t v = 0; v < voices.size(); ++v) {
      Voice& voice = voices[v];
      if (!voice.playing) {
        // play is negative only before the first start, so the stagger never delays a restart.
        if (voice.play < 0 && now < first_start[v]) continue;
        start_play(v);
        continue;
      }
      const int count = g_slots[v].eos_count.load(std::memory_order_acquire);
      if (count != voice.seen_eos) {
        // Copied before start_play runs, because that changes voice.play and the next callback
        // overwrites the slot.
        plays[static_cast<std::size_t>(voice.play)].eos_us =
            g_slots[v].eos_us.load(std::memory_order_relaxed);
        voice.playing = false;
        if (khost_now_us() < t0 + run_us) start_play(v);
      }
    }
    // Polling each millisecond delays restarts a little but not the measured end, which the
    // callback stamps itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Taken before the voices are stopped: it closes the plays that have no later Stop in the log.
  const std::uint64_t run_end = khost_now_us();
  const std::uint64_t ticks = khost_timer_callbacks();
  const int timer_realtime = khost_timer_thread_realtime();
  for (Voice& voice : voices) c.stop(voice.sample);
  stop_spinning = true;
  for (std::thread& t : spin) t.join();

  // ---- What the buffers saw ----
  const std::vector<scripted::Call> log = sys.log();
  // Keyed by buffer id. The times keep the order of the log, which the search for the next Stop
  // relies on.
  std::map<int, std::vector<std::uint64_t>> play_calls, stop_calls;
  std::vector<std::uint64_t> positions;
  for (const scripted::Call& call : log) {
    if (call.kind != scripted::Kind::Buffer) continue;
    if (call.method == "Play") play_calls[call.object_id].push_back(call.time_us);
    if (call.method == "Stop") stop_calls[call.object_id].push_back(call.time_us);
    if (call.method == "GetCurrentPosition") positions.push_back(call.time_us);
  }
  std::map<int, std::vector<scripted::Write>> writes;
  for (Voice& voice : voices) writes[voice.buffer->id()] = voice.buffer->writes();

  int judged = 0, glitched_plays = 0, late = 0, early = 0, missing = 0, misplaced = 0;
  int wrong_data = 0, unmatched = 0, halves = 0;
  std::size_t our_plays = 0, logged_plays = 0;
  std::string first_problem;
  std::vector<double> lateness_ms;
  for (const auto& [id, calls] : play_calls) logged_plays += calls.size();
  for (const Play& p : plays) {
    const Voice& voice = voices[static_cast<std::size_t>(p.voice)];
    const int id = voice.buffer->id();
    const auto& calls = play_calls[id];
    // A start with no Play inside its bracket is counted as unmatched and not judged.
    const auto it = std::find_if(calls.begin(), calls.end(), [&](std::uint64_t t) {
      return t >= p.called_us && t <= p.returned_us;
    });
    if (it == calls.end()) {
      ++unmatched;
      continue;
    }
    ++our_plays;
    bench::PlayRecord r;
    r.start_us = *it;
    r.rate = kRate;
    r.bytes_per_frame = kBytesPerFrame;
    const auto& stops = stop_calls[id];
    // Takes the first Stop strictly after the Play, so one logged in the same microsecond is taken
    // to belong to what came before.
    const auto stop = std::upper_bound(stops.begin(), stops.end(), r.start_us);
    r.end_us = stop == stops.end() ? run_end : *stop;
    std::vector<std::uint8_t> stream;
    const auto& w = writes[id];
    // The two halves written just before the Play, then every refill up to its end.
    std::size_t first = 0;
    while (first < w.size() && w[first].time_us <= r.start_us) ++first;
    // With five writes up to the Play this takes numbers 3 and 4; with fewer than two it takes
    // what there is.
    for (std::size_t k = first >= 2 ? first - 2 : 0; k < first; ++k)
      stream.insert(stream.end(), w[k].bytes.begin(), w[k].bytes.end());
    for (std::size_t k = first; k < w.size() && w[k].time_us <= r.end_us; ++k) {
      // A locked region may come in two parts, and their sum is the size judge_play compares with
      // a half.
      r.refills.push_back({w[k].offset, w[k].first + w[k].second, w[k].time_us});
      stream.insert(stream.end(), w[k].bytes.begin(), w[k].bytes.end());
    }
    const bench::PlayVerdict verdict = bench::judge_play(r);
    ++judged;
    halves += verdict.halves_needed;
    late += verdict.late;
    early += verdict.early;
    missing += verdict.missing;
    misplaced += verdict.misplaced;
    // What the voice was given is the data from its first byte, then silence only.
    const std::size_t n = std::min<std::size_t>(stream.size(), p.length);
    // A play of 28800 bytes with 32768 written has its first 28800 compared with the data, and the
    // other 3968 must be zero. A play cut short is compared only as far as it was written.
    bool same =
        std::equal(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(n), data.begin());
    same = same && std::all_of(stream.begin() + static_cast<std::ptrdiff_t>(n), stream.end(),
                               [](std::uint8_t b) { return b == 0; });
    if (!same) ++wrong_data;
    // Counts the play once, however many faults it had.
    if (verdict.glitches() || !same) {
      ++glitched_plays;
      if (first_problem.empty())
        first_problem = "buffer " + std::to_string(id) + ": " +
                        (verdict.first_problem.empty() ? "data differs" : verdict.first_problem);
    }
    if (p.eos_us) {
      // 96000 bytes last one second at this rate, so the true end is the Play plus 1000000 us. A
      // negative lateness means that the callback came before the audio had ended.
      const double true_end =
          static_cast<double>(r.start_us) + p.length * 1e6 / (kRate * kBytesPerFrame);
      lateness_ms.push_back((static_cast<double>(p.eos_us) - true_end) / 1000.0);
    }
  }
  // Reads from all buffers are merged, so the gap is the longest time in which no cursor at all
  // was read.
  std::sort(positions.begin(), positions.end());
  double max_gap_ms = 0;
  for (std::size_t i = 1; i < positions.size(); ++i)
    max_gap_ms =
        std::max(max_gap_ms, static_cast<double>(positions[i] - positions[i - 1]) / 1000.0);
  const bench::Spread late_spread = bench::spread_of(lateness_ms);
  const double earliest =
      lateness_ms.empty() ? 0 : *std::min_element(lateness_ms.begin(), lateness_ms.end());
  // Read before the teardown below, so errors from releasing things are not included.
  const std::size_t ds_errors = sys.errors().size();

  // Taken down in reverse order of setup: samples, provider, module, host. sys was declared before
  // them and outlives the host that uses it.
  for (Voice& voice : voices) c.release(voice.sample);
  c.activate(0);
  khost_unload_module(module);
  khost_shutdown();

  // Adds four counts of halves to wrong_data, which counts plays, so one bad play can add several.
  const int underruns = late + missing + early + misplaced + wrong_data;
  nlohmann::json j;
  j["seconds"] = static_cast<double>(run_end - t0) / 1e6;
  j["voices"] = opt.voices;
  j["rate"] = kRate;
  j["cores"] = cores;
  j["spin_threads"] = spinners;
  j["load_average_before"] = load_before;
  j["timer_thread_realtime"] = timer_realtime;
  j["service_ticks"] = ticks;
  j["plays"] = plays.size();
  j["plays_judged"] = judged;
  j["plays_unmatched"] = unmatched;
  // Play calls in the log that no start accounts for, counted over all buffers.
  j["stall_restarts"] = logged_plays > our_plays ? logged_plays - our_plays : 0;
  j["halves_played"] = halves;
  j["underruns"] = underruns;
  j["late_refills"] = late;
  j["early_refills"] = early;
  j["missing_refills"] = missing;
  j["misplaced_refills"] = misplaced;
  j["plays_with_wrong_data"] = wrong_data;
  j["plays_with_glitches"] = glitched_plays;
  j["first_problem"] = first_problem;
  j["largest_gap_between_cursor_reads_ms"] = max_gap_ms;
  j["scripted_ds_errors"] = ds_errors;
  j["eos_callbacks"] = late_spread.count;
  j["eos_lateness_ms"] = {{"median", late_spread.median},
                          {"p99", late_spread.p99},
                          {"worst", late_spread.worst},
                          {"earliest", earliest}};
  const std::string text = j.dump(2);
  std::printf("%s\n", text.c_str());
  if (!opt.json.empty()) {
    std::ofstream out(opt.json);
    out << text << "\n";
    // Tested after writing, so a failed open and a failed write both end here; the report is
    // already on standard output by then.
    if (!out) fail("could not write " + opt.json);
  }
  // Underruns do not change the exit status; a caller has to read them from the report.
  return 0;
}
