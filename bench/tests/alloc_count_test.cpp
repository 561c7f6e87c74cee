// The counting allocator: every way of allocating counts once, for whoever owns the scope,
// and only on armed threads.
#include "bench/alloc_count.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

// The empty asm takes the pointer as an input and clobbers memory, so the compiler must treat the
// block as used and cannot drop the allocation with its free.
void keep(void* p) { asm volatile("" : : "r"(p) : "memory"); }

struct Way {
  const char* name;
  std::function<void()> allocate;  // allocates exactly once and frees
};

// Built on the first call, which allocates too; both tests make that call while unarmed, so
// building the list is not counted.
const std::vector<Way>& ways() {
  static const std::vector<Way> all = {
      {"malloc",
       [] {
         void* p = std::malloc(24);
         keep(p);
         std::free(p);
       }},
      {"calloc",
       [] {
         void* p = std::calloc(3, 8);
         keep(p);
         std::free(p);
       }},
      {"realloc",
       [] {
         // With a null pointer realloc acts as malloc, so this is one new block, not a resize.
         void* p = std::realloc(nullptr, 40);
         keep(p);
         std::free(p);
       }},
      {"aligned_alloc",
       [] {
         void* p = std::aligned_alloc(64, 128);
         keep(p);
         std::free(p);
       }},
      {"posix_memalign",
       [] {
         void* p = nullptr;
         if (posix_memalign(&p, 64, 128) == 0) keep(p);
         std::free(p);
       }},
      {"new",
       [] {
         auto* p = new int(3);
         keep(p);
         delete p;
       }},
      {"new[]",
       [] {
         auto* p = new char[100];
         keep(p);
         delete[] p;
       }},
      {"aligned new",
       [] {
         // 128 is above the default new alignment, so the aligned overload runs and the block must
         // go back through the matching aligned delete.
         auto* p = new (std::align_val_t{128}) char[64];
         keep(p);
         operator delete[](p, std::align_val_t{128});
       }},
      {"nothrow new",
       [] {
         auto* p = new (std::nothrow) long(1);
         keep(p);
         delete p;
       }},
      {"strdup",
       [] {
         char* p = strdup("a string");
         keep(p);
         std::free(p);
       }},
      {"long std::string",
       [] {
         // 100 characters do not fit in the string's internal buffer, which forces one heap block.
         std::string s(100, 'x');
         keep(s.data());
       }},
  };
  return all;
}

TEST(AllocCount, EachWayCountsOnceForTheOwnerOfTheScope) {
  for (const Way& way : ways()) {
    for (const bench::Owner owner :
         {bench::Owner::Module, bench::Owner::DirectSound, bench::Owner::Host}) {
      const bench::AllocCounts before = bench::alloc_counts();
      {
        bench::Armed armed;
        bench::OwnedBy scope(owner);
        way.allocate();
      }
      const bench::AllocCounts made = bench::alloc_counts() - before;
      EXPECT_EQ(made.of(owner), 1u) << way.name;
      // Together with the check above, this shows that no other owner was charged and that nothing
      // counted twice, as a calloc passing through malloc could.
      EXPECT_EQ(made.total(), 1u) << way.name;
    }
  }
}

TEST(AllocCount, NothingCountsUnarmedOrOnOtherThreads) {
  bench::AllocCounts before = bench::alloc_counts();
  for (const Way& way : ways()) way.allocate();
  EXPECT_EQ((bench::alloc_counts() - before).total(), 0u);

  bench::Armed armed;
  before = bench::alloc_counts();
  std::thread other([] {
    for (const Way& way : ways()) way.allocate();
  });
  other.join();
  // Starting the thread allocates on this one; what the other thread did is not counted.
  const std::uint64_t made = (bench::alloc_counts() - before).total();
  // There are 11 ways, so counting the other thread's work would add at least 11; starting a
  // thread needs fewer.
  EXPECT_LT(made, ways().size());
}

}  // namespace
