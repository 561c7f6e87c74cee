// 3D buffer and listener parameters: immediate, deferred, committed, refused.
#include <functional>

#include "tests/dsound/scripted/ds_fixture.h"

namespace dstest {
namespace {

// Every test starts with two voices and the listener. The second voice lets a test show that a
// commit reaches more than one buffer.
class Params3DTest : public DsTest {
 protected:
  void SetUp() override {
    a = voice();
    b = voice();
    l = listener();
    ASSERT_NE(l, nullptr);
  }
  // Gives back the listener reference taken in SetUp; the voices keep theirs until the System goes
  // away.
  void TearDown() override { l->Release(); }
  Voice a, b;
  ds::IDirectSound3DListener* l = nullptr;
};

TEST_F(Params3DTest, DeferredValuesWaitForTheCommit) {
  // Five deferred values spread over two buffers and the listener; none may be heard before the
  // commit.
  ASSERT_EQ(a.b3d->SetConeAngles(90, 180, ds::DS3D_DEFERRED), ds::DS_OK);
  ASSERT_EQ(a.b3d->SetConeOutsideVolume(-3000, ds::DS3D_DEFERRED), ds::DS_OK);
  ASSERT_EQ(b.b3d->SetMinDistance(5, ds::DS3D_DEFERRED), ds::DS_OK);
  ASSERT_EQ(b.b3d->SetMaxDistance(50, ds::DS3D_DEFERRED), ds::DS_OK);
  ASSERT_EQ(l->SetRolloffFactor(2, ds::DS3D_DEFERRED), ds::DS_OK);

  // Default parameters match those of a new buffer, so comparing the whole set catches a change in
  // any field, not just the ones set above.
  const scripted::Buffer3DParams defaults;
  EXPECT_EQ(a.handle->applied_3d(), defaults);
  // Held values live in a second set beside the applied one, and the two are read separately.
  EXPECT_TRUE(a.handle->has_pending_3d());
  EXPECT_EQ(a.handle->pending_3d().cone_inside, 90u);
  EXPECT_EQ(a.handle->pending_3d().cone_outside_volume, -3000);
  DWORD inside = 0, outside = 0;
  ASSERT_EQ(a.b3d->GetConeAngles(&inside, &outside), ds::DS_OK);
  EXPECT_EQ(inside, 90u);  // the getter tells the value last set, held or not
  float f = 0;
  ASSERT_EQ(l->GetRolloffFactor(&f), ds::DS_OK);
  EXPECT_EQ(f, 2.0f);

  // One commit applies the listener's and every buffer's deferred values.
  ASSERT_EQ(l->CommitDeferredSettings(), ds::DS_OK);
  EXPECT_EQ(a.handle->applied_3d().cone_inside, 90u);
  EXPECT_EQ(a.handle->applied_3d().cone_outside, 180u);
  EXPECT_EQ(a.handle->applied_3d().cone_outside_volume, -3000);
  EXPECT_EQ(b.handle->applied_3d().min_distance, 5.0f);
  EXPECT_EQ(b.handle->applied_3d().max_distance, 50.0f);
  // The commit also empties the held sets, so a later commit would not apply these values again.
  EXPECT_FALSE(a.handle->has_pending_3d());
  EXPECT_FALSE(b.handle->has_pending_3d());
  EXPECT_EQ(sys.listener_applied().rolloff_factor, 2.0f);
}

TEST_F(Params3DTest, ImmediateValuesApplyAtOnceAndDropADeferredOne) {
  ASSERT_EQ(a.b3d->SetPosition(1.5f, -2, 0.25f, ds::DS3D_IMMEDIATE), ds::DS_OK);
  ASSERT_EQ(a.b3d->SetVelocity(0, 0, 3, ds::DS3D_IMMEDIATE), ds::DS_OK);
  ASSERT_EQ(a.b3d->SetConeOrientation(1, 0, 0, ds::DS3D_IMMEDIATE), ds::DS_OK);
  // The extra brackets around Vec3 are needed: the macro would take the commas inside the braces
  // as separators between its arguments.
  EXPECT_EQ(a.handle->applied_3d().position, (scripted::Vec3{1.5f, -2, 0.25f}));
  EXPECT_EQ(a.handle->applied_3d().velocity, (scripted::Vec3{0, 0, 3}));
  EXPECT_EQ(a.handle->applied_3d().cone_orientation, (scripted::Vec3{1, 0, 0}));
  ds::D3DVECTOR p{};
  ASSERT_EQ(a.b3d->GetPosition(&p), ds::DS_OK);
  EXPECT_EQ(p.x, 1.5f);
  EXPECT_EQ(p.y, -2.0f);

  // The immediate 20 must also discard the 50 that is waiting; if it did not, the commit below
  // would bring 50 back.
  ASSERT_EQ(a.b3d->SetMaxDistance(50, ds::DS3D_DEFERRED), ds::DS_OK);
  ASSERT_EQ(a.b3d->SetMaxDistance(20, ds::DS3D_IMMEDIATE), ds::DS_OK);
  // Gives the commit something to apply: mode 1 below proves that it ran, so the 20 was not kept
  // by a commit that did nothing.
  ASSERT_EQ(a.b3d->SetMode(1, ds::DS3D_DEFERRED), ds::DS_OK);
  ASSERT_EQ(l->CommitDeferredSettings(), ds::DS_OK);
  EXPECT_EQ(a.handle->applied_3d().max_distance, 20.0f);
  EXPECT_EQ(a.handle->applied_3d().mode, 1u);
}

TEST_F(Params3DTest, ListenerStartsAtDirectSoundDefaults) {
  float rolloff = 0, doppler = 0, distance = 0;
  ASSERT_EQ(l->GetRolloffFactor(&rolloff), ds::DS_OK);
  ASSERT_EQ(l->GetDopplerFactor(&doppler), ds::DS_OK);
  ASSERT_EQ(l->GetDistanceFactor(&distance), ds::DS_OK);
  EXPECT_EQ(rolloff, 1.0f);
  EXPECT_EQ(doppler, 1.0f);
  EXPECT_EQ(distance, 1.0f);
  // The listener starts out facing along +z with +y up.
  ds::D3DVECTOR front{}, top{};
  ASSERT_EQ(l->GetOrientation(&front, &top), ds::DS_OK);
  EXPECT_EQ(front.z, 1.0f);
  EXPECT_EQ(top.y, 1.0f);

  // Turns the listener to face +x with its top along -z, but only as a held value.
  ASSERT_EQ(l->SetOrientation(1, 0, 0, 0, 0, -1, ds::DS3D_DEFERRED), ds::DS_OK);
  ASSERT_EQ(l->SetDistanceFactor(0.3048f, ds::DS3D_IMMEDIATE), ds::DS_OK);
  // The immediate distance factor applied by itself and did not carry the waiting orientation
  // along with it.
  EXPECT_EQ(sys.listener_applied().front, (scripted::Vec3{0, 0, 1}));
  EXPECT_EQ(sys.listener_pending().front, (scripted::Vec3{1, 0, 0}));
  // Front and top are set by one call and are held together.
  EXPECT_EQ(sys.listener_pending().top, (scripted::Vec3{0, 0, -1}));
  EXPECT_EQ(sys.listener_applied().distance_factor, 0.3048f);
}

TEST_F(Params3DTest, OutOfRangeValuesAreRefusedAndChangeNothing) {
  // The calls are kept as lambdas so that they run one at a time in the loop, each with its own
  // description in a failure message.
  struct Case {
    const char* what;
    std::function<HRESULT()> call;
  };
  // Each case breaks one rule: the apply flag must be 0 or 1, the inner cone no wider than the
  // outer, the outer at most 360, its volume at least -10000, distances not negative, rolloff at
  // most 10, Doppler not negative and the distance factor above 0. Apart from the first, they use
  // flag 0, immediate, so a value let through by mistake would show in the applied sets.
  const Case cases[] = {
      {"apply 2", [&] { return a.b3d->SetPosition(1, 1, 1, 2); }},
      {"inside wider than outside", [&] { return a.b3d->SetConeAngles(200, 100, 0); }},
      {"outside past 360", [&] { return a.b3d->SetConeAngles(90, 361, 0); }},
      {"outside volume", [&] { return a.b3d->SetConeOutsideVolume(-10001, 0); }},
      {"negative distance", [&] { return a.b3d->SetMinDistance(-1, 0); }},
      {"mode 3", [&] { return a.b3d->SetMode(3, 0); }},
      {"rolloff 11", [&] { return l->SetRolloffFactor(11, 0); }},
      {"doppler -1", [&] { return l->SetDopplerFactor(-1, 0); }},
      {"distance 0", [&] { return l->SetDistanceFactor(0, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), ds::DSERR_INVALIDPARAM);
  }
  // Checked once after all the cases, against complete sets of defaults: one field changed by any
  // of them would fail here.
  EXPECT_EQ(a.handle->applied_3d(), scripted::Buffer3DParams{});
  EXPECT_EQ(sys.listener_applied(), scripted::ListenerParams{});
  // One client error for each case, so none was refused without being recorded.
  EXPECT_EQ(sys.errors().size(), std::size(cases));
}

}  // namespace
}  // namespace dstest
