// The log an application's user turns on with K3D_LOG and K3D_LOGFILE: one warn line for each
// kind of call the module ignores or refuses, the activation banner, and the trace level.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <unistd.h>

#include "module_fixture.h"

namespace {

using ::testing::HasSubstr;

// The module reads its variables from the process's environment when it is loaded.
void set_variable(const char* name, const std::string& value) {
#if defined(_WIN32)
  _putenv((std::string(name) + "=" + value).c_str());
#else
  // The final 1 overwrites a value already in the environment, so a setting in the developer's own
  // shell cannot change what a test loads with.
  setenv(name, value.c_str(), 1);
#endif
}
void clear_variable(const char* name) {
#if defined(_WIN32)
  // On Windows, giving _putenv an empty value removes the variable, which matches unsetenv on the
  // other branch.
  _putenv((std::string(name) + "=").c_str());
#else
  unsetenv(name);
#endif
}

// The system's number for this thread, as the log names it.
#if defined(_WIN32)
extern "C" __declspec(dllimport) unsigned long __stdcall GetCurrentThreadId(void);
unsigned long thread_number() { return GetCurrentThreadId(); }
#else
unsigned long thread_number() { return static_cast<unsigned long>(gettid()); }
#endif

// Loads the module late: a test picks its log level through load_with, then reads the log file
// back through lines. The file and the variables belong to one test and go away in TearDown.
class LogTest : public ModuleTest {
 public:
  // The provoke functions of the warn cases are not members of the fixture, so they need this
  // public way to the protected voice().
  scripted::Buffer& voice_of(H3DSAMPLE s) { return voice(s); }

 protected:
  void load_with(const char* level) {
    // The process id keeps test processes running side by side out of each other's file. Tests
    // within one process share the name, so a leftover file is removed first; the tests count
    // lines and must start from none.
    path_ = ::testing::TempDir() + "k3d-log-" + std::to_string(getpid()) + ".txt";
    std::remove(path_.c_str());
    set_variable("K3D_LOG", level);
    set_variable("K3D_LOGFILE", path_);
    // Must come after both variables are set, because the module reads them while this call loads
    // it.
    ModuleTest::SetUp();
  }
  // Empty on purpose: the base version would load the module before the test body has set a level.
  // A test here must call load_with or ModuleTest::SetUp itself before it uses api.
  void SetUp() override {}
  // What the test provokes on purpose: a rate DirectSound refuses, and the banner asking the
  // scripted primary buffer for its format, which it does not tell.
  void TearDown() override {
    // Matched as parts of the error text by ModuleTest::TearDown, so they must be set before that
    // call.
    tolerated_errors = {"primary.GetFormat", "SetFrequency(99)"};
    // Unloads the module first; the variables and the log file are dropped only afterwards.
    ModuleTest::TearDown();
    clear_variable("K3D_LOG");
    clear_variable("K3D_LOGFILE");
    std::remove(path_.c_str());
  }
  // Returns the log lines that contain the given text, in file order. The empty default matches
  // every line, and a file that was never created gives an empty list, which lets a test expect
  // zero lines.
  std::vector<std::string> lines(const std::string& containing = "") const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);)
      if (l.find(containing) != std::string::npos) out.push_back(l);
    return out;
  }
  // The whole log as one string, shown when an expectation fails.
  std::string text() const {
    std::ostringstream s;
    for (const std::string& l : lines()) s << l << "\n";
    return s.str();
  }
  std::string path_;
};

// One way to make the module warn. provoke must cause exactly one new warn line and give back what
// it allocated or activated, since teardown checks for leftovers; line is a part of the expected
// text, not the whole of it.
struct WarnCase {
  const char* name;
  std::function<void(LogTest&, scripted::System&, K3DClient*)> provoke;
  const char* line;  // what the one warn line says
};

class WarnLines : public LogTest, public ::testing::WithParamInterface<WarnCase> {};

