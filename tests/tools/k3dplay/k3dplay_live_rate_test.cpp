// `k3dplay play` heard where the device writes it: OpenAL Soft's wave backend, set up by a
// configuration of the test's own (ALSOFT_CONF; HOME and XDG_CONFIG_HOME moved to the test's
// folder, so no user's file is read), its rate forced with `frequency`. One static noise
// source at the left (40000 Hz noise: nothing above 20 kHz), played live and rendered
// offline at the device's rate.
//
//   k3dplay_live_rate_tests K3DPLAY
#include <gtest/gtest.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/dsound/openal/power_density.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
const char* g_k3dplay = nullptr;

struct Wav {
  unsigned rate = 0;
  int channels = 0;
  std::vector<float> samples;
  std::size_t frames() const { return samples.size() / static_cast<std::size_t>(channels); }
};

Wav read_wav(const fs::path& file) {
  SF_INFO info{};
  SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
  Wav w;
  if (!f) return w;
  w.rate = static_cast<unsigned>(info.samplerate);
  w.channels = info.channels;
  w.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_float(f, w.samples.data(), info.frames);
  sf_close(f);
  return w;
}

// The frames from the first to the last that is not silent.
Wav sounding(const Wav& w) {
  const auto loud = [](float v) { return std::abs(v) > 1e-4f; };
  const auto first = std::find_if(w.samples.begin(), w.samples.end(), loud);
  const auto last = std::find_if(w.samples.rbegin(), w.samples.rend(), loud).base();
  Wav s = w;
  if (first >= last) return s.samples.clear(), s;
  const auto ch = static_cast<std::ptrdiff_t>(w.channels);
  const std::ptrdiff_t from = (first - w.samples.begin()) / ch * ch;
  const std::ptrdiff_t to = ((last - w.samples.begin()) + ch - 1) / ch * ch;
  s.samples.assign(w.samples.begin() + from, w.samples.begin() + to);
  return s;
}

class Folder {
 public:
  Folder() {
    std::string t = (fs::temp_directory_path() / "k3dplay-live-XXXXXX").string();
    path_ = mkdtemp(t.data()) ? fs::path(t) : fs::path();
  }
  ~Folder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Starts k3dplay with the test's configuration and nothing of the user's.
pid_t start(const std::vector<std::string>& args, const fs::path& config, const fs::path& home) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    for (const char* drop : {"ALSOFT_", "HOME=", "XDG_CONFIG_HOME=", "XDG_CONFIG_DIRS="})
      if (v.rfind(drop, 0) == 0) goto skip;
    env.push_back(v);
  skip:;
  }
  env.push_back("ALSOFT_CONF=" + config.string());
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_CONFIG_HOME=" + home.string());
  env.push_back("XDG_CONFIG_DIRS=" + home.string());
  std::vector<char*> argv{const_cast<char*>(g_k3dplay)}, envp;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, g_k3dplay, nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Case {
  const char* name;
  unsigned device_rate;  // forced by the configuration; 0: the device takes what it is asked
  unsigned asked;        // --rate; 0: not given
  unsigned runs_at() const { return device_rate ? device_rate : asked; }
};

const Case kCases[] = {
    {"device_44100", 44100, 0},
    {"device_48000", 48000, 0},
    {"device_44100_rate_48000", 44100, 48000},
    {"device_48000_rate_44100", 48000, 44100},
    {"device_free_rate_48000", 0, 48000},
};

// Every case plays at once, in real time: a second of scene each.
class LiveRate : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new Folder;
    const fs::path dir = folder_->path();
    std::ofstream(dir / "scene.json") << R"({"duration": 1.0, "sources": [{"name": "noise",
      "noise": {"duration": 0.5, "rate": 40000, "amplitude": 0.5, "seed": 7},
      "loop": {"count": 0}, "position": [-5, 0, 0]}]})";
    std::vector<pid_t> running;
    for (const Case& c : kCases) {
      const fs::path config = dir / (std::string(c.name) + ".conf");
      std::ofstream(config) << "[general]\ndrivers = wave\n"
                            << (c.device_rate ? "frequency = " + std::to_string(c.device_rate) : "")
                            << "\n[wave]\nfile = "
                            << (dir / (std::string(c.name) + ".wav")).string() << "\n";
      std::vector<std::string> args = {"play", (dir / "scene.json").string(), "-v"};
      if (c.asked) args.insert(args.end(), {"--rate", std::to_string(c.asked)});
      running.push_back(start(args, config, dir));
    }
    for (unsigned rate : {44100u, 48000u}) {
      running.push_back(
          start({"render", (dir / "scene.json").string(), "--rate", std::to_string(rate), "--bits",
                 "32f", "-o", (dir / ("offline-" + std::to_string(rate) + ".wav")).string()},
                dir / "none.conf", dir));
    }
    for (pid_t p : running) exits_.push_back(wait_for(p));
  }
  static void TearDownTestSuite() { delete folder_; }

  static Wav live(const Case& c) {
    return read_wav(folder_->path() / (std::string(c.name) + ".wav"));
  }
  static Wav offline(unsigned rate) {
    return read_wav(folder_->path() / ("offline-" + std::to_string(rate) + ".wav"));
  }

  static Folder* folder_;
  static std::vector<int> exits_;
};

