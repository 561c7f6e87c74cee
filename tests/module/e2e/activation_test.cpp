// Activation and deactivation of the loaded module's providers against the host's output and
// the scripted DirectSound: the output mode it asks the host for, each way it can fail and what
// a failure leaves held, and what deactivation and unloading leave behind.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "e2e/module_fixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Drives the providers through activation, refusal, failure, deactivation and unloading, and after
// each compares the host's call log, preferences and timer count with what the scripted
// DirectSound recorded. Failures are injected from a table, and each is then undone to show that
// the same provider can still be activated. The list here is the complete switch of the host's
// output to DirectSound: the digital handle is released first and reacquired last, so the output
// is opened again with both preferences already changed.
const std::vector<std::string> kOutputSwitch = {
    "KSN_digital_handle_release(0)", "KSN_set_preference(38, 0)", "KSN_set_preference(37, 1)",
    "KSN_digital_handle_reacquire(0)"};

// Host calls of an activation up to the point where it asks for the DirectSound objects.
std::vector<std::string> calls_before_direct_sound(const std::vector<std::string>& log) {
  const auto at = std::find(log.begin(), log.end(), "KSN_get_DirectSound_info(0)");
  // This is not an ASSERT because the function returns a value. If the call is missing, the whole
  // log is returned and the caller's comparison fails as well.
  EXPECT_NE(at, log.end()) << "no KSN_get_DirectSound_info call";
  return {log.begin(), at};
}

class Activation : public ModuleTest {};

TEST_F(Activation, OutputModeIsSwitchedOnlyWhenTheHostIsNotOnDirectSound) {
  struct Mode {
    S32 use_waveout;       // preference 38
    S32 use_direct_sound;  // preference 37
    bool switches;
  };
  // Only 38 = 0 together with 37 = 1 counts as being on DirectSound already; the other three
  // combinations need the switch.
  for (const Mode m : {Mode{0, 1, false}, Mode{1, 1, true}, Mode{0, 0, true}, Mode{1, 0, true}}) {
    SCOPED_TRACE("38 = " + std::to_string(m.use_waveout) +
                 ", 37 = " + std::to_string(m.use_direct_sound));
    khost_set_preference(KSN_PREF_USE_WAVEOUT, m.use_waveout);
    khost_set_preference(KSN_PREF_USE_DIRECTSOUND, m.use_direct_sound);
    // Cleared after the preferences are set, so the log holds only what the activation itself
    // does.
    khost_log_clear();
    activate(p);
    EXPECT_EQ(calls_before_direct_sound(host_log()),
              m.switches ? kOutputSwitch : std::vector<std::string>{});
    // Neither undone later nor by deactivation.
    ASSERT_EQ(p.activate(0), 0);
    // Both values hold in all four modes: either the test set them so or the switch did, and
    // deactivation does not bring the earlier ones back.
    EXPECT_EQ(khost_preference(KSN_PREF_USE_WAVEOUT), 0);
    EXPECT_EQ(khost_preference(KSN_PREF_USE_DIRECTSOUND), 1);
  }
}

// The refusal has to come before the preference check and before any DirectSound call. The sample
// that is playing shows that the first activation carries on undisturbed.
TEST_F(Activation, ASecondActivationIsRefusedAndChangesNothing) {
  activate(p);
  const auto data = pcm(100000);
  H3DSAMPLE s = sample_with(data);
  p.start(s);
  tick();
  // Preferences that would make an activation switch the output.
  khost_set_preference(KSN_PREF_USE_WAVEOUT, 1);
  khost_set_preference(KSN_PREF_USE_DIRECTSOUND, 0);
  khost_log_clear();
  // The log is compared by length, so a single extra DirectSound call during the refused
  // activation fails the test.
  const std::size_t ds_calls = sys.log().size();

  EXPECT_EQ(p.activate(1), K3D_RESULT_ALREADY);
  EXPECT_STREQ(khost_last_error(), "K3D provider already activated");
  // Setting the error text is the one host call allowed here; a release or reacquire of the
  // digital handle would appear in this list.
  EXPECT_THAT(host_log(), ElementsAre("KSN_set_error(K3D provider already activated)"));
  EXPECT_EQ(sys.log().size(), ds_calls);
  EXPECT_EQ(khost_preference(KSN_PREF_USE_WAVEOUT), 1);
  EXPECT_EQ(khost_preference(KSN_PREF_USE_DIRECTSOUND), 0);
  EXPECT_EQ(khost_timer_count(), 2);
  EXPECT_EQ(p.status(s), SAMPLE_PLAYING);
  EXPECT_TRUE(voice(s).playing());
}