TEST_P(WarnLines, OneLineSaysWhy) {
  load_with("warn");
  // The array becomes a pointer to its first client, so a case can also reach another provider, as
  // a[2].
  K3DClient* api_ = api;
  ASSERT_EQ(api_[0].activate(1), 0);
  // Counted after activation, so a warning from loading or activating is not charged to the case.
  const std::size_t before = lines(" warn ").size();
  GetParam().provoke(*this, sys, api_);
  const std::vector<std::string> warns = lines(" warn ");
  // Stops the test on a mismatch; otherwise back() below could be called on an empty list.
  ASSERT_EQ(warns.size(), before + 1) << text();
  EXPECT_THAT(warns.back(), HasSubstr(GetParam().line)) << text();
  // "k3d th <thread> <ms> ms warn  <provider>: <entry>: <why>"
  EXPECT_THAT(warns.back(),
              ::testing::StartsWith("k3d th " + std::to_string(thread_number()) + " "));
  // Two spaces follow "warn" because the level is padded to five characters, the width of "error"
  // and "trace".
  EXPECT_THAT(warns.back(), HasSubstr(" ms warn  "));
  api_[0].activate(0);
}

std::vector<std::uint8_t> some_pcm() { return std::vector<std::uint8_t>(4096, 1); }

// Expected texts that reach a handle or buffer address stop at "0x", since the address differs
// from run to run.
const WarnCase warn_cases[] = {
    {"ForeignHandle",
     [](LogTest&, scripted::System&, K3DClient* a) {
       // A real address that no provider handed out as a sample.
       static int not_a_sample;
       a[0].set_volume(&not_a_sample, 0.5f);
     },
     "Pan and Volume: K3D_set_3D_sample_volume: handle 0x"},
    {"AnotherProvidersSample",
     [](LogTest&, scripted::System&, K3DClient* a) {
       ASSERT_EQ(a[2].activate(1), 0);
       H3DSAMPLE s = a[2].allocate();
       const auto data = some_pcm();
       // The fields are format, data, length, rate, bits and channels, in the order the refusal
       // messages print them.
       const K3DSampleInfo info{1, data.data(), 4096, 22050, 16, 1};
       EXPECT_EQ(a[0].set_data(s, &info), 0);
       a[2].release(s);
       a[2].activate(0);
     },
     "K3D_set_3D_sample_data: handle 0x"},
    {"RateOutsideDirectSound",
     [](LogTest&, scripted::System&, K3DClient* a) {
       H3DSAMPLE s = a[0].allocate();
       // One below the lower limit of 100. The value still reaches the scripted buffer, which is
       // why TearDown tolerates SetFrequency(99).
       a[0].set_playback_rate(s, 99);
       a[0].release(s);
     },
     "K3D_set_3D_sample_playback_rate: rate 99 Hz is outside DirectSound's 100..100000 Hz"},
    {"DescriptorRefused",
     [](LogTest&, scripted::System&, K3DClient* a) {
       H3DSAMPLE s = a[0].allocate();
       const auto data = some_pcm();
       const K3DSampleInfo info{1, data.data(), 4096, 22050, 12, 1};
       EXPECT_EQ(a[0].set_data(s, &info), 0);
       a[0].release(s);
     },
     "K3D_set_3D_sample_data: descriptor refused: Not 8- or 16-bit data (format 1, data 0x"},
    {"NullDataWithALengthRefused",
     [](LogTest&, scripted::System&, K3DClient* a) {
       H3DSAMPLE s = a[0].allocate();
       const K3DSampleInfo info{1, nullptr, 4096, 22050, 16, 1};
       // It used to be taken, and the sample never played.
       EXPECT_EQ(a[0].set_data(s, &info), 0);
       EXPECT_STREQ(khost_last_error(), "Null data with a nonzero length");
       a[0].release(s);
     },
     "K3D_set_3D_sample_data: descriptor refused: Null data with a nonzero length (format 1, "
     "data 0x0, length 4096, rate 22050, bits 16, channels 1)"},
    {"StartWithoutData",
     [](LogTest&, scripted::System&, K3DClient* a) {
       H3DSAMPLE s = a[0].allocate();
       a[0].start(s);
       a[0].release(s);
     },
     "has no data (set-data has not given it any): nothing plays"},
    {"ReleasedSample",
     [](LogTest&, scripted::System&, K3DClient* a) {
       H3DSAMPLE s = a[0].allocate();
       a[0].release(s);
       a[0].set_volume(s, 0.5f);
     },
     "K3D_set_3D_sample_volume: sample 0x"},
    {"ReleasedSampleMoved",
     [](LogTest&, scripted::System&, K3DClient* a) {
       H3DSAMPLE s = a[0].allocate();
       a[0].release(s);
       // Checks the end of the message, where the case before checks its beginning.
       a[0].set_position(s, 1.0f, 2.0f, 3.0f);
     },
     "is released (not allocated now): the handle is used after its release"},
    {"AnotherProvidersSampleThroughASharedEntry",
     [](LogTest&, scripted::System&, K3DClient* a) {
       ASSERT_EQ(a[2].activate(1), 0);
       H3DSAMPLE s = a[2].allocate();
       // Unlike set_data above, which refuses another provider's sample, this entry warns and
       // still acts on it.
       a[0].set_volume(s, 0.5f);
       a[2].release(s);
       a[2].activate(0);
     },
     "is a sample of DirectSound3D 7+ Software - Full HRTF, not of this provider: the call goes "
     "to that sample"},
    {"NanPosition",
     [](LogTest&, scripted::System&, K3DClient* a) {
       H3DSAMPLE s = a[0].allocate();
       a[0].set_position(s, NAN, 0.0f, 1.5f);
       a[0].release(s);
     },
     "K3D_set_3D_position: position (nan, 0, 1.5) has a NaN: DirectSound is given it as it is"},
    {"NanListenerVelocity",
     [](LogTest&, scripted::System&, K3DClient* a) {
       a[0].set_velocity(a[0].open_listener(), 1.0f, NAN, 0.0f, 2.0f);
     },
     "K3D_set_3D_velocity: velocity (1, nan, 0, 2) has a NaN"},
    {"ListenerPassedAsASample",
     [](LogTest&, scripted::System&, K3DClient* a) { a[0].set_volume(a[0].open_listener(), 0.5f); },
     "is the listener, not a sample: the call is ignored"},
    {"ContentChangedSinceSetData",
     [](LogTest&, scripted::System&, K3DClient* a) {
       static std::vector<std::uint8_t> data;
       data = some_pcm();
       H3DSAMPLE s = a[0].allocate();
       const K3DSampleInfo info{1, data.data(), 4096, 22050, 16, 1};
       ASSERT_EQ(a[0].set_data(s, &info), 1);
       a[0].start(s);
       // The first start finds the data as set_data saw it and stays quiet. Changing one byte from
       // 1 to 9 makes the second start warn, so the case still yields one line.
       data[7] = 9;
       a[0].start(s);
       a[0].release(s);
     },
     "changed since set-data (fnv1a "},
    {"DirectSoundFailsAndNoVoice",
     [](LogTest&, scripted::System& sys, K3DClient* a) {
       sys.inject("ds.CreateSoundBuffer", ds::DSERR_OUTOFMEMORY);
       EXPECT_EQ(a[0].allocate(), nullptr);
     },
     "voice: DirectSound CreateSoundBuffer failed with 0x8007000e (DSERR_OUTOFMEMORY): the "
     "sample gets no voice"},
    {"NoMemoryForAVoice",
     [](LogTest&, scripted::System&, K3DClient* a) {
       khost_fail_allocation(1);
       EXPECT_EQ(a[0].allocate(), nullptr);
     },
     "voice: the host gave no memory for a voice record: the sample gets no voice"},
    {"LostBufferRestored",
     [](LogTest& t, scripted::System&, K3DClient* a) {
       H3DSAMPLE s = a[0].allocate();
       const auto data = some_pcm();
       const K3DSampleInfo info{1, data.data(), 4096, 22050, 16, 1};
       ASSERT_EQ(a[0].set_data(s, &info), 1);
       // The buffer is lost after the data is set and before the start, so start is the call that
       // meets the loss.
       t.voice_of(s).lose();
       a[0].start(s);
       a[0].release(s);
     },
     "DirectSound: buffer 0x"},
    {"EverySampleTaken",
     [](LogTest&, scripted::System&, K3DClient* a) {
       std::vector<H3DSAMPLE> all;
       // Takes all 64 slots, so the next allocate is the one refused. All are released afterwards.
       for (int i = 0; i < 64; ++i) all.push_back(a[0].allocate());
       EXPECT_EQ(a[0].allocate(), nullptr);
       for (H3DSAMPLE s : all) a[0].release(s);
     },
     "K3D_allocate_3D_sample_handle: all 64 samples are taken"},
    {"AlreadyActive",
     [](LogTest&, scripted::System&, K3DClient* a) { EXPECT_EQ(a[0].activate(1), 2); },
     "K3D_activate: already active: refused"},
};

