// k3dplay's scene reader and files: what a bad scene is told, how sound files are taken or
// converted, and outputs that are whole or untouched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "tests/tools/k3dplay/k3dplay_support.h"
#include "dsound/openal/al_dsound.h"
#include "entry/k3d_api.h"
#include "tools/k3dplay/sound.h"
#include "tools/k3dplay/speakers.h"

namespace {

using testing::HasSubstr;

using rt::PrintTo;

// The stream is a temporary, so the file is flushed and closed when the statement ends and a
// reader called next sees all of it. Binary mode keeps the bytes as given, and an existing file is
// replaced, which the output tests rely on for their "old contents".
void write_text(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

// Copies the raw bytes up to end of file, zero bytes and line ends included, so a whole WAV fits
// in the string and its size is the file's size. A file that cannot be opened gives an empty
// string.
std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes frames of `channels` interleaved floats in the given libsndfile subtype.
void write_sound(const std::filesystem::path& file, int subtype, int channels, unsigned rate,
                 const std::vector<float>& samples) {
  // To write, libsndfile takes the rate, the channel count and the format from this struct, so all
  // three are set before opening. The format is the WAV container combined with the sample
  // encoding the caller picked.
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate);
  info.channels = channels;
  info.format = SF_FORMAT_WAV | subtype;
  SNDFILE* f = sf_open(file.c_str(), SFM_WRITE, &info);
  // A fatal assertion returns from this helper alone, which is why it returns void; the calling
  // test is marked failed but carries on. Given a null handle, sf_strerror describes the last
  // failed open.
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  // The count is in frames, not samples: 400 floats in 2 channels are 200 frames. libsndfile
  // scales the floats to the chosen encoding, with 1.0 as full scale.
  sf_writef_float(f, samples.data(), static_cast<sf_count_t>(samples.size()) / channels);
  sf_close(f);
}

// ---- Bad scenes -----------------------------------------------------------------------------

struct BadCase {
  // A short name for the case, different in each row of the table so that a failure can be traced
  // to its scene.
  const char* name;
  std::string scene;
  std::string message;  // the whole "test.json: KEY: what" line must contain this
};

class BadScene : public testing::TestWithParam<BadCase> {};

// Parses a scene that must be refused and checks two things about the message: it opens with the
// name the scene was given, and it holds the expected text. Rows that spell out "test.json: "
// themselves also pin that nothing stands between the file name and the key.
TEST_P(BadScene, IsRefusedWithTheFileTheKeyAndWhatIsWrong) {
  const BadCase& c = GetParam();
  kt::ScratchDir dir;
  // Written for each case, though one row alone uses it: not_a_wav needs a file that exists and
  // holds no sound. The missing_file row relies on nope.wav never being created here.
  write_text(dir / "notes.wav", "these are not samples\n");
  try {
    kt::scene(c.scene, dir.path());
    // FAIL records the failure and returns rather than throwing under gtest's default settings, so
    // the handler below does not mistake it for a refusal. An exception of another type is not
    // caught here and fails the test as well.
    FAIL() << "accepted";
  } catch (const k3dplay::SceneError& e) {
    EXPECT_THAT(e.what(), testing::StartsWith("test.json: "));
    EXPECT_THAT(e.what(), HasSubstr(c.message));
  }
}

// Only the key and its value, without the source's braces, so that a scene can add further keys
// after it or put it beside a second sound. Its 0.1 s are 2205 frames at 22050 Hz, a length that
// the loop rows count on.
const std::string tone = R"("tone": {"freq": 440, "duration": 0.1})";

// Several rows sit right on an edge. A loop from 0.09999 s starts at frame 2204.8, which rounds to
// 2205, the tone's very end, so nothing is left to repeat. Lines and columns count from 1 and a
// repeated key is placed at its opening quote: in the duplicate_key scene the two keys open at
// columns 2 and 17. Changing the spacing of such a scene changes the numbers its message must
// hold.
INSTANTIATE_TEST_SUITE_P(
    Scenes, BadScene,
    testing::Values(
        BadCase{"missing_file", R"({"duration": 1, "sources": [{"file": "nope.wav"}]})",
                "sources[0].file: no such file: "},
        BadCase{"not_a_wav", R"({"duration": 1, "sources": [{"file": "notes.wav"}]})",
                "sources[0].file: cannot read "},
        BadCase{"string_for_number",
                R"({"duration": 1, "sources": [{)" + tone + R"(}, {)" + tone +
                    R"(, "cone": {"inner": "wide"}}]})",
                "sources[1].cone.inner: expected a number, got a string (\"wide\")"},
        BadCase{"number_for_bool", R"({"duration": 1, "mute_at_max": 1})",
                "mute_at_max: expected true or false, got a number (1)"},
        BadCase{"short_vector", R"({"duration": 1, "listener": {"position": [1, 2]}})",
                "listener.position: expected [x, y, z] (three numbers), got an array of 2"},
        BadCase{"position_beyond_float",
                R"({"duration": 1, "listener": {"position": [0, 1e39, 0]}})",
                "listener.position[1]: does not fit a float (at most 3.40282e+38 either way), "
                "got 1e+39"},
        BadCase{"velocity_beyond_float",
                R"({"duration": 1, "sources": [{)" + tone + R"(, "velocity": [0, 0, -4e38]}]})",
                "sources[0].velocity[2]: does not fit a float"},
        BadCase{"keyframe_beyond_float",
                R"({"duration": 1, "sources": [{)" + tone +
                    R"(, "path": [{"t": 0, "position": [-1e300, 0, 0]}]}]})",
                "sources[0].path[0].position[0]: does not fit a float"},
        BadCase{"fraction_for_count",
                R"({"duration": 1, "sources": [{)" + tone + R"(, "loop": {"count": 1.5}}]})",
                "sources[0].loop.count: expected a whole number"},
        BadCase{"unknown_top_key", R"({"duration": 1, "durration": 2})",
                "durration: unknown key (known here: duration, speakers"},
        BadCase{"unknown_nested_key", R"({"duration": 1, "listener": {"positon": [0, 0, 0]}})",
                "listener.positon: unknown key (known here: position, orientation"},
        BadCase{"unknown_generator_key",
                R"({"duration": 1, "sources": [{"tone": {"freq": 440, "duration": 1, "hz": 2}}]})",
                "sources[0].tone.hz: unknown key (known here: freq, duration"},
        BadCase{"no_duration", R"({"sources": []})", "duration: is required"},
        BadCase{"out_of_range", R"({"duration": 1, "sources": [{)" + tone + R"(, "volume": 1.5}]})",
                "sources[0].volume: must be between 0 and 1, got 1.5"},
        BadCase{"no_sound", R"({"duration": 1, "sources": [{"position": [0, 0, 1]}]})",
                "sources[0]: needs a sound: one of file, tone, noise, sweep"},
        BadCase{"two_sounds",
                R"({"duration": 1, "sources": [{)" + tone + R"(, "noise": {"duration": 1}}]})",
                "sources[0].noise: a source has one sound, and tone is given too"},
        BadCase{"path_and_position",
                R"({"duration": 1, "sources": [{)" + tone +
                    R"(, "position": [0, 0, 1], "path": [{"t": 0, "position": [0, 0, 2]}]}]})",
                "sources[0].position: cannot be given together with path"},
        BadCase{"path_backwards",
                R"({"duration": 1, "listener": {"path": [{"t": 1, "position": [0, 0, 0]},
                                                          {"t": 0.5, "position": [0, 0, 1]}]}})",
                "listener.path[1].t: keyframe times must increase (0.5 after 1)"},
        BadCase{"loop_block_backwards",
                R"({"duration": 1, "sources": [{)" + tone +
                    R"(, "loop": {"from": 0.08, "to": 0.02}}]})",
                "sources[0].loop.to: must come after from"},
        // 22050 Hz: both ends round to frame 1103, so the block would hold nothing.
        BadCase{"loop_block_under_one_frame",
                R"({"duration": 1, "sources": [{)" + tone +
                    R"(, "loop": {"from": 0.05, "to": 0.05001}}]})",
                "sources[0].loop.to: the loop block from 0.05 s to 0.05001 s is shorter than one "
                "sample frame (1/22050 s)"},
        BadCase{"loop_from_the_last_half_frame",
                R"({"duration": 1, "sources": [{)" + tone + R"(, "loop": {"from": 0.09999}}]})",
                "sources[0].loop.from: the loop block from 0.09999 s to the end is shorter than "
                "one sample frame"},
        BadCase{"top_along_front",
                R"({"duration": 1, "listener": {"orientation": {"front": [0, 1, 0]}}})",
                "listener.orientation.top: must not point along front"},
        BadCase{"unknown_layout", R"({"duration": 1, "speakers": "mono"})",
                "speakers: unknown layout \"mono\" (known: stereo, headphones, quad, 5.1, 7.1)"},
        BadCase{"not_json", "{\"duration\": 1,\n \"sources\": [}",
                "test.json: sources[0]: not valid JSON: parse error at line 2, column 14"},
        // Too large for a double: nlohmann says so without a key, the reader adds it.
        BadCase{"number_overflow",
                R"({"duration": 1, "sources": [{)" + tone + R"(}, {"start": 1e999}]})",
                "test.json: sources[1].start: not valid JSON: number overflow parsing '1e999'"},
        BadCase{"control_characters_escaped", "{\"duration\": 1, \"speakers\": \"a\\u0007\\nb\"}",
                "speakers: unknown layout \"a\\x07\\nb\""},
        BadCase{"unclosed_comment", "{\"duration\": 1} /* no end", "test.json: not valid JSON: "},
        // A key given twice: neither is taken, and both places are named.
        BadCase{"duplicate_key", "{\"duration\": 1, \"duration\": 2}",
                "test.json: duration: given twice, at line 1, column 2 and at line 1, column 17"},
        BadCase{"duplicate_nested_key",
                "{\"duration\": 1,\n \"sources\": [{\"tone\": {\"freq\": 440, \"duration\": 1},\n"
                "   \"tone\": {\"freq\": 220}}]}",
                "test.json: sources[0].tone: given twice, at line 2, column 15 and at line 3, "
                "column 4"},
        BadCase{"duplicate_escaped_key", R"({"duration": 1, "x\"y": 1, "x\"y": 2})",
                "x\"y: given twice, at line 1, column 17 and at line 1, column 28"}),
    rt::CaseName());

