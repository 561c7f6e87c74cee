#include "tools/k3dplay/sound.h"

#include <mpg123.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include "platform/dsound.h"
#include "tools/k3dplay/printable.h"
#include "tools/k3dplay/quiet_stderr.h"
#include "tools/k3dplay/sound_file.h"

namespace k3dplay {

namespace {

std::string subtype_name(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8: return "8-bit";
    case SF_FORMAT_PCM_16: return "16-bit";
    case SF_FORMAT_PCM_24: return "24-bit";
    case SF_FORMAT_PCM_32: return "32-bit";
    case SF_FORMAT_FLOAT: return "32-bit float";
    case SF_FORMAT_DOUBLE: return "64-bit float";
    default: return "compressed";
  }
}

std::uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// libsndfile reads a WAV whose data chunk promises more than the file holds without a word,
// so the chunk's own size is compared with what follows it. "" when nothing is missing, or
// when the size is a placeholder for "unknown" (what writers into a pipe put there).
std::string missing_wav_data(const std::filesystem::path& file) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return "";
  unsigned char header[12];
  std::string missing;
  if (std::fread(header, 1, 12, f) == 12 && std::memcmp(header, "RIFF", 4) == 0 &&
      std::memcmp(header + 8, "WAVE", 4) == 0) {
    std::error_code ec;
    const auto size = static_cast<std::uint64_t>(std::filesystem::file_size(file, ec));
    std::uint64_t at = 12;
    std::uint32_t byte_rate = 0;
    unsigned char chunk[8];
    unsigned char format[12];  // tag, channels, rate, bytes per second
    while (!ec && at + 8 <= size && std::fseek(f, static_cast<long>(at), SEEK_SET) == 0 &&
           std::fread(chunk, 1, 8, f) == 8) {
      const std::uint32_t length = le32(chunk + 4);
      if (std::memcmp(chunk, "fmt ", 4) == 0 && std::fread(format, 1, 12, f) == 12)
        byte_rate = le32(format + 8);
      if (std::memcmp(chunk, "data", 4) == 0) {
        const std::uint64_t held = size - (at + 8);
        if (length != 0 && length < 0x7FFFF000u && held < length) {
          const auto in_time = [&](std::uint64_t bytes) {
            return byte_rate ? seconds_text(static_cast<double>(bytes) / byte_rate) + " (" +
                                   std::to_string(bytes) + " bytes)"
                             : std::to_string(bytes) + " bytes";
          };
          missing = "cut short: its header promises " + in_time(length) +
                    " of audio, the file holds " + in_time(held) + "; " + in_time(length - held) +
                    " missing, rendering what is there";
        }
        break;
      }
      at += 8 + static_cast<std::uint64_t>(length) + (length & 1);
    }
  }
  std::fclose(f);
  return missing;
}

constexpr const char* kNotSound = "not a sound file k3dplay can read (format not recognised)";

// The first bytes of the containers libsndfile reads; a file that starts like one and still
// does not open is damaged, and libsndfile's reason says where.
bool starts_like_a_container(const std::filesystem::path& file) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return false;
  char magic[4] = {};
  const bool got = std::fread(magic, 1, 4, f) == 4;
  std::fclose(f);
  if (!got) return false;
  for (const char* m : {"RIFF", "RIFX", "RF64", "FORM", "caff", "fLaC", "OggS", "riff"})
    if (std::memcmp(magic, m, 4) == 0) return true;
  return false;
}

SNDFILE* open_quietly(const std::filesystem::path& file, SF_INFO& info) {
  SNDFILE* f = nullptr;
  int code = 0;
  std::string why;
  {
    const QuietStderr quiet;
    f = sf_open(file.c_str(), SFM_READ, &info);
    if (!f) code = sf_error(nullptr), why = sf_strerror(nullptr);
  }
  if (f) return f;
  // libsndfile's own text can be false here ("File does not exist ..." for a file that looks
  // like MPEG and is not), so only a damaged container keeps it.
  if (code == SF_ERR_SYSTEM) {
    std::FILE* probe = std::fopen(file.c_str(), "rb");
    if (!probe) throw SoundError(std::strerror(errno));
    std::fclose(probe);
  }
  if (!starts_like_a_container(file)) throw SoundError(kNotSound);
  if (why.ends_with(".")) why.pop_back();
  throw SoundError("it is damaged: " + why);
}

