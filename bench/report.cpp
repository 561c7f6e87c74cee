// Gathers the benchmark programs' figures into one JSON file and a short Markdown table,
// each figure that has a limit or a peer next to it as a ratio from the same run.
//
//   k3d_bench_report --bench bench.json --realtime realtime.json --date D --cores N
//                    --seconds S --json latest.json --md latest.md
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

// "a few ms" past one service period.
constexpr double kLatenessLimitMs = 50.0 + 5.0;

// Being noreturn lets read() and median() end in a call to this without a return statement after
// it. The exit status is 1, so a calling script can tell a broken run from a missed target, which
// still exits with 0.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "k3d_bench_report: %s\n", what.c_str());
  std::exit(1);
}

// Google Benchmark writes a coefficient of variation of figures whose mean is 0 as a bare
// NaN, which is no JSON: those become null.
std::string without_nan(std::string text) {
  // Each spelling is searched for with ": " in front, so "NaN" cannot match inside "-NaN" and the
  // order of the list does not matter. It also limits the change to values that follow a key, a
  // colon and a space.
  for (const std::string bad :
       {"-NaN", "NaN", "-nan", "nan", "-Infinity", "Infinity", "-inf", "inf"}) {
    const std::string from = ": " + bad;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
      const std::size_t end = at + from.size();
      // The word must be the whole value: a comma, a newline, a closing brace or the end of the
      // text has to follow it. Text such as ": nano" is left as it is, and the search goes on past
      // the match, since it would otherwise find the same place forever.
      if (end < text.size() && text[end] != ',' && text[end] != '\n' && text[end] != '}') {
        at = end;
        continue;
      }
      // `at` stays where it is, which cannot loop because ": null" matches none of the spellings.
      // For example `"cv": NaN,` becomes `"cv": null,`.
      text.replace(at, from.size(), ": null");
    }
  }
  return text;
}

// Returns parsed JSON or ends the program with the path in the message, so callers need no error
// check of their own. The whole file is held as text first because the NaN repair has to happen
// before the parser sees it.
json read(const std::string& path) {
  std::ifstream in(path);
  if (!in) fail("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  try {
    return json::parse(without_nan(text.str()));
  } catch (const std::exception& e) {
    fail(path + ": " + e.what());
  }
}

// The median aggregate of a benchmark run whose name starts with `prefix`.
const json& median(const json& bench, const std::string& prefix) {
  // The result is a reference into `bench`, so the document passed in must outlive it; main keeps
  // its copy until it returns. The first match wins.
  for (const json& b : bench.at("benchmarks")) {
    // The defaults given to value() make entries that lack these fields count as no match instead
    // of throwing. Single repetitions and the other aggregates, such as the mean, are passed over
    // here.
    if (b.value("run_type", "") != "aggregate" || b.value("aggregate_name", "") != "median")
      continue;
    // rfind with position 0 is a starts-with test. Callers whose prefix ends in a number close it
    // with a slash where a longer number could follow, so that "/voices:4/" would not also match a
    // run with 40 voices.
    if (b.value("run_name", "").rfind(prefix, 0) == 0) {
      // A benchmark that stopped with SkipWithError has no figures worth reporting, so its message
      // ends the whole report rather than leaving a gap in the table.
      if (b.contains("error_occurred") && b["error_occurred"].get<bool>())
        fail(prefix + ": " + b.value("error_message", "error"));
      return b;
    }
  }
  fail("no median of " + prefix + " in the benchmark output");
}

// Digits are those after the decimal point: fixed(1.046, 2) gives "1.05". JSON values can be
// passed directly, as they convert to double; they need get<double>() where arithmetic is done on
// them first.
std::string fixed(double v, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, v);
  return text;
}

// One line of the main table. An empty target and verdict mean the figure is reported without
// being judged, and a figure that starts with two spaces belongs to the row above it.
struct Row {
  std::string figure, value, target, verdict;
};

std::string verdict(bool met) { return met ? "met" : "**missed**"; }

}  // namespace

