// Users' HRTF data sets (SOFA, .mhr) through k3dplay and the module: what the ears get
// against the SOFA's own responses, the cache, and the files refused.
//
// k3dplay runs as a child with HOME, XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_CACHE_HOME in a
// scratch folder, so neither the user's OpenAL configuration nor their cache takes part.
#include <fcntl.h>
#include <mysofa.h>
#include <sndfile.h>
#include <soxr.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "dsound/openal/al_dsound.h"
#include "dsound/openal/hrtf_import.h"
#include "dsound/openal/mhr.h"
#include "tests/dsound/openal/power_density.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr double kPi = std::numbers::pi;
const std::string kKemar = K3D_KEMAR_SOFA;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/k3d-sofa-XXXXXX";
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

struct Ran {
  int status = -1;
  std::string out, err;
};

// Runs `program args` with HOME and the XDG folders under `home` (the cache at `cache`).
Ran run_program(const std::string& program, const std::vector<std::string>& args,
                const fs::path& home, const fs::path& cache) {
  const std::map<std::string, std::string> set = {{"HOME", home.string()},
                                                  {"XDG_CONFIG_HOME", (home / "config").string()},
                                                  {"XDG_DATA_HOME", (home / "data").string()},
                                                  {"XDG_CACHE_HOME", cache.string()}};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    if (!set.count(v.substr(0, v.find('=')))) env.push_back(v);
  }
  for (const auto& [k, v] : set) env.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (std::string& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s = {program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  const fs::path out = home / "run.out", err = home / "run.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  Ran r;
  const int spawned =
      posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    r.status = WEXITSTATUS(status);
  r.out = read_text(out);
  r.err = read_text(err);
  return r;
}

Ran k3dplay(const std::vector<std::string>& args, const fs::path& home, const fs::path& cache) {
  return run_program(K3D_K3DPLAY, args, home, cache);
}

std::size_t files_in(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return 0;
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file()) ++n;
  return n;
}

// ---- Measures --------------------------------------------------------------------------------

using Samples = std::vector<double>;

// The lag (ms) by which the right ear follows the left, at the cross-correlation's peak.
double itd_ms(const Samples& l, const Samples& r, unsigned rate) {
  const int range = static_cast<int>(0.0012 * rate);
  const auto n = static_cast<int>(std::min(l.size(), r.size()));
  std::vector<double> c;
  for (int k = -range; k <= range; ++k) {
    double s = 0;
    for (int i = std::max(0, -k); i < std::min(n, n - k); ++i)
      s += l[static_cast<std::size_t>(i)] * r[static_cast<std::size_t>(i + k)];
    c.push_back(s);
  }
  const auto best = static_cast<std::size_t>(std::max_element(c.begin(), c.end()) - c.begin());
  double frac = 0;
  if (best > 0 && best + 1 < c.size()) {
    const double d = c[best - 1] - 2 * c[best] + c[best + 1];
    if (d < 0) frac = 0.5 * (c[best - 1] - c[best + 1]) / d;
  }
  return (static_cast<double>(best) - range + frac) * 1000.0 / rate;
}

constexpr double kBands[] = {250, 500, 1000, 2000, 4000, 8000};

std::vector<double> band_energy(const Samples& x, unsigned rate) {
  std::size_t n = 1;
  while (n < x.size()) n <<= 1;
  std::vector<std::complex<double>> a(n);
  for (std::size_t i = 0; i < x.size(); ++i)
    a[i] = x[i] *
           (0.5 - 0.5 * std::cos(2 * kPi * static_cast<double>(i) / static_cast<double>(x.size())));
  rt::fft(a);
  std::vector<double> e;
  for (double centre : kBands) {
    double sum = 1e-30;
    for (std::size_t k = 1; k < n / 2; ++k) {
      const double f = static_cast<double>(k) * rate / static_cast<double>(n);
      if (f >= centre / std::sqrt(2.0) && f < centre * std::sqrt(2.0)) sum += std::norm(a[k]);
    }
    e.push_back(sum);
  }
  return e;
}

