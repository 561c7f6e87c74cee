// The two HRTF algorithms: each on its own data set, both placing a sound at the side by
// interaural delay and level, deterministic, and deaf to stray data sets and to a user's
// OpenAL configuration; without the sets they pan; idle devices are not mixed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "dsound/openal/mhr.h"
#include "tests/dsound/openal/render_support.h"
#include "tests/dsound/openal/power_density.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using aldsound::Options;
using rt::Ref;
using rt::Scene;
using rt::Signal;

constexpr int kLeft = 0;
constexpr int kRight = 1;

// A playing 3D buffer of looping white noise (a tone's delay is ambiguous by its period).
Scene::Voice noise(Scene& scene, const ds::GUID& algorithm, unsigned seed = 7,
                   unsigned rate = 48000) {
  Scene::Voice v;
  ds::WAVEFORMATEX format = rt::pcm_mono(rate, 16);
  const ds::DSBUFFERDESC desc = rt::buffer_desc(rt::kFlags3D, rt::kBufferBytes, &format, algorithm);
  EXPECT_EQ(scene.renderer.direct_sound()->CreateSoundBuffer(&desc, v.buffer.out(), nullptr),
            ds::DS_OK);
  if (!v.buffer) return v;
  EXPECT_EQ(v.buffer->QueryInterface(ds::IID_IDirectSound3DBuffer, v.b3d.out_void()), ds::DS_OK);
  void* p1 = nullptr;
  void* p2 = nullptr;
  DWORD n1 = 0, n2 = 0;
  EXPECT_EQ(v.buffer->Lock(0, rt::kBufferBytes, &p1, &n1, &p2, &n2, 0), ds::DS_OK);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> sample(-12000, 12000);
  for (DWORD i = 0; i < n1 / 2; ++i)
    static_cast<std::int16_t*>(p1)[i] = static_cast<std::int16_t>(sample(rng));
  EXPECT_EQ(v.buffer->Unlock(p1, n1, p2, n2), ds::DS_OK);
  EXPECT_EQ(v.buffer->Play(0, 0, ds::DSBPLAY_LOOPING), ds::DS_OK);
  return v;
}

// How far the right ear lags the left, in ms (negative: the right ear leads), from the peak
// of their cross-correlation within 1.5 ms, refined between samples.
double interaural_delay_ms(const Signal& s) {
  const auto n = static_cast<long>(s.frames());
  const long reach = static_cast<long>(s.rate) * 3 / 2000;
  auto correlation = [&](long lag) {
    double sum = 0;
    for (long i = reach; i < n - reach; ++i)
      sum += static_cast<double>(s.samples[static_cast<std::size_t>(2 * i)]) *
             s.samples[static_cast<std::size_t>(2 * (i + lag) + 1)];
    return sum;
  };
  long best = 0;
  double peak = correlation(0);
  for (long lag = -reach; lag <= reach; ++lag) {
    const double c = correlation(lag);
    if (c > peak) {
      peak = c;
      best = lag;
    }
  }
  const double before = correlation(best - 1), after = correlation(best + 1);
  const double curve = before - 2 * peak + after;
  const double fraction = curve < 0 ? 0.5 * (before - after) / curve : 0.0;
  return (static_cast<double>(best) + fraction) * 1000.0 / s.rate;
}

struct Algorithm {
  const char* name;
  const ds::GUID* guid;
  const char* data_set;
};
const Algorithm kLight{"light", &ds::DS3DALG_HRTF_LIGHT, "kvrdx7-light-48000"};
const Algorithm kFull{"full", &ds::DS3DALG_HRTF_FULL, "kvrdx7-full-48000"};

// ---- Which data set ---------------------------------------------------------------------------

