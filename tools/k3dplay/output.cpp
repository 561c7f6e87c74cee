#include "tools/k3dplay/output.h"

#include <fcntl.h>
#include <opusenc.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <limits.h>

#include "tools/k3dplay/formats.h"
#include "tools/k3dplay/scene.h"

namespace k3dplay {

namespace fs = std::filesystem;

namespace {

// ---- Temporary files removed on a signal --------------------------------------------------

// Fixed storage, since the handler may only unlink what is already there.
constexpr std::size_t kMaxTemps = 4;
struct TempSlot {
  std::atomic<bool> used{false};
  char path[PATH_MAX + 1] = {};
};
std::array<TempSlot, kMaxTemps> temps;

extern "C" void remove_temps_and_die(int sig) {
  for (TempSlot& t : temps)
    if (t.used.load()) unlink(t.path);
  signal(sig, SIG_DFL);
  raise(sig);
}

bool register_temp(const std::string& path) {
  if (path.size() > PATH_MAX) return false;
  for (TempSlot& t : temps) {
    if (t.used.load()) continue;
    std::memcpy(t.path, path.c_str(), path.size() + 1);
    t.used.store(true);
    return true;
  }
  return false;
}

void unregister_temp(const std::string& path) {
  for (TempSlot& t : temps)
    if (t.used.load() && path == t.path) t.used.store(false);
}

std::string why_errno() { return std::strerror(errno); }

[[noreturn]] void refuse(const std::string& option, const std::string& name,
                         const std::string& why) {
  throw OutputError(option + ": cannot write " + printable(name) + ": " + why);
}

bool same_file(const struct stat& a, const fs::path& b) {
  struct stat sb {};
  return stat(b.c_str(), &sb) == 0 && a.st_dev == sb.st_dev && a.st_ino == sb.st_ino;
}

std::string extension_of(const Target& t) {
  if (t.kind == Target::Stdout) return "";
  std::string ext = fs::path(t.name).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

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

// ---- Targets ----------------------------------------------------------------------------

Target check_target(const std::string& name, const std::string& option,
                    const std::vector<Input>& inputs) {
  Target t;
  t.name = name;
  if (name.empty()) refuse(option, name, "no file named");
  if (name == "-") {
    t.kind = Target::Stdout;
    if (isatty(STDOUT_FILENO))
      refuse(option, "-", "standard output is a terminal (redirect it to a file or a pipe)");
    return t;
  }
  struct stat st {};
  if (stat(name.c_str(), &st) == 0) {
    for (const Input& in : inputs)
      if (same_file(st, in.path)) refuse(option, name, "it is " + in.what);
    if (S_ISDIR(st.st_mode)) refuse(option, name, "it is a folder (name a file in it)");
    if (S_ISBLK(st.st_mode)) refuse(option, name, "it is a block device (a disk)");
    if (!S_ISREG(st.st_mode)) {
      // A character device, a FIFO or a socket: written to as it is.
      if (access(name.c_str(), W_OK) != 0) refuse(option, name, why_errno());
      t.kind = Target::Direct;
      t.path = name;
      return t;
    }
    // A file nobody may write is kept, even for root, who could replace it.
    if ((st.st_mode & 0222) == 0 || access(name.c_str(), W_OK) != 0)
      refuse(option, name, "it is read-only");
    t.exists = true;
    t.mode = st.st_mode & 07777;
    t.uid = st.st_uid;
    t.gid = st.st_gid;
  }
  // A symbolic link is written through: what is replaced is the file it points at.
  std::error_code ec;
  t.path = fs::weakly_canonical(fs::absolute(name, ec), ec);
  if (ec) refuse(option, name, ec.message());
  const fs::path dir = t.path.parent_path();
  struct stat ds {};
  if (stat(dir.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode))
    refuse(option, name, "no folder " + printable(dir.string()));
  if (access(dir.c_str(), W_OK | X_OK) != 0)
    refuse(option, name, "cannot create files in " + printable(dir.string()) + ": " + why_errno());
  return t;
}

PendingFile::PendingFile(const Target& target) : target_(target) {
  switch (target.kind) {
    case Target::Stdout: fd_ = STDOUT_FILENO; return;
    case Target::Direct:
      temp_ = target.path;
      fd_ = open(target.path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd_ < 0) throw OutputError("cannot write " + printable(target.name) + ": " + why_errno());
      own_fd_ = true;
      return;
    case Target::File: break;
  }
  // Built up piece by piece: GCC 12 warns falsely about "." + a string at -O2.
  std::string hidden = ".";
  hidden += target.path.filename().string();
  hidden += ".k3dplay-XXXXXX";
  std::string pattern = (target.path.parent_path() / hidden).string();
  fd_ = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd_ < 0)
    throw OutputError("cannot write " + printable(target.name) + ": cannot create a file in " +
                      printable(target.path.parent_path().string()) + ": " + why_errno());
  own_fd_ = true;
  temp_ = pattern;
  registered_ = register_temp(pattern);
  // mkstemp makes the file private; a new output gets the usual permissions, a replaced
  // file keeps its own.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd_, target.exists ? target.mode : (0666 & ~mask));
  if (target.exists && getuid() == 0) {
    if (fchown(fd_, target.uid, target.gid) != 0) {
      // Not every file system lets the owner be given; the file is still written.
    }
  }
}

PendingFile::~PendingFile() {
  if (own_fd_ && fd_ >= 0) close(fd_);
  if (target_.kind == Target::File && !temp_.empty()) {
    unlink(temp_.c_str());
    if (registered_) unregister_temp(temp_.string());
  }
}

bool PendingFile::seekable() const {
  struct stat st {};
  if (fstat(fd_, &st) != 0) return false;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return false;
  return lseek(fd_, 0, SEEK_CUR) >= 0;
}

void PendingFile::commit() {
  if (own_fd_ && fd_ >= 0) {
    const int rc = close(fd_);
    fd_ = -1;
    if (rc != 0) throw OutputError("cannot write " + printable(target_.name) + ": " + why_errno());
  }
  if (target_.kind != Target::File) return;
  if (rename(temp_.c_str(), target_.path.c_str()) != 0)
    throw OutputError("cannot write " + printable(target_.name) + ": " + why_errno());
  if (registered_) unregister_temp(temp_.string());
  temp_.clear();
}

void commit_all(const std::vector<PendingFile*>& files) {
  for (PendingFile* f : files) f->commit();
}

void install_cleanup_handlers() {
  struct sigaction sa {};
  sa.sa_handler = remove_temps_and_die;
  sigemptyset(&sa.sa_mask);
  // SIGPIPE too: a reader of standard output that goes away ends the render as before.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(sig, &sa, nullptr);
}

// ---- Formats ------------------------------------------------------------------------------

std::string sound_type_names() {
  std::string out;
  for (const FormatRow& row : kFormats) {
    if (!out.empty()) out += ", ";
    out += row.name;
    if (!row.alias.empty()) out.append(" (").append(row.alias).append(")");
  }
  return out;
}

SoundFormat sound_format(const Target& target, const std::string& type, const std::string& bits,
                         bool dither) {
  std::string t = type;
  if (t.empty()) {
    t = extension_of(target);
    if (t.empty()) t = kFormats[0].name;
  }
  std::transform(t.begin(), t.end(), t.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::string option = type.empty() ? "-o" : "--type";
  const FormatRow* row = find_format(t);
  if (!row) {
    const std::string what =
        type.empty() ? "its extension ." + printable(t) : "--type " + printable(t);
    throw OutputError(option + ": " + printable(target.name) + ": " + what +
                      " is not a sound format k3dplay writes (known: " + kSoundTypes +
                      "; --type TYPE picks one)");
  }
  t = row->name;
  SoundFormat f;
  f.type = t;
  f.row = row;
  const int major = row->major;
  const bool lossy = row->codec != 0, floats = row->floats;
  if (lossy) {
    if (!bits.empty())
      throw OutputError("--bits: " + t + " is compressed and has no bit depth; leave --bits out");
    if (dither)
      throw OutputError("--dither: " + t + " is compressed and has no bit depth to dither to");
    f.bits = 0;
    f.sf_format = major | row->codec;
    return f;
  }
  const std::string b = bits.empty() ? "16" : bits;
  if (b == "16")
    f.sf_format = major | SF_FORMAT_PCM_16, f.bits = 16;
  else if (b == "24")
    f.sf_format = major | SF_FORMAT_PCM_24, f.bits = 24;
  else if (b == "32f" && floats)
    f.sf_format = major | SF_FORMAT_FLOAT, f.bits = 32, f.is_float = true;
  else if (b == "32f")
    throw OutputError("--bits: " + t + " holds whole numbers: 16 or 24, not 32f");
  else
    throw OutputError("--bits: must be one of " + std::string(kBitDepths) + ", got \"" +
                      printable(b) + "\"");
  // Dither pays only where rounding is heard; 24-bit rounding is far below any noise floor.
  if (dither && f.bits != 16)
    throw OutputError("--dither: only for 16-bit output, not --bits " + b);
  f.dither = dither;
  return f;
}

// ---- Writing ------------------------------------------------------------------------------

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

// The serial number of the one logical stream in every Ogg file written. libsndfile takes
// Vorbis's from the clock, so that two renders of one scene differed; any fixed number will do.
constexpr std::uint32_t kOggSerial = 0x6B336470;

// Ogg's page checksum: CRC-32 with polynomial 0x04C11DB7, not reflected, no final inversion.
std::uint32_t ogg_crc(const unsigned char* data, std::size_t size) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t r = i << 24;
      for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
      t[i] = r;
    }
    return t;
  }();
  std::uint32_t crc = 0;
  for (std::size_t i = 0; i < size; ++i) crc = (crc << 8) ^ table[((crc >> 24) ^ data[i]) & 0xFF];
  return crc;
}

