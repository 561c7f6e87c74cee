// Listener and sample positions, velocities and orientation, and dead reckoning, checked on
// what reaches the scripted DirectSound.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "provider_fixture.h"
#include "space/positioning.h"

namespace {

// Readers below fill their outputs with this before calling a getter, so a component the getter
// skips still holds it and can't pass for a stored 0. No test stores this value.
constexpr float UNWRITTEN = -777.0f;

// The defaulted comparison is exact, with no tolerance, so an expected value has to come from the
// same float arithmetic as the value under test.
struct V3 {
  float x, y, z;
  bool operator==(const V3&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of V3.
// Failure messages and the PrintToString trace in the threshold test use it.
void PrintTo(const V3& v, std::ostream* os) {
  *os << "(" << v.x << ", " << v.y << ", " << v.z << ")";
}

// Setters are judged from two sides: the getters show what the provider stored, and the scripted
// log and applied values show what was sent. The helpers read the log as it stands, so a test
// clears it just before the step it wants to count.
class PositioningTest : public ProviderTest {
 protected:
  // Asks for the handle afresh each time; opening the listener again gives back the same handle,
  // so tests need not hold on to it.
  H3DOBJECT listener() { return K3D_3D_open_listener(p); }

  // The log name of a sample voice's 3D interface: "3d2".
  std::string name_3d(const Sample3D* s) { return "3d" + std::to_string(voice_of(s).id()); }

  // Needs a sample that has a voice, since the log name is built from the voice's id. Tests on
  // voiceless samples look at the whole log instead.
  std::vector<std::string> calls_3d(const Sample3D* s) { return sys.lines_for(name_3d(s)); }
  std::vector<std::string> positions_sent(const Sample3D* s) {
    std::vector<std::string> out;
    for (const std::string& l : calls_3d(s)) {
      // The dot and the bracket tie the match to the whole method name. Full lines are returned,
      // so callers can compare arguments as well as count calls.
      if (l.find(".SetPosition(") != std::string::npos) out.push_back(l);
    }
    return out;
  }

  // For a handle that addresses nothing, the result is three UNWRITTEN values rather than zeros.
  V3 position(H3DOBJECT h) {
    V3 v{UNWRITTEN, UNWRITTEN, UNWRITTEN};
    K3D_3D_position(p, h, &v.x, &v.y, &v.z);
    return v;
  }
  V3 velocity(H3DOBJECT h) {
    V3 v{UNWRITTEN, UNWRITTEN, UNWRITTEN};
    K3D_3D_velocity(p, h, &v.x, &v.y, &v.z);
    return v;
  }
  // Elements 0 to 2 are the front vector and 3 to 5 the top.
  std::array<float, 6> orientation(H3DOBJECT h) {
    std::array<float, 6> o;
    o.fill(UNWRITTEN);
    K3D_3D_orientation(p, h, &o[0], &o[1], &o[2], &o[3], &o[4], &o[5]);
    return o;
  }
};

// Each setter sends one immediate call, to the listener or to the sample's 3D buffer, and the
// getters give back the caller's values, velocities unscaled.
TEST_F(PositioningTest, SettersSendOneImmediateCallAndGettersReturnTheCallersValues) {
  activate();
  Sample3D* s = allocate();
  struct Case {
    const char* what;
    std::function<void(ProviderState&, H3DOBJECT)> set;
    const char* to_sample;
    const char* to_listener;
  };
  // The last 0 in each expected call is DirectSound's immediate flag. Velocities go out times
  // 1000, so -0.5 is sent as -500. The magnitude form multiplies the direction without normalising
  // it: (0, 0, 2) times 3 is 6, sent as 6000. A sample's buffer takes just a cone direction, so
  // its top vector is stored but not sent, while the listener receives both.
  const Case cases[] = {
      {"position", [](ProviderState& q, H3DOBJECT h) { K3D_set_3D_position(q, h, 1, 2, 3); },
       "SetPosition(1, 2, 3, 0)", "SetPosition(1, 2, 3, 0)"},
      {"velocity vector",
       [](ProviderState& q, H3DOBJECT h) { K3D_set_3D_velocity_vector(q, h, 1, 0, -0.5f); },
       "SetVelocity(1000, 0, -500, 0)", "SetVelocity(1000, 0, -500, 0)"},
      {"velocity by magnitude",
       [](ProviderState& q, H3DOBJECT h) { K3D_set_3D_velocity(q, h, 0, 0, 2, 3); },
       "SetVelocity(0, 0, 6000, 0)", "SetVelocity(0, 0, 6000, 0)"},
      {"orientation",
       [](ProviderState& q, H3DOBJECT h) { K3D_set_3D_orientation(q, h, 1, 0, 0, 0, 0, 2); },
       "SetConeOrientation(1, 0, 0, 0)", "SetOrientation(1, 0, 0, 0, 0, 2, 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sys.clear_log();
    c.set(p, s);
    EXPECT_EQ(calls_3d(s), std::vector<std::string>{name_3d(s) + "." + c.to_sample});
    c.set(p, listener());
    EXPECT_EQ(sys.lines_for("listener"),
              std::vector<std::string>{std::string("listener.") + c.to_listener});
    // Counts the whole log, one line for the sample and one for the listener, so an extra call to
    // some other object, such as a separate commit, would fail here too.
    EXPECT_EQ(sys.lines().size(), 2u) << sys.log_text();
  }

  for (H3DOBJECT h : {static_cast<H3DOBJECT>(s), listener()}) {
    EXPECT_EQ(position(h), (V3{1, 2, 3}));
    EXPECT_EQ(orientation(h), (std::array<float, 6>{1, 0, 0, 0, 0, 2}));
  }
  // The last velocity set was direction (0, 0, 2) times 3, the same as the vector (0, 0, 6).
  EXPECT_EQ(velocity(s), (V3{0, 0, 6}));
  // This goes to the sample alone. The listener keeps the velocity set by magnitude, so the two
  // applied values checked below come from the two different setters and must agree.
  K3D_set_3D_velocity_vector(p, s, 0, 0, 6);
  EXPECT_EQ(velocity(s), (V3{0, 0, 6}));
  EXPECT_EQ(sys.listener_applied().velocity, (scripted::Vec3{0, 0, 6000}));
  EXPECT_EQ(sys.listener_applied().top, (scripted::Vec3{0, 0, 2}));
  EXPECT_EQ(sys.buffer_of_3d(rd(rd(s->voice)->ds_3d_buffer)).applied_3d().velocity,
            (scripted::Vec3{0, 0, 6000}));
}

// A velocity that does not scale to a round number is stored exactly as given.
TEST_F(PositioningTest, StoredVelocityIsTheCallersValueNotTheScaledOne) {
  activate();
  Sample3D* s = allocate();
  // Multiplying by 1000 and dividing again can change the last bit of a float, so a getter that
  // worked back from the sent value could miss these under exact comparison.
  K3D_set_3D_velocity_vector(p, s, 0.0003f, -1e-7f, 123.456f);
  EXPECT_EQ(velocity(s), (V3{0.0003f, -1e-7f, 123.456f}));
  EXPECT_EQ(sys.buffer_of_3d(rd(rd(s->voice)->ds_3d_buffer)).applied_3d().velocity,
            (scripted::Vec3{0.0003f * 1000.0f, -1e-7f * 1000.0f, 123.456f * 1000.0f}));
}

TEST_F(PositioningTest, GettersFillEveryPointerThatIsNotNull) {
  activate();
  Sample3D* s = allocate();
  // The casts give both elements of the braced list one type, which the range-for needs in order
  // to deduce it.
  for (H3DOBJECT h : {static_cast<H3DOBJECT>(s), listener()}) {
    K3D_set_3D_position(p, h, 1, 2, 3);
    K3D_set_3D_velocity_vector(p, h, 4, 5, 6);
    K3D_set_3D_orientation(p, h, 7, 8, 9, 10, 11, 12);
    // Each pass nulls one pointer. Orientation was set to 7 through 12, so element i must read 7 +
    // i, and the skipped one must keep its filler.
    for (int skip = 0; skip < 6; ++skip) {
      SCOPED_TRACE("null pointer at " + std::to_string(skip));
      std::array<float, 6> o;
      o.fill(UNWRITTEN);
      std::array<float*, 6> ptr{&o[0], &o[1], &o[2], &o[3], &o[4], &o[5]};
      ptr[skip] = nullptr;
      K3D_3D_orientation(p, h, ptr[0], ptr[1], ptr[2], ptr[3], ptr[4], ptr[5]);
      for (int i = 0; i < 6; ++i) EXPECT_EQ(o[i], i == skip ? UNWRITTEN : 7.0f + i);
      // Position and velocity take three pointers, so passes 3 to 5 concern orientation alone.
      if (skip >= 3) continue;
      std::array<float, 3> pos, vel;
      pos.fill(UNWRITTEN);
      vel.fill(UNWRITTEN);
      std::array<float*, 3> pp{&pos[0], &pos[1], &pos[2]}, vp{&vel[0], &vel[1], &vel[2]};
      pp[skip] = vp[skip] = nullptr;
      K3D_3D_position(p, h, pp[0], pp[1], pp[2]);
      K3D_3D_velocity(p, h, vp[0], vp[1], vp[2]);
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(pos[i], i == skip ? UNWRITTEN : 1.0f + i);
        EXPECT_EQ(vel[i], i == skip ? UNWRITTEN : 4.0f + i);
      }
    }
    // With all six pointers null there is nothing to compare; the call just has to return.
    K3D_3D_orientation(p, h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

// A null handle or one of an unknown kind addresses nothing, and so does a record of kind 1
// that is not the provider's own listener.
TEST_F(PositioningTest, HandleKindDecidesWhatIsAddressed) {
  activate();
  Sample3D* s = allocate();
  // Known positions on the real objects, so that a stray 5 from the calls below would show up in
  // them.
  K3D_set_3D_position(p, s, 1, 1, 1);
  K3D_set_3D_position(p, listener(), 1, 1, 1);

  // The first word of a record is its kind. The other fifteen start at zero and are checked
  // afterwards, so a write into the record would be noticed.
  U32 foreign[16] = {2};
  for (H3DOBJECT h : {static_cast<H3DOBJECT>(nullptr), static_cast<H3DOBJECT>(foreign)}) {
    sys.clear_log();
    K3D_set_3D_position(p, h, 5, 5, 5);
    K3D_set_3D_velocity_vector(p, h, 5, 5, 5);
    K3D_set_3D_velocity(p, h, 1, 1, 1, 5);
    K3D_set_3D_orientation(p, h, 5, 5, 5, 5, 5, 5);
    K3D_3D_auto_update_position(p, h, 1);
    K3D_3D_update_position(p, h, 100);
    K3D_3D_close_object(h);
    EXPECT_TRUE(sys.lines().empty()) << sys.log_text();
    EXPECT_EQ(position(h), (V3{UNWRITTEN, UNWRITTEN, UNWRITTEN}));
    EXPECT_EQ(velocity(h), (V3{UNWRITTEN, UNWRITTEN, UNWRITTEN}));
    std::array<float, 6> none;
    none.fill(UNWRITTEN);
    EXPECT_EQ(orientation(h), none);
  }
  EXPECT_EQ(foreign[0], 2u);
  for (int i = 1; i < 16; ++i) EXPECT_EQ(foreign[i], 0u);
  // Velocity and orientation were not set in this test, so these are the defaults: at rest, front
  // (0, 0, 1) and top (0, 1, 0).
  for (H3DOBJECT h : {static_cast<H3DOBJECT>(s), listener()}) {
    EXPECT_EQ(position(h), (V3{1, 1, 1}));
    EXPECT_EQ(velocity(h), (V3{0, 0, 0}));
    EXPECT_EQ(orientation(h), (std::array<float, 6>{0, 0, 1, 0, 1, 0}));
  }
  EXPECT_EQ(rd(s->auto_update), 0u);
  EXPECT_EQ(rd(p.listener_auto_update), 0u);

  // Has the listener's kind but is a single word long, so the provider must tell it from its own
  // listener without touching any field beyond the kind.
  U32 another_listener = 1;
  sys.clear_log();
  K3D_set_3D_position(p, &another_listener, 4, 5, 6);
  EXPECT_TRUE(sys.lines().empty()) << sys.log_text();
  EXPECT_EQ(position(listener()), (V3{1, 1, 1}));
}

TEST_F(PositioningTest, ObjectsCannotBeOpenedAndClosingChangesNothing) {
  activate();
  EXPECT_EQ(K3D_3D_open_object(), nullptr);
  H3DOBJECT l = listener();
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(listener(), l);
  Sample3D* s = allocate();
  K3D_set_3D_position(p, s, 3, 2, 1);
  sys.clear_log();
  K3D_3D_close_object(l);  // also the listener's close entry
  K3D_3D_close_object(s);
  EXPECT_TRUE(sys.lines().empty()) << sys.log_text();
  // The kind word must survive closing, because later calls with this handle are still recognised
  // by it.
  EXPECT_EQ(*static_cast<U32*>(l), 1u);
  EXPECT_EQ(position(s), (V3{3, 2, 1}));
  K3D_set_3D_position(p, l, 7, 8, 9);
  EXPECT_EQ(sys.listener_applied().position, (scripted::Vec3{7, 8, 9}));
  EXPECT_EQ(position(l), (V3{7, 8, 9}));
}

TEST_F(PositioningTest, SampleWithoutVoiceStoresValuesAndSendsNothing) {
  activate();
  Sample3D* s = voiceless();
  sys.clear_log();
  K3D_set_3D_position(p, s, 1, 2, 3);
  K3D_set_3D_velocity_vector(p, s, 0.5f, 0, 0);
  K3D_set_3D_orientation(p, s, 1, 0, 0, 0, 0, 1);
  // 0.5 per millisecond for 2 ms adds 1, taking x from 1 to 2. Dead reckoning thus works on the
  // stored values without a voice.
  K3D_3D_update_position(p, s, 2);
  EXPECT_TRUE(sys.lines().empty()) << sys.log_text();
  EXPECT_EQ(position(s), (V3{2, 2, 3}));
  EXPECT_EQ(velocity(s), (V3{0.5f, 0, 0}));
  EXPECT_EQ(orientation(s), (std::array<float, 6>{1, 0, 0, 0, 0, 1}));
}

TEST_F(PositioningTest, ListenerSetWhileInactiveIsStoredAndActivationResetsIt) {
  K3D_set_3D_position(p, listener(), 4, 5, 6);
  K3D_set_3D_velocity_vector(p, listener(), 1, 1, 1);
  K3D_set_3D_orientation(p, listener(), 1, 0, 0, 0, 0, 1);
  // Counts the three setters by name instead of requiring an empty log, so other listener calls
  // would not matter here.
  EXPECT_EQ(sys.count("listener.SetPosition"), 0u);
  EXPECT_EQ(sys.count("listener.SetVelocity"), 0u);
  EXPECT_EQ(sys.count("listener.SetOrientation"), 0u);
  EXPECT_EQ(position(listener()), (V3{4, 5, 6}));
  EXPECT_EQ(velocity(listener()), (V3{1, 1, 1}));

  activate();
  EXPECT_EQ(position(listener()), (V3{0, 0, 0}));
  EXPECT_EQ(velocity(listener()), (V3{0, 0, 0}));
  EXPECT_EQ(orientation(listener()), (std::array<float, 6>{0, 0, 1, 0, 1, 0}));
  const std::vector<std::string> sent = sys.lines_for("listener");
  // Looks for a line anywhere among the listener calls, since neither their order nor their number
  // is part of what is checked.
  auto has = [&](const std::string& line) {
    return std::find(sent.begin(), sent.end(), line) != sent.end();
  };
  EXPECT_TRUE(has("listener.SetPosition(0, 0, 0, 0)")) << sys.log_text();
  EXPECT_TRUE(has("listener.SetOrientation(0, 0, 1, 0, 1, 0, 0)")) << sys.log_text();
  EXPECT_TRUE(has("listener.SetVelocity(0, 0, 0, 0)")) << sys.log_text();
}

// Dead reckoning moves an object by velocity x elapsed time, unless every component of the
// velocity is below the threshold; the same holds for the explicit update and for the timer.
TEST_F(PositioningTest, DeadReckoningThreshold) {
  activate();
  struct Case {
    V3 velocity;
    bool moves;
  };
  // Exactly 0.0001 moves, and the sign is ignored. Components are judged one by one, not by vector
  // length: three of size 0.00009 have a length of about 0.00016, yet the object stays put.
  const Case cases[] = {
      {{0.00005f, 0, 0}, false},
      {{0.0001f, 0, 0}, true},
      {{-0.0001f, 0, 0}, true},
      {{0, 0, 0.0001f}, true},
      {{0.00009f, -0.00009f, 0.00009f}, false},
      {{0, 0, 0}, false},
  };
  Sample3D* s = allocate();
  K3D_3D_auto_update_position(p, s, 1);
  wr(s->status, SAMPLE_STOPPED);  // the timer moves stopped samples too
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.velocity));
    const V3 v = c.velocity;
    K3D_set_3D_position(p, s, 1, 2, 3);
    K3D_set_3D_velocity_vector(p, s, v.x, v.y, v.z);
    sys.clear_log();
    K3D_3D_update_position(p, s, 1000);
    // Written as product, then sum, in float, to match the provider's steps exactly. For 0.0001
    // over 1000 ms, x goes from 1 to about 1.1.
    const V3 moved{1 + v.x * 1000, 2 + v.y * 1000, 3 + v.z * 1000};
    EXPECT_EQ(position(s), c.moves ? moved : (V3{1, 2, 3}));
    EXPECT_EQ(positions_sent(s).size(), c.moves ? 1u : 0u) << sys.log_text();

    // Puts the sample back before the timer half. The log is cleared afterwards, so this call is
    // not counted as a move.
    K3D_set_3D_position(p, s, 1, 2, 3);
    sys.clear_log();
    // Brings exactly one tick, worth 100 ms of movement: one position is sent for a case that
    // moves.
    khost_advance_ms(100);
    const V3 ticked{1 + v.x * 100, 2 + v.y * 100, 3 + v.z * 100};
    EXPECT_EQ(position(s), c.moves ? ticked : (V3{1, 2, 3}));
    EXPECT_EQ(positions_sent(s).size(), c.moves ? 1u : 0u) << sys.log_text();
  }
}

// The product and the sum are each rounded to single precision, on every build.
TEST_F(PositioningTest, DeadReckoningRoundsEachStepToSinglePrecision) {
  activate();
  Sample3D* s = allocate();
  K3D_set_3D_position(p, s, 26.4184685f, 0, 0);
  K3D_set_3D_velocity_vector(p, s, 0.0991023406f, 0, 0);
  K3D_3D_update_position(p, s, 100);
  // Floats near 36 lie about 0.000004 apart, and a product kept in wider precision can tip the sum
  // to a neighbouring one. EXPECT_FLOAT_EQ would accept that neighbour, hence the exact
  // comparison.
  EXPECT_EQ(position(s).x, 36.3287048f);
}

TEST_F(PositioningTest, AutoUpdateTickMovesAPlayingSampleAndSendsTheNewPosition) {
  activate();
  // At 22050 sixteen-bit samples a second this far outlasts the 100 ms tick, so the sample is
  // still playing when it is moved.
  const std::vector<std::uint8_t> data = pattern(44100);
  Sample3D* s = with_data(data, 16, 22050);
  K3D_start_3D_sample(s);
  ASSERT_EQ(rd(s->status), SAMPLE_PLAYING);
  K3D_set_3D_position(p, s, 1, 2, 3);
  K3D_set_3D_velocity_vector(p, s, 0.01f, 0, 0);
  K3D_3D_auto_update_position(p, s, 1);
  sys.clear_log();
  khost_advance_ms(100);
  EXPECT_EQ(position(s), (V3{2, 2, 3}));
  EXPECT_EQ(positions_sent(s), std::vector<std::string>{name_3d(s) + ".SetPosition(2, 2, 3, 0)"});
  EXPECT_EQ(sys.buffer_of_3d(rd(rd(s->voice)->ds_3d_buffer)).applied_3d().position,
            (scripted::Vec3{2, 2, 3}));
  EXPECT_EQ(velocity(s), (V3{0.01f, 0, 0}));

  // The velocity stays at 0.01, so the cleared flag is what holds the sample at x = 2 through the
  // next tick.
  K3D_3D_auto_update_position(p, s, 0);
  khost_advance_ms(100);
  EXPECT_EQ(position(s), (V3{2, 2, 3}));
}

// Reusing a slot whose voice is kept sends the voice no new defaults: velocity and orientation
// stay, in the slot and in DirectSound. The auto-update flag does not: a timer left running
// would move a sample its new user never asked to move.
TEST_F(PositioningTest, KeptVoiceKeepsVelocityAndOrientationButNotAutoUpdate) {
  activate();
  const std::vector<std::uint8_t> data = pattern(4096), other = pattern(2048);
  struct Case {
    const char* what;
    std::function<void(Sample3D*)> reuse;
  };
  const Case cases[] = {
      {"release and reallocation",
       [&](Sample3D* s) {
         K3D_release_3D_sample_handle(s);
         EXPECT_EQ(allocate(), s);
       }},
      {"new data of the same format",
       [&](Sample3D* s) {
         K3DSampleInfo info{1, other.data(), static_cast<U32>(other.size()), 22050, 16, 1};
         EXPECT_EQ(K3D_set_3D_sample_data(p, s, &info), 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sample3D* s = with_data(data, 16, 22050);
    ASSERT_NE(s, nullptr);
    K3D_set_3D_position(p, s, 1, 2, 3);
    K3D_set_3D_velocity_vector(p, s, 0.01f, 0, 0);
    K3D_set_3D_orientation(p, s, 1, 0, 0, 0, 0, 1);
    K3D_3D_auto_update_position(p, s, 1);
    K3D_start_3D_sample(s);
    // Runs one tick directly, without advancing the clock. It counts as 100 ms: 0.01 times 100
    // moves x from 1 to 2.
    auto_update_tick(p, 0);
    ASSERT_EQ(position(s), (V3{2, 2, 3}));

    const int voice_id = voice_of(s).id();
    sys.clear_log();
    c.reuse(s);
    // Everything after this presumes the same voice. With a new one, the empty log and the kept
    // DirectSound values would mean something else, so the test stops here if the id differs.
    ASSERT_EQ(voice_of(s).id(), voice_id);
    EXPECT_TRUE(calls_3d(s).empty()) << sys.log_text();
    EXPECT_EQ(velocity(s), (V3{0.01f, 0, 0}));
    EXPECT_EQ(orientation(s), (std::array<float, 6>{1, 0, 0, 0, 0, 1}));
    const scripted::Buffer3DParams applied = voice_of(s).applied_3d();
    // The stored 0.01 times 1000, as sent before the reuse.
    EXPECT_EQ(applied.velocity, (scripted::Vec3{10, 0, 0}));
    EXPECT_EQ(applied.cone_orientation, (scripted::Vec3{1, 0, 0}));
    EXPECT_EQ(rd(s->auto_update), 0u);

    wr(s->status, SAMPLE_STOPPED);  // a status the timer moves, so only the flag holds it
    auto_update_tick(p, 0);
    EXPECT_EQ(position(s), (V3{2, 2, 3}));
    EXPECT_TRUE(positions_sent(s).empty()) << sys.log_text();
    // Turned on again, the kept velocity is what moves it.
    K3D_3D_auto_update_position(p, s, 1);
    auto_update_tick(p, 0);
    EXPECT_EQ(position(s), (V3{3, 2, 3}));
  }
}

// Only samples whose status is exactly playing or stopped are moved, and the listener only
// while its own flag is on.
TEST_F(PositioningTest, AutoUpdateTickMovesOnlyFlaggedPlayingOrStoppedSamples) {
  activate();
  struct Case {
    U32 status;
    U32 flag;
    bool moves;
  };
  // Any nonzero flag counts as on, including all bits set. Playing with the end-of-sample bit
  // added must not move, so the status has to be compared whole, not tested for a bit.
  const Case cases[] = {
      {SAMPLE_PLAYING, 1, true}, {SAMPLE_STOPPED, 0xFFFFFFFFu, true},
      {SAMPLE_DONE, 1, false},   {SAMPLE_PLAYING | EOS_SIGNALLED, 1, false},
      {SAMPLE_FREE, 1, false},   {SAMPLE_PLAYING, 0, false},
  };
  std::vector<Sample3D*> samples;
  for (const Case& c : cases) {
    Sample3D* s = allocate();
    K3D_set_3D_position(p, s, 0, 0, 0);
    K3D_set_3D_velocity_vector(p, s, 0.01f, 0, 0);
    K3D_3D_auto_update_position(p, s, static_cast<S32>(c.flag));
    // Written straight into the record after the setters, so the tick meets exactly this status
    // whatever the earlier calls left there.
    wr(s->status, c.status);
    samples.push_back(s);
  }
  // The listener has a velocity large enough to move it, so its flag alone keeps it still in the
  // first tick.
  K3D_set_3D_velocity_vector(p, listener(), 0, 0.02f, 0);
  sys.clear_log();
  // The second argument has no bearing on the distance: this odd value gives the same 100 ms step
  // as the 0 passed elsewhere.
  auto_update_tick(p, 0xDEADBEEF);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE("status " + std::to_string(cases[i].status) + " flag " +
                 std::to_string(cases[i].flag));
    EXPECT_EQ(position(samples[i]), cases[i].moves ? (V3{1, 0, 0}) : (V3{0, 0, 0}));
    EXPECT_EQ(positions_sent(samples[i]).size(), cases[i].moves ? 1u : 0u);
  }
  EXPECT_EQ(position(listener()), (V3{0, 0, 0}));
  EXPECT_EQ(sys.count("listener.SetPosition"), 0u);

  K3D_3D_auto_update_position(p, listener(), 1);
  auto_update_tick(p, 0);
  EXPECT_EQ(position(listener()), (V3{0, 2, 0}));
  EXPECT_EQ(sys.listener_applied().position, (scripted::Vec3{0, 2, 0}));
  // Two ticks of 1 each for the first sample, while the listener's 0.02 times 100 counts from the
  // second tick alone.
  EXPECT_EQ(position(samples[0]), (V3{2, 0, 0}));
}

}  // namespace