// Each limit of the reader: a scene right at it is read whole, one more is refused naming the
// list or the key.
struct Limit {
  const char* name;
  // Builds the scene text for a given count and is called twice, with the limit and with one more,
  // so it must be right for both.
  std::function<std::string(std::size_t)> scene;  // with n of the limited thing
  std::size_t at;
  // Must be found in the refusal one past the limit and must be absent at the limit, so it has to
  // be specific to this limit; a text shared with other errors would fail the first half.
  std::string message;
};

class SceneLimit : public testing::TestWithParam<Limit> {};

// Holds the limit from both sides. The first half fails if the reader stops one too early, the
// second if it lets one more through.
TEST_P(SceneLimit, IsReachedAndNotPassed) {
  const Limit& c = GetParam();
  try {
    kt::scene(c.scene(c.at));
  } catch (const k3dplay::SceneError& e) {
    // A scene at the limit may be wrong otherwise (an object of 64 keys has unknown ones).
    EXPECT_THAT(e.what(), testing::Not(HasSubstr(c.message)));
  }
  try {
    // The scene differs from the one before by a single item, so a refusal with this message can
    // be put down to the limit itself.
    kt::scene(c.scene(c.at + 1));
    FAIL() << "accepted one more";
  } catch (const k3dplay::SceneError& e) {
    EXPECT_THAT(e.what(), HasSubstr(c.message));
  }
}