// One way for an activation to fail. The provider is an index into api, counted from 0. After
// arrange the activation must fail, and after undo it must succeed, so undo has to remove the
// whole cause.
struct Failure {
  const char* name;
  int provider;
  std::function<void(scripted::System&)> arrange;
  std::function<void(scripted::System&)> undo;
  S32 result;
  const char* text;
  bool reached_the_slots;  // "Maximum supported samples" reads the capacity afterwards
  std::size_t probes;      // CreateSoundBuffer calls made
};

class ActivationFailure : public ModuleTest, public ::testing::WithParamInterface<Failure> {};

// Runs one failure twice over: first the failed attempt and what it leaves, then the same provider
// again with the cause removed. The second half would catch a leftover timer or a slot table that
// was only partly set up.
TEST_P(ActivationFailure, ReportsItsResultAndTextAndHoldsNothing) {
  const Failure& f = GetParam();
  K3DClient& c = api[f.provider];
  const S32 capacity = f.provider == 0 ? 64 : 32;
  f.arrange(sys);
  EXPECT_EQ(c.activate(1), f.result);
  EXPECT_STREQ(khost_last_error(), f.text);
  // The capacity stays readable after a failure that came later than the slots, although the
  // provider is not active.
  EXPECT_EQ(c.query_attribute(K3D_ATTR_MAX_SAMPLES), f.reached_the_slots ? capacity : 0);
  EXPECT_THAT(sys.leaks(), IsEmpty());
  EXPECT_EQ(khost_timer_count(), 0);
  EXPECT_EQ(sys.creations().size(), f.probes);
  // A probe buffer may have been made before the failure was noticed, so the buffers that exist
  // must all have been released.
  for (scripted::Buffer* b : sys.buffers()) EXPECT_TRUE(b->released()) << b->name();
  EXPECT_EQ(c.allocate(), nullptr);
  EXPECT_EQ(c.activate(0), K3D_RESULT_REFUSED);  // it is not active

  // Nothing is left half done: once the cause is gone, activation succeeds.
  f.undo(sys);
  activate(c);
  EXPECT_EQ(khost_timer_count(), 2);
  EXPECT_NE(allocate(c), nullptr);
}

// The rows follow the order of an activation. Without DirectSound it ends before the slots, with
// capacity 0. A refused listener ends it after the slots but before any buffer is asked for. The
// last two rows end at the probe, after one CreateSoundBuffer call, which is counted even when it
// is refused.
const Failure kFailures[] = {
    {"NoDirectSound", 0,
     [](scripted::System& s) {
       s.set_output_available(false);
       khost_set_preference(KSN_PREF_USE_WAVEOUT, 1);  // the activation reopens the output
     },
     [](scripted::System& s) {
       s.set_output_available(true);
       // The failed attempt has already switched the preferences to DirectSound, so a second one
       // would find nothing to change and leave the output closed. Setting 38 back to 1 makes it
       // reopen the output, which is now available.
       khost_set_preference(KSN_PREF_USE_WAVEOUT, 1);
     },
     4, "K3D provider requires KSN_USE_WAVEOUT==NO", false, 0},
    {"ListenerRefused", 0,
     [](scripted::System& s) { s.inject("primary.QueryInterface", ds::E_NOINTERFACE); },
     [](scripted::System& s) { s.clear_injections(); }, 4, "Failed to create DS3D listener object",
     true, 0},
    {"ProbeRefused", 1,
     [](scripted::System& s) { s.inject("ds.CreateSoundBuffer", ds::DSERR_UNSUPPORTED); },
     [](scripted::System& s) { s.clear_injections(); }, 8,
     "Unable to initialize DirectSound 3D 7+ support", true, 1},
    {"ProbeGivenAnotherAlgorithm", 2,
     [](scripted::System& s) {
       // DS_NO_VIRTUALIZATION is a success code: DirectSound makes the buffer but without the
       // algorithm asked for. The activation must therefore compare the result itself, and must
       // release the buffer it was given.
       s.on_create_with_algorithm(ds::DS3DALG_HRTF_FULL, ds::DS_NO_VIRTUALIZATION);
     },
     [](scripted::System& s) { s.clear_injections(); }, 8,
     "Unable to initialize DirectSound 3D 7+ support", true, 1},
};

