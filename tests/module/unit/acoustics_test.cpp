// Per-sample attenuation, cones and distances, the listener factors and the speaker type,
// checked on what reaches the scripted DirectSound.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "provider_fixture.h"
#include "space/acoustics.h"
#include "space/positioning.h"

namespace {

constexpr float UNWRITTEN = -777.0f;

class AcousticsTest : public ProviderTest {
 protected:
  std::string name_3d(const Sample3D* s) { return "3d" + std::to_string(voice_of(s).id()); }

  // The calls on the sample's voice and on the listener, in call order.
  std::vector<std::string> voice_and_listener_calls(const Sample3D* s) {
    const std::string b = voice_of(s).name() + ".", b3 = name_3d(s) + ".";
    std::vector<std::string> out;
    for (const std::string& l : sys.lines()) {
      if (l.starts_with(b) || l.starts_with(b3) || l.starts_with("listener.")) out.push_back(l);
    }
    return out;
  }

  struct Cone {
    float inner = UNWRITTEN, outer = UNWRITTEN, outer_volume = UNWRITTEN;
    bool operator==(const Cone&) const = default;
  };
  static Cone cone(Sample3D* s) {
    Cone c;
    K3D_3D_sample_cone(s, &c.inner, &c.outer, &c.outer_volume);
    return c;
  }
  static std::pair<float, float> distances(Sample3D* s) {
    std::pair<float, float> d{UNWRITTEN, UNWRITTEN};
    K3D_3D_sample_distances(s, &d.first, &d.second);
    return d;
  }

  Sample3D* release_on_next_call = nullptr;
};

// The volume sent is that of volume x (1 - obstruction) x (1 - occlusion) x (1 - exclusion);
// each setter sends it once, and values outside 0..1 go through the product unchanged.
TEST_F(AcousticsTest, AttenuationsCombineIntoOneVolume) {
  activate();
  struct Case {
    float volume, obstruction, occlusion, exclusion;
    LONG millibels;
  };
  const Case cases[] = {
      {1.0f, 0.5f, 0.5f, 0.0f, -2007},
      {1.0f, 0.0f, 0.0f, 0.5f, -1003},
      {0.5f, 0.0f, 0.5f, 0.0f, -2007},
      {1.0f, 0.9f, 0.0f, 0.0f, -3333},
      {1.0f, 1.5f, 0.0f, 0.0f, -10000},
      {1.0f, -1.0f, 0.0f, 0.0f, 0},
      {1.0f, 1.5f, 1.5f, 0.0f, -2007},
      {0.5f, -1.0f, 0.0f, 0.0f, 0},
      // Each product rounded to single precision; one rounding at the end gives -1715.
      {0.621279001f, 0.0898608044f, 0.290223092f, 0.238212809f, -1716},
  };
  Sample3D* s = allocate();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.volume << " " << c.obstruction << " " << c.occlusion << " " << c.exclusion);
    K3D_set_3D_sample_volume(s, c.volume);
    K3D_set_3D_sample_obstruction(s, c.obstruction);
    K3D_set_3D_sample_occlusion(s, c.occlusion);
    sys.clear_log();
    K3D_set_3D_sample_exclusion(s, c.exclusion);
    EXPECT_EQ(sys.lines(), std::vector<std::string>{voice_of(s).name() + ".SetVolume(" +
                                                    std::to_string(c.millibels) + ")"});
    EXPECT_EQ(voice_of(s).volume(), c.millibels);
    EXPECT_EQ(K3D_3D_sample_obstruction(s), c.obstruction);
    EXPECT_EQ(K3D_3D_sample_occlusion(s), c.occlusion);
    EXPECT_EQ(K3D_3D_sample_exclusion(s), c.exclusion);
  }
}