// The first source opens with a bare brace and later ones with a comma before it, so the list is
// valid JSON for any count: none gives an empty list, two give "{...}, {...}".
std::string sources(std::size_t n) {
  std::string s = R"({"duration": 1, "sources": [)";
  for (std::size_t i = 0; i < n; ++i) s += (i ? ", {" : "{") + tone + "}";
  return s + "]}";
}

// One source per path, with as many keyframes as `counts` says.
std::string keyframes(const std::vector<std::size_t>& counts) {
  std::string s = R"({"duration": 1, "sources": [)";
  for (std::size_t p = 0; p < counts.size(); ++p) {
    s += (p ? ", {" : "{") + tone + R"(, "path": [)";
    // Using the index as the time makes the keyframes strictly increasing, which the reader
    // demands of a path; with equal times it would refuse the scene for that reason before the
    // limit could be tested.
    for (std::size_t k = 0; k < counts[p]; ++k)
      s += (k ? ", " : "") + std::string(R"({"t": )") + std::to_string(k) +
           R"(, "position": [0, 0, 1]})";
    s += "]}";
  }
  return s + "]}";
}

// The counts come from the reader's own constants, but the messages spell the numbers out, so
// changing a limit means changing its message here too.
INSTANTIATE_TEST_SUITE_P(
    Scenes, SceneLimit,
    testing::Values(
        Limit{"sources", sources, k3dplay::kMaxSources, "test.json: sources: at most 1000 sources"},
        Limit{"keyframes_in_a_path", [](std::size_t n) { return keyframes({n}); },
              k3dplay::kMaxKeyframesPerPath,
              "test.json: sources[0].path: at most 10000 keyframes in a path"},
        // Nine full paths, one a keyframe short, and the rest in an eleventh.
        Limit{"keyframes_in_a_scene",
              [](std::size_t n) {
                // No path may pass 10000 keyframes, or the limit for a path would be hit before
                // the one for the scene. Nine full paths and one of 9999 make 99999, so the last
                // path gets 1 keyframe at the limit of 100000 and 2 when one more is asked for.
                // That puts the refusal in the eleventh source, sources[10]. The subtraction is
                // unsigned, so n must not be below 99999.
                std::vector<std::size_t> counts(9, 10000);
                counts.push_back(9999);
                counts.push_back(n - 99999);
                return keyframes(counts);
              },
              k3dplay::kMaxKeyframes, "sources[10].path: at most 100000 keyframes in a scene"},
        Limit{"name_bytes",
              [](std::size_t n) {
                // Each 'n' is one byte, so the count of characters is the length in bytes that the
                // limit is about. The expected 201 appears only in the second, refused scene.
                return R"({"duration": 1, "sources": [{"name": ")" + std::string(n, 'n') + "\", " +
                       tone + "}]}";
              },
              k3dplay::kMaxNameBytes, "sources[0].name: a name of 201 bytes (at most 200)"},
        Limit{"keys_in_an_object",
              [](std::size_t n) {
                // The "comment" key is the first of the n, so the loop starts at 1 and adds n - 1
                // more: for 64 these are k1 to k63. The names are numbered because a repeated key
                // would be refused for being given twice.
                std::string s = R"({"duration": 1, "listener": {"comment": "x")";
                for (std::size_t i = 1; i < n; ++i) s += ", \"k" + std::to_string(i) + "\": 1";
                return s + "}}";
              },
              64, "listener: more than 64 keys in one object"}),
    [](const testing::TestParamInfo<Limit>& i) { return std::string(i.param.name); });

