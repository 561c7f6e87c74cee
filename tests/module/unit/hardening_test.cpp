// What the module does with input it cannot play and with states an application should not
// reach: refused descriptors, offsets and loop settings that point outside the data,
// non-finite floats, null handles, a DirectSound that stays broken, and unloading while active.
// The PCM data of these tests is allocated to its exact size, so AddressSanitizer reports any
// byte read past it.
#include <gmock/gmock.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "provider_fixture.h"
#include "space/acoustics.h"
#include "space/positioning.h"

namespace {

// Named in mixed case because NAN is a macro of <cmath>.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// A scenario that loops forever inside the module would hang the whole suite; this aborts the
// run instead, naming the scenario.
class HangGuard {
 public:
  // The watcher thread starts in the initialiser list and uses the mutex, the condition variable
  // and the flag at once. Members are initialised in the order of their declaration, so watcher_
  // has to stay the last one.
  explicit HangGuard(std::string what) : what_(std::move(what)), watcher_([this] { watch(); }) {}
  // The flag is set under the mutex, so the watcher can't miss the wake-up between testing it and
  // going to sleep. The join keeps the other members alive until the thread has left them.
  ~HangGuard() {
    {
      std::lock_guard lk(m_);
      done_ = true;
    }
    cv_.notify_all();
    watcher_.join();
  }

 private:
  void watch() {
    std::unique_lock lk(m_);
    // With a predicate, wait_for returns the predicate's value, so a spurious wake-up does not end
    // the wait and false means that 60 s of real time passed with the scenario still running.
    if (!cv_.wait_for(lk, std::chrono::seconds(60), [this] { return done_; })) {
      std::fprintf(stderr, "hang: %s did not come back\n", what_.c_str());
      std::abort();
    }
  }
  std::string what_;
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watcher_;
};

// PCM data of exactly n bytes: no slack behind the last byte.
struct ExactData {
  // The bytes run 1, 2, ... 251 and start again: byte 250 is 251 and byte 251 is 1. Zero never
  // occurs, so 16-bit silence can't be taken for data, and a read from a wrong offset shows unless
  // it is off by a multiple of 251.
  explicit ExactData(std::size_t n) : size(n), bytes(new std::uint8_t[n]) {
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i % 251 + 1);
  }
  // Half open: from is included, to is not, and both have to lie within 0..size.
  std::vector<std::uint8_t> range(std::size_t from, std::size_t to) const {
    return {bytes.get() + from, bytes.get() + to};
  }
  std::size_t size;
  std::unique_ptr<std::uint8_t[]> bytes;
};

// Looks at the tail from index `from` on. An empty tail counts as equal, so callers have to make
// sure that there is one.
bool all_equal(const std::vector<std::uint8_t>& v, std::size_t from, std::uint8_t value) {
  for (std::size_t i = from; i < v.size(); ++i) {
    if (v[i] != value) return false;
  }
  return true;
}

class Hardening : public ProviderTest {
 protected:
  // Allocates a slot of p and gives it the data as one channel. The descriptor carries a bare
  // pointer into d, so d has to outlive the sample's playing. Returns null when there is no slot;
  // refused data is reported but the slot is still returned.
  Sample3D* with_exact(const ExactData& d, int bits, U32 rate = 22050) {
    Sample3D* s = allocate();
    if (!s) return nullptr;
    K3DSampleInfo info{1, d.bytes.get(), static_cast<U32>(d.size), rate, bits, 1};
    EXPECT_EQ(K3D_set_3D_sample_data(p, s, &info), 1) << khost_last_error();
    return s;
  }

  // Every record the provider still knows of; a slot may only point at one of these.
  static std::set<const VoiceBuffer*> records(const ProviderState& which) {
    // Voices in use and voices retired but not yet freed are in two lists; a slot's pointer into
    // either is still a pointer to a live record.
    std::set<const VoiceBuffer*> out;
    for (const VoiceBuffer* v = which.voice_list; v; v = v->next) out.insert(v);
    for (const VoiceBuffer* v = which.retired_voices; v; v = v->next) out.insert(v);
    return out;
  }

  // Checks both directions: each slot's voice is a known record, and each block the host has
  // handed out is a known record. With two voices listed and one retired, three blocks must be
  // outstanding; a fourth would be a record that was dropped without being freed.
  void expect_no_dangling_voice(const char* after) {
    const std::set<const VoiceBuffer*> known = records(p);
    // Goes through the whole table, free slots included, since a released slot may keep its voice.
    for (S32 i = 0; i < MAX_SLOTS; ++i) {
      const VoiceBuffer* v = rd(p.slots[i].voice);
      EXPECT_TRUE(!v || known.count(v)) << "slot " << i << " after " << after;
    }
    // Records that nobody can reach any more would be lost blocks.
    EXPECT_EQ(khost_blocks_outstanding(), static_cast<int>(known.size())) << "after " << after;
  }
};

// ---- Descriptors the slot cannot play ----

struct DescriptorCase {
  // When null is set, the call gets no descriptor at all and the other columns of that row play no
  // part.
  const char* name;
  bool null;
  S32 format;
  S32 bits;
  S32 channels;
  U32 rate;
  const char* error;
};

// Each row breaks one property of a descriptor and names the exact error text that the refusal
// must leave.
class BadDescriptors : public Hardening, public ::testing::WithParamInterface<DescriptorCase> {};

