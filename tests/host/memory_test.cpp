/*
 * Checks the host's memory calls, its count of outstanding blocks and the hook that makes one
 * allocation fail. The hook counts from the moment it is set, fires once and is then spent; a
 * restart clears both hook and count.
 */
#include "tests/host/host_fixture.h"

using HostMemory = HostTest;

TEST_F(HostMemory, FailHookFailsExactlyTheNthAllocationOnce) {
  start();
  khost_fail_allocation(3);
  void* a = KSN_mem_alloc_lock(16);
  void* b = KSN_mem_alloc_lock(16);
  void* c = KSN_mem_alloc_lock(16);
  void* d = KSN_mem_alloc_lock(16);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(c, nullptr);
  EXPECT_NE(d, nullptr);
  EXPECT_EQ(khost_blocks_outstanding(), 3);

  khost_fail_allocation(2);
  khost_fail_allocation(0);  // turned off before it fired
  // Zero bytes still yields a real block, which has to be freed like the others.
  void* e = KSN_mem_alloc_lock(0);
  void* f = KSN_mem_alloc_lock(8);
  EXPECT_NE(e, nullptr);
  EXPECT_NE(f, nullptr);

  for (void* p : {a, b, d, e, f}) KSN_mem_free_lock(p);
  KSN_mem_free_lock(nullptr);
  EXPECT_EQ(khost_blocks_outstanding(), 0);
  // Calls are counted whatever their outcome: the six include the failed allocation and, below,
  // the free of null.
  EXPECT_EQ(khost_call_count("KSN_mem_alloc_lock"), 6u);
  EXPECT_EQ(khost_call_count("KSN_mem_free_lock"), 6u);
}

TEST_F(HostMemory, RestartResetsCountAndHookButEarlierBlocksCanStillBeFreed) {
  start();
  void* kept = KSN_mem_alloc_lock(32);
  khost_fail_allocation(1);
  khost_shutdown();
  start();
  EXPECT_EQ(khost_blocks_outstanding(), 0);
  void* fresh = KSN_mem_alloc_lock(8);
  EXPECT_NE(fresh, nullptr) << "the fail hook survived a restart";
  KSN_mem_free_lock(kept);  // a leak checker would flag it if this were ignored
  // The count covers this run's blocks only, so freeing the older one leaves it at 1 for fresh.
  EXPECT_EQ(khost_blocks_outstanding(), 1);
  KSN_mem_free_lock(fresh);
  EXPECT_EQ(khost_blocks_outstanding(), 0);
}
