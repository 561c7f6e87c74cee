// Sounds in and out: the built-in generators, WAV (or anything libsndfile reads) turned into
// the mono 8- or 16-bit PCM the module plays, and rendered audio written to a WAV file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace k3dplay {

// Mono PCM as the module takes it: 8-bit unsigned or 16-bit signed little-endian.
struct Pcm {
  std::vector<std::uint8_t> bytes;
  unsigned rate = 22050;
  int bits = 16;
  std::size_t frames() const { return bytes.size() / static_cast<std::size_t>(bits / 8); }
  double seconds() const { return static_cast<double>(frames()) / rate; }
};

struct Generator {
  enum Kind { Tone, Noise, Sweep } kind = Tone;
  double freq = 440;             // tone
  double from = 200, to = 2000;  // sweep, exponential
  double duration = 1;           // seconds
  unsigned rate = 22050;
  int bits = 16;
  double amplitude = 0.5;
  std::uint32_t seed = 1;  // noise
};

// What a source plays. Its format and length are known when the scene is read; the samples
// are made or read only when the source starts (load), and given back when it has ended, so
// a scene needs memory for what sounds at once, not for everything it holds.
struct Sound {
  std::optional<Generator> generator;  // or else a file
  std::filesystem::path file;
  unsigned rate = 22050;
  int bits = 16;
  std::size_t frame_count = 0;
  std::string converted;  // "2 channels, 24-bit" when a file is mixed down and converted
  std::string cut_short;  // how much a file cut short misses (what its header promised)
  std::size_t frames() const { return frame_count; }
  std::size_t byte_count() const { return frame_count * static_cast<std::size_t>(bits / 8); }
  double seconds() const { return static_cast<double>(frame_count) / rate; }
  // Throws SoundError when the file cannot be read, std::bad_alloc without memory.
  Pcm load() const;
};

Pcm generate(const Generator& gen);
// Frame i of mono PCM in the module's form, from -1..1 (clamped).
void put_sample(Pcm& pcm, std::size_t i, double v);

class SoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads a file's header and, when it is compressed, decodes it to its end: its rate, the
// frames that really decode and the form the module gets. 8- and 16-bit mono files are taken
// as they are; anything else is mixed down to mono and converted to 16-bit, and `converted`
// says from what ("2 channels, 24-bit"). A file cut short (a WAV's header, a FLAC's or an
// MP3's recorded length promises more than decodes, an Ogg stream without its end) gives what
// is there, and `cut_short` says how much is missing; an MP3 whose length is only estimated
// takes the decoded length silently. Decoders' own lines on stderr are kept from the user. Only
// regular files are read (a FIFO or a device would be read twice, or block). Throws SoundError.
Sound probe_sound_file(const std::filesystem::path& file);
// Reads the samples, a block at a time, straight into the form the module gets.
Pcm read_sound_file(const Sound& sound);

// Interleaved float frames to a 16-bit PCM WAV, written to a temporary file in the same folder
// and renamed over `file`, so the file is either whole or untouched. Throws SoundError.
void write_wav(const std::filesystem::path& file, const std::vector<float>& samples, int channels,
               unsigned rate);

// Writes through `write(temp_path)` and renames the result over `file`; the temporary file is
// removed when `write` throws. For whole buffers; a render streams through output.h instead.
template <class Write>
void write_whole(const std::filesystem::path& file, Write&& write);

std::filesystem::path temp_path_for(const std::filesystem::path& file);
void replace_with(const std::filesystem::path& temp, const std::filesystem::path& file);

template <class Write>
void write_whole(const std::filesystem::path& file, Write&& write) {
  const std::filesystem::path temp = temp_path_for(file);
  try {
    write(temp);
    replace_with(temp, file);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    throw;
  }
}

}  // namespace k3dplay
