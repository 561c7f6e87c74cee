// The module file as the host sees it: what PLG_Main registers and unregisters, and the
// provider entries that need no DirectSound, reached only through broker look-ups.
#include <string>
#include <vector>

#include "module_fixture.h"

namespace {

// Indexed by provider number, as api[i] and khost_provider_at(i) are, so the order here has to
// follow the order of registration.
const char* const kNames[3] = {"DirectSound3D 7+ Software - Pan and Volume",
                               "DirectSound3D 7+ Software - Light HRTF",
                               "DirectSound3D 7+ Software - Full HRTF"};

class Registration : public ModuleTest {};

// The numbers applications compare with: the names may not move them.
static_assert(K3D_RESULT_OK == 0 && K3D_RESULT_ALREADY == 2 && K3D_RESULT_NO_DIRECTSOUND == 4 &&
              K3D_RESULT_REFUSED == 8 && K3D_PREFERENCE_RESULT == -1);
static_assert(K3D_SPEAKER_STEREO == 0 && K3D_SPEAKER_HEADPHONES == 1 && K3D_SPEAKER_SURROUND == 2 &&
              K3D_SPEAKER_QUAD == 3 && K3D_SPEAKER_5_1 == 4 && K3D_SPEAKER_7_1 == 5 &&
              K3D_SPEAKER_OTHER_OFFSET == 128);
// The four states are the single bits 1, 2, 4 and 8, all inside the mask, while EOS_SIGNALLED lies
// above it. A word of 0x104 masked with 0xFF therefore gives 4, the bare playing state.
static_assert(SAMPLE_FREE == 1 && SAMPLE_DONE == 2 && SAMPLE_PLAYING == 4 && SAMPLE_STOPPED == 8 &&
              EOS_SIGNALLED == 0x100 && SAMPLE_STATE_MASK == 0xFF);
static_assert(K3D_DEFAULT_PLAYBACK_RATE == 22050 && K3D_DEFAULT_MAX_DISTANCE == 200.0f &&
              K3D_DEFAULT_MIN_DISTANCE == 1.0f && K3D_DEFAULT_CONE_ANGLE == 360.0f &&
              K3D_DEFAULT_CONE_OUTER_VOLUME == 127.0f && K3D_VOICE_BYTES == 32768);

TEST_F(Registration, LoadRegistersThreeProvidersWithBothTablesAudioFirst) {
  const HPROVIDER first = khost_module_provider(module);
  EXPECT_EQ(khost_provider_at(0), first);
  const std::vector<std::string> log = host_log();
  // Both extra handles are taken before anything is registered.
  ASSERT_GE(log.size(), 8u);
  // Two allocations serve three providers, because the first one is registered under the module's
  // own handle, as checked above.
  EXPECT_EQ(log[0], "PLG_alloc_provider_handle(0)");
  EXPECT_EQ(log[1], "PLG_alloc_provider_handle(0)");
  for (int i = 0; i < 3; ++i) {
    const HPROVIDER h = khost_provider_at(i);
    const std::string id = std::to_string(h);
    // After the two allocation lines each provider adds two more, so provider i logs at 2 + 2i and
    // 3 + 2i. The last, i = 2, uses entries 6 and 7, hence the size of at least 8 asserted above.
    EXPECT_EQ(log[2 + 2 * i], "PLG_register_interface(" + id + ", KVR 3D audio services, 45)");
    EXPECT_EQ(log[3 + 2 * i], "PLG_register_interface(" + id + ", KVR 3D sample services, 20)");
    ASSERT_EQ(khost_interface_count(h), 2);
    EXPECT_STREQ(khost_interface_name(h, 0), "KVR 3D audio services");
    EXPECT_STREQ(khost_interface_name(h, 1), "KVR 3D sample services");
    EXPECT_EQ(khost_entry_count(h, "KVR 3D audio services"), 45);
    EXPECT_EQ(khost_entry_count(h, "KVR 3D sample services"), 20);
    EXPECT_STREQ(api[i].name(), kNames[i]);
  }
  EXPECT_NE(khost_provider_at(1), khost_provider_at(2));
}

TEST_F(Registration, UnloadUnregistersTheSameHandlesInOrderAndAllocatesNone) {
  // Saved before the unload, which leaves the host with no providers to look up by index.
  HPROVIDER handles[3];
  for (int i = 0; i < 3; ++i) handles[i] = khost_provider_at(i);
  // Dropping the lines from loading leaves just what the unload logs. The comparison with the
  // whole log below then also fails on a stray allocation.
  khost_log_clear();
  unload();
  std::vector<std::string> expected;
  for (HPROVIDER h : handles) {
    expected.push_back("PLG_unregister_interface(" + std::to_string(h) + ", 0, 0, 0)");
  }
  EXPECT_EQ(host_log(), expected);
  EXPECT_EQ(khost_provider_count(), 0);
}

TEST_F(Registration, FreshProviderAttributes) {
  for (K3DClient& c : api) {
    EXPECT_EQ(c.error(), nullptr);
    EXPECT_EQ(c.query_attribute(K3D_ATTR_VERSION), 258);
    EXPECT_EQ(c.query_attribute(K3D_ATTR_MAX_SAMPLES), 0);
    EXPECT_EQ(c.query_attribute(K3D_ATTR_MUTE_AT_MAX), 1);
    // Unknown numbers read 0, the same answer the sample maximum gives before activation, so a 0
    // alone does not tell the two apart.
    for (S32 unknown : {2, -99, -102}) EXPECT_EQ(c.query_attribute(unknown), 0);
  }
}

TEST_F(Registration, StartupAndShutdownAreCountedWithTheirErrorTexts) {
  EXPECT_EQ(p.startup(), 0);
  // ALREADY is still counted: the count goes 0, 1, 2 here, so two shutdowns succeed and the third
  // finds it at 0 and is refused.
  EXPECT_EQ(p.startup(), K3D_RESULT_ALREADY);
  EXPECT_STREQ(p.error(), "Already started");
  EXPECT_EQ(p.shutdown(), 0);
  // A successful shutdown leaves the last refusal's text.
  EXPECT_STREQ(p.error(), "Already started");
  EXPECT_EQ(p.shutdown(), 0);
  EXPECT_EQ(p.shutdown(), K3D_RESULT_REFUSED);
  EXPECT_STREQ(p.error(), "Not initialized");
  // The next startup that finds the count at 0 clears the text.
  EXPECT_EQ(p.startup(), 0);
  EXPECT_EQ(p.error(), nullptr);
  // The other providers keep their own counts.
  EXPECT_EQ(api[1].shutdown(), K3D_RESULT_REFUSED);
  EXPECT_EQ(api[2].startup(), 0);
}

TEST_F(Registration, ShutdownBeforeStartupIsRefusedThenStartupClearsTheText) {
  EXPECT_EQ(api[1].shutdown(), K3D_RESULT_REFUSED);
  EXPECT_STREQ(api[1].error(), "Not initialized");
  // The refused shutdown left the count at 0, so this startup is a first one: it returns 0, not
  // ALREADY, and clears the text.
  EXPECT_EQ(api[1].startup(), 0);
  EXPECT_EQ(api[1].error(), nullptr);
}

TEST_F(Registration, MuteAtMaximumPreferenceIsPerProvider) {
  const S32 zero = 0;
  // The result is -1 here and for number 5 below alike, so the attribute has to be read back to
  // see whether the value was taken.
  EXPECT_EQ(api[1].set_provider_preference(K3D_PREF_MUTE_AT_MAX, &zero), -1);
  EXPECT_EQ(api[1].query_attribute(K3D_ATTR_MUTE_AT_MAX), 0);
  EXPECT_EQ(api[0].query_attribute(K3D_ATTR_MUTE_AT_MAX), 1);
  EXPECT_EQ(api[2].query_attribute(K3D_ATTR_MUTE_AT_MAX), 1);
  EXPECT_EQ(api[0].set_provider_preference(5, &zero), -1);
  EXPECT_EQ(api[0].query_attribute(K3D_ATTR_MUTE_AT_MAX), 1);
}

TEST_F(Registration, SamplePreferenceChangesNothing) {
  const S32 value = 7;
  EXPECT_EQ(api[0].set_sample_preference(nullptr, 2, &value), -1);
}

TEST_F(Registration, ActivationWithoutDirectSoundOutputFails) {
  // The output is reopened in waveOut mode's place, but no DirectSound can be made.
  sys.set_output_available(false);
  khost_set_preference(KSN_PREF_USE_WAVEOUT, 1);
  EXPECT_EQ(api[0].activate(1), K3D_RESULT_NO_DIRECTSOUND);
  EXPECT_STREQ(khost_last_error(), "K3D provider requires KSN_USE_WAVEOUT==NO");
  EXPECT_EQ(api[0].query_attribute(K3D_ATTR_MAX_SAMPLES), 0);
  // The failed activation left the provider inactive, so there is nothing to deactivate. This
  // refusal sets its own text over the earlier one, which is why each text is read right after its
  // call.
  EXPECT_EQ(api[0].activate(0), K3D_RESULT_REFUSED);
  EXPECT_STREQ(khost_last_error(), "K3D provider not activated");
}

}  // namespace