INSTANTIATE_TEST_SUITE_P(Each, ActivationFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(Activation, ProbeAndVoicesOfEachProviderAskForItsOwnAlgorithm) {
  const ds::GUID algorithms[3] = {ds::DS3DALG_NO_VIRTUALIZATION, ds::DS3DALG_HRTF_LIGHT,
                                  ds::DS3DALG_HRTF_FULL};
  for (int i = 0; i < 3; ++i) {
    activate(api[i]);
    allocate(api[i]);
  }
  // Each provider makes its probe while activating and its voice while allocating, so provider i
  // owns entries 2 * i and 2 * i + 1.
  const std::vector<scripted::Creation> made = sys.creations();
  ASSERT_EQ(made.size(), 6u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("provider " + std::to_string(i + 1));
    const scripted::Creation& probe = made[2 * i];
    const scripted::Creation& voice = made[2 * i + 1];
    EXPECT_EQ(scripted::guid_text(probe.algorithm), scripted::guid_text(algorithms[i]));
    EXPECT_EQ(scripted::guid_text(voice.algorithm), scripted::guid_text(algorithms[i]));
    EXPECT_EQ(probe.size, 36u);
    EXPECT_EQ(probe.flags, 0x12u);
    EXPECT_EQ(probe.bytes, 1024u);
    EXPECT_EQ(probe.format, (scripted::Format{1, 1, 11025, 22050, 2, 16, 0}));
    // The probe only finds out whether the algorithm is available, so it is gone by the time the
    // voices are in use.
    EXPECT_TRUE(sys.buffer(probe.buffer_id).released());
    EXPECT_EQ(voice.bytes, kVoiceBytes);
  }
}

// Activating the second provider must leave the other two without slots and refusing deactivation.
// Each active provider runs two timers of its own, so the count goes from 2 to 4 with the next
// one.
TEST_F(Activation, ProvidersShareNoState) {
  activate(api[1]);
  EXPECT_EQ(api[1].query_attribute(K3D_ATTR_MAX_SAMPLES), 32);
  for (int other : {0, 2}) {
    SCOPED_TRACE(other + 1);
    EXPECT_EQ(api[other].query_attribute(K3D_ATTR_MAX_SAMPLES), 0);
    EXPECT_EQ(api[other].allocate(), nullptr);
    EXPECT_EQ(api[other].activate(0), K3D_RESULT_REFUSED);
  }
  EXPECT_EQ(khost_timer_count(), 2);
  H3DSAMPLE light = allocate(api[1]);
  activate(api[0]);
  EXPECT_NE(allocate(api[0]), light);
  EXPECT_EQ(khost_timer_count(), 4);
}

// The listener is moved, turned and given a velocity, and two slots are taken, so that anything
// kept across the two activations would show. The listener handle from the first activation is
// used again in the second.
TEST_F(Activation, ResetsTheListenerAndHandsOutSlotZeroFirst) {
  activate(p);
  H3DOBJECT listener = p.open_listener();
  p.set_position(listener, 5.0f, 6.0f, 7.0f);
  p.set_orientation(listener, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f);
  p.set_velocity_vector(listener, 1.0f, 2.0f, 3.0f);
  H3DSAMPLE first = allocate(p);
  allocate(p);
  ASSERT_EQ(p.activate(0), 0);

  activate(p);
  // Starting from 1 shows that the zeros were written by the call and are not just the initial
  // values.
  float x = 1, y = 1, z = 1;
  p.position(listener, &x, &y, &z);
  EXPECT_EQ((scripted::Vec3{x, y, z}), (scripted::Vec3{0, 0, 0}));
  p.velocity(listener, &x, &y, &z);
  EXPECT_EQ((scripted::Vec3{x, y, z}), (scripted::Vec3{0, 0, 0}));
  float fx = 0, fy = 0, fz = 0, ux = 0, uy = 0, uz = 0;
  p.orientation(listener, &fx, &fy, &fz, &ux, &uy, &uz);
  EXPECT_EQ((scripted::Vec3{fx, fy, fz}), (scripted::Vec3{0, 0, 1}));
  EXPECT_EQ((scripted::Vec3{ux, uy, uz}), (scripted::Vec3{0, 1, 0}));
  // The getters could answer from the module's own copy, so this checks that the reset values
  // reached DirectSound too.
  const scripted::ListenerParams sent = sys.listener_applied();
  EXPECT_EQ(sent.position, (scripted::Vec3{0, 0, 0}));
  EXPECT_EQ(sent.velocity, (scripted::Vec3{0, 0, 0}));
  EXPECT_EQ(sent.front, (scripted::Vec3{0, 0, 1}));
  EXPECT_EQ(sent.top, (scripted::Vec3{0, 1, 0}));
  EXPECT_EQ(p.allocate(), first);
}

// The four samples cover a voice that plays, one that was stopped, one that was replaced when
// 8-bit data came, and one that never got data.
TEST_F(Activation, DeactivationFreesEverySlotAndReleasesEveryInterfaceOnce) {
  activate(p);
  const auto data = pcm(100000);
  const auto eight = pcm(3000);
  H3DSAMPLE playing = sample_with(data);
  H3DSAMPLE stopped = sample_with(data);
  H3DSAMPLE replaced = sample_with(eight, 8, 11025);  // its first voice was given up
  H3DSAMPLE bare = allocate(p);
  p.start(playing);
  p.start(stopped);
  tick(10);
  p.stop(stopped);
  // Fetched before deactivation, because the lookup goes through the sample's attribute and the
  // sample is free afterwards.
  scripted::Buffer& playing_voice = voice(playing);
  const std::size_t buffers = sys.buffer_count();

  ASSERT_EQ(p.activate(0), 0);
  for (H3DSAMPLE s : {playing, stopped, replaced, bare}) EXPECT_EQ(p.status(s), SAMPLE_FREE);
  EXPECT_THAT(sys.leaks(), IsEmpty());
  EXPECT_THAT(sys.over_releases(), IsEmpty());
  EXPECT_TRUE(sys.host_objects_untouched());
  for (scripted::Buffer* b : sys.buffers()) {
    EXPECT_TRUE(b->released()) << b->name();
    EXPECT_FALSE(b->playing()) << b->name();
  }
  EXPECT_EQ(playing_voice.bytes(), std::vector<std::uint8_t>(kVoiceBytes, 0));  // silenced
  EXPECT_EQ(playing_voice.cursors().play, 0u);                                  // rewound
  EXPECT_EQ(khost_timer_count(), 0);
  // Deactivation keeps the capacity readable, unlike a provider that was never activated, which
  // reports 0.
  EXPECT_EQ(p.query_attribute(K3D_ATTR_MAX_SAMPLES), 64);

  // No timer runs any more, and the old handles reach no released interface.
  const std::size_t ds_calls = sys.log().size();
  const std::uint64_t callbacks = khost_timer_callbacks();
  // One second would be twenty streaming periods of 50 ms, so a timer left behind could not go
  // unnoticed.
  khost_advance_ms(1000);
  p.start(playing);
  p.set_position(playing, 1.0f, 1.0f, 1.0f);
  p.set_volume(playing, 0.5f);
  EXPECT_EQ(khost_timer_callbacks(), callbacks);
  EXPECT_EQ(sys.log().size(), ds_calls);
  EXPECT_EQ(p.status(playing), SAMPLE_FREE);

  // A new activation starts from an empty table: the first slot gets a new voice.
  activate(p);
  EXPECT_EQ(allocate(p), playing);
  EXPECT_EQ(sys.buffer_count(), buffers + 2);  // a probe and the voice
  EXPECT_FALSE(voice(playing).released());
}

TEST_F(Activation, UnloadingTheModuleDeactivatesProvidersStillActive) {
  activate(api[0]);
  activate(api[2]);
  const auto data = pcm(100000);
  H3DSAMPLE a = sample_with(data);
  H3DSAMPLE b = allocate(api[2]);
  // The data is given by hand because sample_with allocates from the first provider only.
  ASSERT_EQ(give(api[2], b, data), 1);
  p.start(a);
  api[2].start(b);
  tick(5);
  khost_log_clear();

  unload();
  const std::vector<std::string> log = host_log();
  const auto unregister = std::find_if(log.begin(), log.end(), [](const std::string& l) {
    return l.starts_with("PLG_unregister_interface");
  });
  // The timers must be released before the interfaces are unregistered: two active providers with
  // two timers each make the 4 releases expected in this part of the log.
  const std::vector<std::string> before(log.begin(), unregister);
  EXPECT_EQ(
      std::count_if(before.begin(), before.end(),
                    [](const std::string& l) { return l.starts_with("KSN_release_timer_handle"); }),
      4);
  EXPECT_EQ(khost_timer_count(), 0);
  EXPECT_THAT(sys.leaks(), IsEmpty());
  EXPECT_EQ(khost_blocks_outstanding(), 0);
  for (scripted::Buffer* buf : sys.buffers()) EXPECT_FALSE(buf->playing()) << buf->name();
  const std::uint64_t callbacks = khost_timer_callbacks();
  // A timer that outlived the module would call into code that is no longer loaded. The fixture's
  // teardown unloads again, which does nothing because module is already null.
  khost_advance_ms(1000);
  EXPECT_EQ(khost_timer_callbacks(), callbacks);
}

}  // namespace
