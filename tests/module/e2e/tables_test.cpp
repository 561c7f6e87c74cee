// Each provider's two registered tables, read back from the broker and compared entry by entry
// with the layout applications rely on.
#include <string>

#include "module_fixture.h"

namespace {

// One row of an expected table. The row's index is part of the expectation, since check() compares
// row i with the entry the broker returns at index i.
struct Expected {
  S32 kind;
  const char* name;
  // Compared exactly for attributes and preferences. Function rows hold 0 here and check() ignores
  // it, because a function's value only has to be nonzero.
  S32 token;  // attributes and preferences
  // Compared for every kind, so function rows require a subtype of 0.
  S32 subtype;
  bool bound;  // a function that exists once per provider
};

// Short aliases keep the rows below on one line each; check() also uses F to tell functions from
// the other kinds.
constexpr S32 F = ENTRY_FUNCTION, A = ENTRY_ATTRIBUTE, P = ENTRY_PREFERENCE;

// Order matters, so a new entry goes in at its registered position. "Mute at maximum" appears
// twice on purpose, as an attribute and as a preference sharing token 1. The size must match the
// rows: a missing one would be zero-filled and leave a null name for check() to read.
const Expected kAudio[45] = {
    {A, "Name", -100, 7, false},
    {A, "Version", -101, 3, false},
    {A, "Maximum supported samples", 0, 2, false},
    {A, "Mute at maximum", 1, 2, false},
    {P, "Mute at maximum", 1, 2, false},
    {F, "PROVIDER_query_attribute", 0, 0, true},
    {F, "K3D_startup", 0, 0, true},
    {F, "K3D_error", 0, 0, true},
    {F, "K3D_shutdown", 0, 0, true},
    {F, "K3D_set_provider_preference", 0, 0, true},
    {F, "K3D_activate", 0, 0, true},
    {F, "K3D_allocate_3D_sample_handle", 0, 0, true},
    {F, "K3D_release_3D_sample_handle", 0, 0, false},
    {F, "K3D_start_3D_sample", 0, 0, false},
    {F, "K3D_stop_3D_sample", 0, 0, false},
    {F, "K3D_resume_3D_sample", 0, 0, false},
    {F, "K3D_end_3D_sample", 0, 0, false},
    {F, "K3D_set_3D_sample_data", 0, 0, true},
    {F, "K3D_set_3D_sample_volume", 0, 0, false},
    {F, "K3D_set_3D_sample_playback_rate", 0, 0, false},
    {F, "K3D_set_3D_sample_offset", 0, 0, false},
    {F, "K3D_set_3D_sample_loop_count", 0, 0, false},
    {F, "K3D_set_3D_sample_loop_block", 0, 0, false},
    {F, "K3D_3D_sample_status", 0, 0, false},
    {F, "K3D_3D_sample_volume", 0, 0, false},
    {F, "K3D_3D_sample_playback_rate", 0, 0, false},
    {F, "K3D_3D_sample_offset", 0, 0, false},
    {F, "K3D_3D_sample_length", 0, 0, false},
    {F, "K3D_3D_sample_loop_count", 0, 0, false},
    {F, "K3D_set_3D_sample_distances", 0, 0, true},
    {F, "K3D_3D_sample_distances", 0, 0, false},
    {F, "K3D_active_3D_sample_count", 0, 0, true},
    {F, "K3D_3D_open_listener", 0, 0, true},
    {F, "K3D_3D_close_listener", 0, 0, false},
    {F, "K3D_3D_open_object", 0, 0, false},
    {F, "K3D_3D_close_object", 0, 0, false},
    {F, "K3D_set_3D_position", 0, 0, true},
    {F, "K3D_set_3D_velocity", 0, 0, true},
    {F, "K3D_set_3D_velocity_vector", 0, 0, true},
    {F, "K3D_set_3D_orientation", 0, 0, true},
    {F, "K3D_3D_position", 0, 0, true},
    {F, "K3D_3D_velocity", 0, 0, true},
    {F, "K3D_3D_orientation", 0, 0, true},
    {F, "K3D_3D_update_position", 0, 0, true},
    {F, "K3D_3D_auto_update_position", 0, 0, true},
};

const Expected kSample[20] = {
    {A, "DirectSound sample buffer", 2, 2, false},
    {F, "K3D_set_3D_EOS", 0, 0, false},
    {F, "K3D_3D_sample_query_attribute", 0, 0, false},
    {F, "K3D_3D_set_sample_preference", 0, 0, false},
    {F, "K3D_set_3D_speaker_type", 0, 0, true},
    {F, "K3D_3D_speaker_type", 0, 0, true},
    {F, "K3D_set_3D_sample_obstruction", 0, 0, false},
    {F, "K3D_3D_sample_obstruction", 0, 0, false},
    {F, "K3D_set_3D_sample_occlusion", 0, 0, false},
    {F, "K3D_3D_sample_occlusion", 0, 0, false},
    {F, "K3D_set_3D_sample_exclusion", 0, 0, false},
    {F, "K3D_3D_sample_exclusion", 0, 0, false},
    {F, "K3D_set_3D_sample_cone", 0, 0, true},
    {F, "K3D_3D_sample_cone", 0, 0, false},
    {F, "K3D_set_3D_rolloff_factor", 0, 0, true},
    {F, "K3D_3D_rolloff_factor", 0, 0, true},
    {F, "K3D_set_3D_doppler_factor", 0, 0, true},
    {F, "K3D_3D_doppler_factor", 0, 0, true},
    {F, "K3D_set_3D_distance_factor", 0, 0, true},
    {F, "K3D_3D_distance_factor", 0, 0, true},
};

class Tables : public ModuleTest {
 protected:
  // Compares one table of every provider with its expected layout.
  static void check(const char* table, const Expected* expected, int count) {
    // The loops and the pairwise comparisons below are written for exactly three providers.
    ASSERT_EQ(khost_provider_count(), 3);
    // Sized for the longer table, so a table that grows past 45 entries needs this bound raised
    // too.
    KHostEntry e[3][45];
    for (int p = 0; p < 3; ++p) {
      const HPROVIDER h = khost_provider_at(p);
      // An ASSERT returns from check() at once, so a wrong count or failed read never leads to
      // comparing entries that were not filled in.
      ASSERT_EQ(khost_entry_count(h, table), count);
      for (int i = 0; i < count; ++i) ASSERT_EQ(khost_entry_at(h, table, i, &e[p][i]), 1);
    }
    for (int i = 0; i < count; ++i) {
      const Expected& x = expected[i];
      // Numbered from 1, so index 0 of the audio table is reported as "KVR 3D audio services #1
      // Name".
      SCOPED_TRACE(std::string(table) + " #" + std::to_string(i + 1) + " " + x.name);
      for (int p = 0; p < 3; ++p) {
        // EXPECT rather than ASSERT from here on, so one run reports every differing entry.
        EXPECT_EQ(e[p][i].kind, x.kind);
        EXPECT_STREQ(e[p][i].name, x.name);
        EXPECT_EQ(e[p][i].subtype, x.subtype);
        if (x.kind == F) {
          EXPECT_NE(e[p][i].value, 0);
        } else {
          EXPECT_EQ(e[p][i].value, x.token);
        }
      }
      // Attributes and preferences are done: each provider's value was already matched to the same
      // token.
      if (x.kind != F) continue;
      if (x.bound) {
        EXPECT_NE(e[0][i].value, e[1][i].value);
        EXPECT_NE(e[1][i].value, e[2][i].value);
        // Needed as well, because inequality does not carry over: values 1, 2, 1 would pass the
        // first two checks.
        EXPECT_NE(e[0][i].value, e[2][i].value);
      } else {
        // Two comparisons are enough here, as equality carries over from the first provider to the
        // third.
        EXPECT_EQ(e[0][i].value, e[1][i].value);
        EXPECT_EQ(e[1][i].value, e[2][i].value);
      }
    }
  }
};

TEST_F(Tables, AudioServicesLayout) { check("KVR 3D audio services", kAudio, 45); }

TEST_F(Tables, SampleServicesLayout) { check("KVR 3D sample services", kSample, 20); }

// Looking at one provider is enough, since both rows are marked unbound in kAudio and the layout
// test requires their values to match across all three.
TEST_F(Tables, CloseListenerAndCloseObjectAreOneFunction) {
  const HPROVIDER h = khost_provider_at(0);
  EXPECT_EQ(khost_find_function(h, "KVR 3D audio services", "K3D_3D_close_listener"),
            khost_find_function(h, "KVR 3D audio services", "K3D_3D_close_object"));
}

}  // namespace