// The case name becomes part of the test name, so it must be unique and hold only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Kinds, WarnLines, ::testing::ValuesIn(warn_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(LogTest, BannerSaysHrtfAnsweredWithPlainPanning) {
  load_with("info");
  // Set after loading and before activation, which is when the module asks for the algorithm.
  sys.on_create_with_algorithm(ds::DS3DALG_HRTF_LIGHT, ds::DS_NO_VIRTUALIZATION);
  EXPECT_EQ(api[1].activate(1), 8);
  // The banner is written even though this activation returned 8 and not 0.
  const auto banner = lines("info  DirectSound3D 7+ Software - Light HRTF: K3D_activate: ");
  ASSERT_EQ(banner.size(), 1u) << text();
  EXPECT_THAT(banner[0], HasSubstr("3D algorithm asked: light HRTF; DirectSound answered "
                                   "DS_NO_VIRTUALIZATION: it would give plain panning, not HRTF"));
  EXPECT_THAT(banner[0], HasSubstr("32 slots"));

  ASSERT_EQ(api[0].activate(1), 0);
  const auto pan = lines("info  DirectSound3D 7+ Software - Pan and Volume: K3D_activate: ");
  ASSERT_EQ(pan.size(), 1u) << text();
  EXPECT_THAT(pan[0], HasSubstr("asked: plain panning; DirectSound renders it (DS_OK); speakers "));
  EXPECT_THAT(pan[0], HasSubstr("64 slots"));
  api[0].activate(0);
}