TEST(SceneFile, AMissingSceneFileIsNamed) {
  try {
    k3dplay::load_scene("/no/such/scene.json");
    FAIL() << "accepted";
  } catch (const k3dplay::SceneError& e) {
    // The whole message is compared, not a part of it: with no scene text there is no key to name,
    // just the path and the reason.
    EXPECT_STREQ(e.what(), "/no/such/scene.json: cannot open the scene file");
  }
}

// The loader gets nothing but the scene's own path, so the sound can be found only by taking
// "sounds/a.wav" from the folder that path lies in, not from the directory the tests run in.
TEST(SceneFile, RelativeSoundFilesAreFoundBesideTheScene) {
  kt::ScratchDir dir;
  std::filesystem::create_directories(dir / "sounds");
  write_sound(dir / "sounds/a.wav", SF_FORMAT_PCM_16, 1, 11025, std::vector<float>(1000, 0.25f));
  write_text(dir / "scene.json", R"({"duration": 1, "sources": [{"file": "sounds/a.wav"}]})");
  const k3dplay::Scene s = k3dplay::load_scene(dir / "scene.json");
  ASSERT_EQ(s.sources.size(), 1u);
  EXPECT_EQ(s.sources[0].sound.rate, 11025u);
  EXPECT_EQ(s.sources[0].sound.frames(), 1000u);
}

// ---- Sound files ----------------------------------------------------------------------------

struct FileCase {
  const char* name;
  // The encoding is one of libsndfile's SF_FORMAT_ subtypes. With the channel count it decides
  // whether the file needs converting: of the rows below, just the 8-bit and 16-bit mono ones do
  // not.
  int subtype, channels;
  int bits;          // what the module gets
  std::string note;  // "" when taken as it is
};

class SoundFile : public testing::TestWithParam<FileCase> {};

TEST_P(SoundFile, IsTakenAsItIsOrConvertedTo16BitMonoSayingSo) {
  const FileCase& c = GetParam();
  kt::ScratchDir dir;
  // Left channel a ramp, right its negative halved: the mono mix is a quarter of the ramp.
  constexpr int frames = 200;
  std::vector<float> pcm;
  for (int i = 0; i < frames; ++i) {
    // Runs from -0.5 at the first frame to 0.495 at the last, far enough from full scale that no
    // encoding clips it. The zero lies at frame 100.
    const float v = static_cast<float>(i - frames / 2) / frames;
    pcm.push_back(v);
    if (c.channels == 2) pcm.push_back(-v / 2);
  }
  write_sound(dir / "in.wav", c.subtype, c.channels, 16000, pcm);

  std::vector<std::string> notes;
  const k3dplay::Scene s =
      k3dplay::parse_scene(R"({"duration": 1, "sources": [{"file": "in.wav"}]})", "test.json",
                           dir.path(), [&](const std::string& n) { notes.push_back(n); });
  const k3dplay::Pcm p = s.sources[0].sound.load();
  EXPECT_EQ(p.bits, c.bits);
  EXPECT_EQ(p.rate, 16000u);
  ASSERT_EQ(p.frames(), static_cast<std::size_t>(frames));
  if (c.note.empty()) {
    EXPECT_THAT(notes, testing::IsEmpty());
  } else {
    // One conversion gives one note, even when both the channels and the sample size change, as
    // for the stereo float file.
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_THAT(notes[0], HasSubstr("in.wav: converted " + c.note + " to 16-bit mono"));
  }
  // Sample 150 of the ramp is +0.25; mixed with the other channel's -0.125, +0.0625.
  const double expected = c.channels == 2 ? 0.0625 : 0.25;
  // 8-bit WAV samples are unsigned bytes with silence at 128, so sample 150 is byte 150, and +0.25
  // is stored as 160. 16-bit samples take two bytes, low byte first, so the same sample is bytes
  // 300 and 301: 0x00 and 0x20 make 8192, a quarter of 32768. The cast brings back the sign.
  const double got = p.bits == 8
                         ? (p.bytes[150] - 128) / 128.0
                         : static_cast<std::int16_t>(p.bytes[300] | (p.bytes[301] << 8)) / 32768.0;
  // One 8-bit step is 1/128, about 0.008, so the wider tolerance lets the sample be off by one
  // step and no more. At 16 bits a step is about 0.00003, and 0.001 leaves room for the rounding
  // of the mix.
  EXPECT_NEAR(got, expected, p.bits == 8 ? 0.01 : 0.001);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, SoundFile,
    testing::Values(FileCase{"mono_16", SF_FORMAT_PCM_16, 1, 16, ""},
                    FileCase{"mono_8", SF_FORMAT_PCM_U8, 1, 8, ""},
                    FileCase{"mono_24", SF_FORMAT_PCM_24, 1, 16, "1 channel, 24-bit"},
                    FileCase{"stereo_16", SF_FORMAT_PCM_16, 2, 16, "2 channels, 16-bit"},
                    FileCase{"stereo_float", SF_FORMAT_FLOAT, 2, 16, "2 channels, 32-bit float"}),
    rt::CaseName());

