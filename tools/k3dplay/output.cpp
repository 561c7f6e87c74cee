#include "tools/k3dplay/output.h"

#include <fcntl.h>
#include <opusenc.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "tools/k3dplay/formats.h"
#include "tools/k3dplay/output_io.h"
#include "tools/k3dplay/printable.h"

namespace k3dplay {

namespace fs = std::filesystem;

namespace {

void put16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

// A WAV header for a stream that cannot be sought back to: the sizes come from the frame
// count known before the render (or the largest value, past 4 GB, as other tools write).
std::string wav_header(const SoundFormat& f, int channels, unsigned rate, std::uint64_t frames) {
  const std::uint32_t bytes = static_cast<std::uint32_t>(f.bits / 8);
  const bool extensible = channels > 2;
  const bool fact = f.is_float && !extensible;
  const std::uint64_t data = frames * static_cast<std::uint64_t>(channels) * bytes;
  const std::uint32_t fmt_size = extensible ? 40 : 16;
  const std::uint64_t riff = 4 + (8 + fmt_size) + (fact ? 12 : 0) + 8 + data;
  const auto clamp32 = [](std::uint64_t v) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 0xFFFFFFFFu));
  };
  const std::uint32_t tag = f.is_float ? 3 : 1;
  std::string h = "RIFF";
  put32(h, clamp32(riff));
  h += "WAVEfmt ";
  put32(h, fmt_size);
  put16(h, extensible ? 0xFFFE : tag);
  put16(h, static_cast<std::uint32_t>(channels));
  put32(h, rate);
  put32(h, rate * bytes * static_cast<std::uint32_t>(channels));
  put16(h, bytes * static_cast<std::uint32_t>(channels));
  put16(h, static_cast<std::uint32_t>(f.bits));
  if (extensible) {
    put16(h, 22);
    put16(h, static_cast<std::uint32_t>(f.bits));
    put32(h, channel_mask(channels));
    // The sub-format GUID: the format tag followed by the fixed tail of every such GUID.
    put16(h, tag);
    h += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  }
  if (fact) {
    h += "fact";
    put32(h, 4);
    put32(h, clamp32(frames));
  }
  h += "data";
  put32(h, clamp32(data));
  return h;
}

// Vorbis and Opus put the centre after front left and LFE last; FLAC, WAV and AIFF keep
// OpenAL's order (FL FR FC LFE, then back, then side).
std::vector<int> vorbis_order(int channels) {
  switch (channels) {
    case 6: return {0, 2, 1, 4, 5, 3};
    case 8: return {0, 2, 1, 6, 7, 4, 5, 3};
    default: return {};
  }
}

}  // namespace

std::vector<int> channel_map(int channels) {
  switch (channels) {
    case 4:
      return {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_REAR_LEFT,
              SF_CHANNEL_MAP_REAR_RIGHT};
    case 6:
      return {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT,     SF_CHANNEL_MAP_CENTER,
              SF_CHANNEL_MAP_LFE,  SF_CHANNEL_MAP_SIDE_LEFT, SF_CHANNEL_MAP_SIDE_RIGHT};
    case 8:
      return {SF_CHANNEL_MAP_LEFT,      SF_CHANNEL_MAP_RIGHT,     SF_CHANNEL_MAP_CENTER,
              SF_CHANNEL_MAP_LFE,       SF_CHANNEL_MAP_REAR_LEFT, SF_CHANNEL_MAP_REAR_RIGHT,
              SF_CHANNEL_MAP_SIDE_LEFT, SF_CHANNEL_MAP_SIDE_RIGHT};
    default: return {};
  }
}

std::uint32_t channel_mask(int channels) {
  switch (channels) {
    case 2: return 0x3;    // FL FR
    case 4: return 0x33;   // FL FR BL BR
    case 6: return 0x60F;  // FL FR FC LFE SL SR
    case 8: return 0x63F;  // FL FR FC LFE BL BR SL SR
    default: return 0;
  }
}

namespace {

// An unnamed file in the temporary folder: nothing to remove however the render ends.
int unnamed_temp_file() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string pattern = (dir / "k3dplay-XXXXXX").string();
  fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd >= 0) unlink(pattern.c_str());
  return fd;
}

}  // namespace

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

// 64 kb/s for each single-channel stream and 96 kb/s for each coupled pair of channel mapping
// family 1 (stereo 96, quad 192, 5.1 320, 7.1 416 kb/s): each channel of a surround render
// then stays within 1 dB of its WAV.
opus_int32 opus_bitrate(int channels) {
  static constexpr int kCoupled[9] = {0, 0, 1, 1, 2, 2, 2, 2, 3};
  const int coupled = kCoupled[std::clamp(channels, 0, 8)];
  return 96000 * coupled + 64000 * (channels - 2 * coupled);
}

}  // namespace

