// Sound files as people have them, made by the real encoders (oggenc, opusenc, flac, lame,
// ffmpeg), whole and cut short, read as k3dplay reads them; and what k3dplay writes checked
// sample by sample: rounding, dither and surround Opus.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "tests/tools/k3dplay/k3dplay_support.h"
#include "tools/k3dplay/output.h"
#include "tools/k3dplay/sound.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

using rt::PrintTo;

bool have(const char* tool) {
  return std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0;
}

int shell(const std::string& command) { return std::system(command.c_str()); }

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What reaches stderr (fd 2, where libraries write) while it lives.
class CapturedStderr {
 public:
  CapturedStderr() {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    file_ = open("/tmp", O_TMPFILE | O_RDWR, 0600);
    dup2(file_, STDERR_FILENO);
  }
  ~CapturedStderr() { restore(); }
  std::string text() {
    restore();
    std::string s;
    lseek(file_, 0, SEEK_SET);
    char b[4096];
    for (ssize_t n; (n = read(file_, b, sizeof b)) > 0;) s.append(b, static_cast<std::size_t>(n));
    return s;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  int saved_ = -1, file_ = -1;
};

// ---- Files from the real encoders --------------------------------------------------------

constexpr int kRate = 48000;
constexpr std::size_t kFrames = 2 * kRate;

// Two seconds of stereo at 48 kHz (what Opus decodes to): a rising sweep on the left, a tone
// and a falling sweep on the right, so that the mix-down is heard too, and quiet noise, so
// that a compressed file has pages enough for a cut to leave some whole.
std::vector<float> source_frames() {
  std::vector<float> v(2 * kFrames);
  std::uint32_t state = 1;
  const auto noise = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return 0.05 * (static_cast<double>(state) / 2147483648.0 - 1.0);
  };
  for (std::size_t i = 0; i < kFrames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const auto sweep = [t](double from, double to) {
      const double k = std::log(to / from) / 2.0;
      return std::sin(2 * M_PI * from * std::expm1(k * t) / k);
    };
    v[2 * i] = static_cast<float>(0.4 * sweep(200, 3000) + noise());
    v[2 * i + 1] =
        static_cast<float>(0.3 * std::sin(2 * M_PI * 440 * t) + 0.2 * sweep(3000, 300) + noise());
  }
  return v;
}