// Left over right, dB, per octave band.
std::vector<double> ild_db(const Samples& l, const Samples& r, unsigned rate) {
  const std::vector<double> el = band_energy(l, rate), er = band_energy(r, rate);
  std::vector<double> d;
  for (std::size_t i = 0; i < el.size(); ++i) d.push_back(10 * std::log10(el[i] / er[i]));
  return d;
}

struct Ears {
  double itd = 0;
  std::vector<double> ild;
  std::vector<double> shape;  // the left ear's octave bands, dB from their mean
};

Ears ears(const Samples& l, const Samples& r, unsigned rate) {
  std::vector<double> shape;
  double mean = 0;
  for (double e : band_energy(l, rate)) shape.push_back(10 * std::log10(e)), mean += shape.back();
  mean /= static_cast<double>(shape.size());
  for (double& v : shape) v -= mean;
  return {itd_ms(l, r, rate), ild_db(l, r, rate), shape};
}

Samples convolve(const Samples& x, const Samples& h) {
  Samples y(x.size() + h.size(), 0.0);
  for (std::size_t i = 0; i < x.size(); ++i)
    for (std::size_t k = 0; k < h.size(); ++k) y[i + k] += x[i] * h[k];
  return y;
}

Samples resampled(const Samples& in, unsigned from, unsigned to) {
  if (from == to) return in;
  Samples padded(64, 0.0);
  padded.insert(padded.end(), in.begin(), in.end());
  padded.insert(padded.end(), 64, 0.0);
  Samples out(padded.size() * to / from + 2);
  std::size_t done = 0;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, 0);
  EXPECT_EQ(soxr_oneshot(from, to, 1, padded.data(), padded.size(), nullptr, out.data(), out.size(),
                         &done, &io, &q, nullptr),
            nullptr);
  out.resize(done);
  return out;
}

// ---- The scene: noise bursts from the directions measured -------------------------------------

struct Direction {
  double azimuth, elevation;  // counterclockwise from the front (90 = left), up
  bool horizon() const { return elevation == 0; }
};
const std::vector<Direction> kDirections = {{0, 0},   {30, 0}, {-30, 0}, {90, 0},  {-90, 0},
                                            {180, 0}, {0, 45}, {90, 45}, {0, -40}, {90, -40}};
constexpr double kBurst = 0.25, kStep = 0.4, kFirst = 0.1;
// Measured inside each burst, clear of its start and end.
constexpr double kFrom = 0.05, kTo = 0.23;

Samples noise(unsigned rate) {
  Samples n(static_cast<std::size_t>(kBurst * rate));
  std::uint32_t s = 12345;
  for (double& v : n) {
    s = s * 1664525u + 1013904223u;
    v = std::round(((s >> 8) / 8388608.0 - 1.0) * 0.3 * 32767) /
        32768;  // as the 16-bit file holds it
  }
  return n;
}

void write_noise(const fs::path& path, unsigned rate) {
  const Samples n = noise(rate);
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate);
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  std::vector<short> pcm;
  for (double v : n) pcm.push_back(static_cast<short>(std::lround(v * 32768)));
  sf_write_short(f, pcm.data(), static_cast<sf_count_t>(pcm.size()));
  sf_close(f);
}

std::string scene_json(const std::string& sound) {
  std::string s = "{\"duration\": " + std::to_string(kFirst + kStep * kDirections.size()) +
                  ", \"speakers\": \"headphones\", \"sources\": [";
  for (std::size_t i = 0; i < kDirections.size(); ++i) {
    const double a = kDirections[i].azimuth * kPi / 180, e = kDirections[i].elevation * kPi / 180;
    // The module's space: x right, y up, z ahead.
    char b[256];
    std::snprintf(
        b, sizeof b, "%s{\"file\": \"%s\", \"start\": %.3f, \"position\": [%.6f, %.6f, %.6f]}",
        i ? ", " : "", sound.c_str(), kFirst + kStep * static_cast<double>(i),
        -std::sin(a) * std::cos(e) * 1.4, std::sin(e) * 1.4, std::cos(a) * std::cos(e) * 1.4);
    s += b;
  }
  return s + "]}";
}

struct Stereo {
  unsigned rate = 0;
  Samples left, right;
};