// Cone angles go out rounded to the nearest integer, ties to even, deferred with the outside
// volume and committed once; the getter returns the values as given.
TEST_F(AcousticsTest, ConeIsSentDeferredAndCommittedOnce) {
  activate();
  struct Case {
    float inner, outer, outer_volume;
    const char* angles;
    const char* outside;
  };
  const Case cases[] = {
      {90.0f, 180.0f, 0.5f, "90, 180", "-1003"},  {90.4f, 180.0f, 1.0f, "90, 180", "0"},
      {90.5f, 180.0f, 0.0f, "90, 180", "-10000"}, {91.5f, 180.0f, 0.25f, "92, 180", "-2007"},
      {10.0f, 91.5f, 127.0f, "10, 92", "0"},      {0.4f, 359.6f, 0.1f, "0, 360", "-3333"},
  };
  Sample3D* s = allocate();
  const std::string b3 = name_3d(s) + ".";
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.inner << " " << c.outer << " " << c.outer_volume);
    sys.clear_log();
    K3D_set_3D_sample_cone(p, s, c.inner, c.outer, c.outer_volume);
    EXPECT_EQ(voice_and_listener_calls(s),
              (std::vector<std::string>{b3 + "SetConeAngles(" + c.angles + ", 1)",
                                        b3 + "SetConeOutsideVolume(" + c.outside + ", 1)",
                                        "listener.CommitDeferredSettings()"}));
    EXPECT_FALSE(voice_of(s).has_pending_3d());
    EXPECT_EQ(cone(s), (Cone{c.inner, c.outer, c.outer_volume}));
  }
  const scripted::Buffer3DParams applied = voice_of(s).applied_3d();
  EXPECT_EQ(applied.cone_inside, 0u);
  EXPECT_EQ(applied.cone_outside, 360u);
  EXPECT_EQ(applied.cone_outside_volume, -3333);

  Cone partial;
  K3D_3D_sample_cone(s, nullptr, &partial.outer, nullptr);
  EXPECT_EQ(partial, (Cone{UNWRITTEN, 359.6f, UNWRITTEN}));
}

TEST_F(AcousticsTest, DistancesAreSentMaxThenMinDeferredAndCommittedOnce) {
  activate();
  Sample3D* s = allocate();
  const std::string b3 = name_3d(s) + ".";
  sys.clear_log();
  K3D_set_3D_sample_distances(p, s, 50.0f, 2.0f);
  EXPECT_EQ(voice_and_listener_calls(s),
            (std::vector<std::string>{b3 + "SetMaxDistance(50, 1)", b3 + "SetMinDistance(2, 1)",
                                      "listener.CommitDeferredSettings()"}));
  EXPECT_EQ(voice_of(s).applied_3d().max_distance, 50.0f);
  EXPECT_EQ(voice_of(s).applied_3d().min_distance, 2.0f);
  EXPECT_EQ(distances(s), std::make_pair(50.0f, 2.0f));

  float min_only = UNWRITTEN;
  K3D_3D_sample_distances(s, nullptr, &min_only);
  EXPECT_EQ(min_only, 2.0f);
  K3D_3D_sample_distances(s, nullptr, nullptr);
}