void write_source(const fs::path& file, int subtype) {
  SF_INFO info{};
  info.samplerate = kRate;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | subtype;
  SNDFILE* f = sf_open(file.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  const std::vector<float> v = source_frames();
  sf_writef_float(f, v.data(), static_cast<sf_count_t>(kFrames));
  sf_close(f);
}

// The largest normalized cross-correlation of what k3dplay plays with the source's mix-down,
// over the lags an encoder's delay can take (MP3 without gapless data: about 1100 frames).
double heard_correlation(const k3dplay::Pcm& pcm) {
  const std::vector<float> src = source_frames();
  std::vector<double> mono(kFrames);
  for (std::size_t i = 0; i < kFrames; ++i) mono[i] = (src[2 * i] + src[2 * i + 1]) / 2.0;
  std::vector<double> got(pcm.frames());
  for (std::size_t i = 0; i < got.size(); ++i)
    got[i] = static_cast<std::int16_t>(pcm.bytes[2 * i] | pcm.bytes[2 * i + 1] << 8) / 32768.0;
  const auto correlation = [&](long lag, std::size_t from, std::size_t to) {
    double xy = 0, xx = 0, yy = 0;
    for (std::size_t i = from; i < to; ++i) {
      const long j = static_cast<long>(i) + lag;
      if (j < 0 || static_cast<std::size_t>(j) >= kFrames) continue;
      xy += got[i] * mono[static_cast<std::size_t>(j)];
      xx += got[i] * got[i];
      yy += mono[static_cast<std::size_t>(j)] * mono[static_cast<std::size_t>(j)];
    }
    return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0.0;
  };
  // The lag from a tenth of a second, then the whole of what plays (but its last block,
  // where a cut stream may end in a broken packet).
  const std::size_t end = std::min(got.size(), kFrames) - 2400;
  long best = 0;
  double best_r = -2;
  for (long lag = -1300; lag <= 1300; ++lag) {
    const double r = correlation(lag, 9600, 14400);
    if (r > best_r) best_r = r, best = lag;
  }
  return correlation(best, 2400, end);
}

struct EncoderCase {
  const char* name;
  const char* tool;
  std::string command;  // SRC, SRC24 and OUT replaced
  std::string file;
  std::string cut_warning;  // what the file cut at 60 % is warned of; "" = nothing
};

class Encoders : public testing::TestWithParam<EncoderCase> {};

std::string replaced(std::string s, const std::string& what, const std::string& with) {
  for (std::size_t at; (at = s.find(what)) != std::string::npos;) s.replace(at, what.size(), with);
  return s;
}

TEST_P(Encoders, WholeAndCutFilesPlayWhatTheyHoldAndCheckAgreesWithRender) {
  const EncoderCase& c = GetParam();
  if (!have(c.tool)) GTEST_SKIP() << c.tool << " is not installed (scripts/deps test)";
  kt::ScratchDir dir;
  write_source(dir / "src.wav", SF_FORMAT_PCM_16);
  write_source(dir / "src24.wav", SF_FORMAT_PCM_24);
  std::string command = replaced(c.command, "SRC24", "'" + (dir / "src24.wav").string() + "'");
  command = replaced(command, "SRC", "'" + (dir / "src.wav").string() + "'");
  command = replaced(command, "OUT", "'" + (dir / c.file).string() + "'");
  ASSERT_EQ(shell("(" + command + ") >/dev/null 2>&1"), 0) << command;
  const std::string whole = read_all(dir / c.file);
  std::ofstream(dir / ("cut-" + c.file), std::ios::binary)
      << whole.substr(0, whole.size() * 6 / 10);

  for (const std::string& name : {c.file, "cut-" + c.file}) {
    SCOPED_TRACE(name);
    const bool cut = name != c.file;
    CapturedStderr err;
    // What `check` says comes from reading the scene; a render then loads what it counted.
    const k3dplay::Scene s =
        kt::scene(R"({"duration": 0.1, "sources": [{"file": ")" + name + R"("}]})", dir.path());
    const k3dplay::Pcm pcm = s.sources[0].sound.load();
    const k3dplay::Render r = k3dplay::render_scene(s, kt::options());
    EXPECT_EQ(err.text(), "") << "library noise on stderr";
    EXPECT_EQ(pcm.frames(), s.sources[0].sound.frames());
    EXPECT_EQ(pcm.rate, static_cast<unsigned>(kRate));
    EXPECT_GT(r.frames(), 0u);
    if (!cut) {
      EXPECT_THAT(s.warnings, testing::IsEmpty());
      // A CBR MP3 without gapless data holds its encoder's delay and padding.
      EXPECT_NEAR(pcm.seconds(), 2.0, 0.06);
    } else {
      EXPECT_GT(pcm.seconds(), 0.5);
      EXPECT_LT(pcm.seconds(), 1.4);
      if (c.cut_warning.empty()) {
        EXPECT_THAT(s.warnings, testing::IsEmpty());
      } else {
        ASSERT_EQ(s.warnings.size(), 1u);
        EXPECT_THAT(s.warnings[0],
                    HasSubstr("sources[0].file: " + (dir / name).string() + ": cut short: "));
        EXPECT_THAT(s.warnings[0], HasSubstr(c.cut_warning));
        EXPECT_THAT(s.warnings[0], HasSubstr("rendering what is there"));
      }
    }
    EXPECT_GE(heard_correlation(pcm), 0.95);
  }
}

const std::string kNoEnd = "its stream stops without its end, after ";
const std::string kPromise = "its header promises 2.000 s (96000 frames), ";

INSTANTIATE_TEST_SUITE_P(
    Files, Encoders,
    testing::Values(
        EncoderCase{"oggenc", "oggenc", "oggenc -Q -o OUT SRC", "a.ogg", kNoEnd},
        EncoderCase{"opusenc", "opusenc", "opusenc --quiet SRC OUT", "a.opus", kNoEnd},
        EncoderCase{"flac", "flac", "flac -s -f -o OUT SRC", "a.flac", kPromise},
        EncoderCase{"flac_24", "flac", "flac -s -f -o OUT SRC24", "a.flac", kPromise},
        // Encoded from a pipe of raw samples: the header cannot say the length.
        EncoderCase{
            "flac_from_a_pipe", "flac",
            "sox SRC -t raw - | flac -s -c --force-raw-format --endian=little --sign=signed "
            "--channels=2 --bps=16 --sample-rate=48000 - > OUT",
            "a.flac", ""},
        // lame's defaults write an Info tag with the frame count: a promise.
        EncoderCase{"lame", "lame", "lame --quiet SRC OUT", "a.mp3", kPromise},
        // CBR without the tag: libsndfile's length is an estimate from the size.
        EncoderCase{"lame_cbr_no_tag", "lame", "lame --quiet --cbr -b 128 -t SRC OUT", "a.mp3", ""},
        // VBR without the tag: libsndfile's estimate (from the first frame) is a third of it.
        EncoderCase{"lame_vbr_no_tag", "lame", "lame --quiet -V 4 -t SRC OUT", "a.mp3", ""},
        EncoderCase{"ffmpeg_vorbis", "ffmpeg", "ffmpeg -nostdin -y -i SRC -c:a libvorbis OUT",
                    "a.ogg", kNoEnd},
        EncoderCase{"ffmpeg_opus", "ffmpeg", "ffmpeg -nostdin -y -i SRC -c:a libopus OUT", "a.opus",
                    kNoEnd},
        EncoderCase{"ffmpeg_flac", "ffmpeg", "ffmpeg -nostdin -y -i SRC OUT", "a.flac", kPromise},
        EncoderCase{"ffmpeg_mp3", "ffmpeg", "ffmpeg -nostdin -y -i SRC -c:a libmp3lame OUT",
                    "a.mp3", kPromise}),
    rt::CaseName());

// xorshift32 bytes: the same "random" file on every machine.
std::string random_bytes(std::uint32_t seed, std::size_t size) {
  std::string s(size, '\0');
  for (char& c : s) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    c = static_cast<char>(seed >> 24);
  }
  return s;
}