Stereo read_wav(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  Stereo s;
  if (!f) return s;
  std::vector<double> all(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_double(f, all.data(), info.frames);
  sf_close(f);
  s.rate = static_cast<unsigned>(info.samplerate);
  for (sf_count_t i = 0; i < info.frames; ++i) {
    s.left.push_back(all[static_cast<std::size_t>(i * info.channels)]);
    s.right.push_back(all[static_cast<std::size_t>(i * info.channels + 1)]);
  }
  return s;
}

Samples slice(const Samples& x, double from, double to, unsigned rate) {
  const auto a = static_cast<std::size_t>(from * rate), b = static_cast<std::size_t>(to * rate);
  return Samples(x.begin() + static_cast<std::ptrdiff_t>(std::min(a, x.size())),
                 x.begin() + static_cast<std::ptrdiff_t>(std::min(b, x.size())));
}

// Each burst's ears as rendered.
std::vector<Ears> rendered(const Stereo& s) {
  std::vector<Ears> out;
  for (std::size_t i = 0; i < kDirections.size(); ++i) {
    const double start = kFirst + kStep * static_cast<double>(i);
    out.push_back(ears(slice(s.left, start + kFrom, start + kTo, s.rate),
                       slice(s.right, start + kFrom, start + kTo, s.rate), s.rate));
  }
  return out;
}

// The reference: the noise through a pair of responses (at the output rate).
Ears through(const Samples& left, const Samples& right, unsigned rate) {
  const Samples n = noise(rate);
  return ears(slice(convolve(n, left), kFrom, kTo, rate),
              slice(convolve(n, right), kFrom, kTo, rate), rate);
}

// The SOFA's own responses nearest each direction (ties to the first in the file).
std::vector<Ears> sofa_reference(const std::string& path, unsigned rate) {
  int error = 0;
  std::unique_ptr<MYSOFA_HRTF, void (*)(MYSOFA_HRTF*)> h(mysofa_load(path.c_str(), &error),
                                                         mysofa_free);
  EXPECT_EQ(error, MYSOFA_OK);
  if (!h) return {};
  mysofa_tospherical(h.get());
  const unsigned sofa_rate = static_cast<unsigned>(h->DataSamplingRate.values[0]);
  std::vector<Ears> out;
  for (const Direction& d : kDirections) {
    const auto unit = [](double az, double el) {
      az *= kPi / 180, el *= kPi / 180;
      return std::array<double, 3>{std::cos(el) * std::cos(az), std::cos(el) * std::sin(az),
                                   std::sin(el)};
    };
    const auto want = unit(d.azimuth, d.elevation);
    std::size_t best = 0;
    double best_angle = 1e9;
    for (unsigned m = 0; m < h->M; ++m) {
      const auto u = unit(h->SourcePosition.values[3 * m], h->SourcePosition.values[3 * m + 1]);
      const double angle =
          std::acos(std::clamp(u[0] * want[0] + u[1] * want[1] + u[2] * want[2], -1.0, 1.0)) * 180 /
          kPi;
      if (angle < best_angle - 1e-9) best_angle = angle, best = m;
    }
    Samples ir[2];
    for (std::size_t ear = 0; ear < 2; ++ear) {
      const float* v = h->DataIR.values + (best * 2 + ear) * h->N;
      ir[ear] = resampled(Samples(v, v + h->N), sofa_rate, rate);
    }
    out.push_back(through(ir[0], ir[1], rate));
  }
  return out;
}

// The shipped set's responses on the horizon (its grid has every horizon direction tested).
std::vector<Ears> mhr_reference(const std::string& path) {
  const aldsound::mhr::DataSet s = aldsound::mhr::read_file(path);
  const aldsound::mhr::Field& f = s.fields.back();
  std::size_t at = 0;
  for (std::size_t e = 0; e < f.azimuths.size() / 2; ++e) at += f.azimuths[e];
  const unsigned count = f.azimuths[f.azimuths.size() / 2];
  const auto ch = static_cast<std::size_t>(s.channels);
  const auto response = [&](std::size_t r, std::size_t c) {
    Samples h(s.delays[r * ch + c], 0.0);
    for (unsigned t = 0; t < s.taps; ++t)
      h.push_back(s.coefficients[(r * s.taps + t) * ch + c] / 8388607.0);
    return h;
  };
  std::vector<Ears> out;
  for (const Direction& d : kDirections) {
    if (!d.horizon()) {
      out.push_back({});
      continue;
    }
    // Clockwise grid; a mono set's right ear is its left ear mirrored.
    const auto a =
        static_cast<std::size_t>(std::lround(std::fmod(360 - d.azimuth, 360) / 360 * count)) %
        count;
    const Samples l = response(at + a, 0);
    const Samples r = ch == 2 ? response(at + a, 1) : response(at + (count - a) % count, 0);
    out.push_back(through(l, r, s.rate));
  }
  return out;
}

std::string describe(const Direction& d) {
  return "azimuth " + std::to_string(static_cast<int>(d.azimuth)) + ", elevation " +
         std::to_string(static_cast<int>(d.elevation));
}

void expect_close(const std::vector<Ears>& got, const std::vector<Ears>& want, bool horizon_only,
                  const std::string& what) {
  ASSERT_EQ(got.size(), kDirections.size());
  ASSERT_EQ(want.size(), kDirections.size());
  for (std::size_t i = 0; i < kDirections.size(); ++i) {
    if (horizon_only && !kDirections[i].horizon()) continue;
    SCOPED_TRACE(what + ", " + describe(kDirections[i]));
    EXPECT_NEAR(got[i].itd, want[i].itd, 0.05) << "interaural delay, ms";
    for (std::size_t b = 0; b < std::size(kBands); ++b) {
      EXPECT_NEAR(got[i].ild[b], want[i].ild[b], 1.5)
          << "level difference at " << kBands[b] << " Hz";
      EXPECT_NEAR(got[i].shape[b], want[i].shape[b], 1.5)
          << "left ear's level at " << kBands[b] << " Hz";
    }
  }
}

// How far apart two sets sound at a direction: the interaural delay (ms), and the largest
// difference (dB) in any octave band of the level difference or of the left ear's own.
std::pair<double, double> apart(const Ears& a, const Ears& b) {
  double band = 0;
  for (std::size_t i = 0; i < a.ild.size(); ++i)
    band = std::max({band, std::abs(a.ild[i] - b.ild[i]), std::abs(a.shape[i] - b.shape[i])});
  return {std::abs(a.itd - b.itd), band};
}

// ---- Fixture: the files made once ----------------------------------------------------------------

class SofaRender : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    temp_ = new TempFolder;
    const fs::path& dir = temp_->path();
    ASSERT_FALSE(dir.empty());
    const std::string make = std::string(K3D_SYSTEM_PYTHON) + " " + K3D_MAKE_SOFA_FILES + " " +
                             kKemar + " " + (dir / "sofa").string();
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    for (unsigned rate : {44100u, 48000u}) {
      const std::string sound = "noise-" + std::to_string(rate) + ".wav";
      write_noise(dir / sound, rate);
      std::ofstream(dir / ("scene-" + std::to_string(rate) + ".json")) << scene_json(sound);
    }
  }
  static void TearDownTestSuite() {
    delete temp_;
    temp_ = nullptr;
  }
  static fs::path dir() { return temp_->path(); }
  static fs::path sofa(const std::string& name) { return dir() / "sofa" / name; }
  static fs::path scene(unsigned rate) {
    return dir() / ("scene-" + std::to_string(rate) + ".json");
  }

  // Renders the rate's scene with Full HRTF and the set (none: the shipped one).
  // 32-bit float by default; `bits` "24" for files compared byte for byte (libsndfile stamps
  // a float WAV's peak chunk with the time it was written).
  static Stereo render(unsigned rate, const std::string& set, const fs::path& cache,
                       const std::string& name, Ran* result = nullptr,
                       const std::string& bits = "32f") {
    const fs::path out = dir() / (name + ".wav");
    std::vector<std::string> args = {
        "render", scene(rate).string(), "-o",   out.string(), "--bits",
        bits,     "--provider",         "full", "--rate",     std::to_string(rate)};
    if (!set.empty()) args.insert(args.end(), {"--hrtf", set});
    const Ran r = k3dplay(args, dir(), cache);
    EXPECT_EQ(r.status, 0) << r.err;
    if (result) *result = r;
    return read_wav(out);
  }

  static TempFolder* temp_;
};

