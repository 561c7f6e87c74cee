/*
 * Turns sounds into the bytes the module plays and writes rendered floats out as a WAV. Loading a
 * sound either synthesises it frame by frame, each value passing through the same clamping
 * converter that the file reader uses for mixed-down audio, or hands over to that reader. Output
 * goes to a temporary file beside the target, which is renamed over it only once the data is
 * written and closed without error.
 */
#include "tools/k3dplay/sound.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>

#include "tools/k3dplay/output.h"
#include "tools/k3dplay/sound_file.h"

namespace k3dplay {

void put_sample(Pcm& pcm, std::size_t i, double v) {
  v = std::clamp(v, -1.0, 1.0);
  if (pcm.bits == 8) {
    // Silence is 128 and the range is 1..255, so both signs get the same scale and 0 is not
    // produced.
    pcm.bytes[i] = static_cast<std::uint8_t>(std::lround(128 + v * 127));
  } else {
    const auto s = static_cast<std::int16_t>(std::lround(v * 32767));
    // Going through unsigned makes the shift well defined for negatives: -1.0 gives -32767,
    // 0x8001, stored as 01 80.
    const auto u = static_cast<std::uint16_t>(s);
    pcm.bytes[2 * i] = static_cast<std::uint8_t>(u & 0xFF);
    pcm.bytes[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
  }
}

Pcm generate(const Generator& gen) {
  Pcm pcm;
  pcm.rate = gen.rate;
  pcm.bits = gen.bits;
  const auto frames = static_cast<std::size_t>(std::llround(gen.duration * gen.rate));
  pcm.bytes.resize(frames * static_cast<std::size_t>(gen.bits / 8));
  const double two_pi = 2 * std::numbers::pi;
  const double rate = gen.rate;
  // Xorshift never leaves zero, so seed 0 would give a constant; it plays the same noise as seed
  // 1.
  std::uint32_t state = gen.seed ? gen.seed : 1;
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    double v = 0;
    switch (gen.kind) {
      case Generator::Tone: v = std::sin(two_pi * gen.freq * t); break;
      case Generator::Noise:
        // xorshift32: the same seed gives the same noise on every machine.
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        v = static_cast<double>(state) / 2147483648.0 - 1.0;
        break;
      case Generator::Sweep: {
        // The pitch at t is from * e^(k*t), and the phase is its integral. From 200 to 2000 Hz in
        // 1 s, k is about 2.303 and the pitch at 0.5 s about 632 Hz. With equal ends k is 0 and
        // the integral would divide by it, hence the plain sine.
        const double k = std::log(gen.to / gen.from) / gen.duration;
        v = std::abs(k) < 1e-12 ? std::sin(two_pi * gen.from * t)
                                : std::sin(two_pi * gen.from * std::expm1(k * t) / k);
        break;
      }
    }
    put_sample(pcm, i, gen.amplitude * v);
  }
  return pcm;
}

Pcm Sound::load() const { return generator ? generate(*generator) : read_sound_file(*this); }

std::filesystem::path temp_path_for(const std::filesystem::path& file) {
  std::filesystem::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  std::string name = ".";
  name += file.filename().string();
  name += ".tmp-XXXXXX";
  std::string pattern = (dir / name).string();
  // Replaces the six X's in place, so `pattern` then holds the real name.
  const int fd = mkstemp(pattern.data());
  if (fd < 0) {
    throw SoundError("cannot write " + file.string() + ": cannot create a file in " + dir.string() +
                     ": " + std::strerror(errno));
  }
  // mkstemp makes the file private; an output should get the usual permissions.
  const mode_t mask = umask(0);
  // The mask can only be read by setting it, so it is put back at once; 022 gives mode 0644.
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  close(fd);
  return pattern;
}

void replace_with(const std::filesystem::path& temp, const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::rename(temp, file, ec);
  if (ec) throw SoundError("cannot write " + file.string() + ": " + ec.message());
}

void write_wav(const std::filesystem::path& file, const std::vector<float>& samples, int channels,
               unsigned rate) {
  write_whole(file, [&](const std::filesystem::path& temp) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate);
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SndFile out;
    out.f = sf_open(temp.c_str(), SFM_WRITE, &info);
    if (!out.f) throw SoundError("cannot write " + file.string() + ": " + sf_strerror(nullptr));
    std::vector<int> map = channel_map(channels);
    if (!map.empty()) {
      sf_command(out.f, SFC_SET_CHANNEL_MAP_INFO, map.data(),
                 static_cast<int>(map.size() * sizeof(int)));
    }
    std::vector<short> pcm(samples.size());
    std::transform(samples.begin(), samples.end(), pcm.begin(), [](float v) {
      return static_cast<short>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
    });
    const auto frames =
        static_cast<sf_count_t>(samples.size() / static_cast<std::size_t>(channels));
    if (sf_writef_short(out.f, pcm.data(), frames) != frames)
      throw SoundError("cannot write " + file.string() + ": " + sf_strerror(out.f));
    // Closed by hand because the destructor would drop a late write error; clearing the handle
    // then stops it closing twice.
    const int rc = sf_close(out.f);
    out.f = nullptr;
    if (rc != 0) throw SoundError("cannot write " + file.string() + ": " + sf_error_number(rc));
  });
}

}  // namespace k3dplay