SoundWriter::SoundWriter(PendingFile& file, const SoundFormat& format, int channels, unsigned rate,
                         std::uint64_t frames)
    : file_(file), format_(format), channels_(channels) {
  if (format.row->order == ChannelOrder::Vorbis) order_ = vorbis_order(channels);
  // A fixed seed: the same render gives the same dither.
  noise_ = 0x9E3779B97F4A7C15u;
  if (format.row->encoder == Encoder::Opusenc)
    open_opus(rate);
  else
    open_sndfile(rate, frames);
}

void SoundWriter::open_opus(unsigned rate) {
  // libsndfile's Opus writer gives each stream of a surround file too few bits (a 5.1
  // channel came out 3.5 dB down at 0.67 correlation where opusenc kept it); libopusenc
  // allocates them as opusenc does. An Ogg stream needs no seeking.
  const int channels = channels_;
  if (channels > 8) fail("opus holds at most 8 channels");
  // The file is PendingFile's to close.
  OpusEncCallbacks callbacks{&SoundWriter::write_page, [](void*) { return 0; }};
  OggOpusComments* comments = ope_comments_create();
  if (!comments) throw std::bad_alloc();
  int err = OPE_OK;
  // The encoder keeps its own copy of the comments. Family 1 is Vorbis's layouts.
  opus_ = ope_encoder_create_callbacks(&callbacks, this, comments, static_cast<opus_int32>(rate),
                                       channels, channels > 2 ? 1 : 0, &err);
  ope_comments_destroy(comments);
  if (!opus_) fail(std::string("the Opus encoder refuses: ") + ope_strerror(err));
  // Unconstrained VBR, as opusenc's default (libopus's own is constrained).
  auto* enc = static_cast<OggOpusEnc*>(opus_);
  ope_encoder_ctl(enc, OPUS_SET_BITRATE(opus_bitrate(channels)));
  ope_encoder_ctl(enc, OPUS_SET_VBR_CONSTRAINT(0));
  // Not left to rand(), whose state is anyone's in this process.
  ope_encoder_ctl(enc, OPE_SET_SERIALNO(static_cast<opus_int32>(kOggSerial)));
}