TempFolder* SofaRender::temp_ = nullptr;

// The ears' cues through the module match each SOFA's own measured responses, at both rates
// the HRTF devices run at; and the three sets are told apart by them.
TEST_F(SofaRender, InterauralCuesAreTheSofasOwnAtBothRates) {
  const fs::path cache = dir() / "cache-cues";
  for (unsigned rate : {48000u, 44100u}) {
    SCOPED_TRACE(std::to_string(rate) + " Hz");
    const std::vector<Ears> kemar = rendered(render(rate, kKemar, cache, "kemar"));
    const std::vector<Ears> variant =
        rendered(render(rate, sofa("variant.sofa"), cache, "variant"));
    const std::vector<Ears> shipped = rendered(render(rate, "", cache, "shipped"));
    const std::vector<Ears> kemar_own = sofa_reference(kKemar, rate);
    const std::vector<Ears> variant_own = sofa_reference(sofa("variant.sofa"), rate);
    expect_close(kemar, kemar_own, false, "KEMAR");
    expect_close(variant, variant_own, false, "variant");
    // On the horizon, the sides too, the interaural delay is the set's own within one sample
    // (the format holds whole-sample delays).
    for (std::size_t i = 0; i < kDirections.size(); ++i) {
      if (!kDirections[i].horizon()) continue;
      EXPECT_NEAR(kemar[i].itd, kemar_own[i].itd, 1000.0 / rate)
          << "KEMAR, " << describe(kDirections[i]);
      EXPECT_NEAR(variant[i].itd, variant_own[i].itd, 1000.0 / rate)
          << "variant, " << describe(kDirections[i]);
    }
    expect_close(shipped,
                 mhr_reference(aldsound::hrtf_data_folder() + "/kvrdx7-full-" +
                               std::to_string(rate) + ".mhr"),
                 true, "shipped set");
    // Each pair differs by well over what the match above allows, ahead or at the left (the
    // variant differs only to the side; the shipped set, made from a KEMAR too, only ahead,
    // where its ears are equalized otherwise).
    for (const auto& [a, b, what] :
         {std::tuple{&kemar, &variant, "KEMAR and the variant"},
          std::tuple{&kemar, &shipped, "KEMAR and the shipped set"},
          std::tuple{&variant, &shipped, "the variant and the shipped set"}}) {
      std::string seen;
      bool differ = false;
      for (std::size_t at : {0u, 3u}) {
        const auto [itd, band] = apart((*a)[at], (*b)[at]);
        differ = differ || itd > 0.1 || band > 3;
        seen += describe(kDirections[at]) + ": " + std::to_string(itd) + " ms, " +
                std::to_string(band) + " dB; ";
      }
      EXPECT_TRUE(differ) << what << " sound alike: " << seen;
    }
  }
}

