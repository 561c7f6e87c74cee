// Call log, preferences, error text and what a restart resets.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/host_fixture.h"

namespace {
// Does nothing: these tests only need a callback that isn't null, since registering null fails.
void K3D_STDCALL ignore_tick(U32) {}
}  // namespace

using CallLog = HostTest;

TEST_F(CallLog, EachCallIsOneFormattedLine) {
  start();
  const InterfaceEntry entry{ENTRY_FUNCTION, "f", 1, 0};
  KSN_set_preference(38, 0);
  KSN_digital_handle_release(0);
  KSN_digital_handle_reacquire(0);
  // The first provider handle and the first timer of a fresh host are both 1, which is why the
  // expected lines can spell the numbers out.
  const HPROVIDER p = PLG_alloc_provider_handle(0);
  PLG_register_interface(p, "KVR 3D audio services", 1, &entry);
  // The two unregister calls cover both spellings of their pointers: a null name or table is
  // logged as 0, a real table as the word "table".
  PLG_unregister_interface(p, nullptr, 0, nullptr);
  PLG_unregister_interface(p, "T", 1, &entry);
  KSN_set_error("Not monaural data");
  KSN_set_error(nullptr);
  const HTIMER t = KSN_register_timer(ignore_tick);
  KSN_set_timer_period(t, 100000);
  KSN_set_timer_frequency(t, 20);
  KSN_start_timer(t);
  KSN_stop_timer(t);
  KSN_release_timer_handle(t);
  // Neither the DirectSound pointers nor the block address below show up in the log, so the lines
  // are the same on every run and can be compared with fixed text.
  ds::IDirectSound* d = nullptr;
  ds::IDirectSoundBuffer* b = nullptr;
  KSN_get_DirectSound_info(0, &d, &b);
  KSN_mem_free_lock(KSN_mem_alloc_lock(40));

  const std::vector<std::string> expected = {
      "KSN_set_preference(38, 0)",
      "KSN_digital_handle_release(0)",
      "KSN_digital_handle_reacquire(0)",
      "PLG_alloc_provider_handle(0)",
      "PLG_register_interface(1, KVR 3D audio services, 1)",
      "PLG_unregister_interface(1, 0, 0, 0)",
      "PLG_unregister_interface(1, T, 1, table)",
      "KSN_set_error(Not monaural data)",
      "KSN_set_error()",
      "KSN_register_timer()",
      "KSN_set_timer_period(1, 100000)",
      "KSN_set_timer_frequency(1, 20)",
      "KSN_start_timer(1)",
      "KSN_stop_timer(1)",
      "KSN_release_timer_handle(1)",
      "KSN_get_DirectSound_info(0)",
      "KSN_mem_alloc_lock(40)",
      "KSN_mem_free_lock()",
  };
  EXPECT_EQ(log_lines(), expected);
  // The index equal to the size is one past the last line and gives null instead of text.
  EXPECT_EQ(khost_log_line(khost_log_size()), nullptr);
}

TEST_F(CallLog, FrequentCallsAreCountedAndOnlyLoggedOnRequest) {
  start();
  // Four calls that by default raise their counters without adding a line.
  auto quiet_calls = [] {
    KSN_ms_count();
    KSN_lock();
    KSN_unlock();
    KSN_get_preference(18);
  };
  quiet_calls();
  EXPECT_EQ(khost_log_size(), 0);
  for (const char* f : {"KSN_ms_count", "KSN_lock", "KSN_unlock", "KSN_get_preference"})
    EXPECT_EQ(khost_call_count(f), 1u) << f;

  khost_log_all(1);
  quiet_calls();
  // Only the second round appears: switching full logging on doesn't add lines for calls already
  // made.
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"KSN_ms_count()", "KSN_lock()", "KSN_unlock()",
                                                   "KSN_get_preference(18)"}));
  // Clearing drops the lines and also sets the counters back to zero.
  khost_log_clear();
  EXPECT_EQ(khost_log_size(), 0);
  EXPECT_EQ(khost_call_count("KSN_lock"), 0u);
  // An unknown or null function name counts as 0 and isn't an error.
  EXPECT_EQ(khost_call_count("KSN_no_such_function"), 0u);
  EXPECT_EQ(khost_call_count(nullptr), 0u);
}

TEST_F(CallLog, QuietCallsFromManyThreadsAreCountedExactly) {
  start();
  constexpr int threads = 4, calls = 5000;
  auto run = [] {
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
      pool.emplace_back([] {
        for (int k = 0; k < calls; ++k) {
          KSN_lock();
          KSN_unlock();
          KSN_get_preference(18);
        }
      });
    for (auto& t : pool) t.join();
  };
  run();
  // Each function is called 4 * 5000 = 20000 times. An increment lost between two threads would
  // leave the count short.
  for (const char* f : {"KSN_lock", "KSN_unlock", "KSN_get_preference"})
    EXPECT_EQ(khost_call_count(f), static_cast<uint64_t>(threads * calls)) << f;
  EXPECT_EQ(khost_log_size(), 0);

  // Logged as well: one line for each count.
  khost_log_clear();
  // The counters were cleared just before, so the second run must end at 20000 again, not at
  // 40000.
  khost_log_all(1);
  run();
  // Three functions with 20000 calls each give 60000 lines.
  EXPECT_EQ(khost_log_size(), 3 * threads * calls);
  EXPECT_EQ(khost_call_count("KSN_get_preference"), static_cast<uint64_t>(threads * calls));
}