// A WAV cut short, as a copy or download that stopped gives: its header promises more audio
// than the file holds. What is there is played, and a warning names the file and what is
// missing; a whole file gets none.
TEST(CutShortWav, IsPlayedAsFarAsItGoesAndAWarningSaysHowMuchIsMissing) {
  kt::ScratchDir dir;
  write_sound(dir / "whole.wav", SF_FORMAT_PCM_16, 1, 8000, std::vector<float>(8000, 0.25f));
  const std::string whole = read_all(dir / "whole.wav");
  // Only the end is cut off, so the header still promises all 16000 bytes of samples while 10000
  // are left: 5000 frames of two bytes, or 0.625 s at 8000 Hz.
  write_text(dir / "cut.wav", whole.substr(0, whole.size() - 6000));  // 3000 frames, 0.375 s

  // The whole file goes through the same steps first, which shows that the warning comes from the
  // cut and not from how the file was written.
  for (const char* name : {"whole.wav", "cut.wav"}) {
    SCOPED_TRACE(name);
    std::vector<std::string> notes;
    const k3dplay::Scene s = k3dplay::parse_scene(
        R"({"duration": 1, "sources": [{"file": ")" + std::string(name) + R"("}]})", "test.json",
        dir.path(), [&](const std::string& n) { notes.push_back(n); });
    if (std::string(name) == "whole.wav") {
      EXPECT_EQ(s.sources[0].sound.frames(), 8000u);
      EXPECT_THAT(notes, testing::IsEmpty());
      EXPECT_THAT(s.warnings, testing::IsEmpty());
      continue;
    }
    EXPECT_EQ(s.sources[0].sound.frames(), 5000u);
    // The length found when the scene is read and the length really loaded must agree, since the
    // render refuses a sound whose file no longer matches what was read.
    EXPECT_EQ(s.sources[0].sound.load().frames(), 5000u);
    // A warning, shown on every render, not a note for -v.
    EXPECT_THAT(notes, testing::IsEmpty());
    ASSERT_EQ(s.warnings.size(), 1u);
    const std::string& w = s.warnings[0];
    EXPECT_THAT(w, HasSubstr("sources[0].file: " + (dir / "cut.wav").string() + ": cut short: "));
    EXPECT_THAT(w, HasSubstr("promises 1.000 s (16000 bytes)"));
    EXPECT_THAT(w, HasSubstr("holds 0.625 s (10000 bytes)"));
    EXPECT_THAT(w, HasSubstr("0.375 s (6000 bytes) missing"));
  }
}

// ---- Outputs --------------------------------------------------------------------------------

TEST(Output, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  kt::ScratchDir dir;
  const auto out = dir / "out.wav";
  write_text(out, "old contents");
  // The callback gets the path of a temporary file, writes part of it and then throws. The
  // exception has to reach the caller, the old file must not have been touched, and the partial
  // one must be gone.
  EXPECT_THROW(k3dplay::write_whole(out,
                                    [](const std::filesystem::path& temp) {
                                      write_text(temp, "half of it");
                                      throw std::runtime_error("disk full");
                                    }),
               std::runtime_error);
  EXPECT_EQ(read_all(out), "old contents");
  // Counts the entries in the folder. The old file is the only one expected, so a temporary file
  // left beside it would make this 2.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(Output, AWavIsWrittenWholeUnderItsName) {
  kt::ScratchDir dir;
  const auto out = dir / "out.wav";
  write_text(out, "old contents");
  // The vector holds interleaved samples, so 2 x 480 values in two channels are the 480 frames
  // checked below.
  k3dplay::write_wav(out, std::vector<float>(2 * 480, 0.5f), 2, 48000);
  SF_INFO info{};
  SNDFILE* f = sf_open(out.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.frames, 480);
  // Reading one frame fills one value for each channel, so the array needs room for both.
  short first[2] = {};
  sf_readf_short(f, first, 1);
  EXPECT_EQ(first[0], 16384);  // 0.5 of full scale, rounded
  sf_close(f);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(Output, AMissingFolderIsAnErrorAndWritesNothing) {
  kt::ScratchDir dir;
  // The parent folders do not exist and must not be created on the way: the scratch folder is
  // still empty afterwards.
  EXPECT_THROW(k3dplay::write_wav(dir / "no/such/out.wav", {0.0f, 0.0f}, 2, 48000),
               k3dplay::SoundError);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);
}

