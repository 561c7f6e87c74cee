// Handles an application gets wrong: another provider's samples, a listener where a sample
// belongs, pointers into or past a slot table, records that only look like a slot or a
// listener. Each entry must treat them as it treats a null handle: same result, no DirectSound
// call, no error text, and no byte of any provider's state changed.
#include <gmock/gmock.h>

#include <array>
#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "provider_fixture.h"
#include "space/acoustics.h"
#include "space/positioning.h"

namespace {

// What an entry works on: shared entries take any provider's slot, bound entries only their
// own provider's, and the 3D object entries their own listener as well.
enum Reach { SHARED, BOUND_SAMPLE, BOUND_OBJECT };

// Output variables start at this value, so one that a getter leaves alone comes back as 5.0. The
// call with a null handle starts from the same value, which makes the two results comparable even
// for entries that write nothing.
constexpr float UNWRITTEN = 5.0f;

// One row of the table that the big test runs. The lambda hides the entry's own signature, so
// entries with different parameters can be called in one loop and their answers compared as plain
// vectors.
struct EntryCall {
  const char* name;
  Reach reach;
  // Calls the entry (of provider e when bound) with handle h; returns what the caller sees.
  std::function<std::vector<double>(ProviderState& e, void* h)> call;
};

// Entries that return nothing give an empty vector, which compares equal for any handle. For them
// the test rests on the state snapshot, the call log and the error text.
std::vector<double> none() { return {}; }

// A double holds 32-bit integers and floats exactly, so answers of different types can share one
// vector type without two unequal ones becoming equal.
template <class R>
std::vector<double> one(R r) {
  return {static_cast<double>(r)};
}

// Serves the position and velocity getters, which share this signature; a getter that writes only
// one of the three outputs already changes the result.
std::vector<double> three(void (*get)(ProviderState&, H3DOBJECT, float*, float*, float*),
                          ProviderState& e, void* h) {
  float a = UNWRITTEN, b = UNWRITTEN, c = UNWRITTEN;
  get(e, h, &a, &b, &c);
  return {a, b, c};
}

// A function static, so the bytes outlive the samples that are given a pointer to them. SetUp
// plays the 4000 bytes as 2000 16-bit frames, the "set data" row offers them as 4000 8-bit ones.
const std::vector<std::uint8_t>& pcm() {
  static const std::vector<std::uint8_t> data(4000, 0x90);
  return data;
}

// Many arguments differ from what SetUp gave the samples, such as volume 0.5 against 0.25 and
// position 7, 8, 9 against 1 + i, 2, 3, so a setter that took a foreign slot leaves changed bytes
// for the snapshot. A new entry needs a row with the right Reach, or ignores() picks the wrong
// pairs for it.
std::vector<EntryCall> entry_calls() {
  // Static, so the lambdas in the table can name it without a capture; having no capture itself,
  // it converts to the plain callback pointer that the entry takes.
  static const auto eos = [](U32) K3D_STDCALL {};
  return {
      {"release", SHARED,
       [](ProviderState&, void* h) {
         K3D_release_3D_sample_handle(h);
         return none();
       }},
      {"start", SHARED,
       [](ProviderState&, void* h) {
         K3D_start_3D_sample(h);
         return none();
       }},
      {"stop", SHARED,
       [](ProviderState&, void* h) {
         K3D_stop_3D_sample(h);
         return none();
       }},
      {"resume", SHARED,
       [](ProviderState&, void* h) {
         K3D_resume_3D_sample(h);
         return none();
       }},
      {"end", SHARED,
       [](ProviderState&, void* h) {
         K3D_end_3D_sample(h);
         return none();
       }},
      {"set volume", SHARED,
       [](ProviderState&, void* h) {
         K3D_set_3D_sample_volume(h, 0.5f);
         return none();
       }},
      {"set rate", SHARED,
       [](ProviderState&, void* h) {
         K3D_set_3D_sample_playback_rate(h, 8000);
         return none();
       }},
      {"set offset", SHARED,
       [](ProviderState&, void* h) {
         K3D_set_3D_sample_offset(h, 2);
         return none();
       }},
      {"set loop count", SHARED,
       [](ProviderState&, void* h) {
         K3D_set_3D_sample_loop_count(h, 3);
         return none();
       }},
      {"set loop block", SHARED,
       [](ProviderState&, void* h) {
         K3D_set_3D_sample_loop_block(h, 2, 8);
         return none();
       }},
      {"status", SHARED, [](ProviderState&, void* h) { return one(K3D_3D_sample_status(h)); }},
      {"volume", SHARED, [](ProviderState&, void* h) { return one(K3D_3D_sample_volume(h)); }},
      {"rate", SHARED, [](ProviderState&, void* h) { return one(K3D_3D_sample_playback_rate(h)); }},
      {"offset", SHARED, [](ProviderState&, void* h) { return one(K3D_3D_sample_offset(h)); }},
      {"length", SHARED, [](ProviderState&, void* h) { return one(K3D_3D_sample_length(h)); }},
      {"loop count", SHARED,
       [](ProviderState&, void* h) { return one(K3D_3D_sample_loop_count(h)); }},
      {"distances", SHARED,
       [](ProviderState&, void* h) {
         float mx = UNWRITTEN, mn = UNWRITTEN;
         K3D_3D_sample_distances(h, &mx, &mn);
         return std::vector<double>{mx, mn};
       }},
      {"close object", SHARED,
       [](ProviderState&, void* h) {
         K3D_3D_close_object(h);
         return none();
       }},
      {"set eos", SHARED,
       [](ProviderState&, void* h) { return one(K3D_set_3D_EOS(7, h, eos) != nullptr); }},
      {"attribute", SHARED,
       [](ProviderState&, void* h) {
         return one(K3D_3D_sample_query_attribute(h, K3D_SAMPLE_ATTR_DS_BUFFER));
       }},
      {"preference", SHARED,
       [](ProviderState&, void* h) {
         const S32 v = 0;
         return one(K3D_3D_set_sample_preference(h, 1, &v));
       }},
      {"set obstruction", SHARED,
       [](ProviderState&, void* h) {
         K3D_set_3D_sample_obstruction(h, 0.5f);
         return none();
       }},
      {"obstruction", SHARED,
       [](ProviderState&, void* h) { return one(K3D_3D_sample_obstruction(h)); }},
      {"set occlusion", SHARED,
       [](ProviderState&, void* h) {
         K3D_set_3D_sample_occlusion(h, 0.5f);
         return none();
       }},
      {"occlusion", SHARED,
       [](ProviderState&, void* h) { return one(K3D_3D_sample_occlusion(h)); }},
      {"set exclusion", SHARED,
       [](ProviderState&, void* h) {
         K3D_set_3D_sample_exclusion(h, 0.5f);
         return none();
       }},
      {"exclusion", SHARED,
       [](ProviderState&, void* h) { return one(K3D_3D_sample_exclusion(h)); }},
      {"cone", SHARED,
       [](ProviderState&, void* h) {
         float a = UNWRITTEN, b = UNWRITTEN, c = UNWRITTEN;
         K3D_3D_sample_cone(h, &a, &b, &c);
         return std::vector<double>{a, b, c};
       }},
      {"set data", BOUND_SAMPLE,
       [](ProviderState& e, void* h) {
         // 8-bit data: a voice of another format would have to be made.
         K3DSampleInfo info{1, pcm().data(), static_cast<U32>(pcm().size()), 11025, 8, 1};
         // The descriptor is one that the provider's own slots accept in depth, rate and channels,
         // so a refusal points to the handle and not to the data.
         return one(K3D_set_3D_sample_data(e, h, &info));
       }},
      {"set distances", BOUND_SAMPLE,
       [](ProviderState& e, void* h) {
         K3D_set_3D_sample_distances(e, h, 9, 3);
         return none();
       }},
      {"set cone", BOUND_SAMPLE,
       [](ProviderState& e, void* h) {
         K3D_set_3D_sample_cone(e, h, 10, 20, 0.5f);
         return none();
       }},
      {"set position", BOUND_OBJECT,
       [](ProviderState& e, void* h) {
         K3D_set_3D_position(e, h, 7, 8, 9);
         return none();
       }},
      {"set velocity", BOUND_OBJECT,
       [](ProviderState& e, void* h) {
         K3D_set_3D_velocity(e, h, 1, 0, 0, 2);
         return none();
       }},
      {"set velocity vector", BOUND_OBJECT,
       [](ProviderState& e, void* h) {
         K3D_set_3D_velocity_vector(e, h, 1, 2, 3);
         return none();
       }},
      {"set orientation", BOUND_OBJECT,
       [](ProviderState& e, void* h) {
         K3D_set_3D_orientation(e, h, 1, 0, 0, 0, 0, 1);
         return none();
       }},
      {"position", BOUND_OBJECT,
       [](ProviderState& e, void* h) { return three(K3D_3D_position, e, h); }},
      {"velocity", BOUND_OBJECT,
       [](ProviderState& e, void* h) { return three(K3D_3D_velocity, e, h); }},
      {"orientation", BOUND_OBJECT,
       [](ProviderState& e, void* h) {
         std::array<float, 6> o;
         // All six outputs are preset, so an entry that writes just one of the two vectors is
         // noticed as well.
         o.fill(UNWRITTEN);
         K3D_3D_orientation(e, h, &o[0], &o[1], &o[2], &o[3], &o[4], &o[5]);
         return std::vector<double>(o.begin(), o.end());
       }},
      {"update position", BOUND_OBJECT,
       [](ProviderState& e, void* h) {
         K3D_3D_update_position(e, h, 100);
         return none();
       }},
      {"auto update", BOUND_OBJECT,
       [](ProviderState& e, void* h) {
         K3D_3D_auto_update_position(e, h, 1);
         return none();
       }},
  };
}

// A handle and which entries of provider e must ignore it.
struct ForeignHandle {
  std::string name;
  void* handle;
  bool shared;       // ignored by the shared entries too (it is no slot of any provider)
  int slot_of = -1;  // a slot of this provider: ignored by the other providers' bound entries
  // The provider whose own listener this is. Its 3D object entries rightly take the handle, so
  // ignores() leaves those pairs out; -1 equals no provider index, so other handles are tried on
  // each provider.
  int listener_of = -1;
};

// Sets which providers are active while the handles are tried. The handles point into the provider
// states themselves, so the test can still read and compare what they point to after a
// deactivation.
struct Phase {
  const char* name;
  // Run after every provider has samples: deactivations, activations.
  std::function<void()> before;
};

// The parameter is an index into phases. SetUp brings each provider to the same state, and the
// phase then changes it from there.
class ForeignHandles : public ProviderTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    ProviderTest::SetUp();
    for (ProviderState& each : providers) {
      activate(each);
      for (int i = 0; i < 3; ++i) {
        auto* s = static_cast<Sample3D*>(K3D_allocate_3D_sample_handle(each));
        ASSERT_NE(s, nullptr);
        // 16-bit data here and 8-bit data in the table's "set data" row: if that entry took one of
        // these slots, it would need a voice of another format, which the call log would show.
        K3DSampleInfo info{1, pcm().data(), static_cast<U32>(pcm().size()), 22050, 16, 1};
        ASSERT_EQ(K3D_set_3D_sample_data(each, s, &info), 1);
        K3D_set_3D_sample_volume(s, 0.25f);
        K3D_set_3D_position(each, s, 1.0f + i, 2, 3);
        K3D_set_3D_EOS(5, s, nullptr);
        if (i != 2) K3D_start_3D_sample(s);  // the last stays DONE
        // The loop variable is a reference into the providers array, so the pointer difference is
        // the provider's index.
        samples[&each - providers].push_back(s);
      }
      K3D_set_3D_position(each, K3D_3D_open_listener(each), 4, 5, 6);
    }
    // Lets the playing samples get under way. The test does not call tick() while it tries the
    // handles, so a difference between two snapshots comes from the entry just called.
    tick(2);
    // Records that only look like a slot (kind 0, status 0) or a listener (kind 1).
    std::memset(static_cast<void*>(&fake_slot), 0, sizeof fake_slot);
    fake_listener[0] = 1;
  }

  // The names tell what SetUp made of a slot; after a phase with a deactivation its status may be
  // another. Slots carry shared = false because the shared entries rightly take them, whichever
  // provider they belong to.
  std::vector<ForeignHandle> handles() {
    std::vector<ForeignHandle> out;
    for (int i = 0; i < PROVIDER_COUNT; ++i) {
      const std::string n = "provider " + std::to_string(i);
      out.push_back({n + " playing slot", samples[i][0], false, i});
      out.push_back({n + " done slot", samples[i][2], false, i});
      // SetUp takes three slots of each provider, so this one was never handed out. It still lies
      // in the table, and only the bound entries of the other providers are tried with it.
      out.push_back({n + " free slot", &providers[i].slots[10], false, i});
      out.push_back({n + " listener", K3D_3D_open_listener(providers[i]), true, -1, i});
      auto* inside = reinterpret_cast<std::uint8_t*>(samples[i][0]);
      // Four bytes into a slot: the address lies within the table's bounds but on no slot's start,
      // so a bounds check alone would take it for a slot.
      out.push_back({n + " inside a slot", inside + 4, true});
      out.push_back({n + " slot busy counter", &samples[i][0]->busy, true});
      // Slots are numbered from 0, so index slot_count is the first one beyond them. The address
      // falls on a slot boundary, and only the upper bound tells it from a real slot.
      out.push_back(
          {n + " past the last slot", &providers[i].slots[rd(providers[i].slot_count)], true});
      out.push_back({n + " state", &providers[i], true});
    }
    out.push_back({"record of kind 0", &fake_slot, true});
    out.push_back({"record of kind 1", fake_listener, true});
    return out;
  }

  // True when entry c of provider e must do nothing with h. Provider 0's slot: "set volume" is
  // shared and takes it, "set data" of provider 0 takes it, "set data" of provider 1 must ignore
  // it. Provider 1's listener: "set position" of provider 1 takes it, that of provider 0 must not,
  // and "set data" must not for any provider.
  static bool ignores(const EntryCall& c, int e, const ForeignHandle& h) {
    if (h.shared) return c.reach != BOUND_OBJECT || h.listener_of != e;
    if (c.reach == SHARED) return false;
    return h.slot_of != e;
  }

  // Raw bytes of each provider's state and of both fake records. Comparing bytes instead of chosen
  // fields also catches a stray write to a counter or to a slot that nobody uses.
  struct Snapshot {
    std::vector<std::uint8_t> bytes;
    explicit Snapshot(const ForeignHandles& t) {
      for (const ProviderState& each : providers) append(&each, sizeof each);
      append(&t.fake_slot, sizeof t.fake_slot);
      append(t.fake_listener, sizeof t.fake_listener);
    }
    void append(const void* from, std::size_t n) {
      const auto* b = static_cast<const std::uint8_t*>(from);
      bytes.insert(bytes.end(), b, b + n);
    }
    // Compares the one member, the byte vector, by length and content.
    bool operator==(const Snapshot&) const = default;
  };

  std::vector<Sample3D*> samples[PROVIDER_COUNT];
  Sample3D fake_slot;
  U32 fake_listener[16] = {};
};

