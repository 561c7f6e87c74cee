// Reads the WAV stream that ALSA's file plugin writes into a pipe, at the stream's own byte
// rate. ALSA's null device takes samples as fast as they come; behind this reader a program
// playing into it (Wine's DirectSound) runs in real time instead, as on a sound card. What
// was read is kept as a WAV file.
//
//   k3d-pace [-v] [CAPTURE.wav]      no file, "" or "-": paced but not kept
//
// Next to a kept capture, CAPTURE.wav.clock says when its first frame was read, on
// CLOCK_MONOTONIC_RAW: "frame0_ns N". Frame f was read f / rate seconds later, which is when
// a sound card would have played it. Wine's QueryPerformanceCounter runs on that clock, so
// a Windows program can place the capture on its own timeline.
//
// The clock starts with the first sample. When the writer falls behind by more than a
// moment (its stream stopped, or it was busy), the reader does not let it catch up at full
// speed: it moves its clock on and records the gap as silence, as a card would have played.
// Each such gap is listed in the clock file, "stall FRAME FRAMES", so that whoever judges the
// capture can tell a machine that held the writer back from a writer that played silence.

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "wav.h"

namespace {

constexpr long long kSecond = 1000000000LL;
constexpr long long kSlack = 50 * kSecond / 1000;

long long now_ns(clockid_t clock = CLOCK_MONOTONIC) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return ts.tv_sec * kSecond + ts.tv_nsec;
}