TEST(HrtfDataSets, EachAlgorithmAsksForItsOwnAtTheNearestRateWithTables) {
  for (auto [rate, tables] :
       {std::pair{44100u, 44100u}, {48000u, 48000u}, {22050u, 44100u}, {96000u, 48000u}}) {
    SCOPED_TRACE(rate);
    Options options;
    options.sample_rate = rate;
    aldsound::Renderer renderer(options);
    const std::string r = std::to_string(tables);
    EXPECT_EQ(renderer.hrtf_data_set(ds::DS3DALG_HRTF_LIGHT), "kvrdx7-light-" + r);
    EXPECT_EQ(renderer.hrtf_data_set(ds::DS3DALG_HRTF_FULL), "kvrdx7-full-" + r);
    EXPECT_EQ(renderer.hrtf_data_set(ds::DS3DALG_NO_VIRTUALIZATION), "");
  }
}

TEST(HrtfDataSets, LightIsTheFullSetCutShorterWithTheSameDelays) {
  const std::string folder = aldsound::hrtf_data_folder();
  const auto full = aldsound::mhr::read_file(folder + "/kvrdx7-full-48000.mhr");
  const auto light = aldsound::mhr::read_file(folder + "/kvrdx7-light-48000.mhr");
  EXPECT_EQ(full.taps, 32u);
  EXPECT_LT(light.taps, full.taps);
  EXPECT_EQ(light.responses(), full.responses());
  EXPECT_EQ(light.delays, full.delays);
}

// ---- Placing a sound at the side --------------------------------------------------------------

struct SideCase {
  const char* name;
  Algorithm algorithm;
  float x;
  int near_ear;
};

class HrtfSide : public testing::TestWithParam<SideCase> {};

TEST_P(HrtfSide, NearEarHearsItFirstAndLouder) {
  const SideCase& c = GetParam();
  Scene scene;
  auto voice = noise(scene, *c.algorithm.guid);
  ASSERT_TRUE(voice.b3d);
  voice.b3d->SetPosition(c.x, 0, 0, ds::DS3D_IMMEDIATE);
  const Signal s = scene.settle_and_measure();
  // Positive: the right ear lags, so the left is ahead.
  const double lead_ms = c.near_ear == kLeft ? interaural_delay_ms(s) : -interaural_delay_ms(s);
  EXPECT_GE(lead_ms, 0.2);
  EXPECT_LE(lead_ms, 0.9);
  const int far_ear = 1 - c.near_ear;
  EXPECT_GT(s.level_db(c.near_ear), -40.0);
  EXPECT_GE(s.level_db(c.near_ear) - s.level_db(far_ear), 6.0);
}

INSTANTIATE_TEST_SUITE_P(Placement, HrtfSide,
                         testing::Values(SideCase{"light_left", kLight, -5, kLeft},
                                         SideCase{"light_right", kLight, 5, kRight},
                                         SideCase{"full_left", kFull, -5, kLeft},
                                         SideCase{"full_right", kFull, 5, kRight}),
                         rt::CaseName());

TEST(HrtfLight, KeepsTheFullSetsDelayAndLevelDifferenceAtEachAzimuth) {
  // What the light set is cut for: at each azimuth on the left, the ears' delay within
  // 0.05 ms and their level difference within 1 dB of the full set's.
  for (int degrees = 15; degrees <= 165; degrees += 30) {
    SCOPED_TRACE(degrees);
    const double a = degrees * std::numbers::pi / 180;
    double itd[2], ild[2];
    for (int i = 0; i < 2; ++i) {
      Scene scene;
      auto voice = noise(scene, *(i == 0 ? kLight : kFull).guid);
      voice.b3d->SetPosition(static_cast<float>(-3 * std::sin(a)), 0,
                             static_cast<float>(3 * std::cos(a)), ds::DS3D_IMMEDIATE);
      const Signal s = scene.settle_and_measure();
      itd[i] = interaural_delay_ms(s);
      ild[i] = s.level_db(kLeft) - s.level_db(kRight);
    }
    EXPECT_NEAR(itd[0], itd[1], 0.05);
    EXPECT_NEAR(ild[0], ild[1], 1.0);
  }
}

// ---- Resampling ---------------------------------------------------------------------------------