TEST(NotSound, RandomBytesGetOneLineNamingTheFileAndNothingElseOnStderr) {
  kt::ScratchDir dir;
  // Plain random bytes, and random bytes after an MPEG frame sync (which libsndfile's MP3
  // decoder tries, and prints about).
  for (const std::string& prefix : {std::string(), std::string("\xFF\xFB", 2)}) {
    for (std::uint32_t seed : {1u, 2u, 3u, 4u}) {
      const fs::path file = dir / ("noise" + std::to_string(seed) + ".wav");
      std::ofstream(file, std::ios::binary) << prefix + random_bytes(seed, 20000);
      SCOPED_TRACE(file.string() + (prefix.empty() ? "" : " with an MPEG sync"));
      CapturedStderr err;
      try {
        kt::scene(
            R"({"duration": 1, "sources": [{"file": ")" + file.filename().string() + R"("}]})",
            dir.path());
        ADD_FAILURE() << "accepted";
      } catch (const k3dplay::SceneError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "test.json: sources[0].file: cannot read " + file.string() +
                      ": not a sound file k3dplay can read (format not recognised)");
      }
      EXPECT_EQ(err.text(), "");
    }
  }
  // A WAV header with nothing sound after it is damaged, not unknown.
  std::ofstream(dir / "bad.wav", std::ios::binary) << "RIFF" + random_bytes(9, 200);
  try {
    kt::scene(R"({"duration": 1, "sources": [{"file": "bad.wav"}]})", dir.path());
    ADD_FAILURE() << "accepted";
  } catch (const k3dplay::SceneError& e) {
    EXPECT_THAT(e.what(), HasSubstr("bad.wav: it is damaged: "));
  }
}

// ---- What k3dplay writes ------------------------------------------------------------------

// Writes `samples` through SoundWriter to `file` (by its extension) and reads it back.
struct Written {
  std::vector<int> ints;  // sf_readf_int: the samples in the top bits
  std::vector<float> floats;
  SF_INFO info{};
};

