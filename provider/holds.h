// Every hold the module takes, and their order. Each is a scoped object: its destructor gives it
// back, so that no early return leaves one taken.
//
// A thread takes them in this order and never one above another it holds:
//   1. the activation gate (GateHold): activation and deactivation of one provider, one at a
//      time; taken holding nothing, so waiting for it closes no cycle with the rest.
//   2. a slot's busy counter (SlotHold, SlotTry, AllSlotsHold): the slot's status, its data,
//      its voice and the pairs the streaming service reads together. No holder of one busy
//      counter waits for another (activation takes them all in turn, holding no other).
//   3. the host lock (HostLockHold, with_host_lock): brackets DirectSound calls when host
//      preference 18 asks for it (platform/host_lock.h).
//   4. a voice use or a voice teardown (VoiceUse, VoiceTeardown, with_live_voice,
//      with_listener): keeps a voice's interfaces, its record and the listener alive, whatever
//      preference 18 says (sample/voice_use.h). A use waits for nothing once counted, so it is
//      never taken inside another use, nor by a thread that holds a teardown.
//   5. the log's spin lock (SpinHold), last: its sections call nothing that takes a hold.
// The timer callbacks only try busy counters (SlotTry) and take the host lock; the thread in a
// provider's end-of-sample callback holds none of them, and its activation or deactivation is
// refused while another thread holds the gate, since deactivation waits for that callback.
//
// Fields that threads share without any of these are Relaxed (platform/relaxed.h): rd() and
// wr() reach them, and a plain access does not compile.
//
// Which hold for a new setter:
//   - it stores one value (a 3D setting, the volume, the loop, the offset): wr() the field,
//     then, where DirectSound is to hear it, send it inside with_live_voice (with_listener for
//     the listener). No busy counter: it never waits for the streaming service.
//   - it changes the slot's status, data or voice, or values read as a pair (the end-of-sample
//     callback and its value): a SlotHold over the whole change; the DirectSound calls inside
//     it take the host lock and a use as above.
//   - it releases or frees a voice's interfaces or records: the host lock, then a
//     VoiceTeardown.
#pragma once

#include "platform/host_lock.h"
#include "platform/log.h"
#include "sample/voice_use.h"

struct ProviderState;
struct Sample3D;

// Waits for the slot's busy counter and holds it.
class SlotHold {
 public:
  explicit SlotHold(Sample3D& s);
  ~SlotHold();
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;

 private:
  Sample3D& s_;
};

// Takes the busy counter only when no one holds it; the streaming service skips a held slot.
class SlotTry {
 public:
  explicit SlotTry(Sample3D& s);
  ~SlotTry();
  explicit operator bool() const { return held_; }
  SlotTry(const SlotTry&) = delete;
  SlotTry& operator=(const SlotTry&) = delete;

 private:
  Sample3D& s_;
  bool held_;
};

// Every used slot of the provider, taken in turn, each marked done as it is taken (a held slot
// does not read SAMPLE_FREE, so it cannot be allocated meanwhile).
class AllSlotsHold {
 public:
  explicit AllSlotsHold(ProviderState& p);
  ~AllSlotsHold();
  AllSlotsHold(const AllSlotsHold&) = delete;
  AllSlotsHold& operator=(const AllSlotsHold&) = delete;

 private:
  ProviderState& p_;
  S32 count_;
};

// The provider's activation gate. The thread inside this provider's end-of-sample callback
// may be refused it (may_refuse): then held() is false and nothing is held.
class GateHold {
 public:
  GateHold(ProviderState& p, bool may_refuse);
  ~GateHold();
  bool held() const { return held_; }
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;

 private:
  ProviderState& p_;
  bool held_;
};
