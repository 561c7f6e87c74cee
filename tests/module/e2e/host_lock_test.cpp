// The host's global lock around DirectSound: with host preference 18 on, the module makes every
// DirectSound call while holding it, whether from an application's call or the host's timer;
// with it off, none. The scripted DirectSound notes the lock depth as each call is made.
#include <string>
#include <vector>

#include "e2e/module_fixture.h"

namespace {

class HostLockRoad : public ModuleTest {
 protected:
  // Every DirectSound call of a sample's whole road, the listener's and a voice change among
  // them, from activation to deactivation.
  void play_everything() {
    activate(p);
    const std::vector<std::uint8_t> data = pcm(40000);
    H3DSAMPLE s = sample_with(data);
    ASSERT_NE(s, nullptr);
    p.set_position(s, 1.0f, 2.0f, 3.0f);
    p.set_velocity_vector(s, 0.1f, 0.0f, 0.0f);
    p.set_orientation(s, 0.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f);
    p.set_distances(s, 50.0f, 2.0f);
    p.set_cone(s, 90.0f, 180.0f, 0.5f);
    p.set_occlusion(s, 0.25f);
    p.set_volume(s, 0.5f);
    p.set_playback_rate(s, 44100);
    H3DOBJECT listener = p.open_listener();
    p.set_position(listener, 0.0f, 0.0f, -1.0f);
    p.set_orientation(listener, 0.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f);
    p.set_rolloff_factor(2.0f);
    p.set_speaker_type(2);
    p.speaker_type();
    p.auto_update_position(s, 1);

    sys.inject("buf.Lock", ds::DSERR_BUFFERLOST);  // a Restore on the way
    p.start(s);
    tick(4);  // refills, cursor readings, auto-update moves
    p.stop(s);
    p.resume(s);
    ASSERT_TRUE(play_out(voice(s)));
    p.start(s);
    p.end(s);
    // Another width: the voice is released and a new one made.
    std::vector<std::uint8_t> eight(1000, 0x90);
    ASSERT_EQ(give(p, s, eight, 8), 1);
    p.start(s);
    tick(2);
    p.release(s);
    ASSERT_EQ(p.activate(0), 0);
  }
};

class HostLock : public HostLockRoad, public ::testing::WithParamInterface<int> {};

TEST_P(HostLock, BracketsEveryDirectSoundCallExactlyWhenTheHostAsks) {
  const int protect = GetParam();
  khost_set_preference(KSN_PREF_LOCK_PROTECTION, protect);
  std::vector<std::string> wrong;
  std::size_t calls = 0;
  sys.on_call([&](const scripted::Call& c) {
    ++calls;
    if ((khost_lock_depth() > 0) != (protect != 0)) wrong.push_back(c.line);
  });
  play_everything();
  sys.on_call(nullptr);

  EXPECT_GT(calls, 100u);
  EXPECT_THAT(wrong, ::testing::IsEmpty())
      << (protect ? "made without the host lock" : "made under the host lock");
  EXPECT_EQ(khost_lock_depth(), 0);
}

// One hold per step, not a hold inside a hold: the host's lock need not count its holder's
// depth, and a call that takes it twice decides twice whether to take it.
TEST_F(HostLockRoad, NoDirectSoundCallIsMadeUnderANestedHold) {
  khost_set_preference(KSN_PREF_LOCK_PROTECTION, 1);
  std::vector<std::string> nested;
  sys.on_call([&](const scripted::Call& c) {
    if (khost_lock_depth() > 1) nested.push_back(c.line);
  });
  play_everything();
  sys.on_call(nullptr);
  EXPECT_THAT(nested, ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Preference18, HostLock, ::testing::Values(1, 0),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return i.param ? std::string("On") : std::string("Off");
                         });

}  // namespace