void write_through(const fs::path& file, const std::vector<float>& samples, int channels,
                   const std::string& bits = "", bool dither = false) {
  const k3dplay::Target t = k3dplay::check_target(file.string(), "-o", {});
  const k3dplay::SoundFormat f = k3dplay::sound_format(t, "", bits, dither);
  const std::size_t frames = samples.size() / static_cast<std::size_t>(channels);
  k3dplay::PendingFile out(t);
  k3dplay::SoundWriter w(out, f, channels, kRate, frames);
  // In blocks of a render's size, so that dither carries on from block to block.
  constexpr std::size_t kBlock = 240;
  for (std::size_t at = 0; at < frames; at += kBlock)
    w.write(samples.data() + at * static_cast<std::size_t>(channels),
            std::min(kBlock, frames - at));
  w.close();
  out.commit();
}

Written read_back(const fs::path& file) {
  Written r;
  SNDFILE* in = sf_open(file.c_str(), SFM_READ, &r.info);
  EXPECT_NE(in, nullptr) << sf_strerror(nullptr);
  if (!in) return r;
  const auto n =
      static_cast<std::size_t>(r.info.frames) * static_cast<std::size_t>(r.info.channels);
  r.ints.resize(n);
  sf_readf_int(in, r.ints.data(), r.info.frames);
  sf_seek(in, 0, SEEK_SET);
  r.floats.resize(n);
  sf_readf_float(in, r.floats.data(), r.info.frames);
  sf_close(in);
  return r;
}

// A quiet tone (a few LSB, where rounding shows) over stereo, with stretches of digital
// silence.
std::vector<float> quiet_tone(std::size_t frames) {
  std::vector<float> v(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const bool silent = (i / 4800) % 4 == 3;
    const double t = static_cast<double>(i) / kRate;
    v[2 * i] = silent ? 0.0f : static_cast<float>(0.3 * std::sin(2 * M_PI * 997 * t));
    v[2 * i + 1] = silent ? 0.0f : static_cast<float>(7.3 / 32768 * std::sin(2 * M_PI * 211 * t));
  }
  return v;
}

struct ErrorStats {
  double mean = 0, rms = 0, worst = 0;
  bool silence_kept = true;
};

// Written samples against the float ones, in LSB of `bits`.
ErrorStats errors(const std::vector<float>& x, const std::vector<int>& ints, int bits) {
  ErrorStats e;
  const double scale = std::ldexp(1.0, bits - 1);
  std::size_t n = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double q = std::ldexp(static_cast<double>(ints[i]), bits - 32);
    if (x[i] == 0.0f) {
      e.silence_kept = e.silence_kept && q == 0;
      continue;
    }
    const double d = q - x[i] * scale;
    e.mean += d;
    e.rms += d * d;
    e.worst = std::max(e.worst, std::fabs(d));
    ++n;
  }
  e.mean /= static_cast<double>(n);
  e.rms = std::sqrt(e.rms / static_cast<double>(n));
  return e;
}

TEST(Rounding, EveryIntegerFormatHoldsTheSameSamplesRoundedToNearest) {
  kt::ScratchDir dir;
  const std::vector<float> x = quiet_tone(kFrames);
  for (const char* bits : {"16", "24"}) {
    SCOPED_TRACE(std::string(bits) + "-bit");
    std::vector<int> first;
    for (const char* ext : {"wav", "flac", "aiff", "caf", "w64"}) {
      SCOPED_TRACE(ext);
      const fs::path file = dir / ("out." + std::string(ext));
      write_through(file, x, 2, bits);
      const Written w = read_back(file);
      ASSERT_EQ(w.ints.size(), x.size());
      if (first.empty()) {
        first = w.ints;
        const ErrorStats e = errors(x, w.ints, std::stoi(bits));
        EXPECT_NEAR(e.mean, 0, 0.01);
        EXPECT_LE(e.worst, 0.5 + 1e-6);
        EXPECT_NEAR(e.rms, 1 / std::sqrt(12.0), 0.02);
        EXPECT_TRUE(e.silence_kept);
      } else {
        EXPECT_TRUE(w.ints == first) << "differs from the WAV";
      }
    }
  }
}