void sleep_until(long long ns) {
  timespec ts{static_cast<time_t>(ns / kSecond), static_cast<long>(ns % kSecond)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {}
}

ssize_t read_some(int fd, void* p, std::size_t n) {
  while (true) {
    ssize_t r = read(fd, p, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Silence put in for a writer that fell behind: where in the capture, and how long.
struct Stall {
  unsigned long long frame;
  unsigned long long frames;
};

// The WAV file. Written as FILE.part, opened only when samples arrive, so that a device that
// is opened and closed again without playing leaves the previous capture alone; renamed to
// FILE when complete. The reader may still be finishing when the program that played has
// exited, so whoever reads the capture waits for FILE to appear.
class Capture {
 public:
  explicit Capture(std::string path) : path_(std::move(path)), part_(path_ + ".part") {}

  void write(const wav::Format& format, const std::uint8_t* p, std::size_t n) {
    if (path_.empty() || failed_ || n == 0) return;
    if (fd_ < 0) {
      format_ = format;
      fd_ = open(part_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd_ < 0 || !write_all(fd_, wav::make_header(format, 0).data(), 44)) return fail();
    }
    if (!write_all(fd_, p, n)) return fail();
    bytes_ += n;
  }

  void silence(const wav::Format& format, unsigned long long n) {
    // 8-bit PCM is unsigned: its silence is 0x80.
    const std::vector<std::uint8_t> zero(4096 - 4096 % format.block_align,
                                         format.sample_bytes() == 1 ? 0x80 : 0);
    while (n > 0 && !failed_) {
      std::size_t k = static_cast<std::size_t>(std::min<unsigned long long>(n, zero.size()));
      write(format, zero.data(), k);
      n -= k;
    }
  }

  // Sizes go into the header at the end; a capture too long for RIFF keeps the largest.
  // The clock file is written first: whoever sees FILE finds it complete.
  void finish(long long frame0_raw_ns, const std::vector<Stall>& stalls) {
    if (fd_ < 0) return;
    write_clock(frame0_raw_ns, stalls);
    const std::uint32_t data =
        static_cast<std::uint32_t>(std::min<unsigned long long>(bytes_, 0xFFFFFFFFull - 36));
    std::vector<std::uint8_t> header = wav::make_header(format_, data);
    if (pwrite(fd_, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()))
      std::fprintf(stderr, "k3d-pace: %s: cannot patch header: %s\n", part_.c_str(),
                   std::strerror(errno));
    close(fd_);
    fd_ = -1;
    if (rename(part_.c_str(), path_.c_str()) != 0)
      std::fprintf(stderr, "k3d-pace: %s: %s\n", path_.c_str(), std::strerror(errno));
  }

  unsigned long long bytes() const { return bytes_; }

 private:
  void write_clock(long long frame0_raw_ns, const std::vector<Stall>& stalls) {
    const std::string clock = path_ + ".clock";
    const std::string tmp = clock + ".part";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) return;
    std::fprintf(f, "frame0_ns %lld\n", frame0_raw_ns);
    for (const Stall& st : stalls) std::fprintf(f, "stall %llu %llu\n", st.frame, st.frames);
    if (std::fclose(f) == 0) std::rename(tmp.c_str(), clock.c_str());
  }

  void fail() {
    std::fprintf(stderr, "k3d-pace: %s: %s (still pacing, not capturing)\n", part_.c_str(),
                 std::strerror(errno));
    failed_ = true;
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
      unlink(part_.c_str());
    }
  }

  std::string path_;
  std::string part_;
  wav::Format format_;
  int fd_ = -1;
  bool failed_ = false;
  unsigned long long bytes_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  bool verbose = false;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-v") == 0) {
      verbose = true;
    } else if (path.empty() && std::strcmp(argv[i], "-") != 0) {
      path = argv[i];
    }
  }

  // The smallest pipe (one page) makes the writer block in steps of a few milliseconds, as
  // on a card's buffer, instead of running 64 KiB ahead and then waiting.
  // Shrinking fails while the pipe holds more than that, so it is tried again after reads.
  int pipe_bytes = -1;
  bool shrink_again = true;
  auto shrink = [&] {
    if (!shrink_again) return;
    pipe_bytes = fcntl(STDIN_FILENO, F_SETPIPE_SZ, 4096);
    shrink_again = pipe_bytes < 0 && errno == EBUSY;
    if (pipe_bytes < 0) pipe_bytes = fcntl(STDIN_FILENO, F_GETPIPE_SZ);
  };
  shrink();

  std::vector<std::uint8_t> buf(8192);
  std::size_t have = 0;
  wav::Header header;
  while (have < buf.size()) {
    ssize_t r = read_some(STDIN_FILENO, buf.data() + have, buf.size() - have);
    if (r <= 0) break;
    have += static_cast<std::size_t>(r);
    header = wav::parse_header(buf.data(), have);
    if (header.status != wav::Header::need_more) break;
  }
  if (have == 0) return 0;  // opened and closed without a word

  wav::Format format = header.format;
  std::size_t data_from = header.data_offset;
  if (header.status != wav::Header::ok) {
    // Raw samples: assume what Wine opens ALSA with.
    format = {wav::Sample::int_pcm, 2, 48000, 8, 32};
    data_from = 0;
    std::fprintf(stderr, "k3d-pace: no WAV header, pacing as 48000 Hz 2 ch 32-bit\n");
  }
  if (data_from > have) data_from = have;

  const unsigned long long byte_rate = format.byte_rate();
  // Read about 5 ms at a time, whole frames.
  std::size_t chunk = static_cast<std::size_t>(byte_rate / 200);
  chunk = std::max<std::size_t>(format.block_align, chunk - chunk % format.block_align);
  if (chunk > buf.size()) buf.resize(chunk);

  Capture capture(path);
  long long start = -1;
  long long start_raw = 0;
  long long base = 0;
  unsigned long long total = 0;
  unsigned long long gap_bytes = 0;
  std::vector<Stall> stalls;

  std::vector<std::uint8_t> pending(buf.begin() + static_cast<std::ptrdiff_t>(data_from),
                                    buf.begin() + static_cast<std::ptrdiff_t>(have));
  while (true) {
    const std::uint8_t* p = pending.data();
    std::size_t n = pending.size();
    if (n == 0) {
      ssize_t r = read_some(STDIN_FILENO, buf.data(), chunk);
      if (r <= 0) break;
      p = buf.data();
      n = static_cast<std::size_t>(r);
      shrink();
    }
    const long long now = now_ns();
    if (start < 0) {
      start = base = now;
      start_raw = now_ns(CLOCK_MONOTONIC_RAW);
    }
    const long long due_before = base + static_cast<long long>(total * kSecond / byte_rate);
    if (now > due_before + kSlack) {
      unsigned long long late = static_cast<unsigned long long>(now - due_before);
      unsigned long long fill = late * byte_rate / kSecond;
      fill -= fill % format.block_align;
      stalls.push_back({(total + gap_bytes) / format.block_align, fill / format.block_align});
      capture.silence(format, fill);
      gap_bytes += fill;
      base += static_cast<long long>(late);
    }
    capture.write(format, p, n);
    total += n;
    pending.clear();
    sleep_until(base + static_cast<long long>(total * kSecond / byte_rate));
  }
  const long long end = now_ns();
  capture.finish(start_raw, stalls);

  if (verbose) {
    const double audio = static_cast<double>(total) / static_cast<double>(byte_rate);
    const double wall = start < 0 ? 0.0 : static_cast<double>(end - start) / kSecond;
    std::fprintf(stderr,
                 "k3d-pace: %u Hz %u ch %u-bit %s, %.3f s of samples in %.3f s, %u stalls "
                 "(%.3f s of silence added), pipe %d bytes, %s\n",
                 format.rate, format.channels, format.bits,
                 format.sample == wav::Sample::ieee_float ? "float" : "int", audio, wall,
                 static_cast<unsigned>(stalls.size()),
                 static_cast<double>(gap_bytes) / static_cast<double>(byte_rate), pipe_bytes,
                 path.empty() ? "not kept" : path.c_str());
  }
  return 0;
}