// Every new voice gets the 3D defaults, overwriting what was set for the old one; a voice kept
// across release and reallocation keeps the settings.
TEST_F(AcousticsTest, NewVoiceGetsDefaultsAndAKeptVoiceKeepsSettings) {
  activate();
  Sample3D* s = allocate();
  auto expect_defaults = [&] {
    EXPECT_EQ(cone(s), (Cone{360.0f, 360.0f, 127.0f}));
    EXPECT_EQ(distances(s), std::make_pair(200.0f, 1.0f));
    EXPECT_EQ(K3D_3D_sample_obstruction(s), 0.0f);
    EXPECT_EQ(K3D_3D_sample_occlusion(s), 0.0f);
    EXPECT_EQ(K3D_3D_sample_exclusion(s), 0.0f);
    const scripted::Buffer3DParams a = voice_of(s).applied_3d();
    EXPECT_FALSE(voice_of(s).has_pending_3d());
    EXPECT_EQ(a.cone_inside, 360u);
    EXPECT_EQ(a.cone_outside, 360u);
    EXPECT_EQ(a.cone_outside_volume, 0);
    EXPECT_EQ(a.max_distance, 200.0f);
    EXPECT_EQ(a.min_distance, 1.0f);
    EXPECT_EQ(a.velocity, (scripted::Vec3{0, 0, 0}));
    EXPECT_EQ(a.cone_orientation, (scripted::Vec3{0, 0, 1}));
    EXPECT_EQ(voice_of(s).volume(), 0);
  };
  {
    SCOPED_TRACE("allocation");
    expect_defaults();
  }

  auto change_everything = [&] {
    K3D_set_3D_sample_cone(p, s, 30, 60, 0.5f);
    K3D_set_3D_sample_distances(p, s, 40, 4);
    K3D_set_3D_sample_obstruction(s, 0.25f);
    K3D_set_3D_sample_occlusion(s, 0.25f);
    K3D_set_3D_sample_exclusion(s, 0.25f);
    K3D_set_3D_orientation(p, s, 1, 0, 0, 0, 0, 1);
    K3D_set_3D_velocity_vector(p, s, 1, 0, 0);
  };
  change_everything();
  K3D_set_3D_position(p, s, 5, 5, 5);
  const std::vector<std::uint8_t> data(256, 0x80);
  K3DSampleInfo eight_bit{1, data.data(), static_cast<U32>(data.size()), 22050, 8, 1};
  const int old_id = voice_of(s).id();
  sys.clear_log();
  ASSERT_EQ(K3D_set_3D_sample_data(p, s, &eight_bit), 1);
  ASSERT_NE(voice_of(s).id(), old_id);
  {
    SCOPED_TRACE("format change");
    expect_defaults();
    // The stored position stays and is not given to the new voice.
    EXPECT_EQ(sys.count("3d.SetPosition"), 0u);
    EXPECT_EQ(voice_of(s).applied_3d().position, (scripted::Vec3{0, 0, 0}));
    float x = 0, vx = 1, fx = 1, uy = 0;
    K3D_3D_position(p, s, &x, nullptr, nullptr);
    K3D_3D_velocity(p, s, &vx, nullptr, nullptr);
    K3D_3D_orientation(p, s, &fx, nullptr, nullptr, nullptr, &uy, nullptr);
    EXPECT_EQ(x, 5.0f);
    EXPECT_EQ(vx, 0.0f);
    EXPECT_EQ(fx, 0.0f);
    EXPECT_EQ(uy, 1.0f);
  }

  change_everything();
  const int kept_id = voice_of(s).id();
  K3D_release_3D_sample_handle(s);
  ASSERT_EQ(allocate(), s);
  ASSERT_EQ(voice_of(s).id(), kept_id);
  EXPECT_EQ(cone(s), (Cone{30, 60, 0.5f}));
  EXPECT_EQ(distances(s), std::make_pair(40.0f, 4.0f));
  EXPECT_EQ(K3D_3D_sample_obstruction(s), 0.25f);
  EXPECT_EQ(K3D_3D_sample_occlusion(s), 0.25f);
  EXPECT_EQ(K3D_3D_sample_exclusion(s), 0.25f);
}

