// Counts heap allocations made on armed threads, and says whose they were: the module's, or
// one of the stand-ins' (the scripted DirectSound, the host library). Linking alloc_count.cpp
// replaces malloc and the global operator new for the whole process.
#pragma once

#include <cstdint>

namespace bench {

enum class Owner : int { Module = 0, DirectSound = 1, Host = 2 };
inline constexpr int kOwners = 3;

struct AllocCounts {
  std::uint64_t by[kOwners] = {};
  std::uint64_t of(Owner o) const { return by[static_cast<int>(o)]; }
  std::uint64_t total() const { return by[0] + by[1] + by[2]; }
  AllocCounts operator-(const AllocCounts& o) const {
    AllocCounts d;
    for (int i = 0; i < kOwners; ++i) d.by[i] = by[i] - o.by[i];
    return d;
  }
};

// Process-wide totals of what armed threads allocated so far.
AllocCounts alloc_counts();

// Allocations on this thread are counted while an Armed lives.
class Armed {
 public:
  Armed();
  ~Armed();
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;
};

// Allocations on this thread while it lives belong to `owner` (innermost scope wins).
class OwnedBy {
 public:
  explicit OwnedBy(Owner owner);
  ~OwnedBy();
  OwnedBy(const OwnedBy&) = delete;
  OwnedBy& operator=(const OwnedBy&) = delete;

 private:
  int previous_;
};

}  // namespace bench