// ---- Options the module or the renderer cannot take --------------------------------------

TEST(RunOptions, AnUnknownProviderListsTheModulesProviders) {
  k3dplay::RunOptions o = kt::options("surround");
  try {
    // The scene itself is valid and has no sources, so the refusal can only come from the
    // provider's name, which is checked when rendering and not when the scene is read.
    k3dplay::render_scene(kt::scene(R"({"duration": 0.1})"), o);
    FAIL() << "accepted";
  } catch (const k3dplay::RunError& e) {
    EXPECT_THAT(e.what(), HasSubstr("no provider \"surround\""));
    EXPECT_THAT(e.what(), HasSubstr("light: DirectSound3D 7+ Software - Light HRTF"));
  }
}

TEST(RunOptions, MoreSourcesSoundingAtOnceThanTheProviderHoldsNamesTheOneThatDidNotFit) {
  std::string sources;
  // No start is given, so all 33 tones begin at 0 s, one more than the provider holds. The comma
  // goes before each but the first to keep the list valid.
  for (int i = 0; i < 33; ++i)
    sources += std::string(i ? "," : "") + R"({"tone": {"freq": 440, "duration": 0.05}})";
  try {
    k3dplay::render_scene(kt::scene(R"({"duration": 0.1, "sources": [)" + sources + "]}"),
                          kt::options("light"));
    FAIL() << "accepted";
  } catch (const k3dplay::RunError& e) {
    EXPECT_THAT(e.what(),
                HasSubstr("test.json: sources[32]: at 0.000 s it would be "
                          "source number 33 sounding at once, and the provider holds 32"));
    // The message names some of the sources that hold a place and counts the others: of 32
    // sounding, 26 are counted, which leaves six by name.
    EXPECT_THAT(e.what(), HasSubstr("still sounding: sources[0], sources[1]"));
    EXPECT_THAT(e.what(), HasSubstr(" and 26 more"));
  }
}

// ---- Warnings and notes ---------------------------------------------------------------------

TEST(SceneWarnings, ASourceAfterTheEndAndADuplicateNameAreToldOnceEach) {
  // The second car starts at 2 s, exactly the scene's end, which already counts as too late, while
  // the bell at 1.5 s does not. The list is matched whole, so an extra warning or another order
  // fails too; the start is told before the name.
  const k3dplay::Scene s = kt::scene(R"({"duration": 2, "sources": [
      {"name": "car", "tone": {"freq": 440, "duration": 0.1}},
      {"name": "car", "tone": {"freq": 440, "duration": 0.1}, "start": 2},
      {"name": "bell", "tone": {"freq": 440, "duration": 0.1}, "start": 1.5}]})");
  EXPECT_THAT(
      s.warnings,
      testing::ElementsAre(
          "sources[1] (car).start: 2 s is not before the scene's end (2 s): it is never heard",
          "sources[1] (car).name: also the name of sources[0]; messages and the picture "
          "cannot tell them apart"));
}

TEST(SceneWarnings, AConvertedFileIsToldOnceHoweverManySourcesPlayIt) {
  kt::ScratchDir dir;
  write_sound(dir / "st.wav", SF_FORMAT_PCM_16, 2, 16000, std::vector<float>(400, 0.1f));
  std::vector<std::string> notes;
  // The scene is not kept, as only the notes matter. Both sources name the same file, so a note
  // for each source would give two.
  k3dplay::parse_scene(R"({"duration": 1, "sources": [{"file": "st.wav"}, {"file": "st.wav"}]})",
                       "test.json", dir.path(), [&](const std::string& n) { notes.push_back(n); });
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_THAT(notes[0], HasSubstr("st.wav: converted 2 channels, 16-bit to 16-bit mono"));
}

TEST(SceneFile, CommentsAreAllowed) {
  // Both kinds of comment are tried, before the object, between its members and after a list. That
  // both values are still read shows the text after each comment is not lost.
  const k3dplay::Scene s = kt::scene(R"(// a scene
      {"duration": 1.5, /* seconds */
       "sources": [{"tone": {"freq": 440, "duration": 0.1}}]  // one
      })");
  EXPECT_EQ(s.duration, 1.5);
  EXPECT_EQ(s.sources.size(), 1u);
}