void SoundWriter::open_sndfile(unsigned rate, std::uint64_t frames) {
  const SoundFormat& format = format_;
  const int channels = channels_;
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate);
  info.channels = channels;
  info.format = format.sf_format;
  const FormatRow& row = *format.row;
  const bool wav = row.major == SF_FORMAT_WAV;
  const std::uint64_t data = frames * static_cast<std::uint64_t>(channels) *
                             static_cast<std::uint64_t>(std::max(format.bits, 8) / 8);
  const bool seekable = file_.seekable();
  int fd = file_.fd();
  if (wav && !seekable) {
    // libsndfile writes a WAV header only once it knows the length: to a stream that cannot
    // be sought back, the header goes first, then the samples as they are.
    const std::string h = wav_header(format, channels, rate, frames);
    if (!write_all(fd, h.data(), h.size())) fail(why_errno());
    info.format = SF_FORMAT_RAW | (format.sf_format & SF_FORMAT_SUBMASK) | SF_ENDIAN_LITTLE;
  } else if (wav) {
    // Past 4 GB a WAV cannot say its size; RF64 can, and is written as WAV when it fits.
    if (data > 0xFFFFFFF0u)
      info.format = SF_FORMAT_RF64 | (format.sf_format & SF_FORMAT_SUBMASK);
    else if (channels > 2 && row.order == ChannelOrder::WaveMask)
      info.format = SF_FORMAT_WAVEX | (format.sf_format & SF_FORMAT_SUBMASK);
  } else if (row.major == SF_FORMAT_OGG || (row.header_at_end && !seekable)) {
    // A header written back at the end (FLAC's into a pipe came out as a broken stream): such
    // a stream is made whole in a temporary file and copied out. Vorbis always is, for its
    // serial number to be set in every page on the way out.
    ogg_pages_ = row.major == SF_FORMAT_OGG;
    spool_ = unnamed_temp_file();
    if (spool_ < 0) fail("cannot make a temporary file for it: " + why_errno());
    fd = spool_;
  }
  const auto refuse_here = [this](const std::string& why) {
    if (spool_ >= 0) ::close(spool_);
    spool_ = -1;
    fail(why);
  };
  if (!sf_format_check(&info))
    refuse_here(format.type + " cannot hold " + std::to_string(channels) + " channels at " +
                std::to_string(rate) + " Hz" +
                (format.bits ? " in " + std::to_string(format.bits) + " bits" : ""));
  sf_ = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
  if (!sf_) refuse_here(sf_strerror(nullptr));
  auto* sf = static_cast<SNDFILE*>(sf_);
  if ((info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_RAW) {
    std::vector<int> map = channel_map(channels);
    if (!map.empty())
      sf_command(sf, SFC_SET_CHANNEL_MAP_INFO, map.data(),
                 static_cast<int>(map.size() * sizeof(int)));
  }
  // The PEAK chunk of a float file carries the time it was written.
  sf_command(sf, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
  if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_RF64)
    sf_command(sf, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
}

SoundWriter::~SoundWriter() {
  if (sf_) sf_close(static_cast<SNDFILE*>(sf_));
  if (opus_) ope_encoder_destroy(static_cast<OggOpusEnc*>(opus_));
  if (spool_ >= 0) ::close(spool_);
}

int SoundWriter::write_page(void* self, const unsigned char* data, int length) {
  auto* w = static_cast<SoundWriter*>(self);
  if (w->write_errno_) return 1;
  if (!write_all(w->file_.fd(), reinterpret_cast<const char*>(data),
                 static_cast<std::size_t>(length))) {
    w->write_errno_ = errno ? errno : EIO;
    return 1;
  }
  return 0;
}

void SoundWriter::fail(const std::string& why) const {
  // libsndfile's text for a failed write is "System error : " and the system's.
  std::string w = why;
  if (w.starts_with("System error : ")) w.erase(0, 15);
  if (w.ends_with(".")) w.pop_back();
  throw OutputError("cannot write " + printable(file_.target().name) + ": " + w);
}

void SoundWriter::write(const float* frames, std::size_t count) {
  const std::size_t n = count * static_cast<std::size_t>(channels_);
  const float* out = frames;
  if (!order_.empty()) {
    buffer_.resize(n);
    const auto ch = static_cast<std::size_t>(channels_);
    for (std::size_t i = 0; i < count; ++i)
      for (std::size_t k = 0; k < ch; ++k)
        buffer_[i * ch + k] = frames[i * ch + static_cast<std::size_t>(order_[k])];
    out = buffer_.data();
  }
  if (opus_) {
    const int rc =
        ope_encoder_write_float(static_cast<OggOpusEnc*>(opus_), out, static_cast<int>(count));
    if (write_errno_) fail(std::strerror(write_errno_));
    if (rc != OPE_OK) fail(std::string("the Opus encoder fails: ") + ope_strerror(rc));
    return;
  }
  auto* sf = static_cast<SNDFILE*>(sf_);
  if (format_.bits && !format_.is_float) {
    // Rounded here, to nearest, so that every integer format holds the same samples (libsndfile
    // truncates in some and rounds in others); ints carry them to libsndfile exactly.
    const double scale = format_.bits == 16 ? 32768.0 : 8388608.0;
    const int unit = format_.bits == 16 ? 1 << 16 : 1 << 8;
    const double top = scale - 1;
    ints_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const float x = out[i];
      if (x > 1.0f || x < -1.0f) ++clipped_;
      double v = static_cast<double>(x) * scale;
      // TPDF: the difference of two uniform values, +-1 LSB; digital silence stays silent.
      if (format_.dither && x != 0.0f) {
        const auto uniform = [this] {
          noise_ ^= noise_ << 13;
          noise_ ^= noise_ >> 7;
          noise_ ^= noise_ << 17;
          return static_cast<double>(noise_ >> 11) * 0x1.0p-53;
        };
        v += uniform() - uniform();
      }
      // nearbyint's rounding (to nearest, ties to even) by adding and taking away 1.5 x 2^52,
      // without its call; larger values are whole already.
      if (std::abs(v) < 0x1p51) v = (v + 0x1.8p52) - 0x1.8p52;
      v = std::clamp(v, -scale, top);
      ints_[i] = static_cast<int>(v) * unit;
    }
    if (sf_writef_int(sf, ints_.data(), static_cast<sf_count_t>(count)) !=
        static_cast<sf_count_t>(count))
      fail(sf_strerror(sf));
    return;
  }
  if (sf_writef_float(sf, out, static_cast<sf_count_t>(count)) != static_cast<sf_count_t>(count))
    fail(sf_strerror(sf));
}

void SoundWriter::close() {
  if (opus_) {
    auto* enc = static_cast<OggOpusEnc*>(opus_);
    const int rc = ope_encoder_drain(enc);
    if (write_errno_) fail(std::strerror(write_errno_));
    if (rc != OPE_OK) fail(std::string("the Opus encoder fails: ") + ope_strerror(rc));
    return;
  }
  auto* sf = static_cast<SNDFILE*>(sf_);
  sf_ = nullptr;
  const int err = sf_error(sf);
  const int rc = sf_close(sf);
  if (err != 0) fail(sf_error_number(err));
  if (rc != 0) fail(sf_error_number(rc));
  if (spool_ >= 0) copy_out();
}

}  // namespace k3dplay