// The second render with the same file comes from the cache and is the same to the byte; a
// file changed under the same name is converted again and sounds as the new one does.
TEST_F(SofaRender, CacheServesTheSameFileAndConvertsAChangedOne) {
  const fs::path cache = dir() / "cache-reuse";
  const fs::path mine = dir() / "mine.sofa";
  fs::copy_file(kKemar, mine, fs::copy_options::overwrite_existing);
  Ran first, second, changed;
  render(48000, mine, cache, "first", &first, "24");
  render(48000, mine, cache, "second", &second, "24");
  EXPECT_NE(first.out.find("converted for 48000 Hz"), std::string::npos) << first.out;
  EXPECT_NE(second.out.find("from the cache"), std::string::npos) << second.out;
  EXPECT_EQ(files_in(cache), 3u) << "one entry: full, light and its report";
  const std::string a = read_text(dir() / "first.wav"), b = read_text(dir() / "second.wav");
  EXPECT_FALSE(a.empty());
  EXPECT_TRUE(a == b) << "the same scene and set rendered twice differ";

  fs::copy_file(sofa("variant.sofa"), mine, fs::copy_options::overwrite_existing);
  const Stereo now = render(48000, mine, cache, "changed", &changed);
  EXPECT_NE(changed.out.find("converted for 48000 Hz"), std::string::npos) << changed.out;
  const std::vector<Ears> cues = rendered(now);
  const std::vector<Ears> want = sofa_reference(sofa("variant.sofa"), 48000);
  EXPECT_NEAR(cues[3].itd, want[3].itd, 0.05) << "the changed file was not the one heard";
}