// A failed ASSERT inside one of these lambdas returns from the lambda alone, so the test asks
// HasFatalFailure() after running it. The parameter range of the suite has to match the number of
// entries here.
const Phase phases[] = {
    {"all active", [] {}},
    {"each deactivated and activated again",
     [] {
       for (ProviderState& each : providers) {
         ASSERT_EQ(K3D_activate(each, 0), 0);
         ASSERT_EQ(K3D_activate(each, 1), 0);
       }
     }},
    {"Light HRTF deactivated", [] { ASSERT_EQ(K3D_activate(providers[1], 0), 0); }},
    {"Pan deactivated, Light HRTF deactivated and activated",
     [] {
       ASSERT_EQ(K3D_activate(providers[0], 0), 0);
       ASSERT_EQ(K3D_activate(providers[1], 0), 0);
       ASSERT_EQ(K3D_activate(providers[1], 1), 0);
     }},
};

TEST_P(ForeignHandles, AreIgnoredAsANullHandleIsByEveryEntryOfEveryProvider) {
  const Phase& phase = phases[GetParam()];
  phase.before();
  if (HasFatalFailure()) return;
  // Collected after the phase has run, so the slot counts and listener handles are those in force
  // while the entries are called.
  const std::vector<ForeignHandle> foreign = handles();
  int checked = 0;
  for (const EntryCall& c : entry_calls()) {
    for (int e = 0; e < PROVIDER_COUNT; ++e) {
      // The yardstick for this entry and provider. It is taken before the first snapshot, so an
      // effect of the null call itself would not be blamed on a foreign handle.
      const std::vector<double> null_result = c.call(providers[e], nullptr);
      for (const ForeignHandle& h : foreign) {
        if (!ignores(c, e, h)) continue;
        SCOPED_TRACE(std::string(c.name) + " of provider " + std::to_string(e) + " given " +
                     h.name);
        // The snapshot, the cleared log and the cleared error text have to come right before the
        // call; whatever differs afterwards is then the work of this one call.
        const Snapshot before(*this);
        sys.clear_log();
        khost_clear_error();
        EXPECT_EQ(c.call(providers[e], h.handle), null_result);
        EXPECT_TRUE(sys.lines().empty()) << sys.log_text();
        EXPECT_STREQ(khost_last_error(), "");
        EXPECT_TRUE(Snapshot(*this) == before);
        ++checked;
        // A changed state would make the following checks fail too, so the first failure, with its
        // trace of entry, provider and handle, ends the test.
        if (HasFailure()) return;
      }
    }
  }
  // Without this, an ignores() that returned false too often would let the test pass with hardly a
  // pair checked.
  EXPECT_GT(checked, 1000);
  // The samples still play as their own providers' entries drive them.
  for (int i = 0; i < PROVIDER_COUNT; ++i) {
    // One phase leaves a provider inactive; it is passed over, as only the active ones are
    // expected to play here.
    if (!rd(providers[i].active)) continue;
    Sample3D* s = static_cast<Sample3D*>(K3D_allocate_3D_sample_handle(providers[i]));
    ASSERT_NE(s, nullptr);
    K3DSampleInfo info{1, pcm().data(), static_cast<U32>(pcm().size()), 22050, 16, 1};
    EXPECT_EQ(K3D_set_3D_sample_data(providers[i], s, &info), 1);
    K3D_start_3D_sample(s);
    EXPECT_EQ(K3D_3D_sample_status(s), SAMPLE_PLAYING);
  }
  EXPECT_TRUE(sys.errors().empty()) << ::testing::PrintToString(sys.errors());
}