TEST_F(CallLog, CallsFromManyThreadsAreAllKept) {
  start();
  constexpr int threads = 4, calls = 2000;
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i)
    pool.emplace_back([i] {
      // The preference number names the thread and the value is a running number, so every line
      // tells who wrote it and when in that thread's order.
      for (int k = 0; k < calls; ++k) KSN_set_preference(1000 + i, k);
    });
  for (auto& t : pool) t.join();
  EXPECT_EQ(khost_log_size(), threads * calls);
  EXPECT_EQ(khost_call_count("KSN_set_preference"), static_cast<uint64_t>(threads * calls));
  // Per thread, its lines appear whole and in its own order.
  std::vector<int> next(threads, 0);
  // next[i] holds the value expected next from thread i. For example, "KSN_set_preference(1002,
  // 5)" must come when next[2] is 5, which then becomes 6. Lines of different threads may
  // interleave freely, but a lost, repeated or reordered one breaks the sequence.
  for (const std::string& line : log_lines()) {
    int who = -1, value = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "KSN_set_preference(%d, %d)", &who, &value), 2) << line;
    ASSERT_TRUE(who >= 1000 && who < 1000 + threads) << line;
    EXPECT_EQ(value, next[who - 1000]++) << line;
  }
}

using Preferences = HostTest;

TEST_F(Preferences, DefaultsAndSetReturnsOldValue) {
  start();
  struct Case {
    S32 number, value;
  };
  // 18 and 37 start at 1. The others read as 0, including the negative number, so an unset
  // preference isn't an error.
  for (Case c : {Case{18, 1}, Case{37, 1}, Case{38, 0}, Case{0, 0}, Case{39, 0}, Case{-5, 0}})
    EXPECT_EQ(KSN_get_preference(c.number), c.value) << c.number;
  EXPECT_EQ(KSN_set_preference(18, 0), 1);
  // Returns the 0 set on the line before, not the default of 1.
  EXPECT_EQ(KSN_set_preference(18, 7), 0);
  EXPECT_EQ(khost_preference(18), 7);
  // The khost_ and KSN_ functions work on the same values, so a write through either is seen by
  // the other.
  khost_set_preference(500, -3);
  EXPECT_EQ(KSN_get_preference(500), -3);
}

using ErrorText = HostTest;

TEST_F(ErrorText, CopiedTruncatedAndCleared) {
  start();
  EXPECT_STREQ(khost_last_error(), "");
  char text[] = "Not monaural data";
  KSN_set_error(text);
  // Changing the caller's buffer after the call shows whether the host kept the text or only the
  // pointer.
  text[0] = 'X';
  EXPECT_STREQ(khost_last_error(), "Not monaural data");

  const std::string long_text(300, 'a');
  KSN_set_error(long_text.c_str());
  // Of the 300 characters the first 255 are kept; the rest is dropped without an error.
  EXPECT_EQ(std::string(khost_last_error()), std::string(255, 'a'));

  KSN_set_error(nullptr);
  EXPECT_STREQ(khost_last_error(), "");
  KSN_set_error("x");
  khost_clear_error();
  EXPECT_STREQ(khost_last_error(), "");
}

using Startup = HostTest;

TEST_F(Startup, SecondStartupFailsAndRestartResetsState) {
  start();
  KHostOptions again{};
  EXPECT_EQ(khost_startup(&again), -1);

  // Changes each kind of state that is checked after the restart, so that a value carried over
  // would show.
  KSN_set_preference(38, 1);
  KSN_set_error("old");
  khost_log_all(1);
  PLG_alloc_provider_handle(0);
  ASSERT_GT(KSN_register_timer(ignore_tick), 0);
  khost_shutdown();
  khost_shutdown();  // harmless when already down

  start();
  EXPECT_EQ(khost_preference(38), 0);
  EXPECT_STREQ(khost_last_error(), "");
  EXPECT_EQ(khost_log_size(), 0);
  EXPECT_EQ(khost_timer_count(), 0);
  // A call that is normally quiet: it would add a line only if full logging were still on.
  KSN_ms_count();
  EXPECT_EQ(khost_log_size(), 0) << "log-all survived a restart";
  // Provider handles and timers both count from 1 again, so numbers from before a restart must not
  // be used after it.
  EXPECT_EQ(PLG_alloc_provider_handle(0), 1u);
  EXPECT_EQ(KSN_register_timer(ignore_tick), 1);
}

TEST_F(Startup, TimersNeedARunningHost) {
  // Runs before start() on purpose: with no host running, registration is refused with -1, the
  // same answer a null callback gets below.
  EXPECT_EQ(KSN_register_timer(ignore_tick), -1);
  start();
  EXPECT_EQ(KSN_register_timer(nullptr), -1);
}