// An .mhr at the device's rate is played as it is: the shipped set given by name (or by the
// scene) sounds as the shipped set; at the other rate it is converted, and keeps its cues.
TEST_F(SofaRender, MhrFilesArePlayedAsTheyAreOrConverted) {
  const fs::path cache = dir() / "cache-mhr";
  const fs::path mine = dir() / "mine.mhr";
  const std::string shipped = aldsound::hrtf_data_folder() + "/kvrdx7-full-48000.mhr";
  fs::copy_file(shipped, mine, fs::copy_options::overwrite_existing);
  const Stereo own = render(48000, "", cache, "mhr-shipped");
  const Stereo given = render(48000, mine, cache, "mhr-given");
  ASSERT_FALSE(own.left.empty());
  EXPECT_TRUE(own.left == given.left && own.right == given.right);
  // The scene's "hrtf", relative to the scene's folder, as --hrtf would.
  const fs::path keyed = dir() / "scene-keyed.json";
  std::ofstream(keyed) << "{\"hrtf\": \"mine.mhr\", " << scene_json("noise-48000.wav").substr(1);
  const fs::path keyed_out = dir() / "mhr-keyed.wav";
  const Ran r = k3dplay(
      {"render", keyed.string(), "-o", keyed_out.string(), "--bits", "32f", "--provider", "full"},
      dir(), cache);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("hrtf: " + mine.string()), std::string::npos) << r.out;
  const Stereo by_key = read_wav(keyed_out);
  EXPECT_TRUE(by_key.left == given.left && by_key.right == given.right);

  const Stereo converted = render(44100, mine, cache, "mhr-converted");
  expect_close(rendered(converted), mhr_reference(shipped), true,
               ".mhr at 48000 Hz rendered at 44100 Hz");
}