// The range gives 0, 1, 2 and 3, the indices into phases. GoogleTest accepts only letters, digits
// and underscores in a parameter's name, so "Light HRTF deactivated" becomes
// "Light_HRTF_deactivated".
INSTANTIATE_TEST_SUITE_P(Phases, ForeignHandles, ::testing::Range(0, 4), [](const auto& tc) {
  std::string n = phases[tc.param].name;
  for (char& ch : n) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return n;
});

// The sequence that once freed a voice under a sample of another provider: new data through
// Pan on a Light HRTF sample, Pan deactivated and activated, then the sample stopped and
// started through the shared entries, which do take it.
TEST_F(ProviderTest, DataThroughAnotherProviderThenItsReactivationLeavesTheSampleItsOwnVoice) {
  activate(providers[0]);
  activate(providers[1]);
  ProviderState& light = providers[1];
  auto* s = static_cast<Sample3D*>(K3D_allocate_3D_sample_handle(light));
  ASSERT_NE(s, nullptr);
  // 40000 bytes of 8-bit data at 22050 Hz last about 1.8 s, so the sample is still playing when
  // the two ticks below have passed.
  const std::vector<std::uint8_t> data(40000, 0x70);
  K3DSampleInfo info{1, data.data(), static_cast<U32>(data.size()), 22050, 8, 1};
  // Pan has to refuse the foreign slot before it makes a voice: one hung into Pan's list would be
  // released with Pan's own while the slot still pointed at it.
  EXPECT_EQ(K3D_set_3D_sample_data(providers[0], s, &info), 0);
  EXPECT_EQ(providers[0].voice_list, nullptr);
  ASSERT_EQ(K3D_set_3D_sample_data(light, s, &info), 1);
  VoiceBuffer* const voice = rd(s->voice);
  EXPECT_EQ(voice, light.voice_list);

  // Deactivating and activating Pan clears out what Pan owns. The Light HRTF sample's voice is in
  // another list and has to survive both calls.
  ASSERT_EQ(K3D_activate(providers[0], 0), 0);
  ASSERT_EQ(K3D_activate(providers[0], 1), 0);
  K3D_start_3D_sample(s);
  tick(2);
  K3D_stop_3D_sample(s);
  K3D_start_3D_sample(s);
  EXPECT_EQ(K3D_3D_sample_status(s), SAMPLE_PLAYING);
  // The same record as before, and the buffer behind it still plays: the slot neither lost its
  // voice nor was given another.
  EXPECT_EQ(rd(s->voice), voice);
  EXPECT_TRUE(voice_of(s).playing());
  EXPECT_TRUE(sys.errors().empty()) << ::testing::PrintToString(sys.errors());
}