// Compressed data (FLAC, Ogg, MPEG, ADPCM, ...) holds as many frames as decode: the count
// libsndfile gives beforehand is a header's promise or an estimate.
bool compressed(const SF_INFO& info) {
  const int major = info.format & SF_FORMAT_TYPEMASK;
  if (major == SF_FORMAT_FLAC || major == SF_FORMAT_OGG || major == SF_FORMAT_MPEG) return true;
  switch (info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE: return false;
    default: return true;
  }
}

// An MP3's length is exact only when its first frame carries a Xing, Info or VBRI tag (with
// the frame count); otherwise libsndfile guesses it from the bit rate and the file size.
bool mp3_length_is_recorded(const std::filesystem::path& file) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return false;
  std::vector<unsigned char> head(4096);
  head.resize(std::fread(head.data(), 1, head.size(), f));
  std::size_t at = 0;
  if (head.size() >= 10 && std::memcmp(head.data(), "ID3", 3) == 0) {
    // An ID3v2 tag first: its size is in 7-bit bytes.
    const std::size_t tag = 10 + ((head[6] & 0x7F) << 21 | (head[7] & 0x7F) << 14 |
                                  (head[8] & 0x7F) << 7 | (head[9] & 0x7F));
    head.resize(4096);
    head.resize(std::fseek(f, static_cast<long>(tag), SEEK_SET) == 0
                    ? std::fread(head.data(), 1, head.size(), f)
                    : 0);
  }
  std::fclose(f);
  while (at + 1 < head.size() && !(head[at] == 0xFF && (head[at + 1] & 0xE0) == 0xE0)) ++at;
  // The tag sits after the side information, within the first 40 bytes of the frame.
  const std::size_t end = std::min(head.size(), at + 48);
  for (std::size_t i = at; i + 8 <= end; ++i) {
    const bool xing =
        std::memcmp(&head[i], "Xing", 4) == 0 || std::memcmp(&head[i], "Info", 4) == 0;
    if (xing) return (head[i + 7] & 1) != 0;  // flags: frame count present
    if (std::memcmp(&head[i], "VBRI", 4) == 0) return true;
  }
  return false;
}

// libsndfile stops reading an MP3 at its estimated length, which for VBR without a tag can be
// a third of the file: MP3s are decoded with libmpg123 itself, to the end of their frames.
class Mp3Decoder {
 public:
  Mp3Decoder(const std::filesystem::path& file, int channels) : channels_(channels) {
    int err = MPG123_OK;
    h_ = mpg123_new(nullptr, &err);
    if (!h_) throw SoundError(std::string("the MP3 decoder fails: ") + mpg123_plain_strerror(err));
    mpg123_param(h_, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_GAPLESS, 0);
    long rate = 0;
    int got = 0, encoding = 0;
    if (mpg123_open_fixed(h_, file.c_str(), channels, MPG123_ENC_FLOAT_32) != MPG123_OK ||
        mpg123_getformat(h_, &rate, &got, &encoding) != MPG123_OK || got != channels ||
        encoding != MPG123_ENC_FLOAT_32) {
      const std::string why = mpg123_strerror(h_);
      mpg123_delete(h_);
      throw SoundError("it is damaged: " + why);
    }
  }
  ~Mp3Decoder() {
    mpg123_close(h_);
    mpg123_delete(h_);
  }
  Mp3Decoder(const Mp3Decoder&) = delete;
  Mp3Decoder& operator=(const Mp3Decoder&) = delete;

