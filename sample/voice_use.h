// Keeps a voice's interfaces, its record and the provider's listener alive while a setter uses
// them without the slot's busy counter. The host lock does that only while host preference 18
// asks for it; this holds whatever the preference says.
#pragma once

#include "platform/types.h"

struct ProviderState;
struct Sample3D;

// Set in ProviderState::voice_users while a teardown runs; the bits below count users.
inline constexpr S32 VOICE_TEARDOWN = 0x40000000;

// One setter's use, from before it reads the voice pointer until its last call returns. It
// waits while a teardown runs, and once counted waits for nothing (order: provider/holds.h).
class VoiceUse {
 public:
  explicit VoiceUse(ProviderState* p);
  // The slot's provider; a slot of none (tests' own records) is used unguarded.
  explicit VoiceUse(const Sample3D& s);
  ~VoiceUse();
  VoiceUse(const VoiceUse&) = delete;
  VoiceUse& operator=(const VoiceUse&) = delete;

 private:
  ProviderState* p_;
};

// Releasing a voice's interfaces or the listener, freeing records, or changing the voice list:
// waits for the uses in flight and keeps new ones out meanwhile (order: provider/holds.h).
class VoiceTeardown {
 public:
  explicit VoiceTeardown(ProviderState& p);
  ~VoiceTeardown();
  VoiceTeardown(const VoiceTeardown&) = delete;
  VoiceTeardown& operator=(const VoiceTeardown&) = delete;

 private:
  ProviderState& p_;
};

template <class F>
auto with_voice_teardown(ProviderState& p, F&& f) {
  VoiceTeardown hold(p);
  return f();
}