TEST(Dither, IsTpdfWithoutOffsetKeepsSilenceAndIsTheSameEveryRun) {
  kt::ScratchDir dir;
  const std::vector<float> x = quiet_tone(kFrames);
  write_through(dir / "a.wav", x, 2, "", true);
  write_through(dir / "b.flac", x, 2, "", true);
  write_through(dir / "c.wav", x, 2, "", true);
  const Written w = read_back(dir / "a.wav");
  ASSERT_EQ(w.ints.size(), x.size());
  const ErrorStats e = errors(x, w.ints, 16);
  // Rounding's 1/12 LSB² and the dither's 1/6: 0.5 LSB rms, with no DC.
  EXPECT_NEAR(e.mean, 0, 0.01);
  EXPECT_NEAR(e.rms, 0.5, 0.02);
  EXPECT_LE(e.worst, 1.5 + 1e-6);
  EXPECT_TRUE(e.silence_kept);
  EXPECT_EQ(read_all(dir / "a.wav"), read_all(dir / "c.wav"));
  EXPECT_TRUE(read_back(dir / "b.flac").ints == w.ints);
}

TEST(Dither, IsRefusedWhereThereIsNo16BitRounding) {
  const k3dplay::Target t = k3dplay::check_target("out.wav", "-o", {});
  for (const char* bits : {"24", "32f"})
    EXPECT_THROW(k3dplay::sound_format(t, "", bits, true), k3dplay::OutputError) << bits;
  EXPECT_THROW(k3dplay::sound_format(t, "opus", "", true), k3dplay::OutputError);
  EXPECT_TRUE(k3dplay::sound_format(t, "flac", "", true).dither);
}

// Each channel its own tone pair and sweep, as a surround render gives; the LFE channel low.
std::vector<float> surround(int channels, std::size_t frames, int lfe) {
  std::vector<float> v(frames * static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    for (int k = 0; k < channels; ++k) {
      double s;
      if (k == lfe) {
        s = 0.3 * std::sin(2 * M_PI * 45 * t) + 0.2 * std::sin(2 * M_PI * 70 * t);
      } else {
        const double f = 300 + 170 * k;
        s = 0.2 * std::sin(2 * M_PI * f * t) + 0.1 * std::sin(2 * M_PI * 2.7 * f * t) +
            0.1 * std::sin(2 * M_PI * (500 + 1500 * t) * (1 + 0.1 * k) * t);
      }
      v[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(k)] =
          static_cast<float>(s);
    }
  }
  return v;
}

TEST(OpusSurround, EveryChannelKeepsItsLevelAndShapeAgainstTheWav) {
  kt::ScratchDir dir;
  // OpenAL's order in, Vorbis's in the file: where each of OpenAL's channels lands.
  const std::vector<std::vector<int>> positions{{0, 2, 1, 5, 3, 4}, {0, 2, 1, 7, 5, 6, 3, 4}};
  for (const std::vector<int>& pos : positions) {
    const int channels = static_cast<int>(pos.size());
    SCOPED_TRACE(std::to_string(channels) + " channels");
    const std::vector<float> x = surround(channels, kFrames, 3);
    write_through(dir / "out.wav", x, channels);
    write_through(dir / "out.opus", x, channels);
    const Written wav = read_back(dir / "out.wav");
    const Written opus = read_back(dir / "out.opus");
    ASSERT_EQ(opus.info.channels, channels);
    ASSERT_EQ(opus.info.frames, static_cast<sf_count_t>(kFrames));
    const auto ch = static_cast<std::size_t>(channels);
    for (int k = 0; k < channels; ++k) {
      SCOPED_TRACE("channel " + std::to_string(k));
      double xy = 0, xx = 0, yy = 0;
      for (std::size_t i = 4800; i < kFrames - 4800; ++i) {
        const double a = wav.floats[i * ch + static_cast<std::size_t>(k)];
        const double b =
            opus.floats[i * ch + static_cast<std::size_t>(pos[static_cast<std::size_t>(k)])];
        xy += a * b, xx += a * a, yy += b * b;
      }
      EXPECT_NEAR(10 * std::log10(yy / xx), 0, 1.0) << "level against the WAV, dB";
      EXPECT_GE(xy / std::sqrt(xx * yy), 0.95);
    }
  }
}

}  // namespace