  // Frames read into `out`, 0 at the end (or where the stream stops decoding).
  sf_count_t read(float* out, sf_count_t frames) {
    const std::size_t frame = sizeof(float) * static_cast<std::size_t>(channels_);
    std::size_t bytes = 0;
    for (;;) {
      std::size_t done = 0;
      const int rc = mpg123_read(h_, reinterpret_cast<unsigned char*>(out) + bytes,
                                 static_cast<std::size_t>(frames) * frame - bytes, &done);
      bytes += done;
      if (bytes == static_cast<std::size_t>(frames) * frame) break;
      if (rc != MPG123_OK && rc != MPG123_NEW_FORMAT) break;
    }
    return static_cast<sf_count_t>(bytes / frame);
  }

 private:
  mpg123_handle* h_ = nullptr;
  int channels_;
};

// Float frames from libsndfile, or from libmpg123 for an MP3.
class FloatReader {
 public:
  FloatReader(const std::filesystem::path& file, SNDFILE* sf, const SF_INFO& info) : sf_(sf) {
    if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG) mp3_.emplace(file, info.channels);
  }
  sf_count_t read(float* out, sf_count_t frames) {
    return mp3_ ? mp3_->read(out, frames) : sf_readf_float(sf_, out, frames);
  }

 private:
  SNDFILE* sf_;
  std::optional<Mp3Decoder> mp3_;
};

std::string frames_text(sf_count_t frames, int rate) {
  return seconds_text(static_cast<double>(frames) / rate) + " (" + std::to_string(frames) +
         " frames)";
}

// A compressed file decoded to its end: the frames that decode, and `cut_short` told when they
// fall short of what the file promised.
sf_count_t decoded_frames(const std::filesystem::path& file, SNDFILE* f, const SF_INFO& info,
                          std::string& cut_short) {
  const auto channels = static_cast<std::size_t>(info.channels);
  std::vector<float> block(4096 * channels);
  sf_count_t decoded = 0;
  {
    const QuietStderr quiet;
    FloatReader reader(file, f, info);
    for (sf_count_t got; (got = reader.read(block.data(), 4096)) > 0;) decoded += got;
  }
  const int major = info.format & SF_FORMAT_TYPEMASK;
  const bool promised = major != SF_FORMAT_MPEG || mp3_length_is_recorded(file);
  // An Ogg stream's length is read from its last page; without one libsndfile says "the
  // largest count there is". A FLAC written into a pipe says 0 or 2^36 - 1: not known.
  const bool ogg = major == SF_FORMAT_OGG;
  const bool unknown = info.frames <= 0 || info.frames == std::numeric_limits<sf_count_t>::max() ||
                       (major == SF_FORMAT_FLAC && info.frames >= (sf_count_t{1} << 36) - 1);
  // MPEG decoders may add or drop up to a frame of padding at the end.
  const sf_count_t slack = major == SF_FORMAT_MPEG ? 2 * 1152 : 0;
  if (cut_short.empty() && promised && unknown && ogg) {
    cut_short = "cut short: its stream stops without its end, after " +
                frames_text(decoded, info.samplerate) +
                " that decode (how much is missing is not recorded); rendering what is there";
  } else if (cut_short.empty() && promised && !unknown && decoded + slack < info.frames) {
    cut_short = std::string(ogg ? "cut short: its last page promises "
                                : "cut short: its header promises ") +
                frames_text(info.frames, info.samplerate) + ", " +
                frames_text(decoded, info.samplerate) + " decode; " +
                seconds_text(static_cast<double>(info.frames - decoded) / info.samplerate) +
                " missing, rendering what is there";
  }
  return decoded;
}

}  // namespace