TEST(HrtfResampling, SourcesAreBandLimitedLightWithTheCheaperSinc) {
  // A 22050 Hz noise source ahead, at 48000 Hz: what is heard above its band is images.
  // OpenAL Soft's linear resampler leaves them as little as 6 dB down, its 12-tap sinc
  // (Light's) at least 41, the 24-tap one (Full's) at least 59.
  struct Case {
    const ds::GUID* algorithm;
    double images_below_db;
  };
  for (const Case& c : {Case{kLight.guid, 38.0}, Case{kFull.guid, 56.0}}) {
    SCOPED_TRACE(c.images_below_db);
    Scene scene;
    auto voice = noise(scene, *c.algorithm, 3, 22050);
    ASSERT_TRUE(voice.b3d);
    voice.b3d->SetPosition(0, 0, 1, ds::DS3D_IMMEDIATE);
    const Signal out = scene.settle_and_measure(48000 * 3 / 2);
    const rt::Spectrum heard(out.samples, 2, kLeft, 48000);
    const double band = heard.band_db(500, 8000);
    for (double hz = 12000; hz < 23800; hz += 400)
      EXPECT_LT(heard.band_db(hz, hz + 400) - band, -c.images_below_db)
          << "image at " << hz << " Hz";
  }
}

// ---- Deterministic, and each its own ------------------------------------------------------------

// A noise source passing from left to right in front of the listener, and a tone ahead.
std::vector<float> render_passing(const ds::GUID& algorithm) {
  Scene scene;
  auto passing = noise(scene, algorithm, 11);
  auto ahead = scene.tone(440, algorithm);
  ahead.b3d->SetPosition(0, 0, 3, ds::DS3D_IMMEDIATE);
  std::vector<float> out;
  for (int block = 0; block < 12; ++block) {
    passing.b3d->SetPosition(-6.0f + block, 0, 2, ds::DS3D_IMMEDIATE);
    const Signal s = scene.render(960);
    out.insert(out.end(), s.samples.begin(), s.samples.end());
  }
  return out;
}

double difference_db(const std::vector<float>& a, const std::vector<float>& b) {
  double diff = 0, ref = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff += (static_cast<double>(a[i]) - b[i]) * (static_cast<double>(a[i]) - b[i]);
    ref += static_cast<double>(a[i]) * a[i];
  }
  return 10 * std::log10(diff / ref);
}

TEST(HrtfRenders, EachIsTheSameTwiceAndLightIsNotFull) {
  const std::vector<float> light = render_passing(ds::DS3DALG_HRTF_LIGHT);
  const std::vector<float> full = render_passing(ds::DS3DALG_HRTF_FULL);
  EXPECT_EQ(render_passing(ds::DS3DALG_HRTF_LIGHT), light);
  EXPECT_EQ(render_passing(ds::DS3DALG_HRTF_FULL), full);
  ASSERT_EQ(light.size(), full.size());
  // Not rounding: another filter altogether (the same one would be below -100 dB).
  EXPECT_GT(difference_db(full, light), -40.0);
}

// ---- Idle devices -------------------------------------------------------------------------------

TEST(HrtfDevices, OnlyDevicesWithSomethingPlayingAreMixed) {
  Scene scene;
  auto pan = scene.tone(500);
  auto light = noise(scene, ds::DS3DALG_HRTF_LIGHT);
  auto full = noise(scene, ds::DS3DALG_HRTF_FULL);
  scene.render(480);
  EXPECT_EQ(scene.renderer.devices_mixed(), 3);
  full.buffer->Stop();
  scene.render(480);
  EXPECT_EQ(scene.renderer.devices_mixed(), 2);
  pan.buffer->Stop();
  scene.render(480);
  EXPECT_EQ(scene.renderer.devices_mixed(), 1);
  light.buffer->Stop();
  const Signal silent = scene.render(480);
  EXPECT_EQ(scene.renderer.devices_mixed(), 0);
  EXPECT_EQ(silent.level_db(kLeft), -300.0);
  // Played again, the HRTF buffer is heard again from where it stopped.
  light.buffer->Play(0, 0, ds::DSBPLAY_LOOPING);
  EXPECT_GT(scene.render(960).level_db(kLeft), -40.0);
  EXPECT_EQ(scene.renderer.devices_mixed(), 1);
}