TEST(SceneFile, SoundFilesAreOnlyProbedUntilTheSourceStarts) {
  kt::ScratchDir dir;
  write_sound(dir / "a.wav", SF_FORMAT_PCM_16, 1, 8000, std::vector<float>(800, 0.25f));
  const k3dplay::Scene s =
      kt::scene(R"({"duration": 1, "sources": [{"file": "a.wav"}]})", dir.path());
  // 800 frames of 16-bit mono are 1600 bytes, a size that is known from reading the scene, without
  // loading the samples.
  EXPECT_EQ(s.sources[0].sound.byte_count(), 1600u);
  // The file changed after the scene was read: the render says so instead of playing it.
  write_sound(dir / "a.wav", SF_FORMAT_PCM_16, 1, 8000, std::vector<float>(400, 0.25f));
  try {
    // The file is opened again during the render and now holds 400 frames where 800 were found
    // before. As the scene was already accepted, this comes as a RunError and not a SceneError,
    // though it still names the scene file and the key.
    k3dplay::render_scene(s, kt::options());
    FAIL() << "accepted";
  } catch (const k3dplay::RunError& e) {
    EXPECT_THAT(e.what(), HasSubstr("test.json: sources[0].file: cannot read "));
    EXPECT_THAT(e.what(), HasSubstr("it changed since the scene was read"));
  }
}

TEST(SceneFile, AFifoAsASoundIsRefusedInsteadOfBlocking) {
  kt::ScratchDir dir;
  // Opening a FIFO for reading normally waits until something opens it for writing, and nothing
  // here does. The reader must therefore look at the kind of file before it opens it, or this test
  // would hang instead of failing.
  ASSERT_EQ(mkfifo((dir / "pipe.wav").c_str(), 0644), 0);
  try {
    kt::scene(R"({"duration": 1, "sources": [{"file": "pipe.wav"}]})", dir.path());
    FAIL() << "accepted";
  } catch (const k3dplay::SceneError& e) {
    EXPECT_THAT(e.what(), HasSubstr("sources[0].file: cannot read "));
    EXPECT_THAT(e.what(), HasSubstr("it is a FIFO, not a regular file"));
  }
}

}  // namespace

namespace {

// ---- What check expects ---------------------------------------------------------------------

struct SpanCase {
  const char* name;
  // Starts with a comma, because it is pasted straight after the tone inside the source's braces.
  std::string source;  // added to a 1 s 16-bit tone at 22050 Hz
  double from, to;     // expected; the module's tail is 32768 bytes of silence after the data
};

class ExpectedSpan : public testing::TestWithParam<SpanCase> {};

TEST_P(ExpectedSpan, RunsFromTheStartThroughEveryPassAndTheModulesTail) {
  const SpanCase& c = GetParam();
  const k3dplay::Scene s = kt::scene(
      R"({"duration": 20, "sources": [{"tone": {"freq": 440, "duration": 1})" + c.source + "}]}");
  // The scene is passed along with the source because its duration cuts the span off: a source
  // that loops forever from 1 s ends at 20 s.
  const k3dplay::Span span = k3dplay::expected_span(s, s.sources[0]);
  EXPECT_NEAR(span.from, c.from, 1e-9);
  EXPECT_NEAR(span.to, c.to, 1e-6);
}

// Bytes divided by bytes per second, at two bytes a frame: about 0.743 s. Played at 11025 Hz the
// same bytes last twice as long, hence the doubled tail of the half_rate row.
constexpr double kTail = 32768.0 / (22050 * 2);

// The tail counts only when the sound runs out by itself. Stopped at 5 s the span ends at 5 s
// sharp, and a tone started at 19.5 s would last with its tail to about 21.24 s but is cut at 20
// s.
INSTANTIATE_TEST_SUITE_P(
    Check, ExpectedSpan,
    testing::Values(SpanCase{"once", R"(, "start": 2)", 2, 3 + kTail},
                    // Three passes of the 0.25..0.75 block: 0.25 + 3 x 0.5 + 0.25.
                    SpanCase{"three_passes", R"(, "loop": {"count": 3, "from": 0.25, "to": 0.75})",
                             0, 2 + kTail},
                    SpanCase{"forever_until_stopped", R"(, "loop": {"count": 0}, "stop": 5)", 0, 5},
                    SpanCase{"forever_to_the_end", R"(, "loop": {"count": 0}, "start": 1)", 1, 20},
                    // Half the rate: twice as long, and so is the tail.
                    SpanCase{"half_rate", R"(, "playback_rate": 11025)", 0, 2 + 2 * kTail},
                    SpanCase{"cut_by_the_scene_end", R"(, "start": 19.5)", 19.5, 20}),
    rt::CaseName());

}  // namespace