Folder* LiveRate::folder_ = nullptr;
std::vector<int> LiveRate::exits_;

TEST_F(LiveRate, EveryRunEnded) {
  for (int e : exits_) EXPECT_EQ(e, 0);
}

// Without a conversion the device gets the offline render itself, but for 16-bit rounding:
// every 20 ms block of the aligned signals at least 60 dB under the block's own level.
TEST_F(LiveRate, WithoutConversionEqualsTheOfflineRender) {
  for (const Case& c : kCases) {
    const unsigned mix = c.asked ? c.asked : c.device_rate;
    if (mix != c.runs_at()) continue;
    SCOPED_TRACE(c.name);
    Wav heard = sounding(live(c));
    const Wav want = sounding(offline(c.runs_at()));
    ASSERT_EQ(heard.rate, c.runs_at());
    ASSERT_EQ(heard.channels, 2);
    ASSERT_GT(heard.frames(), 4000u);
    ASSERT_GT(want.frames(), 4000u);
    // The first sound frame, found by level, can miss by a frame or two where it is quiet.
    const auto misfit = [&](std::ptrdiff_t lag) {
      double e = 0;
      for (std::ptrdiff_t i = 16; i < 4000; ++i)
        e += std::pow(heard.samples[static_cast<std::size_t>(2 * (i + lag))] -
                          want.samples[static_cast<std::size_t>(2 * i)],
                      2);
      return e;
    };
    std::ptrdiff_t lag = 0;
    for (std::ptrdiff_t l = -8; l <= 8; ++l)
      if (misfit(l) < misfit(lag)) lag = l;
    if (lag > 0) heard.samples.erase(heard.samples.begin(), heard.samples.begin() + 2 * lag);
    if (lag < 0)
      heard.samples.insert(heard.samples.begin(), static_cast<std::size_t>(-2 * lag), 0.0f);
    const std::size_t block = c.runs_at() / 50;
    // The live file holds the whole scene but for its last block or two (the device stops
    // when play does).
    const std::size_t blocks = std::min(heard.frames(), want.frames()) / block - 2;
    ASSERT_GT(blocks, 30u);
    double worst = -300;
    for (std::size_t b = 0; b < blocks; ++b) {
      double err = 0, sig = 0;
      for (std::size_t i = b * block * 2; i < (b + 1) * block * 2; ++i) {
        err += std::pow(heard.samples[i] - want.samples[i], 2);
        sig += std::pow(want.samples[i], 2);
      }
      worst = std::max(worst, 10 * std::log10(std::max(err, 1e-30) / sig));
    }
    std::printf("%s: worst 20 ms block %.1f dB\n", c.name, worst);
    EXPECT_LE(worst, -60.0);
  }
}

// Converted, the device's output keeps the source's band as the offline render at the
// device's rate has it (within 0.5 dB in every band up to 0.8 of the lower Nyquist
// frequency) and adds nothing above it: at least 60 dB under the total.
TEST_F(LiveRate, AConversionKeepsTheBandAndAddsNothingAboveIt) {
  for (const Case& c : kCases) {
    const unsigned mix = c.asked ? c.asked : c.device_rate;
    if (mix == c.runs_at()) continue;
    SCOPED_TRACE(c.name);
    const Wav heard = sounding(live(c)), want = sounding(offline(c.runs_at()));
    ASSERT_EQ(heard.rate, c.runs_at());
    ASSERT_GT(heard.frames(), 4 * 4096u);
    ASSERT_GT(want.frames(), 4 * 4096u);
    // The left channel: the source is at the left, where DirectSound's pan leaves the right
    // silent.
    for (std::size_t ch : {0u}) {
      const rt::Spectrum h(heard.samples, 2, ch, heard.rate), w(want.samples, 2, ch, want.rate);
      const double top = 0.8 * std::min(mix, c.runs_at()) / 2;
      double most = 0;
      for (double from = 100; from < top; from *= 1.25) {
        const double to = std::min(from * 1.25, top);
        EXPECT_NEAR(h.band_db(from, to), w.band_db(from, to), 0.5) << ch << ": " << from << " Hz";
        most = std::max(most, std::abs(h.band_db(from, to) - w.band_db(from, to)));
      }
      // Power over bands, weighted by their widths: above the source's band against all.
      const double nyquist = heard.rate / 2.0;
      const auto power = [&](double a, double b) {
        return std::pow(10, h.band_db(a, b) / 10) * (b - a);
      };
      const double band_end = 20500;  // the source's 20 kHz, and the resampler's transition
      const double above = power(band_end, nyquist), all = power(0, nyquist);
      std::printf("%s: response within %.2f dB to %.0f Hz; above %.0f Hz %.1f dB\n", c.name, most,
                  top, band_end, 10 * std::log10(above / all));
      EXPECT_LE(10 * std::log10(above / all), -60.0) << ch;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: k3dplay_live_rate_tests K3DPLAY\n");
    return 2;
  }
  g_k3dplay = argv[1];
  return RUN_ALL_TESTS();
}
