// The module file loaded by the host stand-in on the scripted DirectSound, driven only through
// what an application has: the three providers' entries found by name, the host's preferences,
// error text and call log, and the clock. On the virtual clock, tick() runs the providers'
// timers (streaming every 50 ms, auto-update every 100 ms) on the test's thread.
//
// Teardown unloads the module and then checks what a host cares about afterwards: no timer
// left behind, every voice record given back, every DirectSound interface the module obtained
// released exactly once, and the host's own objects never touched.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dsound/scripted/scripted_ds.h"
#include "host/k3d_client.h"
#include "host/k3dhost.h"

class ModuleTest : public ::testing::Test {
 protected:
  static constexpr U32 kHalf = 16384;
  static constexpr U32 kVoiceBytes = 32768;

  // Real-time tests override this.
  virtual int host_clock() const { return KHOST_CLOCK_VIRTUAL; }

  void SetUp() override {
    eos_calls().clear();
    sys.set_clock([] { return khost_now_us(); });
    KHostOptions o{};
    o.clock = host_clock();
    o.open_output = &scripted::System::open_output;
    o.close_output = &scripted::System::close_output;
    o.output_user = &sys;
    ASSERT_EQ(khost_startup(&o), 0);
    module = khost_load_module(K3D_MODULE_PATH);
    ASSERT_NE(module, nullptr) << khost_last_error();
    ASSERT_EQ(khost_provider_count(), 3);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(api[i].resolve(khost_provider_at(i)), 0);
  }

  void TearDown() override {
    unload();
    EXPECT_EQ(khost_timer_count(), 0);
    EXPECT_EQ(khost_blocks_outstanding(), 0);
    khost_shutdown();
    EXPECT_THAT(sys.leaks(), ::testing::IsEmpty());
    EXPECT_THAT(sys.over_releases(), ::testing::IsEmpty());
    std::vector<std::string> errors;
    for (const std::string& e : sys.errors()) {
      bool tolerated = false;
      for (const std::string& t : tolerated_errors) tolerated |= e.find(t) != std::string::npos;
      if (!tolerated) errors.push_back(e);
    }
    EXPECT_THAT(errors, ::testing::IsEmpty());
    EXPECT_TRUE(sys.host_objects_untouched());
  }

  // DirectSound misuses a test provokes on purpose, by a part of their text.
  std::vector<std::string> tolerated_errors;

  void unload() {
    if (module) khost_unload_module(module);
    module = nullptr;
  }

  static void activate(K3DClient& c) { ASSERT_EQ(c.activate(1), 0) << khost_last_error(); }

  static H3DSAMPLE allocate(K3DClient& c) {
    H3DSAMPLE s = c.allocate();
    EXPECT_NE(s, nullptr) << khost_last_error();
    return s;
  }

  static S32 give(K3DClient& c, H3DSAMPLE s, const std::vector<std::uint8_t>& data, S32 bits = 16,
                  U32 rate = 22050) {
    const K3DSampleInfo info{1, data.data(), static_cast<U32>(data.size()), rate, bits, 1};
    return c.set_data(s, &info);
  }

  // An allocated sample of provider 1 with the data given, ready to start.
  H3DSAMPLE sample_with(const std::vector<std::uint8_t>& data, S32 bits = 16, U32 rate = 22050) {
    H3DSAMPLE s = allocate(p);
    if (s) {
      EXPECT_EQ(give(p, s, data, bits, rate), 1) << khost_last_error();
    }
    return s;
  }

  // The scripted buffer behind a sample's current voice, found through the sample attribute
  // an application has for it.
  scripted::Buffer& voice(H3DSAMPLE s, K3DClient* c = nullptr) {
    const std::intptr_t b3 = (c ? *c : p).sample_query_attribute(s, K3D_SAMPLE_ATTR_DS_BUFFER);
    return sys.buffer_of_3d(reinterpret_cast<const ds::IDirectSound3DBuffer*>(b3));
  }

  static void tick(int n = 1) {
    for (int i = 0; i < n; ++i) khost_advance_ms(50);
  }

  // Ticks until the service has stopped the voice (the sample is done); false if it never did.
  static bool play_out(const scripted::Buffer& b, int max_ticks = 400) {
    for (int i = 0; i < max_ticks && b.playing(); ++i) tick();
    return !b.playing();
  }

  // 16-bit mono PCM with no zero byte, so that every byte of silence after it shows.
  static std::vector<std::uint8_t> pcm(std::size_t bytes) {
    std::vector<std::uint8_t> v(bytes);
    for (std::size_t i = 0; i < bytes; ++i) v[i] = static_cast<std::uint8_t>(i % 251 + 1);
    return v;
  }

  static std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a,
                                          const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  // The data, then silence up to `total` bytes.
  static std::vector<std::uint8_t> then_silence(std::vector<std::uint8_t> data, std::size_t total,
                                                std::uint8_t silence = 0) {
    data.resize(total, silence);
    return data;
  }

  static std::vector<std::string> host_log() {
    std::vector<std::string> out;
    for (int i = 0; i < khost_log_size(); ++i) out.emplace_back(khost_log_line(i));
    return out;
  }

  // End-of-sample callbacks seen on the virtual clock (they run on the test's thread).
  static std::vector<U32>& eos_calls() {
    static std::vector<U32> calls;
    return calls;
  }
  static void K3D_STDCALL record_eos(U32 user) { eos_calls().push_back(user); }
  static void K3D_STDCALL other_eos(U32) {}

  scripted::System sys;
  KHostModule* module = nullptr;
  K3DClient api[3];
  K3DClient& p = api[0];
};