// Reads up to size bytes, fewer only at the end of the file; -1 on an error.
ssize_t read_up_to(int fd, unsigned char* data, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, data + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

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

void SoundWriter::copy_out() {
  if (lseek(spool_, 0, SEEK_SET) != 0) fail(why_errno());
  if (ogg_pages_) {
    copy_out_ogg_pages();
    return;
  }
  std::vector<char> block(1 << 16);
  for (;;) {
    const ssize_t n = ::read(spool_, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot read back its temporary file: " + why_errno());
    if (n == 0) break;
    if (!write_all(file_.fd(), block.data(), static_cast<std::size_t>(n))) fail(why_errno());
  }
  ::close(spool_);
  spool_ = -1;
}

// Each page as libsndfile wrote it, with the fixed serial number and the checksum made anew.
void SoundWriter::copy_out_ogg_pages() {
  // A page is at most a 27-byte header, 255 lacing values and 255 segments of 255 bytes.
  std::vector<unsigned char> page(27 + 255 + 255 * 255);
  const auto broken = [this] { fail("libsndfile wrote a broken Ogg stream"); };
  for (;;) {
    const ssize_t head = read_up_to(spool_, page.data(), 27);
    if (head < 0) fail("cannot read back its temporary file: " + why_errno());
    if (head == 0) break;
    if (head < 27 || std::memcmp(page.data(), "OggS", 4) != 0) broken();
    const std::size_t segments = page[26];
    if (read_up_to(spool_, page.data() + 27, segments) != static_cast<ssize_t>(segments)) broken();
    std::size_t body = 0;
    for (std::size_t i = 0; i < segments; ++i) body += page[27 + i];
    const std::size_t size = 27 + segments + body;
    if (read_up_to(spool_, page.data() + 27 + segments, body) != static_cast<ssize_t>(body))
      broken();
    for (int k = 0; k < 4; ++k) {
      page[14 + static_cast<std::size_t>(k)] = static_cast<unsigned char>(kOggSerial >> (8 * k));
      page[22 + static_cast<std::size_t>(k)] = 0;
    }
    const std::uint32_t crc = ogg_crc(page.data(), size);
    for (int k = 0; k < 4; ++k)
      page[22 + static_cast<std::size_t>(k)] = static_cast<unsigned char>(crc >> (8 * k));
    if (!write_all(file_.fd(), reinterpret_cast<const char*>(page.data()), size)) fail(why_errno());
  }
  ::close(spool_);
  spool_ = -1;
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
