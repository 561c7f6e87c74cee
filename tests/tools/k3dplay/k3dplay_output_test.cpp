// k3dplay's outputs: which targets are refused before a render and how the others are
// written, and every sound format read back by libsndfile with its speaker positions.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <thread>

#include "tests/tools/k3dplay/k3dplay_support.h"
#include "tools/k3dplay/formats.h"
#include "tools/k3dplay/html.h"
#include "tools/k3dplay/output.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

using rt::PrintTo;

// The stream is a temporary, destroyed at the end of the statement, so the text is flushed and the
// file closed before the caller's next step, such as a chmod or a read. An existing file is
// truncated.
void write_text(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

// A file that cannot be opened gives an empty string, the same as an empty file, so callers
// compare with expected contents or check the size.
std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts the names directly in the folder, hidden ones included and "." and ".." left out. A
// symlink counts as one entry and folders are not entered, so a leftover temporary file raises the
// count by one.
std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
}

// ---- Targets ------------------------------------------------------------------------------

// In a scratch folder: scene.json, a sound clip.wav, old.wav (rw-r-----), ro.wav (r--r--r--),
// link.wav -> old.wav, sub/ and a FIFO.
struct TargetCase {
  const char* name;
  std::string target;   // relative to the folder, or absolute
  std::string refused;  // "" = accepted
  k3dplay::Target::Kind kind = k3dplay::Target::File;
  // Left empty in the Direct and Stdout rows, and in the refused ones, which skips the comparison
  // of paths.
  std::string resolves_to;  // File: the file replaced, relative
};

class Targets : public testing::TestWithParam<TargetCase> {};

// Each case builds the same folder afresh and runs one target through check_target. An accepted
// target is judged by its kind and resolved path, a refused one by the message of the OutputError.
TEST_P(Targets, AreRefusedBeforeTheRenderOrResolvedToWhatIsWritten) {
  const TargetCase& c = GetParam();
  kt::ScratchDir dir;
  write_text(dir / "scene.json", "{}");
  write_text(dir / "clip.wav", "RIFF");
  write_text(dir / "old.wav", "old");
  chmod((dir / "old.wav").c_str(), 0640);
  write_text(dir / "ro.wav", "old");
  // The mode is changed after the text is written, because a file without write permission could
  // not be opened for writing by an ordinary user.
  chmod((dir / "ro.wav").c_str(), 0444);
  // The link's text is relative, so it is resolved from the folder that holds the link, wherever
  // the scratch folder lies.
  fs::create_symlink("old.wav", dir / "link.wav");
  fs::create_directory(dir / "sub");
  // Nothing reads this FIFO. A check that opened it for writing in blocking mode would hang here
  // instead of returning.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  // The second member of each input is the wording that a refusal has to repeat: "it is the scene
  // file" comes from "the scene file".
  const std::vector<k3dplay::Input> inputs{{dir / "scene.json", "the scene file"},
                                           {dir / "clip.wav", "the sound file of sources[0]"}};
  // "-" must stay as it is: joined to the folder it would name an ordinary file called "-".
  // Absolute names such as /dev/null are passed on unchanged too.
  const std::string target =
      c.target.starts_with("/") || c.target == "-" ? c.target : (dir / c.target).string();
  if (c.refused.empty()) {
    const k3dplay::Target t = k3dplay::check_target(target, "-o", inputs);
    EXPECT_EQ(t.kind, c.kind);
    if (!c.resolves_to.empty()) {
      // The folder is made canonical first because the path to it may itself run through a
      // symlink, and the target's path is expected fully resolved. For link.wav the expected end
      // is old.wav, not the link.
      EXPECT_EQ(t.path, fs::canonical(dir.path()) / c.resolves_to);
    }
  } else {
    try {
      k3dplay::check_target(target, "-o", inputs);
      // FAIL returns from the test after recording the failure, so the handler below runs only for
      // a real refusal. An exception of another type leaves the body and is reported by
      // GoogleTest.
      FAIL() << "accepted";
    } catch (const k3dplay::OutputError& e) {
      // The message is matched in two parts, so whatever stands between them, such as a path that
      // changes with the scratch folder, does not matter.
      EXPECT_THAT(e.what(), HasSubstr("-o: cannot write "));
      EXPECT_THAT(e.what(), HasSubstr(c.refused));
    }
  }
}