TEST(HrtfDevices, AConvertedDeviceLetsOutWhatItHeldBeforeItIsLeftAlone) {
  // At 22050 Hz the HRTF device runs at 44100 Hz and its mix is converted. After its last
  // sound stops, what the converter still holds comes out on time, as it does from a device
  // kept busy mixing silence, and not when the device next plays.
  auto after_stop = [](bool keep_busy) {
    Options options;
    options.sample_rate = 22050;
    Scene scene(options);
    auto voice = noise(scene, ds::DS3DALG_HRTF_LIGHT);
    voice.b3d->SetPosition(-2, 0, 1, ds::DS3D_IMMEDIATE);
    Scene::Voice quiet;
    if (keep_busy) {
      quiet = noise(scene, ds::DS3DALG_HRTF_LIGHT);
      quiet.buffer->SetVolume(ds::DSBVOLUME_MIN);
    }
    scene.render(2205);
    voice.buffer->Stop();
    const Signal s = scene.render(4410);
    EXPECT_EQ(scene.renderer.devices_mixed(), keep_busy ? 1 : 0);
    return s;
  };
  const Signal alone = after_stop(false);
  const Signal busy = after_stop(true);
  // A tenth of a second of the converter's tail, as the busy device gives it; past that its
  // filter rings on far below hearing (-150 dB) and the idle device is left alone.
  EXPECT_EQ(alone.frames_between(0, 2205).samples, busy.frames_between(0, 2205).samples);
  EXPECT_GT(alone.frames_between(0, 64).level_db(kLeft), -80.0);  // the held end
  EXPECT_LT(busy.frames_between(2205, 4410).level_db(kLeft), -150.0);
  EXPECT_EQ(alone.frames_between(3410, 4410).level_db(kLeft), -300.0);
}

// ---- Stray data sets, a user's configuration, missing sets -------------------------------------