// The calls a new voice's defaults make, in order. Left-over attenuations are cleared one at a
// time with a volume sent after each, so the first volumes still carry them. When the slot
// is released while its voice is being made, only the two calls that do not look at the
// status get through.
TEST_F(AcousticsTest, NewVoiceDefaultsAreSentAsOneExactSequence) {
  activate();
  auto defaults = [](const std::array<const char*, 4>& volumes) {
    std::vector<std::string> lines = {"3d.SetMaxDistance(200, 1)", "3d.SetMinDistance(1, 1)",
                                      "listener.CommitDeferredSettings()"};
    for (const char* v : volumes) lines.push_back(std::string("buf.SetVolume(") + v + ")");
    for (const char* l : {"3d.SetConeOrientation(0, 0, 1, 0)", "3d.SetVelocity(0, 0, 0, 0)",
                          "3d.SetConeAngles(360, 360, 1)", "3d.SetConeOutsideVolume(0, 1)",
                          "listener.CommitDeferredSettings()"}) {
      lines.push_back(l);
    }
    return lines;
  };
  // 0.5 x 0.25 x 0.1, then without the exclusion, the obstruction, the occlusion.
  const std::vector<std::string> with_leftovers = defaults({"-6344", "-3010", "-2007", "0"});
  const std::vector<std::uint8_t> eight_bit(64, 0x80);
  auto leave_attenuations = [](Sample3D* s) {
    K3D_set_3D_sample_obstruction(s, 0.5f);
    K3D_set_3D_sample_occlusion(s, 0.75f);
    K3D_set_3D_sample_exclusion(s, 0.9f);
  };

  // Run from the clock the scripted DirectSound reads at each call: a release by another
  // thread, landing while allocation creates the voice. It waits for the slot, so the voice
  // gets all its defaults before the release halts it. The fixture's member, as TearDown
  // still reads the clock.
  std::thread releaser;
  sys.set_clock([this, &releaser] {
    if (Sample3D* s = std::exchange(release_on_next_call, nullptr)) {
      releaser = std::thread([s] { K3D_release_3D_sample_handle(s); });
    }
    return khost_now_us();
  });

  struct Case {
    const char* what;
    std::function<Sample3D*()> make_voice;  // clears the log first
    std::vector<std::string> sent;          // "3d." and "buf." stand for the new voice
    U32 status;
  };
  const Case cases[] = {
      {"allocation",
       [&] {
         sys.clear_log();
         return allocate();
       },
       defaults({"0", "0", "0", "0"}), SAMPLE_DONE},
      {"allocation of a slot that lost its voice",
       [&] {
         Sample3D* s = voiceless();
         leave_attenuations(s);
         K3D_release_3D_sample_handle(s);
         sys.clear_log();
         EXPECT_EQ(allocate(), s);
         return s;
       },
       with_leftovers, SAMPLE_DONE},
      {"data of another format",
       [&] {
         Sample3D* s = allocate();
         leave_attenuations(s);
         K3DSampleInfo info{1, eight_bit.data(), static_cast<U32>(eight_bit.size()), 22050, 8, 1};
         sys.clear_log();
         EXPECT_EQ(K3D_set_3D_sample_data(p, s, &info), 1);
         return s;
       },
       with_leftovers, SAMPLE_DONE},
      {"released while the voice is made",
       [&] {
         Sample3D* next = p.slots;
         while (rd(next->status) != SAMPLE_FREE) ++next;
         EXPECT_EQ(rd(next->voice), nullptr);
         sys.clear_log();
         release_on_next_call = next;
         EXPECT_EQ(allocate(), next);
         releaser.join();
         return next;
       },
       [&] {
         std::vector<std::string> lines = defaults({"0", "0", "0", "0"});
         lines.push_back("buf.Stop()");
         lines.push_back("buf.SetCurrentPosition(0)");
         return lines;
       }(),
       SAMPLE_FREE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sample3D* s = c.make_voice();
    ASSERT_NE(s, nullptr);
    ASSERT_NE(rd(s->voice), nullptr);
    EXPECT_EQ(rd(s->status), c.status);
    std::vector<std::string> expected;
    for (const std::string& line : c.sent) {
      if (line.starts_with("3d."))
        expected.push_back(name_3d(s) + line.substr(2));
      else if (line.starts_with("buf."))
        expected.push_back(voice_of(s).name() + line.substr(3));
      else
        expected.push_back(line);
    }
    // What came before the defaults made and cleared the voice.
    std::vector<std::string> sent = voice_and_listener_calls(s);
    const std::string unlock = voice_of(s).name() + ".Unlock(";
    const auto cleared = std::find_if(sent.begin(), sent.end(),
                                      [&](const std::string& l) { return l.starts_with(unlock); });
    ASSERT_NE(cleared, sent.end()) << sys.log_text();
    sent.erase(sent.begin(), cleared + 1);
    EXPECT_EQ(sent, expected) << sys.log_text();
    EXPECT_TRUE(sys.errors().empty()) << ::testing::PrintToString(sys.errors());
  }
}

// A free slot ignores the acoustic setters and reads as zero; what it held before its release
// is still there when it is allocated again.
TEST_F(AcousticsTest, FreeSlotIgnoresSettersAndReadsZero) {
  activate();
  Sample3D* s = allocate();
  K3D_set_3D_sample_obstruction(s, 0.1f);
  K3D_set_3D_sample_occlusion(s, 0.2f);
  K3D_set_3D_sample_exclusion(s, 0.3f);
  K3D_set_3D_sample_cone(p, s, 30, 60, 0.5f);
  K3D_set_3D_sample_distances(p, s, 40, 4);
  K3D_release_3D_sample_handle(s);
  ASSERT_EQ(rd(s->status), SAMPLE_FREE);

  sys.clear_log();
  K3D_set_3D_sample_obstruction(s, 0.5f);
  K3D_set_3D_sample_occlusion(s, 0.5f);
  K3D_set_3D_sample_exclusion(s, 0.5f);
  K3D_set_3D_sample_cone(p, s, 90, 180, 1);
  K3D_set_3D_sample_distances(p, s, 50, 2);
  EXPECT_TRUE(sys.lines().empty()) << sys.log_text();
  EXPECT_EQ(K3D_3D_sample_obstruction(s), 0.0f);
  EXPECT_EQ(K3D_3D_sample_occlusion(s), 0.0f);
  EXPECT_EQ(K3D_3D_sample_exclusion(s), 0.0f);
  EXPECT_EQ(cone(s), Cone{});
  EXPECT_EQ(distances(s), std::make_pair(UNWRITTEN, UNWRITTEN));

  ASSERT_EQ(allocate(), s);
  EXPECT_EQ(K3D_3D_sample_obstruction(s), 0.1f);
  EXPECT_EQ(K3D_3D_sample_occlusion(s), 0.2f);
  EXPECT_EQ(K3D_3D_sample_exclusion(s), 0.3f);
  EXPECT_EQ(cone(s), (Cone{30, 60, 0.5f}));
  EXPECT_EQ(distances(s), std::make_pair(40.0f, 4.0f));

  // A null handle is ignored as well.
  K3D_set_3D_sample_occlusion(nullptr, 0.5f);
  K3D_set_3D_sample_cone(p, nullptr, 1, 2, 3);
  K3D_set_3D_sample_distances(p, nullptr, 1, 2);
  EXPECT_EQ(K3D_3D_sample_occlusion(nullptr), 0.0f);
  K3D_3D_sample_cone(nullptr, nullptr, nullptr, nullptr);
  K3D_3D_sample_distances(nullptr, nullptr, nullptr);
}

TEST_F(AcousticsTest, SampleWithoutVoiceStoresValuesAndSendsNothing) {
  activate();
  Sample3D* s = voiceless();
  sys.clear_log();
  K3D_set_3D_sample_occlusion(s, 0.5f);
  K3D_set_3D_sample_cone(p, s, 90, 180, 0.5f);
  K3D_set_3D_sample_distances(p, s, 50, 2);
  K3D_set_3D_sample_volume(s, 0.5f);
  EXPECT_TRUE(sys.lines().empty()) << sys.log_text();
  EXPECT_EQ(K3D_3D_sample_occlusion(s), 0.5f);
  EXPECT_EQ(cone(s), (Cone{90, 180, 0.5f}));
  EXPECT_EQ(distances(s), std::make_pair(50.0f, 2.0f));
}

// The three factors live in the provider's listener: without one the setters do nothing and
// the getters answer 1; with one the getters read DirectSound's value.
TEST_F(AcousticsTest, ListenerFactorsGoToTheListener) {
  struct Factor {
    const char* name;
    void (*set)(ProviderState&, float);
    float (*get)(ProviderState&);
    float scripted::ListenerParams::*field;
  };
  const Factor factors[] = {
      {"Rolloff", &K3D_set_3D_rolloff_factor, &K3D_3D_rolloff_factor,
       &scripted::ListenerParams::rolloff_factor},
      {"Doppler", &K3D_set_3D_doppler_factor, &K3D_3D_doppler_factor,
       &scripted::ListenerParams::doppler_factor},
      {"Distance", &K3D_set_3D_distance_factor, &K3D_3D_distance_factor,
       &scripted::ListenerParams::distance_factor},
  };
  for (const Factor& f : factors) {
    SCOPED_TRACE(f.name);
    sys.clear_log();
    f.set(p, 2.5f);
    EXPECT_EQ(f.get(p), 1.0f);
    EXPECT_TRUE(sys.lines().empty()) << sys.log_text();
    EXPECT_EQ(sys.listener_applied().*f.field, 1.0f);
  }

  activate();
  for (const Factor& f : factors) {
    SCOPED_TRACE(f.name);
    sys.clear_log();
    f.set(p, 2.5f);
    EXPECT_EQ(sys.lines(),
              std::vector<std::string>{std::string("listener.Set") + f.name + "Factor(2.5, 0)"});
    EXPECT_EQ(sys.listener_applied().*f.field, 2.5f);
    EXPECT_EQ(f.get(p), 2.5f);
    EXPECT_EQ(sys.count(std::string("listener.Get") + f.name + "Factor"), 1u);
    // A failed read leaves the starting value.
    sys.inject(std::string("listener.Get") + f.name + "Factor", ds::DSERR_GENERIC);
    EXPECT_EQ(f.get(p), 1.0f);
  }

  ASSERT_EQ(K3D_activate(p, 0), 0);
  for (const Factor& f : factors) {
    SCOPED_TRACE(f.name);
    sys.clear_log();
    f.set(p, 5.0f);
    EXPECT_EQ(f.get(p), 1.0f);
    EXPECT_TRUE(sys.lines().empty()) << sys.log_text();
    EXPECT_EQ(sys.listener_applied().*f.field, 2.5f);
  }
}

TEST_F(AcousticsTest, SpeakerTypesMapToConfigurationsAndBack) {
  activate();
  struct Case {
    S32 type;
    DWORD config;
  };
  const Case cases[] = {
      {K3D_SPEAKER_STEREO, ds::DSSPEAKER_STEREO},
      {K3D_SPEAKER_HEADPHONES, ds::DSSPEAKER_HEADPHONE},
      {K3D_SPEAKER_SURROUND, ds::DSSPEAKER_SURROUND},
      {K3D_SPEAKER_QUAD, ds::DSSPEAKER_QUAD},
      {K3D_SPEAKER_5_1, ds::DSSPEAKER_5POINT1},
      {K3D_SPEAKER_7_1, ds::DSSPEAKER_7POINT1},
      {K3D_SPEAKER_OTHER_OFFSET + ds::DSSPEAKER_MONO, ds::DSSPEAKER_MONO},
      {K3D_SPEAKER_OTHER_OFFSET + 0x00050002, 0x00050002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    sys.set_speaker_config(0x00140004);
    sys.clear_log();
    K3D_set_3D_speaker_type(p, c.type);
    char line[64];
    std::snprintf(line, sizeof line, "ds.SetSpeakerConfig(0x%X)", c.config);
    EXPECT_EQ(sys.lines(), std::vector<std::string>{line});
    EXPECT_EQ(sys.speaker_config(), c.config);
    EXPECT_EQ(K3D_3D_speaker_type(p), c.type);
  }
}

// The six named layouts read back whatever geometry the upper bytes carry; any other word
// reads as itself + 128, which the setter turns back into the same word.
TEST_F(AcousticsTest, SpeakerConfigurationsReadBack) {
  activate();
  struct Case {
    DWORD config;
    S32 type;
  };
  const Case cases[] = {
      {0x00140004, K3D_SPEAKER_STEREO},
      {0x00050004, K3D_SPEAKER_STEREO},
      {0x00FF0004, K3D_SPEAKER_STEREO},
      {0x00030006, K3D_SPEAKER_5_1},
      {0x00010001, K3D_SPEAKER_HEADPHONES},
      {0x00000002, 130},
      {0x00050002, 0x00050082},
      {0x00000000, 128},
      {0x00140008, 0x00140088},
      {0x0000FF00, 0x0000FF80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.config);
    sys.set_speaker_config(c.config);
    EXPECT_EQ(K3D_3D_speaker_type(p), c.type);
  }

  // The way back, also for words DirectSound itself would refuse.
  for (const DWORD word : {DWORD{0}, DWORD{0x00140008}, DWORD{0x0000FF00}, DWORD{0xFFFFFFFF}}) {
    sys.clear_log();
    K3D_set_3D_speaker_type(p, static_cast<S32>(word + 128));
    const std::vector<std::string> sent = sys.lines();
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "ds.SetSpeakerConfig(0x%X)", word);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].starts_with(prefix)) << sent[0];
  }
}

// Never activated, the provider holds no DirectSound: the setter does nothing and the type
// reads as stereo; a failed read answers stereo too.
TEST_F(AcousticsTest, SpeakerTypeWithoutDirectSoundOrFailedReadIsStereo) {
  sys.set_speaker_config(ds::DSSPEAKER_QUAD);
  K3D_set_3D_speaker_type(p, K3D_SPEAKER_HEADPHONES);
  EXPECT_EQ(K3D_3D_speaker_type(p), K3D_SPEAKER_STEREO);
  EXPECT_EQ(sys.count("ds.SetSpeakerConfig"), 0u);
  EXPECT_EQ(sys.count("ds.GetSpeakerConfig"), 0u);
  EXPECT_EQ(sys.speaker_config(), DWORD{ds::DSSPEAKER_QUAD});

  activate();
  EXPECT_EQ(K3D_3D_speaker_type(p), K3D_SPEAKER_QUAD);
  sys.inject("ds.GetSpeakerConfig", ds::DSERR_GENERIC);
  EXPECT_EQ(K3D_3D_speaker_type(p), K3D_SPEAKER_STEREO);
  EXPECT_EQ(K3D_3D_speaker_type(p), K3D_SPEAKER_QUAD);
}

}  // namespace
