// Timers on the virtual clock: callbacks run inside khost_advance on the test's thread.
#include <algorithm>
#include <utility>
#include <vector>

#include "tests/host/host_fixture.h"

namespace {

// Checks at which microsecond and in what order timers call back while the test moves a virtual
// clock. The callbacks append the timer's handle, which arrives as the user value, and the current
// time to a shared list, and most tests compare that whole list with an expected one, so a
// missing, extra or misplaced call shows. Setup empties the list and the victim handle before it
// starts the host, which keeps one test's calls out of the next.
struct Call {
  HTIMER timer;
  uint64_t at_us;
  bool operator==(const Call&) const = default;
};

std::vector<Call> calls;
HTIMER victim = 0;

void K3D_STDCALL record(U32 user) { calls.push_back({static_cast<HTIMER>(user), khost_now_us()}); }
void K3D_STDCALL stop_self(U32 user) {
  record(user);
  KSN_stop_timer(static_cast<HTIMER>(user));
}
void K3D_STDCALL release_self(U32 user) {
  record(user);
  KSN_release_timer_handle(static_cast<HTIMER>(user));
}
// Clearing victim makes the later calls of this callback release handle 0, which the host ignores,
// so a repeating timer can use it.
void K3D_STDCALL release_victim(U32 user) {
  record(user);
  KSN_release_timer_handle(victim);
  victim = 0;
}

// The period is set before the start, so the first call comes one full period_us after this
// function returns. With run false the timer stays registered but idle.
HTIMER timer(KSN_TIMER_CALLBACK cb, U32 period_us, bool run = true) {
  const HTIMER h = KSN_register_timer(cb);
  KSN_set_timer_period(h, period_us);
  if (run) KSN_start_timer(h);
  return h;
}

class VirtualTimers : public HostTest, public ::testing::WithParamInterface<uint64_t> {
 protected:
  void SetUp() override {
    calls.clear();
    victim = 0;
    start(KHOST_CLOCK_VIRTUAL);
  }
};

}  // namespace

// However the time is cut into steps, the same calls happen at the same times.
TEST_P(VirtualTimers, FireInTimeOrderWithTiesInRegistrationOrder) {
  const HTIMER a = timer(record, 30000);
  const HTIMER b = timer(record, 20000);
  const HTIMER c = timer(record, 20000);
  timer(record, 10000, false);  // registered, never started
  const uint64_t step = GetParam();
  // The last step is cut to what remains, so the clock ends at exactly 60000: steps of 7000 make
  // 56000 after eight, then 4000.
  for (uint64_t t = 0; t < 60000; t += step) khost_advance_us(std::min(step, 60000 - t));

  // Each call carries its due time, not the end of the step: with steps of 7000, 20000 falls
  // inside the step from 14000 to 21000. At 60000 all three are due, and a comes first because it
  // was registered first.
  const std::vector<Call> expected = {{b, 20000}, {c, 20000}, {a, 30000}, {b, 40000},
                                      {c, 40000}, {a, 60000}, {b, 60000}, {c, 60000}};
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(khost_now_us(), 60000u);
  EXPECT_EQ(KSN_ms_count(), 60u);
  EXPECT_EQ(khost_timer_callbacks(), 8u);
}

INSTANTIATE_TEST_SUITE_P(Steps, VirtualTimers, ::testing::Values(60000, 1000, 7000, 19999, 1));

using VirtualTimer = VirtualTimers;

// Started at 5 ms, the timer is due at 105 ms. The second start at 15 ms would move that to 115 ms
// if it began the period again.
TEST_F(VirtualTimer, FirstCallIsOnePeriodAfterStart) {
  const HTIMER h = KSN_register_timer(record);  // default period 100 ms
  khost_advance_ms(5);
  KSN_start_timer(h);
  khost_advance_ms(10);
  KSN_start_timer(h);  // already running: schedule kept
  khost_advance_us(89999);
  EXPECT_TRUE(calls.empty());
  khost_advance_us(1);
  EXPECT_EQ(calls, (std::vector<Call>{{h, 105000}}));
}

