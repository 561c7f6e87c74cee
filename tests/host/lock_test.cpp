/*
 * Checks that the global lock can be taken repeatedly by one thread and keeps other threads out
 * until every hold is undone. khost_lock_depth answers for the calling thread, so each test asks
 * from inside the thread it means.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "tests/host/host_fixture.h"

using namespace std::chrono_literals;

using GlobalLock = HostTest;

TEST_F(GlobalLock, DepthFollowsNestedHoldsOfThisThread) {
  start();
  EXPECT_EQ(khost_lock_depth(), 0);
  KSN_lock();
  KSN_lock();
  EXPECT_EQ(khost_lock_depth(), 2);
  std::thread([] { EXPECT_EQ(khost_lock_depth(), 0); }).join();
  KSN_unlock();
  EXPECT_EQ(khost_lock_depth(), 1);
  KSN_unlock();
  EXPECT_EQ(khost_lock_depth(), 0);
  KSN_unlock();  // unmatched: ignored
  EXPECT_EQ(khost_lock_depth(), 0);
  // Still usable by another thread after the stray unlock.
  std::thread([] {
    KSN_lock();
    KSN_unlock();
  }).join();
}

TEST_F(GlobalLock, OtherThreadWaitsUntilHolderLetsGoFully) {
  start();
  KSN_lock();
  KSN_lock();
  std::atomic<bool> acquired{false};
  std::promise<int> depth_inside;
  std::thread other([&] {
    KSN_lock();
    acquired = true;
    // The depth is read while this thread holds the lock: it must be 1, its own single hold, not a
    // count left over from the main thread's two.
    depth_inside.set_value(khost_lock_depth());
    KSN_unlock();
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(acquired);
  KSN_unlock();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(acquired) << "taken while the holder still had depth 1";
  KSN_unlock();
  auto f = depth_inside.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), 1);
  other.join();
}
