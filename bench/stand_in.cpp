/*
 * Keeps running totals, separate for each thread, of the stamps and calls charged to each owner,
 * and turns stamps into nanoseconds. A StandIn adds its elapsed stamps here when it is destroyed,
 * so a caller resets, runs the work and reads the totals on one thread.
 */
#include "bench/stand_in.h"

#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace bench {

namespace {
thread_local StandInTime t_time;
}

std::uint64_t stamp() {
#if defined(__x86_64__) || defined(__i386__)
  return __rdtsc();
#else
  return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

double ns_per_stamp() {
  // The first caller spins for about 50 ms here; later calls return the stored ratio.
  static const double value = [] {
    using Clock = std::chrono::steady_clock;
    const auto t0 = Clock::now();
    const std::uint64_t s0 = stamp();
    while (Clock::now() - t0 < std::chrono::milliseconds(50)) {}
    const auto t1 = Clock::now();
    const std::uint64_t s1 = stamp();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(s1 - s0);
  }();
  return value;
}

StandInTime stand_in_time() { return t_time; }
void reset_stand_in_time() { t_time = StandInTime{}; }

void add_stand_in_time(Owner owner, std::uint64_t stamps) {
  t_time.stamps[static_cast<int>(owner)] += stamps;
  ++t_time.entries[static_cast<int>(owner)];
}

MarkCost measure_mark_cost() {
  constexpr int kMarks = 200000;
  const StandInTime before = stand_in_time();
  const std::uint64_t s0 = stamp();
  for (int i = 0; i < kMarks; ++i) {
    StandIn mark(Owner::DirectSound);
    asm volatile("" ::: "memory");
  }
  const std::uint64_t s1 = stamp();
  const StandInTime after = stand_in_time();
  // Puts the totals back, so the 200000 trial marks leave no trace in them.
  t_time = before;
  const double k = ns_per_stamp();
  const double total = static_cast<double>(s1 - s0) * k / kMarks;
  const int ds = static_cast<int>(Owner::DirectSound);
  const double inside = static_cast<double>(after.stamps[ds] - before.stamps[ds]) * k / kMarks;
  // If a mark costs 30 ns in total and counts 12 inside, 18 is outside.
  return {inside, total - inside};
}

}  // namespace bench