TEST_F(LogTest, TraceLevelTellsEveryCallWithArgumentsAndResult) {
  load_with("trace");
  ASSERT_EQ(api[0].activate(1), 0);
  H3DSAMPLE s = api[0].allocate();
  api[0].set_position(s, 1.5f, 0.0f, -2.0f);
  // Starts at 0, so the 1.5 expected in the trace can only be the value the entry wrote: the line
  // is made after the call, and shows what the pointer holds rather than its address.
  float x = 0;
  api[0].position(s, &x, nullptr, nullptr);
  api[0].release(s);
  api[0].activate(0);
  // Two activate calls, allocate, set_position, position and release make six.
  EXPECT_EQ(lines("trace ").size(), 6u) << text();
  // An entry without arguments: nothing between the brackets, not what the stack held.
  EXPECT_EQ(lines(": K3D_allocate_3D_sample_handle: () = \"0x").size(), 1u) << text();
  // The argument is part of the text, so the deactivation, traced with (0), is not counted.
  EXPECT_EQ(lines(": K3D_activate: (1) = 0").size(), 1u) << text();
  EXPECT_EQ(lines(": K3D_set_3D_position: (\"0x").size(), 1u) << text();
  EXPECT_EQ(lines("\",1.5,0,-2) = null").size(), 1u) << text();
  EXPECT_EQ(lines("\",1.5,null,null) = null").size(), 1u) << text();
}