// `k3dplay hrtf` says what the set holds and draws it.
TEST_F(SofaRender, HrtfCommandReportsTheSetAndDrawsIt) {
  const fs::path cache = dir() / "cache-report";
  const fs::path png = dir() / "kemar.png";
  const Ran r = k3dplay({"hrtf", kKemar, "--plot", png.string()}, dir(), cache);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* line :
       {"SOFA SimpleFreeFieldHRIR", "710 measured directions, 512 taps at 44100 Hz, 1.40 m",
        "elevations -40 to 90 degrees", "converted:  48000 Hz, 112 taps",
        "37 elevations -90 to +90, 1666 directions", "filled:     213 of 1666",
        "left  (+90): interaural delay +0.6", "right (-90): interaural delay -0.6"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  const std::string picture = read_text(png);
  EXPECT_EQ(picture.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

// The converted set's interaural delay (its whole-sample delays with its minimum-phase pair)
// is the SOFA's own within one sample at every azimuth of the horizon, at both rates; the
// render tests above hold it to the ears through the module.
TEST_F(SofaRender, InterauralDelayWithinOneSampleOfTheSetsOwnOnTheWholeHorizon) {
  for (const auto& [file, rate] : {std::pair{kKemar, 44100u}, std::pair{kKemar, 48000u}}) {
    SCOPED_TRACE(file + " at " + std::to_string(rate) + " Hz");
    const aldsound::hrtf::MeasuredSet measured = aldsound::hrtf::read_sofa(file);
    const aldsound::mhr::DataSet s = aldsound::hrtf::convert(measured, rate).set;
    const aldsound::mhr::Field& f = s.fields.back();
    std::size_t at = 0;
    for (std::size_t e = 0; e < f.azimuths.size() / 2; ++e) at += f.azimuths[e];
    const unsigned count = f.azimuths[f.azimuths.size() / 2];
    const auto response = [&](std::size_t r, std::size_t c) {
      Samples h(s.delays[r * 2 + c], 0.0);
      for (unsigned t = 0; t < s.taps; ++t)
        h.push_back(s.coefficients[(r * s.taps + t) * 2 + c] / 8388607.0);
      return h;
    };
    unsigned compared = 0;
    for (unsigned a = 0; a < count; ++a) {
      // The grid runs clockwise, the SOFA counterclockwise.
      const double azimuth = std::fmod(360.0 - 360.0 * a / count, 360.0);
      for (const aldsound::hrtf::Measurement& m : measured.measurements) {
        if (std::abs(m.elevation) > 0.01 ||
            std::abs(std::remainder(m.azimuth - azimuth, 360.0)) > 0.01)
          continue;
        const double want = itd_ms(resampled(m.left, measured.rate, rate),
                                   resampled(m.right, measured.rate, rate), rate);
        const double got = itd_ms(response(at + a, 0), response(at + a, 1), rate);
        EXPECT_NEAR(got, want, 1000.0 / rate) << "azimuth " << azimuth;
        ++compared;
        break;
      }
    }
    EXPECT_EQ(compared, count) << "every horizon direction is measured";
  }
}

// A set of 20000 directions converts (the spacing of its measurements is found in
// O(n log n)), every grid direction lying within what was measured.
TEST_F(SofaRender, ADenseSetConverts) {
  const Ran r = k3dplay({"hrtf", sofa("dense.sofa").string()}, dir(), dir() / "cache-dense");
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* line : {"20000 measured directions, 64 taps", "filled:     0 of 1666"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
}

// Every bad file: one message naming it and what is wrong, exit 1, no sound, nothing cached.
TEST_F(SofaRender, BadFilesAreRefusedWithOneMessageAndNothingCached) {
  struct Case {
    std::string file, message;
  };
  const std::vector<Case> cases = {
      {"not_sofa.sofa", "neither a SOFA file \\(no HDF5 signature\\) nor an OpenAL Soft .mhr"},
      {"truncated.sofa", "damaged or truncated one \\(invalid format\\)"},
      {"other_convention.sofa", "the convention \"GeneralFIR\"; only SimpleFreeFieldHRIR"},
      {"not_on_sphere.sofa", "not on a sphere \\(distances 0.500 to 1.400 m\\)"},
      {"ears_together.sofa", "two ears are not left and right of the head"},
      {"one_ear.sofa", "holds 1 ear \\(receivers\\); two, left and right, are needed"},
      {"missing.sofa", "cannot open"},
      {"nan_azimuth.sofa", "SourcePosition of measurement 5 is not a direction \\(azimuth nan\\)"},
      {"no_rate.sofa", "Data.SamplingRate is missing, or not held as floating-point numbers"},
      {"integer_rate.sofa", "Data.SamplingRate is missing, or not held as floating-point numbers"},
      {"no_positions.sofa", "SourcePosition does not hold three floating-point coordinates"},
      {"stalls.sofa", "libmysofa does not finish reading it \\(stopped after 10 s\\): a damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path cache = dir() / ("cache-bad-" + c.file);
    const fs::path out = dir() / ("bad-" + c.file + ".wav");
    for (const char* command : {"render", "check"}) {
      // A stall is waited out for 10 s: once is enough.
      if (c.file == "stalls.sofa" && std::string(command) == "render") continue;
      std::vector<std::string> args = {command,  scene(48000).string(), "--provider", "full",
                                       "--hrtf", sofa(c.file).string()};
      if (std::string(command) == "render") args.insert(args.end(), {"-o", out.string()});
      const Ran r = k3dplay(args, dir(), cache);
      EXPECT_EQ(r.status, 1) << command;
      EXPECT_TRUE(::testing::internal::RE::FullMatch(
          r.err, "k3dplay: " + sofa(c.file).string() + ": [^\n]*" + c.message + "[^\n]*\n"))
          << command << ": " << r.err;
    }
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(files_in(cache), 0u);
  }
}

}  // namespace
