// The host output's DirectSound objects, through a fake factory.
#include <utility>
#include <vector>

#include "tests/host/host_fixture.h"

namespace {

// Never dereferenced by the host: only the addresses travel.
struct FakeFactory {
  // Any value but 0 makes open() fail.
  int fail = 0;
  // Counts successful opens and is also the number of the pair that the next open hands out.
  int opened = 0;
  // Eight slots make four pairs: open number n gets slots 2n and 2n + 1, so the second open (n =
  // 1) gets slots 2 and 3. Each open thus has its own addresses, and a test can tell which one the
  // host is using. More than four opens would run past the array.
  alignas(8) unsigned char objects[8][8] = {};
  std::vector<std::pair<void*, void*>> closed;

  ds::IDirectSound* ds_of(int n) { return reinterpret_cast<ds::IDirectSound*>(objects[2 * n]); }
  ds::IDirectSoundBuffer* primary_of(int n) {
    return reinterpret_cast<ds::IDirectSoundBuffer*>(objects[2 * n + 1]);
  }

  // A failure returns before the out pointers are written or the counter moves, so a failed open
  // uses up no pair.
  static int open(void* user, ds::IDirectSound** d, ds::IDirectSoundBuffer** p) {
    auto* f = static_cast<FakeFactory*>(user);
    if (f->fail) return -1;
    *d = f->ds_of(f->opened);
    *p = f->primary_of(f->opened);
    ++f->opened;
    return 0;
  }
  static void close(void* user, ds::IDirectSound* d, ds::IDirectSoundBuffer* p) {
    static_cast<FakeFactory*>(user)->closed.emplace_back(d, p);
  }
  // The host keeps calling back through this object until it is shut down, so a test shuts the
  // host down itself while its factory is still in scope; TearDown comes after the locals are
  // gone.
  KHostOptions options() {
    KHostOptions o{};
    o.clock = KHOST_CLOCK_VIRTUAL;
    o.open_output = &FakeFactory::open;
    o.close_output = &FakeFactory::close;
    o.output_user = this;
    return o;
  }
};

using Info = std::pair<void*, void*>;

// Returns what the host wrote, or a pair of nulls if it left both pointers alone. If it wrote just
// one of them, the other sentinel stays in the pair and the comparison fails.
Info direct_sound_info() {
  // A sentinel shows whether the host wrote anything.
  static unsigned char sentinel[2];
  auto* d = reinterpret_cast<ds::IDirectSound*>(&sentinel[0]);
  auto* p = reinterpret_cast<ds::IDirectSoundBuffer*>(&sentinel[1]);
  KSN_get_DirectSound_info(0, &d, &p);
  if (d == reinterpret_cast<ds::IDirectSound*>(&sentinel[0]) &&
      p == reinterpret_cast<ds::IDirectSoundBuffer*>(&sentinel[1]))
    return {nullptr, nullptr};
  return {d, p};
}

}  // namespace

using HostOutput = HostTest;

TEST_F(HostOutput, ReleaseAndReacquireFollowThePreferences) {
  FakeFactory f;
  start_with(f.options());
  ASSERT_EQ(f.opened, 1);
  EXPECT_EQ(direct_sound_info(), Info(f.ds_of(0), f.primary_of(0)));
  EXPECT_EQ(khost_direct_sound(), f.ds_of(0));
  EXPECT_EQ(khost_primary_buffer(), f.primary_of(0));

  // Preference changes take effect only when the output is opened again.
  KSN_set_preference(KSN_PREF_USE_WAVEOUT, 1);
  EXPECT_EQ(direct_sound_info(), Info(f.ds_of(0), f.primary_of(0)));
  EXPECT_EQ(KSN_digital_handle_release(0), 1);
  ASSERT_EQ(f.closed.size(), 1u);
  EXPECT_EQ(f.closed[0], Info(f.ds_of(0), f.primary_of(0)));
  EXPECT_EQ(direct_sound_info(), Info(nullptr, nullptr));

  // Reacquire reports 1 even though no DirectSound was opened, so its result doesn't tell whether
  // there are objects to use.
  EXPECT_EQ(KSN_digital_handle_reacquire(0), 1);
  EXPECT_EQ(f.opened, 1) << "asked for DirectSound while preference 38 was 1";
  EXPECT_EQ(direct_sound_info(), Info(nullptr, nullptr));
  EXPECT_EQ(khost_direct_sound(), nullptr);

  KSN_set_preference(KSN_PREF_USE_WAVEOUT, 0);
  KSN_digital_handle_release(0);
  // The count is still 1 from the first release: with nothing open, close_output must not be
  // called.
  EXPECT_EQ(f.closed.size(), 1u) << "closed objects it never had";
  KSN_digital_handle_reacquire(0);
  KSN_digital_handle_reacquire(0);  // already open: no second factory call
  ASSERT_EQ(f.opened, 2);
  // The second open hands out pair 1, so the host must have dropped the old addresses and taken
  // the new ones.
  EXPECT_EQ(direct_sound_info(), Info(f.ds_of(1), f.primary_of(1)));

  khost_shutdown();
  ASSERT_EQ(f.closed.size(), 2u);
  EXPECT_EQ(f.closed[1], Info(f.ds_of(1), f.primary_of(1)));
}

TEST_F(HostOutput, DirectSoundOnlyWhenWaveOutOffAndDirectSoundOn) {
  struct Case {
    // The 2 shows that the DirectSound preference doesn't have to be exactly 1 to count as on.
    S32 use_directsound, use_waveout;
    bool expect;
  } cases[] = {{1, 0, true}, {2, 0, true}, {1, 1, false}, {0, 0, false}, {0, 1, false}};
  for (const Case& c : cases) {
    FakeFactory f;
    start_with(f.options());
    // Startup has already opened the output under the default preferences. It must be released
    // before the new values can matter, and that first open is why 1 below means "not opened
    // again".
    KSN_digital_handle_release(0);
    khost_set_preference(KSN_PREF_USE_DIRECTSOUND, c.use_directsound);
    khost_set_preference(KSN_PREF_USE_WAVEOUT, c.use_waveout);
    KSN_digital_handle_reacquire(0);
    EXPECT_EQ(f.opened, c.expect ? 2 : 1) << c.use_directsound << "/" << c.use_waveout;
    EXPECT_EQ(direct_sound_info().first != nullptr, c.expect);
    // Each round needs its own host, and a startup fails while another is still running.
    khost_shutdown();
  }
}

TEST_F(HostOutput, FailingOrMissingFactoryMeansNoDirectSound) {
  FakeFactory f;
  // Set before the start, because the host asks the factory during startup. Startup itself still
  // succeeds.
  f.fail = 1;
  start_with(f.options());
  EXPECT_EQ(direct_sound_info(), Info(nullptr, nullptr));
  khost_shutdown();
  // An open that failed must not be followed by a close.
  EXPECT_TRUE(f.closed.empty());

  // Null options are accepted and give a host without a factory; release and reacquire still
  // report 1 there.
  ASSERT_EQ(khost_startup(nullptr), 0);
  EXPECT_EQ(direct_sound_info(), Info(nullptr, nullptr));
  EXPECT_EQ(KSN_digital_handle_release(0), 1);
  EXPECT_EQ(KSN_digital_handle_reacquire(0), 1);
}
