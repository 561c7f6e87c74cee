// Starts a fresh host for each test and always shuts it down, even after a failed assertion.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/k3dhost.h"

class HostTest : public ::testing::Test {
 protected:
  void start(int clock = KHOST_CLOCK_VIRTUAL, unsigned speedup = 0) {
    KHostOptions o{};
    o.clock = clock;
    o.timer_speedup = speedup;
    start_with(o);
  }
  void start_with(const KHostOptions& o) { ASSERT_EQ(khost_startup(&o), 0); }
  void TearDown() override { khost_shutdown(); }

  static std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    for (int i = 0; i < khost_log_size(); ++i) out.emplace_back(khost_log_line(i));
    return out;
  }
};