// Reads all inputs, then fills the JSON document and the table rows side by side, section by
// section, and writes both at the end. A missed target changes a verdict and a "met" field, not
// the exit status.
int main(int argc, char** argv) {
  std::string bench_path, json_path, md_path, date, cores = "?", seconds = "?";
  std::vector<std::string> realtime_paths;  // one per run, in order
  // Arguments are taken two at a time as a name and its value. --realtime may be given more than
  // once and adds a run each time, while repeating another option replaces its earlier value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--bench")
      bench_path = v;
    else if (a == "--realtime")
      realtime_paths.push_back(v);
    else if (a == "--json")
      json_path = v;
    else if (a == "--md")
      md_path = v;
    else if (a == "--date")
      date = v;
    else if (a == "--cores")
      cores = v;
    else if (a == "--seconds")
      seconds = v;
    else
      fail("unknown option " + a);
  }
  if (bench_path.empty() || realtime_paths.empty() || json_path.empty() || md_path.empty())
    fail(
        "usage: --bench F --realtime F [--realtime F...] --json F --md F [--date D --cores N "
        "--seconds S]");
  // Everything is read before an output file is opened, so an unreadable or malformed input leaves
  // the previous report in place.
  const json bench = read(bench_path);
  std::vector<json> runs;
  for (const std::string& path : realtime_paths) runs.push_back(read(path));

  json out;
  out["date"] = date;
  out["cores"] = cores;
  out["realtime_seconds_asked"] = seconds;
  out["context"] = bench.at("context");
  std::vector<Row> rows;
  // This reference stays good for the rest of main, since `out` gets no further keys of its own
  // and is not reassigned. The value starts as null and turns into an object at the first keyed
  // assignment.
  json& figures = out["figures"];

  // ---- Streaming ----
  struct TickCase {
    // Kept as text because it is spliced into the benchmark's name and into the figure's key; the
    // 48000 and 44100 cases would otherwise need formatting in both places.
    const char* rate;
    int voices;
    double limit;  // own work vs floor at most; 0: reported only
  };
  // Each case must have a benchmark run of the same rate and voice count, or median() ends the
  // program. The limit of 0 for 4 voices means its ratio is shown without a verdict.
  for (const TickCase& c : {TickCase{"48000", 4, 0.0}, TickCase{"48000", 16, 1.3},
                            TickCase{"48000", 64, 1.2}, TickCase{"44100", 64, 1.2}}) {
    const std::string rate = c.rate, voices = std::to_string(c.voices);
    const json& b = median(bench, "BM_ServiceTick/rate:" + rate + "/voices:" + voices + "/");
    // The ratio is read, not computed from the other two. Google Benchmark takes the median of
    // each counter separately, so the printed ratio can differ slightly from the quotient of the
    // two times printed beside it.
    const double own = b.at("own_ns"), floor = b.at("floor_ns"), ratio = b.at("own_to_floor");
    const double bytes = b.at("bytes_per_audio_second"),
                 expected = b.at("bytes_per_audio_second_expected");
    json f;
    // Copied by name with at(), which throws on a missing counter, so a counter renamed in the
    // benchmark shows up at once instead of as an empty figure.
    for (const char* k : {"tick_ns",
                          "scripted_ds_ns",
                          "host_standin_ns",
                          "marking_ns",
                          "own_ns",
                          "floor_ns",
                          "own_to_floor",
                          "tick_to_floor",
                          "copies_per_tick",
                          "bytes_per_audio_second",
                          "bytes_per_audio_second_expected",
                          "scripted_ds_replay_ns",
                          "host_standin_replay_ns",
                          "own_by_replay_ns",
                          "allocs_module",
                          "allocs_scripted_ds_per_tick",
                          "allocs_host_standin_per_tick",
                          "ksn_mem_alloc_lock",
                          "ticks",
                          "voices"})
      f[k] = b.at(k);
    // A case without a limit is stored as met in the JSON, while its table cells for target and
    // verdict stay empty. This field covers the ratio to the floor alone; the byte rate and
    // allocation checks below give their verdicts in the table.
    const bool met = c.limit == 0 || ratio <= c.limit;
    if (c.limit > 0) f["target_own_to_floor_at_most"] = c.limit;
    f["met"] = met;
    rows.push_back(
        {"Service tick, " + voices + " voices, " + rate + " Hz: whole tick (scripted DirectSound " +
             fixed(b.at("scripted_ds_ns").get<double>() / 1000, 1) + " µs, host stand-in " +
             fixed(b.at("host_standin_ns").get<double>() / 1000, 1) + " µs)",
         fixed(b.at("tick_ns").get<double>() / 1000, 1) + " µs", "", ""});
    rows.push_back({std::string("  module's own work per tick vs memcpy floor (") +
                        fixed(b.at("copies_per_tick").get<double>(), 2) + " × 16384 B)",
                    fixed(own / 1000, 2) + " µs vs " + fixed(floor / 1000, 2) + " µs = **" +
                        fixed(ratio, 2) + "×**",
                    c.limit > 0 ? "≤ " + fixed(c.limit, 1) + "×" : "",
                    c.limit > 0 ? verdict(met) : ""});
    // Unlike own_to_floor, this is a quotient of two medians, worked out here because the
    // benchmark's own ratio is based on the marked time and not on the replay.
    const double by_replay = b.at("own_by_replay_ns").get<double>() / floor;
    f["own_by_replay_to_floor"] = by_replay;
    rows.push_back(
        {"  cross-check: tick less a replay of its stand-in calls, vs the floor (an upper bound)",
         fixed(b.at("own_by_replay_ns").get<double>() / 1000, 1) + " µs = " + fixed(by_replay, 2) +
             "×",
         "", ""});
    // Over a window of whole ticks a voice may be one half ahead or behind.
    const double slack = c.voices * 16384.0 / (b.at("ticks").get<double>() * 0.05);
    // The slack is one 16384-byte half per voice, spread over the window's length of 0.05 s a
    // tick. With 64 voices and 400 ticks that is 1048576 / 20, about 52429 bytes a second; against
    // an expected 6144000 the table shows 1 ± 0.0085. Both ends of the range count as met.
    const bool rate_met = bytes >= expected - slack && bytes <= expected + slack;
    f["bytes_per_audio_second_slack"] = slack;
    rows.push_back(
        {std::string("  bytes streamed per second of audio"),
         fixed(bytes, 0) + " = " + fixed(bytes / expected, 4) + " × " + voices + " × 2 × " + rate,
         "1 ± " + fixed(slack / expected, 4), verdict(rate_met)});
    const double allocs = b.at("allocs_module"), blocks = b.at("ksn_mem_alloc_lock");
    rows.push_back(
        {std::string("  allocations by the module while streaming (heap; KSN_mem_alloc_lock)"),
         fixed(allocs, 0) + "; " + fixed(blocks, 0) + " (stand-ins per tick: DirectSound " +
             fixed(b.at("allocs_scripted_ds_per_tick").get<double>(), 0) + ", host " +
             fixed(b.at("allocs_host_standin_per_tick").get<double>(), 0) + ")",
         "0; 0", verdict(allocs == 0 && blocks == 0)});
    // Gives keys such as "service_tick_48000_4". The findings near the end look that one up by
    // name, so the key format and the 4-voice case have to change together with them.
    figures["service_tick_" + rate + "_" + voices] = f;
  }
  {
    // The prefix has no argument part, so the first median whose name starts this way is used; a
    // second size of this benchmark would need a longer prefix here.
    const json& b = median(bench, "BM_AutoUpdateTick");
    json f;
    for (const char* k : {"tick_ns", "scripted_ds_ns", "host_standin_ns", "marking_ns", "own_ns",
                          "own_ns_per_sample", "samples_moved_per_tick", "allocs_module",
                          "ksn_mem_alloc_lock", "scripted_ds_replay_ns", "own_by_replay_ns"})
      f[k] = b.at(k);
    figures["auto_update_tick"] = f;
    rows.push_back({"Auto-update tick, 64 moving samples: whole tick; module's own work",
                    fixed(b.at("tick_ns").get<double>() / 1000, 1) + " µs; " +
                        fixed(b.at("own_ns").get<double>() / 1000, 2) + " µs (" +
                        fixed(b.at("own_ns_per_sample").get<double>(), 0) + " ns a sample)",
                    "", ""});
    const double allocs = b.at("allocs_module"), blocks = b.at("ksn_mem_alloc_lock");
    rows.push_back({"  allocations by the module (heap; KSN_mem_alloc_lock)",
                    fixed(allocs, 0) + "; " + fixed(blocks, 0), "0; 0",
                    verdict(allocs == 0 && blocks == 0)});
  }

  // ---- Render ----
  struct RenderCase {
    bool hrtf;
    int sources;
    double limit;  // module vs plain at most; 0: reported only
  };
  // Only the largest scene of each kind has a limit. The smaller ones are there to show how the
  // ratio changes with the number of sources.
  for (const RenderCase& c :
       {RenderCase{false, 4, 0.0}, RenderCase{false, 16, 0.0}, RenderCase{false, 64, 1.12},
        RenderCase{true, 4, 0.0}, RenderCase{true, 16, 0.0}, RenderCase{true, 32, 1.05}}) {
    const std::string sources = std::to_string(c.sources);
    // The prefix follows the argument names and their order as BM_Render registers them: hrtf
    // first, then sources. Renaming or reordering them there makes this lookup fail.
    const json& b = median(
        bench, std::string("BM_Render/hrtf:") + (c.hrtf ? "1" : "0") + "/sources:" + sources + "/");
    // Each repetition divides a module render by a plain render made right beside it, and this is
    // the median of those ratios. Load that lasts through a pair therefore weighs on both of its
    // sides.
    const double ratio = b.at("module_to_plain");
    json f;
    // These are counters that BM_Render sets by the same names, so a counter added there reaches
    // the JSON only when it is listed here too.
    for (const char* k : {"sources", "audio_s", "module_s", "plain_s", "module_to_plain",
                          "module_realtime_factor", "plain_realtime_factor", "module_ticks_s",
                          "stand_in_render_s", "ticks_share", "ticks_in_ds_standin_s",
                          "ticks_module_and_host_s", "ds_calls_per_service_tick", "ds_call_us"})
      f[k] = b.at(k);
    const bool met = c.limit == 0 || ratio <= c.limit;
    if (c.limit > 0) f["target_module_to_plain_at_most"] = c.limit;
    f["met"] = met;
    // The findings look up "render_pan_64" and "render_hrtf_32", which are the two cases with a
    // limit.
    figures[std::string("render_") + (c.hrtf ? "hrtf_" : "pan_") + sources] = f;
    rows.push_back(
        {std::string("Offline render, ") + (c.hrtf ? "HRTF, " : "pan, ") + sources + " sources, " +
             fixed(b.at("audio_s"), 0) + " s: module + stand-in vs plain OpenAL Soft",
         fixed(b.at("module_s").get<double>() * 1000, 1) + " ms vs " +
             fixed(b.at("plain_s").get<double>() * 1000, 1) + " ms = **" + fixed(ratio, 3) + "×**",
         c.limit > 0 ? "≤ " + fixed(c.limit, 2) + "×" : "", c.limit > 0 ? verdict(met) : ""});
    if (c.limit == 0) continue;  // the split for the targets only, to keep the table short
    rows.push_back({"  real-time factor (module; plain)",
                    fixed(b.at("module_realtime_factor"), 0) + "×; " +
                        fixed(b.at("plain_realtime_factor"), 0) + "×",
                    "", ""});
    // The mixing time and the ticks' total come from the run without marks, the two parts in
    // brackets from the separate marked run. The parts therefore need not add up exactly to the
    // total before them.
    rows.push_back(
        {"  of the module path: mixing; timer ticks (in the DirectSound stand-in; module + host)",
         fixed(b.at("stand_in_render_s").get<double>() * 1000, 0) + " ms; " +
             fixed(b.at("module_ticks_s").get<double>() * 1000, 0) + " ms (" +
             fixed(b.at("ticks_in_ds_standin_s").get<double>() * 1000, 0) + "; " +
             fixed(b.at("ticks_module_and_host_s").get<double>() * 1000, 0) + ")",
         "", ""});
    rows.push_back(
        {"  the module's DirectSound calls a service period; stand-in time a call",
         fixed(b.at("ds_calls_per_service_tick"), 0) + "; " + fixed(b.at("ds_call_us"), 2) + " µs",
         "", ""});
  }

  // ---- Light against Full HRTF ----
  std::string hrtf_section;
  {
    // The light provider has to take at most 70% of the full one's time: 350 ms against 500 ms
    // just meets it.
    constexpr double kLightToFullLimit = 0.70;
    const json& b = median(bench, "BM_HrtfProviders");
    // BM_HrtfProviders divides the faster of two light renders by the faster of two full ones, and
    // this is the median of that over its repetitions.
    const double ratio = b.at("light_to_full");
    json f;
    for (const char* k : {"sources", "audio_s", "light_s", "full_s", "light_to_full"})
      f[k] = b.at(k);
    f["target_light_to_full_at_most"] = kLightToFullLimit;
    f["met"] = ratio <= kLightToFullLimit;
    figures["hrtf_providers"] = f;
    // Built as a finished section with its own table rather than as rows, because it is placed
    // after the findings, below the main table.
    hrtf_section =
        "\n## Light against Full HRTF\n\n| figure | value | target | |\n|---|---|---|---|\n| "
        "Offline render, " +
        fixed(b.at("sources"), 0) + " sources, " + fixed(b.at("audio_s"), 0) +
        " s, through the module: Light HRTF vs Full HRTF | " +
        fixed(b.at("light_s").get<double>() * 1000, 0) + " ms vs " +
        fixed(b.at("full_s").get<double>() * 1000, 0) + " ms = **" + fixed(ratio, 3) + "×** | ≤ " +
        fixed(kLightToFullLimit, 2) + "× | " + verdict(ratio <= kLightToFullLimit) +
        " |\n\nThe HRTF render's scene (32 looping noise sources moving around the listener) "
        "through each HRTF provider in one run: each repetition renders light, full, full, light "
        "and keeps each "
        "provider's faster render; median of 5 repetitions. Light HRTF mixes with the build's "
        "8-tap cut of the shipped 32-tap data set and resamples with the 12-tap sinc (Full: "
        "24 taps); what is left of its time is OpenAL Soft's "
        "cost per source that does not depend on the response length, the HRTF device's "
        "ambisonic decode, and the module's ticks.\n";
  }

  // ---- Converting a SOFA HRTF ----
  std::string sofa_section;
  {
    sofa_section =
        "\n## Converting a SOFA HRTF\n\n| figure | value | target | |\n|---|---|---|---|\n";
    for (const char* rate : {"48000", "44100"}) {
      const json& b = median(bench, std::string("BM_SofaConversion/rate:") + rate);
      // The unit is whatever the benchmark was registered with. A change of unit there would make
      // both the seconds stored below and the "ms" in the table wrong.
      const double ms = b.at("real_time").get<double>();  // the benchmark's unit: ms
      json f;
      // Stored as a number, while the loop keeps the text form for the benchmark's name and the
      // figure's key.
      f["rate"] = std::stoi(rate);
      f["seconds"] = ms / 1000;
      f["taps"] = b.at("taps");
      f["grid"] = b.at("grid");
      figures[std::string("sofa_conversion_") + rate] = f;
      sofa_section +=
          std::string("| libmysofa's KEMAR set (710 directions, 512 taps at 44100 Hz) to ") + rate +
          " Hz: " + fixed(b.at("grid"), 0) + " directions of " + fixed(b.at("taps"), 0) +
          " taps | " + fixed(ms, 0) + " ms |  |  |\n";
    }
    sofa_section +=
        "\nOne conversion on one core, median of 5; the first render with a set pays it, later "
        "ones read the cached result.\n";
  }

  // ---- Real-time play ----
  double earliest = 0;
  // Every run gets its own rows and its own verdict, with no averaging, so one bad run stays
  // visible. `earliest` gathers the lowest value over all runs; it starts at 0 and so remains 0 if
  // no callback came before the true end.
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const json& rt = runs[i];
    const int underruns = rt.at("underruns");
    const json& late = rt.at("eos_lateness_ms");
    const double p99 = late.at("p99");
    earliest = std::min(earliest, late.at("earliest").get<double>());
    // The whole result of the run is kept, not a list of chosen fields as in the sections above,
    // so whatever the real-time program adds reaches the JSON unchanged.
    json f = rt;
    f["target_underruns"] = 0;
    f["target_p99_lateness_ms_at_most"] = kLatenessLimitMs;
    // Both conditions must hold, and a p99 of exactly 55 ms still passes. Stall restarts are
    // judged in the table below but do not enter this field.
    f["met"] = underruns == 0 && p99 <= kLatenessLimitMs;
    // push_back turns the null entry into an array on the first run, which keeps the runs in the
    // order their files were given.
    figures["realtime"].push_back(f);
    // A load average cannot be negative, so -1 marks a missing one and is printed as "?". A
    // missing timer_thread_realtime reads as 0 and is shown as normal priority.
    const double load = rt.value("load_average_before", -1.0);
    const std::string what =
        "Real-time play, run " + std::to_string(i + 1) + " of " + std::to_string(runs.size()) +
        ": " + std::to_string(rt.at("voices").get<int>()) + " voices × " +
        fixed(rt.at("seconds"), 0) + " s, " + std::to_string(rt.at("spin_threads").get<int>()) +
        " cores kept busy (load average before: " + (load < 0 ? "?" : fixed(load, 1)) +
        "; timer thread " +
        (rt.value("timer_thread_realtime", 0) ? "real-time" : "normal priority") + ")";
    rows.push_back({what + ": underruns (late, missing, early or misplaced refills, wrong data)",
                    std::to_string(underruns) + " in " +
                        std::to_string(rt.at("halves_played").get<int>()) + " halves of " +
                        std::to_string(rt.at("plays_judged").get<int>()) + " plays",
                    "0", verdict(underruns == 0)});
    rows.push_back({"  end-of-sample callback lateness vs true end: median; p99; worst (earliest)",
                    fixed(late.at("median"), 1) + "; **" + fixed(p99, 1) + "**; " +
                        fixed(late.at("worst"), 1) + " ms (" + fixed(late.at("earliest"), 1) +
                        " ms), " + std::to_string(rt.at("eos_callbacks").get<int>()) + " callbacks",
                    "p99 ≤ " + fixed(kLatenessLimitMs, 0) + " ms",
                    verdict(p99 <= kLatenessLimitMs)});
    // The restarts must be 0 to pass. The largest gap has no target, hence the dash, and does not
    // affect the verdict.
    rows.push_back({"  stall restarts; largest gap between service passes",
                    std::to_string(rt.at("stall_restarts").get<int>()) + "; " +
                        fixed(rt.at("largest_gap_between_cursor_reads_ms"), 1) + " ms",
                    "0; —", verdict(rt.at("stall_restarts").get<int>() == 0)});
  }

  // The figures are final from here on; the code below only reads them for the Markdown. If the
  // Markdown cannot be written, the JSON has already been produced.
  std::ofstream jf(json_path);
  jf << out.dump(2) << "\n";
  if (!jf) fail("cannot write " + json_path);

  // The text is collected in memory so that the file and standard output get the same report.
  std::ostringstream md;
  md << "# Benchmark results\n\n";
  // The repetition counts in this sentence are fixed text. They have to be kept in step with the
  // Repetitions() calls of the benchmarks, such as the 9 of BM_Render.
  md << "Run of `scripts/bench` on " << date << ", " << cores << " cores (nproc), release build"
     << ". Medians of 5 repetitions (renders: of 9, each a module and a plain render in turn); "
        "real-time play "
     << runs.size() << " × " << seconds << " s in a row. Raw figures: `latest.json`.\n\n";
  md << "| figure | value | target | |\n|---|---|---|---|\n";
  for (const Row& r : rows)
    md << "| " << r.figure << " | " << r.value << " | " << r.target << " | " << r.verdict << " |\n";
  md << "\n";
  md << "How the figures are taken:\n\n";
  // This explanation is fixed prose. Numbers in it such as "about 15 times" are not worked out
  // from the run being reported, so they need checking by hand when the benchmarks change.
  md << "- The scripted DirectSound logs every call and keeps every byte written, so it costs a "
        "tick about 15 "
        "times the module's own work. Every call the module makes into it or into the host "
        "stand-in is timed "
        "from inside the tick (the marking's own cost measured and taken out); the module's own "
        "work is the rest. "
        "The floor is a plain memcpy of as many 16384-byte blocks from an equal copy of the same "
        "data, into "
        "a destination first brought into the cache (untimed), as the scripted DirectSound's Lock "
        "does for the "
        "module's. "
        "The cross-check replays the tick's stand-in calls without the module, alternately before "
        "and after "
        "the tick; back to back, without the module's copies evicting the stand-ins' data in "
        "between, those "
        "calls run faster than inside a tick, so what is left for the module is an upper bound.\n";
  md << "- Allocations are counted by a malloc/operator new hook in the benchmark binary; calls "
        "into the "
        "stand-ins are marked so that what they allocate for their own logs is not counted as the "
        "module's.\n";
  md << "- The render comparison is wall time of the render loop only (setup excluded).\n";
  md << "- Debian's Google Benchmark calls itself a debug build; every figure here is timed by the "
        "benchmarks themselves around the work measured, so its own overhead is not in them.\n";
  // Findings are explanations that apply to this run's figures only, so each has a condition, and
  // the heading is left out when none holds.
  std::vector<std::string> findings;
  for (const char* which : {"render_pan_64", "render_hrtf_32"}) {
    // Indexing with an unknown key would add a null entry and the at() below would then throw.
    // Both names must therefore remain among the render cases above.
    const json& f = figures[which];
    if (f.at("met").get<bool>()) continue;
    // Wrapping one side in std::string makes this compare the characters and not two pointers. The
    // ratio that follows is mixing time over plain time: 0.60 s against 0.50 s prints as 1.20×.
    findings.push_back(
        std::string(which == std::string("render_pan_64") ? "Pan" : "HRTF") +
        " render: the stand-in's mixing alone takes " +
        fixed(f.at("stand_in_render_s").get<double>() / f.at("plain_s").get<double>(), 2) +
        "× the plain render; the rest is the host's timer ticks, " +
        fixed(f.at("ds_calls_per_service_tick"), 0) +
        " DirectSound calls a service period (three cursor readings per voice, refills, "
        "auto-update positions) at " +
        fixed(f.at("ds_call_us"), 2) +
        " µs each in the OpenAL Soft stand-in, and the module with the host stand-in (" +
        fixed(f.at("ticks_module_and_host_s").get<double>() * 1000, 0) + " ms).");
  }
  // A ratio below 1 says the module's work took less time than the bare copies, which needs
  // explaining to a reader. The case has no limit, so no verdict depends on it.
  if (figures["service_tick_48000_4"].at("own_to_floor").get<double>() < 1.0)
    findings.push_back(
        "At 4 voices the module's own work comes out below the floor: about one copy a tick, "
        "whose source is not in the cache either way, so the floor's time swings with what the "
        "rest of the machine does to memory (here " +
        fixed(figures["service_tick_48000_4"].at("floor_ns").get<double>() / 1000, 2) + " µs for " +
        fixed(figures["service_tick_48000_4"].at("copies_per_tick"), 2) +
        " copies); the figure is reported, not judged.");
  // Early callbacks have negative lateness, so the sign is turned for printing: -2.3 is shown as
  // 2.3 ms. The loss adds up over the refills: 16384 bytes at 96000 bytes a second last 170.67 ms
  // but count as 170, so three halves put the end time about 2 ms early. Up to 1 ms is not
  // mentioned.
  if (earliest < -1.0)
    findings.push_back(
        "End-of-sample callbacks come as much as " + fixed(-earliest, 1) +
        " ms before the true end: the module adds each refill's play time to the end "
        "time in whole milliseconds, rounded down (a 16384-byte half at 48000 Hz is "
        "170.67 ms), so the end time runs early by up to 0.67 ms a half.");
  if (!findings.empty()) {
    md << "\nFindings:\n\n";
    for (const std::string& f : findings) md << "- " << f << "\n";
  }
  // Both sections begin with a newline and their own heading, so they can follow either the
  // findings or the list of notes directly.
  md << hrtf_section;
  md << sofa_section;
  std::ofstream mf(md_path);
  mf << md.str();
  if (!mf) fail("cannot write " + md_path);
  std::cout << md.str();
  return 0;
}
