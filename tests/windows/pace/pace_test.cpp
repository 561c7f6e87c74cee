// k3d-pace as ALSA runs it: a stream written into its standard input.
#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "wav.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A short stream, so that real-time reading keeps the test quick.
const wav::Format kFormat{wav::Sample::int_pcm, 2, 48000, 8, 32};

std::string temp_path(const char* name) {
  return ::testing::TempDir() + "k3d_pace_" + std::to_string(getpid()) + "_" + name;
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Runs the reader on `stream`, written in pieces of `piece` bytes as ALSA would.
int run_pace(const std::string& capture, const Bytes& stream, std::size_t piece) {
  const std::string command = std::string(K3D_PACE_PATH) + " '" + capture + "'";
  FILE* pipe = popen(command.c_str(), "w");
  if (pipe == nullptr) return -1;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    const std::size_t n = std::min(piece, stream.size() - at);
    if (std::fwrite(stream.data() + at, 1, n, pipe) != n) break;
    std::fflush(pipe);
  }
  return pclose(pipe);
}

// As run_pace, but the writer stops for `pause_ms` once `before` bytes are written.
int run_pace_with_pause(const std::string& capture, const Bytes& stream, std::size_t before,
                        unsigned pause_ms) {
  const std::string command = std::string(K3D_PACE_PATH) + " '" + capture + "'";
  FILE* pipe = popen(command.c_str(), "w");
  if (pipe == nullptr) return -1;
  std::fwrite(stream.data(), 1, before, pipe);
  std::fflush(pipe);
  usleep(pause_ms * 1000);
  std::fwrite(stream.data() + before, 1, stream.size() - before, pipe);
  return pclose(pipe);
}

long long raw_now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

Bytes samples(std::size_t bytes) {
  Bytes v(bytes);
  for (std::size_t i = 0; i < bytes; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  return v;
}

TEST(PaceReader, KeepsEverySampleAndPatchesTheSizesTheWriterCouldNot) {
  const std::string capture = temp_path("all.wav");
  Bytes stream = wav::make_header(kFormat, 0);  // what the file plugin sends
  const Bytes data = samples(9600);             // 25 ms
  stream.insert(stream.end(), data.begin(), data.end());
  // Pieces that split the header and frames, as pipe writes may.
  const long long before = raw_now_ns();
  ASSERT_EQ(run_pace(capture, stream, 13), 0);
  const long long after = raw_now_ns();

  Bytes expected = wav::make_header(kFormat, static_cast<std::uint32_t>(data.size()));
  expected.insert(expected.end(), data.begin(), data.end());
  EXPECT_EQ(read_file(capture), expected);
  EXPECT_NE(access((capture + ".part").c_str(), F_OK), 0) << "the partial file is renamed";

  // The first frame was read while the stream ran, at least its length before the end.
  const Bytes clock = read_file(capture + ".clock");
  long long frame0 = 0;
  ASSERT_EQ(std::sscanf(std::string(clock.begin(), clock.end()).c_str(), "frame0_ns %lld", &frame0),
            1);
  EXPECT_GE(frame0, before);
  EXPECT_LE(frame0, after - 25'000'000);
  std::remove(capture.c_str());
  std::remove((capture + ".clock").c_str());
}

TEST(PaceReader, RecordsAWriterThatFellBehindAsSilenceAndListsWhere) {
  const std::string capture = temp_path("stall.wav");
  Bytes stream = wav::make_header(kFormat, 0);
  const Bytes first = samples(4800);  // 600 frames, 12.5 ms
  const Bytes second = samples(4800);
  stream.insert(stream.end(), first.begin(), first.end());
  const std::size_t pause_at = stream.size();
  stream.insert(stream.end(), second.begin(), second.end());
  ASSERT_EQ(run_pace_with_pause(capture, stream, pause_at, 250), 0);

  const Bytes clock = read_file(capture + ".clock");
  const std::string text(clock.begin(), clock.end());
  unsigned long long frame = 0, frames = 0;
  const std::size_t at = text.find("stall ");
  ASSERT_NE(at, std::string::npos) << text;
  ASSERT_EQ(std::sscanf(text.c_str() + at, "stall %llu %llu", &frame, &frames), 2) << text;
  EXPECT_EQ(text.find("stall ", at + 1), std::string::npos) << "one pause, one stall: " << text;
  EXPECT_EQ(frame, 600u) << "the gap begins where the first part ends";
  // The writer was late by most of its 250 ms pause.
  EXPECT_GT(frames, 48000u * 100 / 1000);
  EXPECT_LT(frames, 48000u * 500 / 1000);

  // Both parts kept whole, with silence between them.
  const Bytes got = read_file(capture);
  const std::size_t gap = static_cast<std::size_t>(frames) * kFormat.block_align;
  ASSERT_EQ(got.size(), 44 + first.size() + gap + second.size());
  EXPECT_TRUE(std::equal(first.begin(), first.end(), got.begin() + 44));
  EXPECT_TRUE(std::all_of(got.begin() + 44 + static_cast<std::ptrdiff_t>(first.size()),
                          got.begin() + 44 + static_cast<std::ptrdiff_t>(first.size() + gap),
                          [](std::uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::equal(second.begin(), second.end(),
                         got.begin() + 44 + static_cast<std::ptrdiff_t>(first.size() + gap)));
  std::remove(capture.c_str());
  std::remove((capture + ".clock").c_str());
}

TEST(PaceReader, LeavesThePreviousCaptureAloneWhenNothingIsPlayed) {
  // Wine may open and close the device without playing; that must not wipe a capture.
  const std::string capture = temp_path("kept.wav");
  const Bytes earlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};
  write_file(capture, earlier);
  ASSERT_EQ(run_pace(capture, wav::make_header(kFormat, 0), 44), 0);
  ASSERT_EQ(run_pace(capture, {}, 1), 0);
  EXPECT_EQ(read_file(capture), earlier);
  std::remove(capture.c_str());
}

TEST(PaceReader, ConsumesTheWholeStreamWhenItCannotWriteTheCapture) {
  // The writer must never see a broken pipe: that would stop the program under test.
  const std::string capture = temp_path("missing-dir/x.wav");
  Bytes stream = wav::make_header(kFormat, 0);
  const Bytes data = samples(4800);
  stream.insert(stream.end(), data.begin(), data.end());
  EXPECT_EQ(run_pace(capture, stream, 1000), 0);
  EXPECT_TRUE(read_file(capture).empty());
}

TEST(PaceReader, TakesARawStreamToo) {
  const std::string capture = temp_path("raw.wav");
  const Bytes data = samples(4800);
  ASSERT_EQ(run_pace(capture, data, 512), 0);
  const Bytes got = read_file(capture);
  ASSERT_EQ(got.size(), 44 + data.size());
  const wav::Header h = wav::parse_header(got.data(), got.size());
  ASSERT_EQ(h.status, wav::Header::ok);
  EXPECT_EQ(h.data_size, data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin() + 44));
  std::remove(capture.c_str());
  std::remove((capture + ".clock").c_str());
}

}  // namespace
