// Where rendered sound and pictures go. Targets are checked before a render starts, and
// written as sox and ffmpeg write theirs: a regular file whole or not at all (a temporary file
// in its folder, renamed over it at the end, keeping an existing file's permissions, and
// through a symbolic link to the link's target); a device, a FIFO or standard output ("-")
// directly. Temporary files are removed when writing fails and on SIGINT, SIGTERM, SIGHUP and
// SIGPIPE.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace k3dplay {

class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Target {
  enum Kind { File, Direct, Stdout };
  std::string name;  // as given, for messages
  Kind kind = File;
  std::filesystem::path path;  // File: the file replaced (links followed); Direct: the node
  bool exists = false;         // File: an existing file, whose mode and owner are kept
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// A file that must not be written: the scene, a sound it reads, the other output.
struct Input {
  std::filesystem::path path;
  std::string what;  // "the scene file", "the sound of sources[2]"
};

// Throws OutputError: "OPTION: cannot write NAME: why".
Target check_target(const std::string& name, const std::string& option,
                    const std::vector<Input>& inputs);

// The file being written for a target: a temporary file beside a File target, or the
// target itself opened. The temporary file goes away unless commit() has renamed it.
class PendingFile {
 public:
  explicit PendingFile(const Target& target);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  int fd() const { return fd_; }
  // Where to write by name (File: the temporary file; Direct: the node).
  const std::filesystem::path& path() const { return temp_; }
  const Target& target() const { return target_; }
  bool seekable() const;
  // Closes the file (throws when the last writes failed) and, for a File target, renames it
  // over the target with the mode and owner of the file it replaces.
  void commit();

 private:
  Target target_;
  std::filesystem::path temp_;
  int fd_ = -1;
  bool own_fd_ = false, registered_ = false;
};

// Renames every file, or none when one cannot be committed before the first rename.
void commit_all(const std::vector<PendingFile*>& files);

// Removes registered temporary files on SIGINT, SIGTERM, SIGHUP and SIGPIPE, then dies of the
// signal.
void install_cleanup_handlers();

// The sound formats k3dplay writes (formats.h), chosen by extension or by --type:
// "wav, flac, ogg, opus, aiff (aif), caf, w64".
std::string sound_type_names();
inline const std::string kSoundTypes = sound_type_names();
inline constexpr const char* kBitDepths = "16, 24, 32f";

struct FormatRow;

struct SoundFormat {
  std::string type;                // "wav", "flac", ...
  const FormatRow* row = nullptr;  // its row in formats.h
  int sf_format = 0;               // libsndfile major | subtype
  int bits = 16;                   // 0 for lossy formats
  bool is_float = false;
  bool dither = false;  // TPDF dither before rounding (16-bit only)
};

// `type` is --type ("" = by the target's extension, WAV for none); `bits` is --bits ("" =
// the format's default); `dither` is --dither, refused but for 16-bit output. Throws
// OutputError naming the option.
SoundFormat sound_format(const Target& target, const std::string& type, const std::string& bits,
                         bool dither = false);

// Streams interleaved float frames (OpenAL's channel order) into a pending file. More than
// two channels carry their speaker positions: WAVE_FORMAT_EXTENSIBLE's channel mask in WAV,
// the format's own order in FLAC and Ogg. Integer samples are rounded to nearest (after TPDF
// dither, when asked, from a fixed seed: the same render gives the same bytes), the same in
// every format. A format whose header is written back at the end (FLAC, AIFF, CAF, W64) goes
// to a stream that cannot seek through an unnamed temporary file, copied out when it is whole.
// Every format comes out byte for byte the same from the same render: no PEAK chunk (it holds
// the time), and one fixed serial number in Ogg.
// Opus is encoded with libopusenc, as opusenc does. Throws OutputError.
class SoundWriter {
 public:
  SoundWriter(PendingFile& file, const SoundFormat& format, int channels, unsigned rate,
              std::uint64_t frames);
  ~SoundWriter();
  SoundWriter(const SoundWriter&) = delete;
  SoundWriter& operator=(const SoundWriter&) = delete;

  void write(const float* frames, std::size_t count);
  void close();
  // Samples beyond full scale, clipped in integer formats.
  std::uint64_t clipped() const { return clipped_; }

 private:
  void open_opus(unsigned rate);
  void open_sndfile(unsigned rate, std::uint64_t frames);
  [[noreturn]] void fail(const std::string& why) const;
  void copy_out();
  void copy_out_ogg_pages();
  static int write_page(void* self, const unsigned char* data, int length);
  PendingFile& file_;
  SoundFormat format_;
  int channels_;
  void* sf_ = nullptr;      // SNDFILE*
  void* opus_ = nullptr;    // OggOpusEnc*
  int spool_ = -1;          // the temporary file for a stream that cannot seek, and Vorbis's
  bool ogg_pages_ = false;  // the spool holds Ogg pages whose serial number is set on copying
  int write_errno_ = 0;     // a failed write of libopusenc's pages
  std::vector<int> order_;  // output channel k takes input channel order_[k]
  std::vector<float> buffer_;
  std::vector<int> ints_;
  std::uint64_t clipped_ = 0;
  std::uint64_t noise_ = 0;  // the dither's generator state
};

// libsndfile's speaker positions in OpenAL's order, by channel count (empty: none to set).
std::vector<int> channel_map(int channels);
// WAVE_FORMAT_EXTENSIBLE channel mask for OpenAL's layouts by channel count (0: none).
std::uint32_t channel_mask(int channels);

}  // namespace k3dplay
