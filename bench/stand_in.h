// Marks the calls into a stand-in (the scripted DirectSound, the host library) so that the
// time spent inside them and what they allocate are kept apart from the module's own work.
#pragma once

#include <cstdint>

#include "bench/alloc_count.h"

namespace bench {

// Time inside stand-ins on this thread since the last reset.
struct StandInTime {
  std::uint64_t stamps[kOwners] = {};   // in stamp() units
  std::uint64_t entries[kOwners] = {};  // calls timed
};

std::uint64_t stamp();  // a cheap monotonic counter (the TSC where there is one)
double ns_per_stamp();  // measured on first use
StandInTime stand_in_time();
void reset_stand_in_time();
void add_stand_in_time(Owner owner, std::uint64_t stamps);

// The cost of the marking itself, per marked call, in ns: `inside` is what each mark counts as
// stand-in time although no stand-in ran, `outside` what it adds to the caller's time.
struct MarkCost {
  double inside = 0, outside = 0;
};
MarkCost measure_mark_cost();

class StandIn {
 public:
  explicit StandIn(Owner owner) : owned_(owner), owner_(owner), start_(stamp()) {}
  ~StandIn() { add_stand_in_time(owner_, stamp() - start_); }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

 private:
  OwnedBy owned_;
  Owner owner_;
  std::uint64_t start_;
};

}  // namespace bench