// The listener handle passed to sample entries writes nothing into the provider's state, and
// the provider keeps working; Light's set-position given Pan's listener moves no listener.
TEST_F(ProviderTest, ListenerHandlesGivenToSampleEntriesChangeNoState) {
  activate(providers[0]);
  activate(providers[1]);
  H3DOBJECT pan_listener = K3D_3D_open_listener(providers[0]);
  const std::vector<std::uint8_t> data(400, 0x70);
  K3DSampleInfo info{1, data.data(), static_cast<U32>(data.size()), 22050, 8, 1};
  EXPECT_EQ(K3D_set_3D_sample_data(providers[0], pan_listener, &info), 0);
  K3D_release_3D_sample_handle(pan_listener);
  K3D_end_3D_sample(pan_listener);
  K3D_set_3D_position(providers[1], pan_listener, 3, 4, 5);
  // The kind marks the record as a listener; a sample entry that treated the handle as a slot
  // could have overwritten it.
  EXPECT_EQ(providers[0].listener_object.object_kind, 1u);
  float x = UNWRITTEN, y = UNWRITTEN, z = UNWRITTEN;
  K3D_3D_position(providers[1], K3D_3D_open_listener(providers[1]), &x, &y, &z);
  // Light's own listener still stands at the origin, so the call with Pan's handle was not
  // redirected to it; 3, 4, 5 here would mean that it was.
  EXPECT_EQ((std::array<float, 3>{x, y, z}), (std::array<float, 3>{0, 0, 0}));
  // Four fresh slots still take data, so the refused calls left Pan's slot table and voice making
  // in working order.
  for (int i = 0; i < 4; ++i) {
    auto* s = static_cast<Sample3D*>(K3D_allocate_3D_sample_handle(providers[0]));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(K3D_set_3D_sample_data(providers[0], s, &info), 1);
  }
}

}  // namespace