// sub/../scene.json spells the scene file differently, so comparing names as text would let it
// through; the check has to see that both are one file.
INSTANTIATE_TEST_SUITE_P(
    Outputs, Targets,
    testing::Values(
        TargetCase{"folder", "sub", "it is a folder", k3dplay::Target::File, ""},
        TargetCase{"scene_itself", "scene.json", "it is the scene file", k3dplay::Target::File, ""},
        TargetCase{"scene_by_another_name", "sub/../scene.json", "it is the scene file",
                   k3dplay::Target::File, ""},
        TargetCase{"an_input", "clip.wav", "it is the sound file of sources[0]",
                   k3dplay::Target::File, ""},
        TargetCase{"missing_folder", "nope/out.wav", "no folder ", k3dplay::Target::File, ""},
        TargetCase{"read_only", "ro.wav", "it is read-only", k3dplay::Target::File, ""},
        TargetCase{"new_file", "new.wav", "", k3dplay::Target::File, "new.wav"},
        TargetCase{"existing_file", "old.wav", "", k3dplay::Target::File, "old.wav"},
        TargetCase{"through_a_link", "link.wav", "", k3dplay::Target::File, "old.wav"},
        TargetCase{"fifo", "fifo", "", k3dplay::Target::Direct, ""},
        TargetCase{"device", "/dev/null", "", k3dplay::Target::Direct, ""},
        TargetCase{"standard_output", "-", "", k3dplay::Target::Stdout, ""}),
    rt::CaseName());