TEST_P(BadDescriptors, AreRefusedWithTheirTextAndChangeNothing) {
  const DescriptorCase& c = GetParam();
  activate();
  const ExactData good(3000);
  Sample3D* s = with_exact(good, 8, 11025);
  ASSERT_NE(s, nullptr);
  // A slot in the middle of playing, with settings of its own, has the most to lose.
  K3D_set_3D_sample_loop_count(s, 3);
  // The count of 3 and the block 100..900 are values that no fresh slot would be likely to have,
  // so a reset of the slot's settings shows in the comparison below.
  K3D_set_3D_sample_loop_block(s, 100, 900);
  K3D_set_3D_sample_volume(s, 0.5f);
  K3D_set_3D_EOS(9, s, [](U32) K3D_STDCALL {});
  K3D_start_3D_sample(s);
  tick(3);
  // A byte copy of the whole slot, taken while it plays. A refusal that came after the first field
  // was written would differ from it, whichever field that was.
  Sample3D before;
  std::memcpy(static_cast<void*>(&before), s, sizeof before);
  VoiceBuffer* const list = p.voice_list;
  // Cleared after the set-up, so the log and the error text checked below belong to the refused
  // call alone.
  sys.clear_log();
  khost_clear_error();

  const std::vector<std::uint8_t> other(500, 0x40);
  // Data of another address and length than the slot's own: 500 bytes against 3000. Had the entry
  // taken over even the length, the comparison would show it.
  K3DSampleInfo bad{c.format, other.data(), static_cast<U32>(other.size()),
                    c.rate,   c.bits,       c.channels};
  EXPECT_EQ(K3D_set_3D_sample_data(p, s, c.null ? nullptr : &bad), 0);
  EXPECT_STREQ(khost_last_error(), c.error);
  EXPECT_EQ(std::memcmp(&before, s, sizeof before), 0)
      << "status " << rd(s->status) << ", length " << rd(s->length) << ", voice " << rd(s->voice);
  // The head of the list is unchanged, so no new voice was put in front and the playing one was
  // not dropped.
  EXPECT_EQ(p.voice_list, list);
  EXPECT_THAT(sys.lines(), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadDescriptors,
    ::testing::Values(
        DescriptorCase{"Null", true, 1, 16, 1, 22050, "Null sample descriptor"},
        DescriptorCase{"Tag2", false, 2, 16, 1, 22050, "Not linear PCM data"},
        DescriptorCase{"Stereo", false, 1, 16, 2, 22050, "Not monaural data"},
        DescriptorCase{"Bits0", false, 1, 0, 1, 22050, "Not 8- or 16-bit data"},
        DescriptorCase{"Bits4", false, 1, 4, 1, 22050, "Not 8- or 16-bit data"},
        DescriptorCase{"Bits12", false, 1, 12, 1, 22050, "Not 8- or 16-bit data"},
        DescriptorCase{"Bits24", false, 1, 24, 1, 22050, "Not 8- or 16-bit data"},
        DescriptorCase{"BitsMinus16", false, 1, -16, 1, 22050, "Not 8- or 16-bit data"},
        DescriptorCase{"Rate0", false, 1, 16, 1, 0, "Sample rate of 0 Hz"},
        DescriptorCase{"Rate99", false, 1, 16, 1, 99, "Sample rate outside 100..100000 Hz"},
        DescriptorCase{"Rate100001", false, 1, 8, 1, 100001, "Sample rate outside 100..100000 Hz"},
        DescriptorCase{"RateAllOnes", false, 1, 16, 1, 0xFFFFFFFFu,
                       "Sample rate outside 100..100000 Hz"}),
    [](const auto& tc) { return std::string(tc.param.name); });

// ---- Offsets and loop settings outside the data ----

struct Piece {
  // A half-open stretch of the data in bytes: {0, 200} is bytes 0 to 199.
  U32 from, to;
};

// The expected stream is `heard` followed by either the endless `loop` or silence. Block ends and
// offsets are in bytes of the data, also in the 16-bit rows.
struct LoopCase {
  const char* name;
  int bits;
  S32 loop_count;
  // When false, the loop block entry is not called and the slot keeps the block that set-data gave
  // it.
  bool block;
  S32 block_start, block_end;
  bool offset;  // set the offset and resume instead of starting from 0
  S32 offset_value;
  std::vector<Piece> heard;  // what the voice gets, in order
  bool repeats;              // then `loop` again and again; otherwise silence and the end
  Piece loop;
};

constexpr U32 LENGTH = 1000;

class BadLoops : public Hardening, public ::testing::WithParamInterface<LoopCase> {};

// Plays one odd setting for a long time and compares the voice's whole stream byte by byte. For
// LoopEndBeforeLoopStart, with a block of 600..200, the voice must get bytes 0..200, then
// 600..1000, and after those 600 bytes nothing but silence.
TEST_P(BadLoops, NeverReadOutsideTheDataAndGiveADefinedStream) {
  const LoopCase& c = GetParam();
  activate();
  // Allocated to the byte, so a refill that runs past LENGTH is reported at once instead of
  // reading neighbouring memory.
  const ExactData data(LENGTH);
  Sample3D* s = with_exact(data, c.bits);
  ASSERT_NE(s, nullptr);
  K3D_set_3D_sample_loop_count(s, c.loop_count);
  if (c.block) K3D_set_3D_sample_loop_block(s, c.block_start, c.block_end);
  {
    // The guard covers just this block: the risk is a refill that goes round an empty loop without
    // getting any further.
    HangGuard guard(c.name);
    if (c.offset) {
      K3D_set_3D_sample_offset(s, c.offset_value);
      K3D_resume_3D_sample(s);
    } else {
      K3D_start_3D_sample(s);
    }
    tick(200);  // 10 s: a dozen refills or more
  }

  const std::vector<std::uint8_t> stream = voice_of(s).stream(1);
  std::vector<std::uint8_t> expected;
  for (const Piece& piece : c.heard) {
    const std::vector<std::uint8_t> part = data.range(piece.from, piece.to);
    expected.insert(expected.end(), part.begin(), part.end());
  }
  // Four times 16384 bytes have to follow the expected part. This keeps the comparison below
  // within the stream and gives the check of the repeats or of the silence something to look at.
  ASSERT_GE(stream.size(), expected.size() + 4 * 16384);
  EXPECT_EQ(std::vector<std::uint8_t>(stream.begin(), stream.begin() + expected.size()), expected);
  if (c.repeats) {
    // Must not be 0, or the remainder below would divide by zero: a row that repeats needs a loop
    // with something in it.
    const U32 n = c.loop.to - c.loop.from;
    for (std::size_t i = expected.size(); i < stream.size(); ++i) {
      // For the row with the loop 200..600, the first pass fills stream bytes 0 to 599. Byte 600
      // must then be data byte 200, and byte 1000, one pass of 400 later, data byte 200 again.
      ASSERT_EQ(stream[i], data.bytes[c.loop.from + (i - expected.size()) % n]) << "at " << i;
    }
    EXPECT_EQ(rd(s->status), SAMPLE_PLAYING);
  } else {
    // Silence is 0 in signed 16-bit data and 0x80, the middle of the range, in unsigned 8-bit
    // data.
    EXPECT_TRUE(all_equal(stream, expected.size(), c.bits == 16 ? 0 : 0x80));
    EXPECT_EQ(rd(s->status), SAMPLE_DONE);
    EXPECT_FALSE(voice_of(s).playing());
    // A sample that has ended reads back a count of 1, also when it was set to loop forever or
    // INT_MAX times. Rows that began with 1 could not show this.
    if (c.loop_count != 1) {
      EXPECT_EQ(K3D_3D_sample_loop_count(s), 1);
    }
  }
}

// LENGTH is 1000, so an offset or loop start of 5000 lies well outside and 1000 itself is the
// first position past the data. LoopEndBeforeThePosition resumes at 500 with a block of 0..300:
// the position is already behind the loop's end, and the whole data from 0 must be heard once.
INSTANTIATE_TEST_SUITE_P(
    Table, BadLoops,
    ::testing::Values(
        LoopCase{"OffsetBeyondTheData", 8, 1, false, 0, 0, true, 5000, {}, false, {}},
        LoopCase{"OffsetBeyondTheData16Bit", 16, 1, false, 0, 0, true, 5000, {}, false, {}},
        LoopCase{"NegativeOffset", 8, 1, false, 0, 0, true, -1, {}, false, {}},
        // Nothing to play from there: the loop goes back to its start.
        LoopCase{"OffsetBeyondTheDataLoopingForever",
                 8,
                 0,
                 false,
                 0,
                 0,
                 true,
                 5000,
                 {},
                 true,
                 {0, LENGTH}},
        LoopCase{
            "LoopStartBeyondTheData", 8, 3, true, 5000, -1, false, 0, {{0, LENGTH}}, false, {}},
        LoopCase{"LoopEndBeforeLoopStart",
                 8,
                 0,
                 true,
                 600,
                 200,
                 false,
                 0,
                 {{0, 200}, {600, LENGTH}},
                 false,
                 {}},
        LoopCase{
            "LoopEndBeforeThePosition", 8, 2, true, 0, 300, true, 500, {{0, LENGTH}}, false, {}},
        LoopCase{"EmptyLoopBlockForever", 8, 0, true, 400, 400, false, 0, {{0, LENGTH}}, false, {}},
        LoopCase{"EmptyLoopBlockForever16Bit",
                 16,
                 0,
                 true,
                 400,
                 400,
                 false,
                 0,
                 {{0, LENGTH}},
                 false,
                 {}},
        LoopCase{"NoBlockLoopStartAtTheEnd",
                 8,
                 0,
                 true,
                 static_cast<S32>(LENGTH),
                 -1,
                 false,
                 0,
                 {{0, LENGTH}},
                 false,
                 {}},
        LoopCase{"HugeCountWithAnEmptyPass",
                 8,
                 INT_MAX,
                 true,
                 400,
                 400,
                 false,
                 0,
                 {{0, LENGTH}},
                 false,
                 {}},
        // Counting down from the lowest count must not overflow.
        LoopCase{"LowestNegativeCount",
                 8,
                 INT_MIN,
                 true,
                 200,
                 600,
                 false,
                 0,
                 {{0, 600}},
                 true,
                 {200, 600}}),
    [](const auto& tc) { return std::string(tc.param.name); });

struct RateCase {
  const char* name;
  S32 rate;
  HRESULT refusal;  // what DirectSound answers SetFrequency; DS_OK: the entry refuses first
};

class RefusedRates : public Hardening, public ::testing::WithParamInterface<RateCase> {};

// A rate set-data would refuse, or one DirectSound refuses, leaves the slot at the rate it
// plays at: the end time keeps following what is heard, and the stream goes on.
TEST_P(RefusedRates, LeaveTheRateHeardAndTheStreamGoing) {
  activate();
  // 200000 bytes of 16-bit data at 22050 Hz last about 4.5 s, far longer than the eight ticks of
  // 50 ms, so the stream is still going at the end.
  const ExactData data(200000);
  Sample3D* s = with_exact(data, 16);
  ASSERT_NE(s, nullptr);
  K3D_start_3D_sample(s);
  tick(4);
  khost_clear_error();
  // Set just before the call under test, and only for the row in which DirectSound is the one to
  // refuse. In the other rows the entry must turn the rate down by itself.
  if (GetParam().refusal != ds::DS_OK) sys.inject("SetFrequency", GetParam().refusal);
  sys.clear_log();
  K3D_set_3D_sample_playback_rate(s, GetParam().rate);
  EXPECT_EQ(K3D_3D_sample_playback_rate(s), 22050);
  EXPECT_EQ(voice_of(s).frequency(), 22050u);
  EXPECT_STRNE(khost_last_error(), "");
  // A rate outside the range never reaches DirectSound. A refusal by DirectSound comes after
  // exactly one try, with no second call to put the old rate back.
  EXPECT_EQ(sys.count("SetFrequency"), GetParam().refusal != ds::DS_OK ? 1u : 0u);
  // Both values are taken after the refusal and before more time passes, so the increases checked
  // below come from refills made after it.
  const std::size_t writes = voice_of(s).write_count();
  const U32 end_before = rd(s->end_time_ms);
  tick(4);
  EXPECT_GT(voice_of(s).write_count(), writes);
  const std::vector<std::uint8_t> stream = voice_of(s).stream(1);
  // The stream must be the data from its first byte on without a gap or a repeat, so the refused
  // rate has not moved the position either.
  EXPECT_EQ(stream, data.range(0, stream.size()));
  // The data copied since is timed at the rate heard: 2 bytes a frame at 22050 Hz.
  EXPECT_GT(rd(s->end_time_ms), end_before);
  EXPECT_EQ(rd(s->status), SAMPLE_PLAYING);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedRates,
    ::testing::Values(RateCase{"Zero", 0, ds::DS_OK}, RateCase{"MinusOne", -1, ds::DS_OK},
                      RateCase{"TwoToThe31", INT_MIN, ds::DS_OK},
                      RateCase{"BelowRange", 99, ds::DS_OK},
                      RateCase{"AboveRange", 100001, ds::DS_OK},
                      RateCase{"RefusedByDirectSound", 44100, ds::DSERR_INVALIDPARAM}),
    [](const auto& tc) { return std::string(tc.param.name); });

// The range's ends are taken and heard.
TEST_F(Hardening, RatesAtTheEndsOfTheRangeAreTaken) {
  activate();
  const ExactData data(2000);
  Sample3D* s = with_exact(data, 16);
  ASSERT_NE(s, nullptr);
  // Both the slot's rate and the buffer's own frequency are checked, since the slot could remember
  // a rate that was never handed on.
  for (const S32 rate : {100, 100000}) {
    K3D_set_3D_sample_playback_rate(s, rate);
    EXPECT_EQ(K3D_3D_sample_playback_rate(s), rate);
    EXPECT_EQ(voice_of(s).frequency(), static_cast<DWORD>(rate));
  }
}

// ---- Non-finite floats ----

struct FloatCase {
  // The lambda makes the setting, and the method and arguments name the DirectSound call that must
  // come out of it, with its values as the log writes them.
  const char* name;
  std::function<void(ProviderState&, Sample3D*)> set;
  const char* method;  // of the 3D buffer ("3d.") or the buffer ("buf.")
  std::string args;    // what the last such call carries
};

class NonFiniteFloats : public Hardening, public ::testing::WithParamInterface<FloatCase> {};

TEST_P(NonFiniteFloats, GiveDefinedCalls) {
  const FloatCase& c = GetParam();
  activate();
  Sample3D* s = allocate();
  ASSERT_NE(s, nullptr);
  // An audible level to start from: a result of -10000 then comes from the setting under test and
  // not from a slot that was silent before.
  K3D_set_3D_sample_volume(s, 0.5f);
  sys.clear_log();
  c.set(p, s);
  // Drops the interface prefix: "buf.SetVolume" becomes "SetVolume", the form in which a logged
  // call names its method.
  const std::string method = std::string(c.method).substr(std::string(c.method).find('.') + 1);
  std::string last;
  // A setting may lead to several calls of the same method, and the last one is what stays in
  // force. If there was none, the text stays empty and matches no row.
  for (const scripted::Call& call : sys.log()) {
    if (call.method == method) last = call.args;
  }
  EXPECT_EQ(last, c.args) << sys.log_text();
}

// DirectSound counts volume in hundredths of a decibel, from -10000 for silence to 0 for full.
// Cone angles are unsigned there: NaN becomes 0, plus infinity stops at 2147483647, and minus
// infinity stops at the lowest signed value, which reads as 2147483648.
INSTANTIATE_TEST_SUITE_P(
    Table, NonFiniteFloats,
    ::testing::Values(
        FloatCase{"VolumeNaN",
                  [](ProviderState&, Sample3D* s) { K3D_set_3D_sample_volume(s, NaN); },
                  "buf.SetVolume", "-10000"},
        FloatCase{"VolumeInfinite",
                  [](ProviderState&, Sample3D* s) { K3D_set_3D_sample_volume(s, INF); },
                  "buf.SetVolume", "0"},
        FloatCase{"VolumeMinusInfinite",
                  [](ProviderState&, Sample3D* s) { K3D_set_3D_sample_volume(s, -INF); },
                  "buf.SetVolume", "-10000"},
        FloatCase{"ObstructionNaN",
                  [](ProviderState&, Sample3D* s) { K3D_set_3D_sample_obstruction(s, NaN); },
                  "buf.SetVolume", "-10000"},
        FloatCase{"OcclusionInfinite",
                  [](ProviderState&, Sample3D* s) { K3D_set_3D_sample_occlusion(s, INF); },
                  "buf.SetVolume", "-10000"},
        // Infinite volume times no attenuation at all is no number.
        FloatCase{"InfiniteVolumeFullyExcluded",
                  [](ProviderState&, Sample3D* s) {
                    // Full exclusion leaves a factor of 0, and infinity times 0 is NaN, which has
                    // to end as silence like a NaN given directly.
                    K3D_set_3D_sample_exclusion(s, 1.0f);
                    K3D_set_3D_sample_volume(s, INF);
                  },
                  "buf.SetVolume", "-10000"},
        FloatCase{
            "ConeAnglesNaN",
            [](ProviderState& p, Sample3D* s) { K3D_set_3D_sample_cone(p, s, NaN, NaN, 1.0f); },
            "3d.SetConeAngles", "0, 0, 1"},
        FloatCase{
            "ConeAnglesInfinite",
            [](ProviderState& p, Sample3D* s) { K3D_set_3D_sample_cone(p, s, INF, 1e30f, 1.0f); },
            "3d.SetConeAngles", "2147483647, 2147483647, 1"},
        FloatCase{
            "ConeAnglesMinusInfinite",
            [](ProviderState& p, Sample3D* s) { K3D_set_3D_sample_cone(p, s, -INF, 90.0f, 1.0f); },
            "3d.SetConeAngles", "2147483648, 90, 1"},
        FloatCase{"ConeOutsideVolumeNaN",
                  [](ProviderState& p, Sample3D* s) { K3D_set_3D_sample_cone(p, s, 90, 180, NaN); },
                  "3d.SetConeOutsideVolume", "-10000, 1"},
        FloatCase{
            "DistancesInfinite",
            [](ProviderState& p, Sample3D* s) { K3D_set_3D_sample_distances(p, s, INF, -INF); },
            "3d.SetMinDistance", "-inf, 1"}),
    [](const auto& tc) { return std::string(tc.param.name); });

// The getter returns what was set, not what DirectSound was handed. NaN never equals itself, so it
// needs isnan() where infinity can be compared.
TEST_F(Hardening, NonFiniteDistancesReadBackAsGiven) {
  activate();
  Sample3D* s = allocate();
  K3D_set_3D_sample_distances(p, s, NaN, INF);
  float max_d = 0, min_d = 0;
  K3D_3D_sample_distances(s, &max_d, &min_d);
  EXPECT_TRUE(std::isnan(max_d));
  EXPECT_EQ(min_d, INF);
}

// ---- Null handles ----

// An entry with nothing to answer, called on a null handle: it only has to come back.
template <class Entry, class... Args>
std::function<double()> just_call(Entry entry, Args... args) {
  return [=] {
    entry(nullptr, args...);
    return 0.0;
  };
}

// A setter on a null handle, then its getter, whose answer must be 0.
template <class Set, class Get, class Value>
std::function<double()> set_then_get(Set set, Get get, Value value) {
  return [=] {
    set(nullptr, value);
    return double(get(nullptr));
  };
}

TEST_F(Hardening, NullHandlesAreIgnoredByEveryEntry) {
  activate();
  sys.clear_log();
  khost_clear_error();
  // Shared by the getters below, which return f - 5.0f: 0 as long as nothing has written to it.
  float f = 5.0f;
  // A descriptor with playable data, so that the null handle is the reason for the refusal.
  K3DSampleInfo info{1, "ab", 2, 22050, 8, 1};
  const std::vector<std::pair<const char*, std::function<double()>>> calls = {
      {"release", just_call(K3D_release_3D_sample_handle)},
      {"start", just_call(K3D_start_3D_sample)},
      {"stop", just_call(K3D_stop_3D_sample)},
      {"resume", just_call(K3D_resume_3D_sample)},
      {"end", just_call(K3D_end_3D_sample)},
      {"data", [&] { return double(K3D_set_3D_sample_data(p, nullptr, &info)); }},
      {"volume", set_then_get(K3D_set_3D_sample_volume, K3D_3D_sample_volume, 1)},
      {"rate", set_then_get(K3D_set_3D_sample_playback_rate, K3D_3D_sample_playback_rate, 8000)},
      {"offset", set_then_get(K3D_set_3D_sample_offset, K3D_3D_sample_offset, 4)},
      {"loop count", set_then_get(K3D_set_3D_sample_loop_count, K3D_3D_sample_loop_count, 3)},
      {"loop block", just_call(K3D_set_3D_sample_loop_block, 1, 2)},
      {"length", [] { return double(K3D_3D_sample_length(nullptr)); }},
      {"status", [] { return double(K3D_3D_sample_status(nullptr)); }},
      {"eos", [] { return double(K3D_set_3D_EOS(1, nullptr, [](U32) K3D_STDCALL {}) != nullptr); }},
      {"distances",
       [&] {
         K3D_set_3D_sample_distances(p, nullptr, 1, 2);
         K3D_3D_sample_distances(nullptr, &f, &f);
         // Both the setter and the getter have run on null by now; 0 means that the getter left
         // its outputs alone.
         return double(f - 5.0f);
       }},
      {"cone",
       [&] {
         K3D_set_3D_sample_cone(p, nullptr, 1, 2, 3);
         K3D_3D_sample_cone(nullptr, &f, &f, &f);
         return double(f - 5.0f);
       }},
      {"obstruction", set_then_get(K3D_set_3D_sample_obstruction, K3D_3D_sample_obstruction, 1)},
      {"occlusion", set_then_get(K3D_set_3D_sample_occlusion, K3D_3D_sample_occlusion, 1)},
      {"exclusion", set_then_get(K3D_set_3D_sample_exclusion, K3D_3D_sample_exclusion, 1)},
      {"attribute",
       [] { return double(K3D_3D_sample_query_attribute(nullptr, K3D_SAMPLE_ATTR_DS_BUFFER)); }},
      {"preference", [] { return double(K3D_3D_set_sample_preference(nullptr, 1, nullptr) + 1); }},
      {"position",
       [&] {
         K3D_set_3D_position(p, nullptr, 1, 2, 3);
         K3D_set_3D_velocity(p, nullptr, 1, 2, 3, 4);
         K3D_set_3D_orientation(p, nullptr, 1, 0, 0, 0, 1, 0);
         K3D_3D_position(p, nullptr, &f, &f, &f);
         K3D_3D_update_position(p, nullptr, 10);
         K3D_3D_auto_update_position(p, nullptr, 1);
         return double(f - 5.0f);
       }},
  };
  // Each call is reduced to one number that must be 0. The preference row adds 1 because that
  // entry answers -1 for a null handle.
  for (const auto& [what, call] : calls) EXPECT_EQ(call(), 0.0) << what;
  // Checked once for the whole table: not one of the calls reached DirectSound or left an error
  // text.
  EXPECT_THAT(sys.lines(), ::testing::IsEmpty());
  EXPECT_STREQ(khost_last_error(), "");
}

// ---- A DirectSound that stays broken ----

TEST_F(Hardening, DeactivationFinishesOnVoicesThatStayLost) {
  activate();
  const ExactData data(50000);
  Sample3D* s = with_exact(data, 16);
  K3D_start_3D_sample(s);
  tick(2);
  // Taken before the deactivation, because afterwards the slot no longer leads to the buffer,
  // while the scripted object can still be asked whether it was released.
  scripted::Buffer& voice = voice_of(s);
  voice.lose();
  // Each Restore fails from here on, so a deactivation that kept trying until the voice was back
  // would never return.
  sys.inject("Restore", ds::DSERR_GENERIC, scripted::always);
  {
    HangGuard guard("deactivation of a lost voice");
    EXPECT_EQ(K3D_activate(p, 0), 0);
  }
  // Giving up on the voice must not cut the rest short: the timers are stopped and the lost buffer
  // is released all the same.
  EXPECT_EQ(khost_timer_count(), 0);
  EXPECT_TRUE(voice.released());
}

// Reports success with a DirectSound object but no primary buffer. The user pointer has to be the
// scripted system, as set in output_user below.
int open_without_primary(void* user, ds::IDirectSound** direct_sound,
                         ds::IDirectSoundBuffer** primary) {
  *direct_sound = static_cast<scripted::System*>(user)->direct_sound();
  *primary = nullptr;
  return 0;
}

TEST_F(Hardening, MissingPrimaryBufferRefusesTheListener) {
  // The fixture's host is shut down first, so that it can be started again with another function
  // for opening its output.
  khost_shutdown();
  KHostOptions o{};
  o.clock = KHOST_CLOCK_VIRTUAL;
  o.open_output = &open_without_primary;
  o.output_user = &sys;
  ASSERT_EQ(khost_startup(&o), 0);
  EXPECT_EQ(K3D_activate(p, 1), K3D_RESULT_NO_DIRECTSOUND);
  EXPECT_STREQ(khost_last_error(), "Failed to create DS3D listener object");
  // The activation failed after DirectSound had been found, so it has to take back what it began:
  // the provider is not active and no timer is left running.
  EXPECT_EQ(rd(p.active), 0u);
  EXPECT_EQ(khost_timer_count(), 0);
  EXPECT_EQ(K3D_3D_rolloff_factor(p), 1.0f);
}

TEST_F(Hardening, SlotsLeftByAnEarlierActivationGetNoVoiceWithoutDirectSound) {
  activate();
  Sample3D* s = allocate();
  // Deactivation releases the voice but leaves the slot in the table, which is what the next
  // activation then finds.
  ASSERT_EQ(K3D_activate(p, 0), 0);
  sys.set_output_available(false);
  khost_set_preference(KSN_PREF_USE_WAVEOUT, 1);
  // The activation is refused, and the entries below are called on a provider that is inactive and
  // has no DirectSound to make voices on.
  ASSERT_EQ(K3D_activate(p, 1), K3D_RESULT_NO_DIRECTSOUND);
  sys.clear_log();
  // The first slot still has its released voice; the second never had one.
  ASSERT_EQ(K3D_allocate_3D_sample_handle(p), s);
  const std::vector<std::uint8_t> data(100, 0x80);
  K3DSampleInfo info{1, data.data(), static_cast<U32>(data.size()), 22050, 8, 1};
  EXPECT_EQ(K3D_set_3D_sample_data(p, s, &info), 0);
  EXPECT_STREQ(khost_last_error(), "Could not create secondary DS buffer");
  // After the failure the slot holds no voice at all, so later calls can't reach the released one
  // through it.
  EXPECT_EQ(rd(s->voice), nullptr);
  EXPECT_EQ(K3D_allocate_3D_sample_handle(p), nullptr);
  // A slot that can't get a voice goes back to the free ones; otherwise each failed try would use
  // up a slot for good.
  EXPECT_EQ(rd(p.slots[1].status), SAMPLE_FREE);
  EXPECT_THAT(sys.lines(), ::testing::IsEmpty());
}

// ---- Unloading and voice records ----

struct UnloadCase {
  // The two flags give three ways to reach the unloading: still active, deactivated, and
  // deactivated with a voice made afterwards, which no deactivation will clean up.
  const char* name;
  bool deactivate_first;
  bool voice_made_inactive;  // a slot allocated and given new data between the two
};

class Unload : public Hardening, public ::testing::WithParamInterface<UnloadCase> {};

TEST_P(Unload, StopsTheTimersAndReleasesEverything) {
  const UnloadCase& c = GetParam();
  activate(providers[0]);
  activate(providers[2]);
  const ExactData data(60000);
  std::vector<Sample3D*> playing;
  for (ProviderState* which : {&providers[0], &providers[2]}) {
    for (int i = 0; i < 3; ++i) {
      auto* s = static_cast<Sample3D*>(K3D_allocate_3D_sample_handle(*which));
      ASSERT_NE(s, nullptr);
      // The first sample of each provider is 8-bit and the other two are 16-bit, so voices of both
      // formats are there to be released.
      K3DSampleInfo info{1, data.bytes.get(), static_cast<U32>(data.size), 22050, i ? 16 : 8, 1};
      ASSERT_EQ(K3D_set_3D_sample_data(*which, s, &info), 1);
      K3D_set_3D_EOS(0, s, [](U32) K3D_STDCALL {});
      K3D_start_3D_sample(s);
      playing.push_back(s);
    }
  }
  tick(3);
  // Two active providers with two timers each; this also shows that the timers were running before
  // the test asks for them to be gone.
  EXPECT_EQ(khost_timer_count(), 4);
  if (c.deactivate_first) {
    ASSERT_EQ(K3D_activate(providers[0], 0), 0);
  }
  if (c.voice_made_inactive) {
    auto* s = static_cast<Sample3D*>(K3D_allocate_3D_sample_handle(providers[0]));
    ASSERT_NE(s, nullptr);
    // Slot 0 holds 8-bit data: 16-bit data needs a new voice.
    K3DSampleInfo info{1, data.bytes.get(), static_cast<U32>(data.size), 22050, 16, 1};
    ASSERT_EQ(K3D_set_3D_sample_data(providers[0], s, &info), 1);
    K3D_start_3D_sample(s);
  }

  // Goes through all providers, also those never activated or already deactivated: unloading must
  // do no harm where there is nothing left to release.
  for (ProviderState& each : providers) provider_unload(each);
  EXPECT_EQ(khost_timer_count(), 0);
  // A timer that was taken off the count but still fired would raise this number during the ten
  // ticks that follow.
  const std::uint64_t callbacks = khost_timer_callbacks();
  tick(10);
  EXPECT_EQ(khost_timer_callbacks(), callbacks);
  for (ProviderState& each : providers) {
    EXPECT_EQ(rd(each.active), 0u);
    EXPECT_EQ(each.voice_list, nullptr);
    // The slots outlive the unloading, since they are part of the provider state, so their voice
    // pointers have to be cleared along with the records.
    for (const Sample3D& s : each.slots) EXPECT_EQ(rd(s.voice), nullptr);
  }
  EXPECT_EQ(khost_blocks_outstanding(), 0);
  EXPECT_THAT(sys.leaks(), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Table, Unload,
                         ::testing::Values(UnloadCase{"Active", false, false},
                                           UnloadCase{"Deactivated", true, false},
                                           UnloadCase{"VoiceMadeWhileInactive", true, true}),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST_F(Hardening, VoiceMadeWhileInactiveIsReleasedByTheNextActivation) {
  activate();
  Sample3D* s = allocate();
  ASSERT_EQ(K3D_activate(p, 0), 0);
  ASSERT_EQ(K3D_allocate_3D_sample_handle(p), s);
  const std::vector<std::uint8_t> data(100, 0x80);
  K3DSampleInfo info{1, data.data(), static_cast<U32>(data.size()), 22050, 8, 1};
  // The slot's first voice went with the deactivation, so this call makes a record that belongs to
  // no activation. It must not be lost when the next one begins.
  ASSERT_EQ(K3D_set_3D_sample_data(p, s, &info), 1);
  activate();
  for (scripted::Buffer* b : sys.buffers()) EXPECT_TRUE(b->released()) << b->name();
  // With no voice made since, the block count of 0 shows that the record itself was freed and not
  // just its buffer released.
  EXPECT_EQ(khost_blocks_outstanding(), 0);
  EXPECT_EQ(p.voice_list, nullptr);
}

// After deactivation the provider keeps the host's DirectSound object, but the host may close
// its output meanwhile, and the object with it: a voice made while inactive is made only on
// the object the host has at that moment.
TEST_F(Hardening, WhileInactiveVoicesAreMadeOnlyOnTheOutputTheHostStillHas) {
  activate();
  Sample3D* kept = allocate();
  ASSERT_EQ(K3D_activate(p, 0), 0);
  const std::vector<std::uint8_t> data(100, 0x80);
  K3DSampleInfo eight_bit{1, data.data(), static_cast<U32>(data.size()), 22050, 8, 1};

  // The output stays open: a new voice on the host's object, as before.
  ASSERT_EQ(K3D_allocate_3D_sample_handle(p), kept);
  // The second slot never had a voice, so handing it out has to make one, which works because the
  // host's output is still open.
  EXPECT_EQ(K3D_allocate_3D_sample_handle(p), &p.slots[1]);
  EXPECT_EQ(sys.count("ds.CreateSoundBuffer"), 3u);  // probe, first voice, this one

  // From here the host's DirectSound object is closed, and the provider's remembered pointer to it
  // must not be used for any call.
  KSN_digital_handle_release(0);
  ASSERT_FALSE(sys.output_open());
  sys.clear_log();
  khost_clear_error();
  EXPECT_EQ(K3D_allocate_3D_sample_handle(p), nullptr);
  EXPECT_STREQ(khost_last_error(), "Could not create secondary DS buffer");
  EXPECT_EQ(rd(p.slots[2].status), SAMPLE_FREE);
  khost_clear_error();
  // The kept slot fails in the same way as a new one: data for it needs a voice, and there is no
  // output to make it on.
  EXPECT_EQ(K3D_set_3D_sample_data(p, kept, &eight_bit), 0);
  EXPECT_STREQ(khost_last_error(), "Could not create secondary DS buffer");
  EXPECT_EQ(rd(kept->voice), nullptr);
  K3D_set_3D_speaker_type(p, K3D_SPEAKER_HEADPHONES);
  // The speaker type is not taken over while the output is closed, so the getter goes on answering
  // with stereo.
  EXPECT_EQ(K3D_3D_speaker_type(p), K3D_SPEAKER_STEREO);
  // Covers the allocation, the new data and the speaker type together: none of them made a call on
  // the closed object.
  EXPECT_TRUE(sys.lines().empty()) << sys.log_text();

  // Once the host has its output again, voices are made on it.
  KSN_digital_handle_reacquire(0);
  EXPECT_EQ(K3D_set_3D_sample_data(p, kept, &eight_bit), 1);
  EXPECT_NE(rd(kept->voice), nullptr);
  // The slot whose allocation failed above is handed out now, so the failure did not use it up.
  EXPECT_EQ(K3D_allocate_3D_sample_handle(p), &p.slots[2]);
  activate();
  for (scripted::Buffer* b : sys.buffers()) EXPECT_TRUE(b->released()) << b->name();
}

TEST_F(Hardening, NoSlotPointsAtAFreedRecordThroughFormatChangesAndReactivation) {
  activate();
  const std::vector<std::uint8_t> data(2000, 0x80);
  // A fixed seed with an engine that the standard defines exactly: each run draws the same
  // numbers, so a failure at some round can be repeated.
  std::minstd_rand rng(7);
  // Released handles stay in this list and a slot handed out again is entered twice, so later
  // rounds also call the entries with handles of free slots.
  std::vector<Sample3D*> handles;
  for (int round = 0; round < 400; ++round) {
    // Eight outcomes for seven actions: 2 and 3 both give new data, which makes the step that
    // replaces voices twice as likely as the others.
    const unsigned action = rng() % 8;
    const char* what = "";
    switch (action) {
      case 0:
        what = "allocate";
        if (auto* s = static_cast<Sample3D*>(K3D_allocate_3D_sample_handle(p)))
          handles.push_back(s);
        break;
      case 1:
        what = "release";
        if (!handles.empty()) K3D_release_3D_sample_handle(handles[rng() % handles.size()]);
        break;
      case 2:
      case 3: {
        what = "new data";
        if (handles.empty()) break;
        // One call in four finds that DirectSound refuses the buffer, and one in eight that the
        // host refuses the memory; both can happen in the same round. The result is not checked,
        // as a refusal is fine as long as the records stay consistent.
        if (rng() % 4 == 0) sys.inject("ds.CreateSoundBuffer", ds::DSERR_OUTOFMEMORY);
        if (rng() % 8 == 0) khost_fail_allocation(1);
        K3DSampleInfo info{1,     data.data(),        static_cast<U32>(data.size()),
                           22050, rng() % 2 ? 8 : 16, 1};
        Sample3D* s = handles[rng() % handles.size()];
        K3D_set_3D_sample_data(p, s, &info);
        K3D_start_3D_sample(s);
        // An injected failure that the call did not use up must not hit a later round, where the
        // action would no longer explain it.
        sys.clear_injections();
        khost_fail_allocation(0);
        break;
      }
      case 4:
        what = "ticks";
        tick(3);
        break;
      case 5:
        what = "deactivation";
        K3D_activate(p, 0);
        break;
      case 6:
        what = "activation";
        // Only an inactive provider is activated, while the deactivation above may also come when
        // the provider is already inactive.
        if (!rd(p.active)) activate();
        break;
      default:
        what = "end";
        if (!handles.empty()) K3D_end_3D_sample(handles[rng() % handles.size()]);
        break;
    }
    // Run after each round, whatever it did, so a stray pointer or lost record is reported with
    // the action that caused it. The first failure ends the test, since the damage would show up
    // again in each later round.
    expect_no_dangling_voice(what);
    if (HasFailure()) return;
  }
}

}  // namespace