namespace {

// ---- The plan check prints ------------------------------------------------------------------

struct PlanCase {
  const char* name;
  std::string sources;  // 1 s 16-bit tones at 22050 Hz (44100 bytes each), in a 10 s scene
  int most;
  // The earliest time at which the highest count is reached, in seconds; 0 when nothing sounds.
  double first;
  int most_sounds;  // whose bytes are taken at once at the most
};

class ScenePlan : public testing::TestWithParam<PlanCase> {};

TEST_P(ScenePlan, CountsWhatHoldsASampleAtOnce) {
  const PlanCase& c = GetParam();
  const k3dplay::Scene s = kt::scene(R"({"duration": 10, "sources": [)" + c.sources + "]}");
  const k3dplay::Plan plan = k3dplay::plan_scene(s);
  // Fatal, because the loop below indexes the plan's spans by source: there must be one for each,
  // in the scene's order, even for a source that never sounds.
  ASSERT_EQ(plan.spans.size(), s.sources.size());
  for (std::size_t i = 0; i < s.sources.size(); ++i) {
    const k3dplay::Span want = k3dplay::expected_span(s, s.sources[i]);
    // Compared exactly, without a tolerance, as the plan must give the very span that
    // expected_span works out for the source.
    EXPECT_EQ(plan.spans[i].from, want.from) << i;
    EXPECT_EQ(plan.spans[i].to, want.to) << i;
  }
  EXPECT_EQ(plan.most_at_once, c.most);
  EXPECT_EQ(plan.first_most, c.first);
  // Bytes are counted for each source that sounds, even if the tones are alike: three overlapping
  // ones make 3 x 44100 = 132300.
  EXPECT_EQ(plan.most_bytes, 44100.0 * c.most_sounds);
}

// Looping until stopped, so that spans end exactly where the scene says.
std::string held(double from, double to) {
  // A count of 0 loops forever, so the span ends at the stop with no tail added: held(0, 2) covers
  // exactly 0 to 2 s. Without the loop, the tone's length and its tail would decide the end.
  return R"({"tone": {"freq": 440, "duration": 1}, "loop": {"count": 0}, "start": )" +
         std::to_string(from) + R"(, "stop": )" + std::to_string(to) + "}";
}

// An end and a start at the same moment do not overlap, so held(0, 2) and held(2, 4) count as one.
// Where two pairs overlap, from 1 s and from 6 s, the time given is the first, 1 s.
INSTANTIATE_TEST_SUITE_P(
    Check, ScenePlan,
    testing::Values(
        PlanCase{"nothing", "", 0, 0, 0},
        // The first gives its sample back as the second takes one.
        PlanCase{"one_after_another", held(0, 2) + "," + held(2, 4), 1, 0, 1},
        PlanCase{"overlapping", held(0, 3) + "," + held(1, 4) + "," + held(2, 5), 3, 2, 3},
        PlanCase{"the_most_reached_twice",
                 held(0, 2) + "," + held(1, 3) + "," + held(5, 7) + "," + held(6, 8), 2, 1, 2},
        // Starting after the scene's end, it never sounds.
        PlanCase{"too_late", held(1, 2) + "," + held(12, 13), 1, 1, 1}),
    rt::CaseName());

// One row per layout, read by the scene, the command line, the renderer and the outputs: each
// row's name and module type lead back to it, its channels are as many as the renderer mixes
// and all named, and the names the messages list are the table's.
TEST(SpeakerTable, EveryRowAgreesWithTheRendererAndReadsBack) {
  std::string names;
  for (const k3dplay::SpeakerLayout& row : k3dplay::speaker_layouts()) {
    SCOPED_TRACE(row.name);
    // Looks the row up by its name and by its module type, then goes back from the value to the
    // name. Two rows sharing a name or a type would fail here, since a lookup can give only one of
    // them.
    EXPECT_EQ(k3dplay::speakers_from_name(row.name), row.speakers);
    EXPECT_EQ(k3dplay::speakers_of_type(row.speaker_type), row.speakers);
    EXPECT_STREQ(k3dplay::speakers_name(row.speakers), row.name);
    EXPECT_EQ(row.channels, aldsound::channel_count(row.layout));
    EXPECT_EQ(k3dplay::channel_count(row.speakers), row.channels);
    const std::vector<std::string> channels = k3dplay::channel_names(row.speakers, row.channels);
    ASSERT_EQ(channels.size(), static_cast<std::size_t>(row.channels));
    // A name starting with "ch" is taken as a channel without a name of its own, so names added to
    // the table must not start with those letters.
    for (const std::string& c : channels) EXPECT_FALSE(c.starts_with("ch")) << c;
    // Joins the names in the table's order with a comma and a space, so the constant compared
    // after the loop must keep the same order and separators. Adding or moving a row means
    // changing it as well.
    names += (names.empty() ? "" : ", ") + std::string(row.name);
  }
  EXPECT_EQ(names, k3dplay::kSpeakerNames);
  // A layout the renderer does not have is none of the table's.
  EXPECT_EQ(k3dplay::speakers_of_type(K3D_SPEAKER_SURROUND), std::nullopt);
  // An unknown name gives no value rather than some default layout, which lets the scene reader
  // refuse it and list the known ones.
  EXPECT_EQ(k3dplay::speakers_from_name("mono"), std::nullopt);
}

}  // namespace