// A trace asked for and not taken is said even with the log off: the user would otherwise
// look for a file that never comes.
TEST_F(LogTest, ATraceThatCannotBeWrittenIsSaidWithTheLogOff) {
#if defined(_WIN32)
  GTEST_SKIP() << "without K3D_LOGFILE the log goes to the debugger there, not standard error";
#endif
  // load_with is not used, so K3D_LOG stays unset; path_ only gives TearDown a name to remove.
  path_ = ::testing::TempDir() + "k3d-log-unused.txt";
  // The folder does not exist, so opening the file fails. The expected message quotes the value as
  // it was set, with %p not filled in.
  set_variable("K3D_TRACE", "/nonexistent-folder/trace-%p.jsonl");
  ::testing::internal::CaptureStderr();
  ModuleTest::SetUp();
  const std::string said = ::testing::internal::GetCapturedStderr();
  // TearDown does not clear this variable, so it is cleared here, before an expectation can fail,
  // to keep it from later tests.
  clear_variable("K3D_TRACE");
  EXPECT_THAT(said, HasSubstr("error -: trace: cannot write "
                              "K3D_TRACE=/nonexistent-folder/trace-%p.jsonl: No such file or "
                              "directory; no trace is taken"));
}

TEST_F(LogTest, UnknownLevelWarnsOnceAndLogsWarnings) {
  load_with("loud");
  EXPECT_EQ(lines("K3D_LOG=loud is not one of error, warn, info, trace").size(), 1u) << text();
  static int not_a_sample;
  // Shows that the unknown level fell back to logging warnings.
  api[0].set_volume(&not_a_sample, 0.5f);
  EXPECT_EQ(lines("handle 0x").size(), 1u) << text();
}

// OpenAL Soft's numbers: 0 nothing, 1 errors, 2 warnings too, 3 everything.
struct NumberedLevel {
  const char* value;
  // Which kinds of line must appear at this level: warnings, the activation banner, and traced
  // calls.
  bool warns, banner, calls;
};

class NumberedLevels : public LogTest, public ::testing::WithParamInterface<NumberedLevel> {};

TEST_P(NumberedLevels, AsOpenAlSoftCountsThem) {
  load_with(GetParam().value);
  ASSERT_EQ(api[0].activate(1), 0);
  static int not_a_sample;
  api[0].set_volume(&not_a_sample, 0.5f);
  api[0].activate(0);
  EXPECT_EQ(lines(" warn  ").size(), GetParam().warns ? 1u : 0u) << text();
  EXPECT_EQ(lines(" info  DirectSound3D").size(), GetParam().banner ? 1u : 0u) << text();
  // The three calls are activate(1), set_volume and activate(0).
  EXPECT_EQ(lines(" trace ").size(), GetParam().calls ? 3u : 0u) << text();
  // A number is an accepted level, so there is no complaint like the one for "loud".
  EXPECT_EQ(lines("K3D_LOG=").size(), 0u) << text();
}

INSTANTIATE_TEST_SUITE_P(ZeroToThree, NumberedLevels,
                         ::testing::Values(NumberedLevel{"0", false, false, false},
                                           NumberedLevel{"1", false, false, false},
                                           NumberedLevel{"2", true, false, false},
                                           NumberedLevel{"3", true, true, true}),
                         [](const auto& param_info) {
                           // Gives names such as level0, as a test name should say more than a
                           // bare digit.
                           return std::string("level") + param_info.param.value;
                         });

}  // namespace