// The period is 1000000 / hz with the fraction dropped, so 3 Hz gives 333333.
TEST_F(VirtualTimer, FrequencyGivesPeriodInMicroseconds) {
  struct Case {
    U32 hz, period_us;
  } cases[] = {{1, 1000000}, {20, 50000}, {3, 333333}, {1000000, 1}};
  for (const Case& c : cases) {
    calls.clear();
    const HTIMER h = KSN_register_timer(record);
    KSN_set_timer_frequency(h, c.hz);
    KSN_set_timer_frequency(h, 0);  // no such period: ignored
    KSN_start_timer(h);
    const uint64_t t0 = khost_now_us();
    khost_advance_us(c.period_us - 1);
    EXPECT_TRUE(calls.empty()) << c.hz << " Hz";
    khost_advance_us(1);
    EXPECT_EQ(calls, (std::vector<Call>{{h, t0 + c.period_us}})) << c.hz << " Hz";
    // Left running, the 20 Hz timer would add its own calls during the 333333 microseconds of the
    // next case.
    KSN_release_timer_handle(h);
  }
}

TEST_F(VirtualTimer, NewPeriodOfARunningTimerCountsFromNow) {
  const HTIMER h = timer(record, 10000);
  khost_advance_ms(25);  // calls at 10, 20
  KSN_set_timer_period(h, 4000);
  khost_advance_ms(10);
  KSN_set_timer_frequency(h, 100);  // at 35 ms: 10 ms from now
  khost_advance_ms(30);
  const std::vector<Call> expected = {{h, 10000}, {h, 20000}, {h, 29000}, {h, 33000},
                                      {h, 45000}, {h, 55000}, {h, 65000}};
  EXPECT_EQ(calls, expected);
}

// A timer that stops itself stays registered, hence the count of 2. Started again at 50 ms it
// waits a full period, calls at 60 ms and stops itself once more.
TEST_F(VirtualTimer, CallbackStopsItselfAndCanBeStartedAgain) {
  const HTIMER h = timer(stop_self, 10000);
  const HTIMER other = timer(record, 15000);
  khost_advance_ms(50);
  EXPECT_EQ(calls, (std::vector<Call>{{h, 10000}, {other, 15000}, {other, 30000}, {other, 45000}}));
  EXPECT_EQ(khost_timer_count(), 2);
  KSN_release_timer_handle(other);
  calls.clear();
  KSN_start_timer(h);
  khost_advance_ms(100);
  EXPECT_EQ(calls, (std::vector<Call>{{h, 60000}}));
}

// At 10 ms the killer runs first and the victim, already due, must not be called, while the
// bystander behind it still gets its turn.
TEST_F(VirtualTimer, CallbackReleasesItselfOrAnotherDueAtTheSameTime) {
  const HTIMER killer = timer(release_victim, 10000);
  victim = timer(record, 10000);  // due with the killer, but registered after it
  const HTIMER self = timer(release_self, 5000);
  const HTIMER bystander = timer(record, 10000);
  khost_advance_ms(30);
  EXPECT_EQ(calls, (std::vector<Call>{{self, 5000},
                                      {killer, 10000},
                                      {bystander, 10000},
                                      {killer, 20000},
                                      {bystander, 20000},
                                      {killer, 30000},
                                      {bystander, 30000}}));
  EXPECT_EQ(khost_timer_count(), 2);
}

TEST_F(VirtualTimer, UnknownHandlesAreIgnored) {
  const HTIMER h = timer(record, 10000);
  KSN_release_timer_handle(h);
  for (HTIMER bad : {h, HTIMER{0}, HTIMER{-1}, HTIMER{99}}) {
    KSN_set_timer_period(bad, 1);
    KSN_set_timer_frequency(bad, 1);
    KSN_start_timer(bad);
    KSN_stop_timer(bad);
    KSN_release_timer_handle(bad);
  }
  khost_advance_ms(100);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(khost_timer_count(), 0);
  // Handles count upwards and are not used again, so a stale handle cannot reach a newer timer.
  // The ignored calls above use up no number either.
  EXPECT_EQ(KSN_register_timer(record), h + 1) << "a released handle came back";
}