// Writes through a symlink and looks at the folder before and after the commit: the link has to
// survive, and the file behind it takes the new contents under its old mode.
TEST(PendingFile, ReplacesTheLinksTargetKeepingItsModeAndLeavesNothingElse) {
  kt::ScratchDir dir;
  write_text(dir / "old.wav", "old");
  chmod((dir / "old.wav").c_str(), 0640);
  fs::create_symlink("old.wav", dir / "link.wav");
  const k3dplay::Target t = k3dplay::check_target((dir / "link.wav").string(), "-o", {});
  k3dplay::PendingFile f(t);
  ASSERT_EQ(write(f.fd(), "new", 3), 3);
  EXPECT_EQ(read_all(dir / "old.wav"), "old");  // nothing lands before commit
  f.commit();
  // Renaming a finished file onto the link's own name would have turned the link into a regular
  // file, which this catches.
  EXPECT_TRUE(fs::is_symlink(dir / "link.wav"));
  EXPECT_EQ(read_all(dir / "old.wav"), "new");
  struct stat st {};
  ASSERT_EQ(stat((dir / "old.wav").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and keeps the permission, set-id and sticky bits.
  // A newly created file has a mode of its own, so 0640 shows that the old one was carried over.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The two entries are old.wav and link.wav; a third would be a temporary file left behind.
  EXPECT_EQ(entries(dir.path()), 2u);
}

TEST(PendingFile, NotCommittedLeavesTheOldFileAndNoTemporaryFile) {
  kt::ScratchDir dir;
  write_text(dir / "out.wav", "old contents");
  {
    // The PendingFile lives only in this block and is destroyed without a commit, which is the
    // path taken when a render is abandoned halfway.
    k3dplay::PendingFile f(k3dplay::check_target((dir / "out.wav").string(), "-o", {}));
    ASSERT_EQ(write(f.fd(), "half", 4), 4);
    // While the write is pending, the folder holds out.wav and the unfinished file beside it. This
    // also proves that the count of one after the block means something was removed.
    EXPECT_EQ(entries(dir.path()), 2u);
  }
  EXPECT_EQ(read_all(dir / "out.wav"), "old contents");
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(PendingFile, ADeviceIsWrittenInPlaceAndAFullOneFailsTheWrite) {
  const k3dplay::Target null = k3dplay::check_target("/dev/null", "-o", {});
  k3dplay::PendingFile f(null);
  f.commit();
  struct stat st {};
  ASSERT_EQ(stat("/dev/null", &st), 0);
  // Had the commit replaced the name as it does for a regular file, /dev/null would no longer be a
  // character device.
  EXPECT_TRUE(S_ISCHR(st.st_mode));

  // On Linux /dev/full can be opened for writing, but each write to it fails with ENOSPC, which
  // stands in for a full disk.
  const k3dplay::Target full = k3dplay::check_target("/dev/full", "-o", {});
  k3dplay::PendingFile ff(full);
  const k3dplay::SoundFormat wav = k3dplay::sound_format(full, "", "");
  // The error may surface in the constructor, in write or only in close, depending on buffering,
  // so all three are inside the try. One second of stereo is 96000 samples.
  try {
    k3dplay::SoundWriter w(ff, wav, 2, 48000, 48000);
    std::vector<float> block(2 * 48000, 0.1f);
    w.write(block.data(), 48000);
    w.close();
    FAIL() << "a full device took the sound";
  } catch (const k3dplay::OutputError& e) {
    EXPECT_THAT(e.what(), HasSubstr("cannot write /dev/full: No space left on device"));
  }
}

// ---- Formats ------------------------------------------------------------------------------

struct FormatCase {
  const char* name;
  std::string file, bits;
  int channels;
  // The container and the codec are compared separately. Opus, for example, is expected as
  // SF_FORMAT_OGG with SF_FORMAT_OPUS.
  int major, subtype;  // as libsndfile reads it back
  bool exact;          // lossless: every sample comes back
};

// The plain TESTs further down share the name Formats but do not use this fixture; GoogleTest
// lists the parameterized cases under Extensions/Formats.
class Formats : public testing::TestWithParam<FormatCase> {};

// Channel k sounds only in the k-th eighth of the clip, so that a channel out of place shows
// in any format; the tone is low enough for the band that Vorbis keeps of an LFE channel.
constexpr std::size_t kClip = 48000;
// 6000 frames, or 0.125 s, which is 7.5 periods of the 60 Hz tone. A whole number of half periods
// makes the RMS of a full segment exactly the amplitude over the square root of two.
constexpr std::size_t kSegment = kClip / 8;
// Takes a channel and a frame index at 48 kHz. Frame 13000 lies in segment 13000 / 6000 = 2, so
// only channel 2 sounds there. With fewer than eight channels, the segments past the last channel
// are silent in all of them.
float sample(int k, std::size_t i) {
  if (i / kSegment != static_cast<std::size_t>(k)) return 0.0f;
  return static_cast<float>(0.5 * std::sin(2 * M_PI * 60.0 * static_cast<double>(i) / 48000));
}

// Gives the speaker order in which samples are handed to the writer. Six channels use the side
// pair for surround, while eight place the rear pair before the side pair. Other counts give an
// empty map, which equals no map read from a file.
std::vector<int> expected_map(int channels) {
  switch (channels) {
    case 2: return {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT};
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

// Where each of OpenAL's channels sits in the file.
std::vector<int> file_position(const FormatCase& c) {
  std::vector<int> pos(static_cast<std::size_t>(c.channels));
  for (int k = 0; k < c.channels; ++k) pos[static_cast<std::size_t>(k)] = k;
  // Vorbis stores 5.1 as left, centre, right, the two surrounds, then LFE. So centre, channel 2 on
  // input, is read back at position 1, and LFE, channel 3, at position 5.
  if (c.major == SF_FORMAT_OGG && c.channels == 6) pos = {0, 2, 1, 5, 3, 4};
  // In 7.1, Vorbis puts the side pair before the rear pair and LFE last: the rear pair, channels 4
  // and 5, lands at 5 and 6, and the side pair, 6 and 7, at 3 and 4.
  if (c.major == SF_FORMAT_OGG && c.channels == 8) pos = {0, 2, 1, 7, 5, 6, 3, 4};
  return pos;
}

// RMS of channel k over frames [from, to).
double rms(const std::vector<float>& v, int channels, int k, std::size_t from, std::size_t to) {
  double sum = 0;
  const auto ch = static_cast<std::size_t>(channels);
  // Limits the range to the frames that were read back, which for a lossy format may be fewer than
  // were written.
  to = std::min(to, v.size() / ch);
  for (std::size_t i = from; i < to; ++i) {
    const double x = v[i * ch + static_cast<std::size_t>(k)];
    sum += x * x;
  }
  // An empty range gives 0. The test also guards the unsigned subtraction, which would wrap if the
  // range began past the end of the data.
  return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0;
}

// Writes a clip in which each channel sounds in its own segment, then reads it with libsndfile.
// The format, the channel layout and the level of each channel in each used segment are checked
// against the case.
TEST_P(Formats, AreReadBackByLibsndfileWithEachChannelInItsPlace) {
  const FormatCase& c = GetParam();
  kt::ScratchDir dir;
  const fs::path out = dir / c.file;
  constexpr std::size_t frames = kClip;
  const k3dplay::Target t = k3dplay::check_target(out.string(), "-o", {});
  const k3dplay::SoundFormat f = k3dplay::sound_format(t, "", c.bits);
  {
    // The block ends the lives of the writer and the file before the result is opened. Inside it,
    // close comes before commit, so the sound is complete when it takes its final name.
    k3dplay::PendingFile file(t);
    k3dplay::SoundWriter w(file, f, c.channels, 48000, frames);
    std::vector<float> block(480 * static_cast<std::size_t>(c.channels));
    // The clip goes in as 100 blocks of 480 frames, 10 ms each, so segments of 6000 frames start
    // in the middle of a block. The segment check thus also covers the joins between write calls.
    for (std::size_t at = 0; at < frames; at += 480) {
      for (std::size_t i = 0; i < 480; ++i)
        for (int k = 0; k < c.channels; ++k)
          block[i * static_cast<std::size_t>(c.channels) + static_cast<std::size_t>(k)] =
              sample(k, at + i);
      w.write(block.data(), 480);
    }
    w.close();
    file.commit();
  }
  SF_INFO info{};
  SNDFILE* in = sf_open(out.c_str(), SFM_READ, &info);
  ASSERT_NE(in, nullptr) << sf_strerror(nullptr);
  EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, c.major);
  EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, c.subtype);
  EXPECT_EQ(info.channels, c.channels);
  EXPECT_EQ(info.samplerate, 48000);
  if (c.major == SF_FORMAT_WAVEX || (c.major == SF_FORMAT_WAV && c.channels == 2)) {
    std::vector<int> map(static_cast<std::size_t>(c.channels));
    // The size passed is in bytes and has to match the file's channel count exactly, or libsndfile
    // refuses the query.
    const bool has_map = sf_command(in, SFC_GET_CHANNEL_MAP_INFO, map.data(),
                                    static_cast<int>(map.size() * sizeof(int))) == SF_TRUE;
    if (c.major == SF_FORMAT_WAVEX) {
      EXPECT_TRUE(has_map);
      EXPECT_EQ(map, expected_map(c.channels));
    }
  }
  // Room for twice the clip: with a buffer of just the right size, surplus frames in the file
  // would go unnoticed.
  std::vector<float> back(frames * static_cast<std::size_t>(c.channels) * 2);
  const sf_count_t got = sf_readf_float(in, back.data(), static_cast<sf_count_t>(frames * 2));
  sf_close(in);
  if (c.exact) {
    ASSERT_EQ(got, static_cast<sf_count_t>(frames));
  }
  // Cuts off the part of the buffer that was not filled. rms derives the number of frames from the
  // vector's size, and the leftover zeros would otherwise count as silence.
  back.resize(static_cast<std::size_t>(got) * static_cast<std::size_t>(c.channels));
  const std::vector<int> pos = file_position(c);
  for (int k = 0; k < c.channels; ++k) {
    SCOPED_TRACE("channel " + std::to_string(k));
    const int at = pos[static_cast<std::size_t>(k)];
    const auto seg = static_cast<std::size_t>(k);
    const double own = rms(back, c.channels, at, seg * kSegment, (seg + 1) * kSegment);
    // The expected level is 0.5 / sqrt(2), about 0.354. The lossless tolerance of 1e-4 leaves room
    // for rounding to 16 bits, whose step is about 3e-5.
    EXPECT_NEAR(own, 0.5 / std::sqrt(2.0), c.exact ? 1e-4 : 0.1);
    // Elsewhere the channel is silent: exactly when lossless, 20 dB down when not.
    for (std::size_t other = 0; other < static_cast<std::size_t>(c.channels); ++other) {
      if (other == seg) continue;
      // The first 1500 of the 6000 frames are left out, since a lossy codec can smear a tone a
      // little past the point where it stops. With an own level of 0.354, the lossy limit is about
      // 0.035.
      EXPECT_LT(rms(back, c.channels, at, other * kSegment + kSegment / 4, (other + 1) * kSegment),
                c.exact ? 1e-6 : own / 10)
          << "sounds in segment " << other;
    }
  }
}

// a.WAV shows that the extension's case does not matter. WAV with six or eight channels is
// expected back as WAVEX, whose header carries the speaker mask, while stereo stays plain WAV.
INSTANTIATE_TEST_SUITE_P(
    Extensions, Formats,
    testing::Values(
        FormatCase{"wav_16_stereo", "a.wav", "", 2, SF_FORMAT_WAV, SF_FORMAT_PCM_16, true},
        FormatCase{"wav_24_51", "a.wav", "24", 6, SF_FORMAT_WAVEX, SF_FORMAT_PCM_24, true},
        FormatCase{"wav_32f_71", "a.WAV", "32f", 8, SF_FORMAT_WAVEX, SF_FORMAT_FLOAT, true},
        FormatCase{"flac_16_stereo", "a.flac", "16", 2, SF_FORMAT_FLAC, SF_FORMAT_PCM_16, true},
        FormatCase{"flac_24_51", "a.flac", "24", 6, SF_FORMAT_FLAC, SF_FORMAT_PCM_24, true},
        FormatCase{"aiff_16", "a.aiff", "", 2, SF_FORMAT_AIFF, SF_FORMAT_PCM_16, true},
        FormatCase{"aif_32f", "a.aif", "32f", 2, SF_FORMAT_AIFF, SF_FORMAT_FLOAT, true},
        FormatCase{"caf_24", "a.caf", "24", 4, SF_FORMAT_CAF, SF_FORMAT_PCM_24, true},
        FormatCase{"ogg_stereo", "a.ogg", "", 2, SF_FORMAT_OGG, SF_FORMAT_VORBIS, false},
        FormatCase{"ogg_51", "a.ogg", "", 6, SF_FORMAT_OGG, SF_FORMAT_VORBIS, false},
        FormatCase{"ogg_71", "a.ogg", "", 8, SF_FORMAT_OGG, SF_FORMAT_VORBIS, false},
        FormatCase{"opus_stereo", "a.opus", "", 2, SF_FORMAT_OGG, SF_FORMAT_OPUS, false}),
    rt::CaseName());

struct BadFormatCase {
  const char* name;
  std::string file, type, bits, message;
};

class BadFormats : public testing::TestWithParam<BadFormatCase> {};

TEST_P(BadFormats, AreRefusedNamingTheOption) {
  const BadFormatCase& c = GetParam();
  kt::ScratchDir dir;
  // Called outside the try on purpose: each of these names has to pass as a target, so that the
  // refusal comes from sound_format alone.
  const k3dplay::Target t = k3dplay::check_target((dir / c.file).string(), "-o", {});
  try {
    k3dplay::sound_format(t, c.type, c.bits);
    FAIL() << "accepted";
  } catch (const k3dplay::OutputError& e) {
    EXPECT_THAT(e.what(), HasSubstr(c.message));
  }
}

// In the unknown_type row the extension is valid, so the refusal shows that a given type is not
// quietly replaced by the extension. The messages are fragments, and the list of known formats is
// matched only as far as flac.
INSTANTIATE_TEST_SUITE_P(
    Options, BadFormats,
    testing::Values(
        BadFormatCase{"unknown_extension_named", "x.mp9", "", "",
                      "its extension .mp9 is not a sound format k3dplay writes (known: wav, flac"},
        BadFormatCase{"unknown_type", "x.wav", "mp9", "", "--type mp9 is not a sound format"},
        BadFormatCase{"float_flac", "x.flac", "", "32f", "--bits: flac holds whole numbers"},
        BadFormatCase{"bits_for_ogg", "x.ogg", "", "16", "--bits: ogg is compressed"},
        BadFormatCase{"odd_bits", "x.wav", "", "12", "--bits: must be one of 16, 24, 32f"}),
    rt::CaseName());

TEST(Formats, NoExtensionOrStandardOutputIsWavAndTypeOverridesTheName) {
  kt::ScratchDir dir;
  EXPECT_EQ(k3dplay::sound_format(k3dplay::check_target("-", "-o", {}), "", "").type, "wav");
  const k3dplay::Target plain = k3dplay::check_target((dir / "out").string(), "-o", {});
  EXPECT_EQ(k3dplay::sound_format(plain, "", "").type, "wav");
  EXPECT_EQ(k3dplay::sound_format(plain, "FLAC", "24").sf_format,
            SF_FORMAT_FLAC | SF_FORMAT_PCM_24);
}

// Each row of the format table is reached by its name and its alias, as an extension and as
// --type, and what it writes is what the row says: libsndfile reads back its major format and
// codec, and the page plays it as the row's MIME type.
TEST(Formats, EveryRowIsWrittenAsItSaysByNameAndAlias) {
  kt::ScratchDir dir;
  for (const k3dplay::FormatRow& row : k3dplay::kFormats) {
    for (const std::string_view name : {row.name, row.alias}) {
      // A row without an alias holds an empty one, which would otherwise be tried as the file name
      // "a.".
      if (name.empty()) continue;
      const std::string ext(name);
      SCOPED_TRACE(ext);
      EXPECT_THAT(k3dplay::kSoundTypes, HasSubstr(ext));
      const k3dplay::Target t = k3dplay::check_target((dir / ("a." + ext)).string(), "-o", {});
      std::string upper = ext;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // The name is given in upper case as the type, and the answer has to be the row's main name,
      // even when the alias was asked for.
      EXPECT_EQ(k3dplay::sound_format(t, upper, "").type, row.name);
      const k3dplay::SoundFormat f = k3dplay::sound_format(t, "", "");
      EXPECT_EQ(f.type, row.name);
      EXPECT_EQ(k3dplay::page_mime(f.type), row.page_mime);
      // A row with a codec has no sample width to choose, so 24 bits must be refused. The other
      // rows differ in whether they accept 32f, as their floats flag says.
      if (row.codec) {
        EXPECT_THROW(k3dplay::sound_format(t, "", "24"), k3dplay::OutputError);
      } else if (row.floats) {
        EXPECT_TRUE(k3dplay::sound_format(t, "", "32f").is_float);
      } else {
        EXPECT_THROW(k3dplay::sound_format(t, "", "32f"), k3dplay::OutputError);
      }
      {
        k3dplay::PendingFile file(t);
        k3dplay::SoundWriter w(file, f, 2, 48000, kClip);
        std::vector<float> block(kClip * 2);
        // Both channels get channel 0's signal, because only the format is in question here, not
        // the channel order.
        for (std::size_t i = 0; i < kClip; ++i) block[i * 2] = block[i * 2 + 1] = sample(0, i);
        w.write(block.data(), kClip);
        w.close();
        file.commit();
      }
      SF_INFO info{};
      SNDFILE* in = sf_open((dir / ("a." + ext)).c_str(), SFM_READ, &info);
      ASSERT_NE(in, nullptr) << sf_strerror(nullptr);
      sf_close(in);
      EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, row.major);
      // Without a fixed codec the subtype follows from the sample width, so the row has nothing to
      // compare it with.
      if (row.codec) {
        EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, row.codec);
      }
      EXPECT_EQ(info.channels, 2);
    }
  }
}

// A stream that cannot seek gets a WAV header written first, with the sizes known ahead.
TEST(Formats, AWavIntoAPipeHasTheRightHeaderAndChannelMask) {
  kt::ScratchDir dir;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string bytes;
  // The sound is 48000 * 6 * 3 = 864000 bytes, far more than a pipe holds by default, so without a
  // concurrent reader the writer would block. Only this thread touches bytes until the join.
  std::thread reader([&] {
    char b[65536];
    for (ssize_t n; (n = read(fds[0], b, sizeof b)) > 0;)
      bytes.append(b, static_cast<std::size_t>(n));
  });
  constexpr std::size_t frames = kClip;
  {
    // On Linux, opening this name gives a new descriptor for the same pipe, so a pipe can be
    // passed where a file name is expected.
    const std::string end = "/proc/self/fd/" + std::to_string(fds[1]);
    const k3dplay::Target t = k3dplay::check_target(end, "-o", {});
    ASSERT_EQ(t.kind, k3dplay::Target::Direct);
    k3dplay::PendingFile file(t);
    // The order matters: the name under /proc exists only while this descriptor is open, so
    // PendingFile has to open it first. Left open, it would keep the reader from seeing the end of
    // the stream.
    close(fds[1]);
    EXPECT_FALSE(file.seekable());
    k3dplay::SoundWriter w(file, k3dplay::sound_format(t, "wav", "24"), 6, 48000, frames);
    std::vector<float> block(frames * 6);
    for (std::size_t i = 0; i < frames; ++i)
      for (int k = 0; k < 6; ++k) block[i * 6 + static_cast<std::size_t>(k)] = sample(k, i);
    w.write(block.data(), frames);
    w.close();
    file.commit();
  }
  // The join has to follow the block, in which the last write end is closed; read returns 0 only
  // once no write end is left.
  reader.join();
  close(fds[0]);
  write_text(dir / "piped.wav", bytes);
  SF_INFO info{};
  SNDFILE* in = sf_open((dir / "piped.wav").c_str(), SFM_READ, &info);
  ASSERT_NE(in, nullptr) << sf_strerror(nullptr);
  EXPECT_EQ(info.format, SF_FORMAT_WAVEX | SF_FORMAT_PCM_24);
  // The count comes from the sizes in the header, which could not be corrected afterwards in a
  // pipe, so it shows that the length given to SoundWriter was used.
  EXPECT_EQ(info.frames, static_cast<sf_count_t>(frames));
  std::vector<int> map(6);
  EXPECT_EQ(sf_command(in, SFC_GET_CHANNEL_MAP_INFO, map.data(), 6 * sizeof(int)), SF_TRUE);
  EXPECT_EQ(map, expected_map(6));
  std::vector<float> back(frames * 6);
  EXPECT_EQ(sf_readf_float(in, back.data(), frames), static_cast<sf_count_t>(frames));
  sf_close(in);
  EXPECT_NEAR(rms(back, 6, 2, 2 * kSegment, 3 * kSegment), 0.5 / std::sqrt(2.0), 1e-4);
}

// ---- The same render, the same bytes -----------------------------------------------------

struct SameBytesCase {
  std::string type, bits;
  int channels;
  bool pipe;  // written to a pipe: the paths through a temporary file and a header written first
};

// A short clip written as `c` says, read back as bytes.
std::string clip_bytes(const SameBytesCase& c, const fs::path& dir) {
  // Stepping the sample index by 10 squeezes the whole pattern of segments into 4800 frames: index
  // 4799 asks for sample 47990, in the last segment. The tone becomes 600 Hz.
  constexpr std::size_t frames = 4800;
  std::vector<float> block(frames * static_cast<std::size_t>(c.channels));
  for (std::size_t i = 0; i < frames; ++i)
    for (int k = 0; k < c.channels; ++k)
      block[i * static_cast<std::size_t>(c.channels) + static_cast<std::size_t>(k)] =
          sample(k, i * 10);
  const auto write = [&](const std::string& name) {
    const k3dplay::Target t = k3dplay::check_target(name, "-o", {});
    k3dplay::PendingFile file(t);
    k3dplay::SoundWriter w(file, k3dplay::sound_format(t, c.type, c.bits), c.channels, 48000,
                           frames);
    w.write(block.data(), frames);
    w.close();
    file.commit();
  };
  if (!c.pipe) {
    // The name depends on the type alone, so a later case of the same type replaces this file. The
    // bytes are therefore read before returning.
    const fs::path out = dir / ("clip." + c.type);
    write(out.string());
    return read_all(out);
  }
  int fds[2];
  // The empty result is caught by the caller's check that a clip is longer than 100 bytes.
  if (pipe(fds) != 0) return "";
  std::string bytes;
  std::thread reader([&] {
    char b[65536];
    for (ssize_t n; (n = read(fds[0], b, sizeof b)) > 0;)
      bytes.append(b, static_cast<std::size_t>(n));
  });
  try {
    write("/proc/self/fd/" + std::to_string(fds[1]));
  } catch (...) {
    // The write end is closed first, or the join would wait forever. The join itself is needed
    // because destroying a thread that is still joinable ends the program.
    close(fds[1]);
    reader.join();
    close(fds[0]);
    throw;
  }
  close(fds[1]);
  reader.join();
  close(fds[0]);
  return bytes;
}

// What differed came from the clock: the PEAK chunk's time, in seconds, and Vorbis's serial
// number. The second copies are written once the clock has moved on a second.
TEST(Formats, TheSameRenderGivesTheSameBytesInEveryFormat) {
  std::vector<SameBytesCase> cases;
  // Five types by three widths, less the float FLAC that is refused, make 14 cases; the list below
  // adds multichannel, compressed and piped ones.
  for (const char* type : {"wav", "w64", "aiff", "caf", "flac"})
    for (const char* bits : {"16", "24", "32f"})
      if (std::string(type) != "flac" || std::string(bits) != "32f")
        cases.push_back({type, bits, 2, false});
  for (const SameBytesCase& c :
       {SameBytesCase{"wav", "32f", 6, false}, SameBytesCase{"ogg", "", 2, false},
        SameBytesCase{"ogg", "", 6, false}, SameBytesCase{"opus", "", 2, false},
        SameBytesCase{"wav", "32f", 2, true}, SameBytesCase{"aiff", "32f", 2, true},
        SameBytesCase{"caf", "32f", 2, true}, SameBytesCase{"ogg", "", 2, true},
        SameBytesCase{"opus", "", 2, true}})
    cases.push_back(c);
  const auto name = [](const SameBytesCase& c) {
    return c.type + " " + (c.bits.empty() ? "" : c.bits + " ") + std::to_string(c.channels) +
           " channels" + (c.pipe ? " into a pipe" : "");
  };
  kt::ScratchDir dir;
  std::vector<std::string> first;
  for (const SameBytesCase& c : cases) first.push_back(clip_bytes(c, dir.path()));
  // Taken after the whole first pass, so once the second has changed, each second copy is written
  // in a later second than its first.
  const std::time_t then = std::time(nullptr);
  while (std::time(nullptr) == then) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(name(cases[i]));
    const std::string again = clip_bytes(cases[i], dir.path());
    // Two failed writes would both give empty strings and compare equal, so the size is checked
    // first.
    ASSERT_GT(first[i].size(), 100u);
    EXPECT_EQ(again.size(), first[i].size());
    // Compared as a bool, so that a mismatch does not print two binary files into the test log.
    EXPECT_TRUE(again == first[i]) << "the bytes differ";
  }
}

}  // namespace
