// Sounds in and out: the built-in generators, WAV (or anything libsndfile reads) turned into
// the mono 8- or 16-bit PCM the module plays, and rendered audio written to a WAV file.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/k3dplay/scene.h"

namespace k3dplay {

Pcm generate(const Generator& gen);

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

// "2.785 s": times for messages.
std::string seconds_text(double seconds);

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
