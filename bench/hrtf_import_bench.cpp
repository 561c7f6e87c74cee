// What converting a SOFA HRTF costs the first render that uses it (later ones find it in the
// cache): libmysofa's KEMAR set to each rate the HRTF devices run at.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include "dsound/openal/hrtf_import.h"

namespace {

constexpr const char* kKemar = "/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa";

void BM_SofaConversion(benchmark::State& state) {
  const auto rate = static_cast<unsigned>(state.range(0));
  if (!std::filesystem::exists(kKemar)) {
    state.SkipWithError("no KEMAR set (libmysofa-dev)");
    return;
  }
  unsigned taps = 0, grid = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const aldsound::hrtf::Converted c = aldsound::hrtf::convert_file(kKemar, rate);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    taps = c.report.taps;
    grid = c.report.grid;
  }
  state.counters["taps"] = taps;
  state.counters["grid"] = grid;
}

}  // namespace

BENCHMARK(BM_SofaConversion)
    ->ArgName("rate")
    ->Arg(48000)
    ->Arg(44100)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
