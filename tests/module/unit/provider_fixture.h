// A provider of the module's static library on the scripted DirectSound and the host's
// virtual clock: tests call the module's internal operations and entries directly, and
// khost_advance_ms runs its timers (service tick every 50 ms, auto-update every 100 ms).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dsound/scripted/scripted_ds.h"
#include "host/k3dhost.h"
#include "provider/provider.h"
#include "provider/provider_state.h"
#include "sample/entries.h"
#include "sample/voice.h"

class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < PROVIDER_COUNT; ++i) {
      providers[i] = initial_provider_state(&provider_variants[i]);
    }
    sys.set_clock([] { return khost_now_us(); });
    KHostOptions o{};
    o.clock = KHOST_CLOCK_VIRTUAL;
    o.open_output = &scripted::System::open_output;
    o.close_output = &scripted::System::close_output;
    o.output_user = &sys;
    ASSERT_EQ(khost_startup(&o), 0);
  }

  void TearDown() override {
    for (ProviderState& each : providers) provider_unload(each);
    EXPECT_EQ(khost_blocks_outstanding(), 0);
    khost_shutdown();
    EXPECT_TRUE(sys.leaks().empty()) << ::testing::PrintToString(sys.leaks());
    EXPECT_TRUE(sys.over_releases().empty()) << ::testing::PrintToString(sys.over_releases());
    EXPECT_TRUE(sys.host_objects_untouched());
  }

  void activate(ProviderState& which) {
    ASSERT_EQ(K3D_activate(which, 1), 0) << khost_last_error();
  }
  void activate() { activate(p); }

  Sample3D* allocate() {
    auto* s = static_cast<Sample3D*>(K3D_allocate_3D_sample_handle(p));
    EXPECT_NE(s, nullptr) << khost_last_error();
    return s;
  }

  // A slot given data in the form the host's descriptor carries it.
  Sample3D* with_data(const std::vector<std::uint8_t>& data, int bits, U32 rate) {
    Sample3D* s = allocate();
    if (!s) return nullptr;
    K3DSampleInfo info{1, data.data(), static_cast<U32>(data.size()), rate, bits, 1};
    EXPECT_EQ(K3D_set_3D_sample_data(p, s, &info), 1) << khost_last_error();
    return s;
  }

  // A sample whose slot is in use but has no voice: the new voice that a format change asks
  // for cannot be created.
  Sample3D* voiceless() {
    Sample3D* s = allocate();
    sys.inject("ds.CreateSoundBuffer", ds::DSERR_OUTOFMEMORY);
    const std::vector<std::uint8_t> data(64, 0x80);
    K3DSampleInfo info{1, data.data(), static_cast<U32>(data.size()), 22050, 8, 1};
    EXPECT_EQ(K3D_set_3D_sample_data(p, s, &info), 0);
    EXPECT_EQ(rd(s->voice), nullptr);
    EXPECT_NE(rd(s->status), SAMPLE_FREE);
    return s;
  }

  scripted::Buffer& voice_of(const Sample3D* s) {
    return sys.buffer_of(rd(rd(s->voice)->ds_buffer));
  }

  // Advances the virtual clock one service period.
  static void tick(int n = 1) {
    for (int i = 0; i < n; ++i) khost_advance_ms(50);
  }

  static std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i % 251 + 1);
    return v;
  }

  scripted::System sys;
  ProviderState& p = providers[0];
};