// Runs this test program's `filter` in a child process started in `cwd`, with `env` added to
// this environment and its stderr in `stderr_path`; its exit status, or -1.
int run_child(const std::string& exe, const std::string& filter, const fs::path& cwd,
              const std::vector<std::string>& added_env, const fs::path& stderr_path) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), added_env.begin(), added_env.end());
  std::vector<char*> envp;
  for (std::string& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string filter_arg = "--gtest_filter=" + filter;
  char* argv[] = {const_cast<char*>(exe.c_str()), filter_arg.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  const fs::path here = fs::current_path();
  fs::current_path(cwd);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  fs::current_path(here);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/k3d-hrtf-XXXXXX";
    if (mkdtemp(pattern)) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Run in a child process (below): renders both algorithms' scenes into the named file.
TEST(HrtfIsolationChild, RendersBothAlgorithmsToAFile) {
  const char* out = std::getenv("K3D_HRTF_CHILD_OUT");
  if (!out) GTEST_SKIP() << "only run by HrtfIsolation";
  std::ofstream file(out, std::ios::binary);
  for (const ds::GUID* g : {&ds::DS3DALG_HRTF_LIGHT, &ds::DS3DALG_HRTF_FULL}) {
    const std::vector<float> s = render_passing(*g);
    file.write(reinterpret_cast<const char*>(s.data()),
               static_cast<std::streamsize>(s.size() * sizeof(float)));
  }
  ASSERT_TRUE(file.good());
}

TEST(HrtfIsolation, StrayDataSetsAndAUsersConfigurationChangeNothing) {
  const TempFolder temp;
  const fs::path& dir = temp.path();
  ASSERT_FALSE(dir.empty());
  // Sets that would sound different (no interaural delay, 8 taps), under every name a
  // device could take by default or by name, wherever OpenAL Soft would look: the working
  // folder, the user's data folder and a user's hrtf-paths.
  auto stray = aldsound::mhr::shortened(
      aldsound::mhr::read_file(aldsound::hrtf_data_folder() + "/kvrdx7-full-48000.mhr"), 8, 2);
  std::fill(stray.delays.begin(), stray.delays.end(), 0);
  for (const fs::path& folder : {dir, dir / "data/openal/hrtf", dir / "paths"}) {
    fs::create_directories(folder);
    for (const char* name : {"default-48000", "kvrdx7-light-48000", "kvrdx7-full-48000", "aaa"})
      aldsound::mhr::write_file((folder / (std::string(name) + ".mhr")).string(), stray);
  }
  const std::string conf = "[general]\nhrtf-paths = " + (dir / "paths").string() +
                           ",\ndefault-hrtf = aaa\nhrtf-mode = basic\nhrtf = true\n";
  for (const fs::path& file :
       {dir / "user.conf", dir / "home/.alsoftrc", dir / "home/.config/alsoft.conf"})
    write_text(file, conf);

  const fs::path out = dir / "child.raw";
  const int status =
      run_child(fs::read_symlink("/proc/self/exe").string(), "HrtfIsolationChild.*", dir,
                {"ALSOFT_CONF=" + (dir / "user.conf").string(), "HOME=" + (dir / "home").string(),
                 "XDG_CONFIG_HOME=" + (dir / "home/.config").string(),
                 "XDG_DATA_HOME=" + (dir / "data").string(), "K3D_HRTF_CHILD_OUT=" + out.string()},
                dir / "child.err");
  ASSERT_EQ(status, 0) << read_text(dir / "child.err");

  std::vector<float> expected = render_passing(ds::DS3DALG_HRTF_LIGHT);
  const std::vector<float> full = render_passing(ds::DS3DALG_HRTF_FULL);
  expected.insert(expected.end(), full.begin(), full.end());
  std::vector<float> got(expected.size());
  std::ifstream in(out, std::ios::binary);
  in.read(reinterpret_cast<char*>(got.data()),
          static_cast<std::streamsize>(got.size() * sizeof(float)));
  EXPECT_EQ(in.gcount(), static_cast<std::streamsize>(got.size() * sizeof(float)));
  EXPECT_TRUE(got == expected) << "the strays or the user's configuration changed a render";
}

// Run in a child process (below) from a folder without the data sets.
TEST(HrtfMissingChild, BothAlgorithmsAnswerNoVirtualizationAndPan) {
  if (!std::getenv("K3D_HRTF_MISSING_CHILD")) GTEST_SKIP() << "only run by HrtfMissing";
  Scene scene;
  for (const ds::GUID* g : {&ds::DS3DALG_HRTF_LIGHT, &ds::DS3DALG_HRTF_FULL}) {
    ds::WAVEFORMATEX format = rt::pcm_mono(48000, 16);
    const ds::DSBUFFERDESC desc = rt::buffer_desc(rt::kFlags3D, rt::kBufferBytes, &format, *g);
    Ref<ds::IDirectSoundBuffer> b;
    EXPECT_EQ(scene.renderer.direct_sound()->CreateSoundBuffer(&desc, b.out(), nullptr),
              ds::DS_NO_VIRTUALIZATION);
    EXPECT_EQ(scene.renderer.hrtf_data_set(*g), "");
  }
  EXPECT_FALSE(scene.renderer.hrtf_available());
}

TEST(HrtfMissing, WithoutTheDataSetsHrtfBuffersPanAndStderrSaysWhere) {
  const TempFolder temp;
  const fs::path& dir = temp.path();
  ASSERT_FALSE(dir.empty());
  // The program in a folder with no hrtf/ beside it.
  const fs::path exe = dir / "render_tests";
  std::error_code linked;
  fs::create_hard_link(fs::read_symlink("/proc/self/exe"), exe, linked);
  if (linked) fs::copy_file(fs::read_symlink("/proc/self/exe"), exe);
  const int status = run_child(exe.string(), "HrtfMissingChild.*", dir,
                               {"K3D_HRTF_MISSING_CHILD=1"}, dir / "child.err");
  const std::string err = read_text(dir / "child.err");
  ASSERT_EQ(status, 0) << err;
  for (const char* set : {"kvrdx7-light-48000", "kvrdx7-full-48000"})
    EXPECT_NE(err.find(std::string(set) + ".mhr in " + (dir / "hrtf").string()), std::string::npos)
        << err;
}

}  // namespace