Sound probe_sound_file(const std::filesystem::path& file) {
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) throw SoundError(std::strerror(errno));
  if (!S_ISREG(st.st_mode))
    throw SoundError(std::string("it is ") +
                     (S_ISFIFO(st.st_mode)  ? "a FIFO"
                      : S_ISDIR(st.st_mode) ? "a folder"
                                            : "a device") +
                     ", not a regular file (save the sound to a file first)");
  std::string cut_short = missing_wav_data(file);
  SF_INFO info{};
  SndFile in;
  in.f = open_quietly(file, info);
  if (info.channels <= 0) throw SoundError("it holds no audio frames");
  if (info.samplerate < static_cast<int>(ds::DSBFREQUENCY_MIN) ||
      info.samplerate > static_cast<int>(ds::DSBFREQUENCY_MAX))
    throw SoundError("its rate of " + std::to_string(info.samplerate) + " Hz is outside the " +
                     std::to_string(ds::DSBFREQUENCY_MIN) + ".." +
                     std::to_string(ds::DSBFREQUENCY_MAX) + " Hz a DirectSound buffer plays");
  // Decoded to the end, here rather than when the source starts: the length is known for
  // `check` and the loop keys, and a damaged file stops the scene before the render.
  const sf_count_t frames =
      compressed(info) ? decoded_frames(file, in.f, info, cut_short) : info.frames;
  if (frames <= 0) {
    if (!cut_short.empty()) throw SoundError("no audio in it decodes (it is cut short or damaged)");
    throw SoundError("it holds no audio frames");
  }
  Sound sound;
  sound.file = file;
  sound.cut_short = cut_short;
  sound.rate = static_cast<unsigned>(info.samplerate);
  sound.frame_count = static_cast<std::size_t>(frames);
  const int sub = info.format & SF_FORMAT_SUBMASK;
  const bool eight = sub == SF_FORMAT_PCM_U8 || sub == SF_FORMAT_PCM_S8;
  if (info.channels == 1 && (eight || sub == SF_FORMAT_PCM_16)) {
    sound.bits = eight ? 8 : 16;
  } else {
    sound.bits = 16;
    sound.converted = std::to_string(info.channels) +
                      (info.channels == 1 ? " channel, " : " channels, ") +
                      subtype_name(info.format);
  }
  return sound;
}

Pcm read_sound_file(const Sound& sound) {
  SF_INFO info{};
  SndFile in;
  try {
    in.f = open_quietly(sound.file, info);
  } catch (const SoundError& e) {
    throw SoundError(std::string("it changed since the scene was read: ") + e.what());
  }
  if (info.samplerate != static_cast<int>(sound.rate) ||
      (sound.converted.empty() && info.channels != 1))
    throw SoundError("it changed since the scene was read");
  Pcm pcm;
  pcm.rate = sound.rate;
  pcm.bits = sound.bits;
  pcm.bytes.resize(sound.byte_count());
  const auto channels = static_cast<std::size_t>(info.channels);
  // A block at a time, so that reading needs no more than the result. Files taken as they
  // are come through libsndfile's shorts, which hold their samples exactly.
  constexpr std::size_t kBlock = 4096;
  const bool as_is = sound.converted.empty();
  std::vector<short> shorts(as_is ? kBlock : 0);
  std::vector<float> floats(as_is ? 0 : kBlock * channels);
  std::size_t done = 0;
  const QuietStderr quiet;
  FloatReader reader(sound.file, in.f, info);
  while (done < sound.frame_count) {
    const auto want = static_cast<sf_count_t>(std::min(kBlock, sound.frame_count - done));
    const sf_count_t got =
        as_is ? sf_readf_short(in.f, shorts.data(), want) : reader.read(floats.data(), want);
    // The scene read it to its end; less now means another file.
    if (got <= 0)
      throw SoundError("it changed since the scene was read: it ends after " +
                       std::to_string(done) + " of " + std::to_string(sound.frame_count) +
                       " frames");
    for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
      const std::size_t at = done + i;
      if (!as_is) {
        double sum = 0;
        for (std::size_t c = 0; c < channels; ++c) sum += floats[i * channels + c];
        put_sample(pcm, at, sum / static_cast<double>(channels));
      } else if (pcm.bits == 8) {
        pcm.bytes[at] = static_cast<std::uint8_t>((shorts[i] >> 8) + 128);
      } else {
        const auto u = static_cast<std::uint16_t>(shorts[i]);
        pcm.bytes[2 * at] = static_cast<std::uint8_t>(u & 0xFF);
        pcm.bytes[2 * at + 1] = static_cast<std::uint8_t>(u >> 8);
      }
    }
    done += static_cast<std::size_t>(got);
  }
  return pcm;
}

}  // namespace k3dplay
