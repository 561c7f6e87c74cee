// Files from strangers: scenes built to stall, flood or fool the reader, and a damaged sound.
// Each is refused by `k3dplay check` with one line naming what is wrong and exit 1, within a
// time and a memory bound far above what the refusal needs (guards against a hang or a
// flood, not measures).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

// Drives the player as a separate process over a table of scenes, so that a hang, a crash or a
// memory flood fails one test rather than ending the run. Each table entry pairs a writer, which
// streams its scene to disk only when its test runs, with text the error must contain. The test
// body writes the scene into a fresh folder, spawns the program, polls it until it exits or is
// killed, then checks the exit code, both output streams, the elapsed time and the peak memory.
extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr double kSecondsBound = 60;
constexpr long kMemoryBoundKb = 600 * 1024;  // the sanitizers' own share included

struct Ran {
  int status = -1;  // exit code; -1 when killed at the bound or not run
  double seconds = 0;
  long peak_kb = 0;
  std::string out, err;
};

// Returns the bytes unchanged; a file that cannot be opened gives an empty string.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs k3dplay with `args`, its output in files beside `scene`, killed at the time bound.
Ran run_k3dplay(const std::vector<std::string>& args, const fs::path& dir) {
  // posix_spawn takes non-const pointers and a null-terminated array, hence the copies. Pointers
  // are taken only once `own` is complete, since growing it could move the strings they point
  // into.
  std::vector<char*> argv;
  std::string program = K3D_K3DPLAY;
  argv.push_back(program.data());
  std::vector<std::string> own(args);
  for (std::string& a : own) argv.push_back(a.data());
  argv.push_back(nullptr);
  const fs::path out = dir / "stdout.txt", err = dir / "stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Files rather than pipes: a child that floods its output cannot block on a full pipe while the
  // parent only polls.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Ran r;
  pid_t pid = 0;
  const auto start = std::chrono::steady_clock::now();
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The status is still -1 here, so the caller's check for exit code 1 fails.
  if (spawned != 0) return r;
  int status = 0;
  rusage usage{};
  for (;;) {
    // WNOHANG returns 0 while the child runs, which lets the loop watch the clock; wait4 also
    // hands back the resource use of this one child.
    const pid_t done = wait4(pid, &status, WNOHANG, &usage);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (done == pid) break;
    if (r.seconds > kSecondsBound) {
      kill(pid, SIGKILL);
      // A blocking wait this time: it reaps the killed child and fills in `usage`.
      wait4(pid, &status, 0, &usage);
      status = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  r.peak_kb = usage.ru_maxrss;
  // A child ended by a signal of its own, such as a crash, also keeps -1.
  if (status != -1 && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  r.out = read_text(out);
  r.err = read_text(err);
  return r;
}

// A scene's text, written piece by piece (some are tens of megabytes).
using Writer = std::function<void(std::ofstream&)>;

// `between` goes before each item but the first: head "[", item "1", count 3 and tail "]" write
// "[1, 1, 1]". The lambda captures by value because it runs long after these parameters are gone.
Writer repeated(const std::string& head, const std::string& item, std::size_t count,
                const std::string& tail, const std::string& between = ", ") {
  return [=](std::ofstream& f) {
    f << head;
    for (std::size_t i = 0; i < count; ++i) f << (i ? between : "") << item;
    f << tail;
  };
}

Writer text(const std::string& t) {
  return [=](std::ofstream& f) { f << t; };
}

// Each path belongs to a source of its own, and its times are 0, 1, 2 and so on, so they rise
// strictly.
Writer keyframes(std::size_t paths, std::size_t each) {
  return [=](std::ofstream& f) {
    f << R"({"duration": 1, "sources": [)";
    for (std::size_t p = 0; p < paths; ++p) {
      f << (p ? ", " : "") << R"({"tone": {"freq": 440, "duration": 1}, "path": [)";
      for (std::size_t k = 0; k < each; ++k)
        f << (k ? ", " : "") << R"({"t": )" << k << R"(, "position": [1, 0, 0]})";
      f << "]}";
    }
    f << "]}";
  };
}

// HEAD, 20 MB of "a", TAIL; written a block at a time, so that the test's own memory (which
// the child's peak would start from) stays small.
Writer big(const std::string& head, const std::string& tail) {
  return [=](std::ofstream& f) {
    f << head;
    const std::string block(1'000'000, 'a');
    // 20 blocks of 1,000,000 make the 20000000 bytes that the expected messages quote; change both
    // together.
    for (int i = 0; i < 20; ++i) f << block;
    f << tail;
  };
}

// `name` becomes both the test's name and part of its folder's name, so it must be unique and keep
// to letters, digits and underscores.
struct Hostile {
  const char* name;
  Writer scene;
  std::string message;  // the one line must hold this
};

class HostileScene : public testing::TestWithParam<Hostile> {};

TEST_P(HostileScene, IsRefusedInOneLineWithinBounds) {
  const Hostile& c = GetParam();
  // A folder of its own: other builds may run the same test at once.
  std::string pattern =
      (fs::temp_directory_path() / ("k3dplay-hostile-" + std::string(c.name) + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so `pattern` holds the real folder name only after this
  // call.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  const fs::path scene = dir / "scene.json";
  {
    // The inner scope closes the stream, so the whole scene is flushed before the child opens it.
    std::ofstream f(scene, std::ios::binary);
    c.scene(f);
  }
  fs::copy_file(K3D_DAMAGED_OGG_SOURCE, dir / "damaged.ogg");
  {
    // The second page's capture pattern broken: the Vorbis headers stop decoding.
    std::fstream f(dir / "damaged.ogg", std::ios::in | std::ios::out | std::ios::binary);
    // The first Ogg page of a Vorbis stream takes 58 bytes, so this offset is the "O" of the
    // second page's "OggS". Opening for both reading and writing keeps the rest of the file.
    f.seekp(58);
    f.put('X');
  }
  const Ran r = run_k3dplay({"check", scene.string()}, dir);
  RecordProperty("seconds", std::to_string(r.seconds));
  RecordProperty("peak_kb", std::to_string(r.peak_kb));
  // These are EXPECT, not ASSERT, so one failure still shows the other results and the folder is
  // still removed.
  EXPECT_LT(r.seconds, kSecondsBound) << "killed at the time bound";
  EXPECT_LT(r.peak_kb, kMemoryBoundKb) << "peak resident memory";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string line = "k3dplay: " + scene.string() + ": ";
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. An
  // empty error output fails here.
  EXPECT_EQ(r.err.rfind(line, 0), 0u) << r.err.substr(0, 2000);
  // The first newline must also be the last byte, which rules out a second line.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err.substr(0, 2000);
  // The limit includes the scene's path, and shows that a 20 MB name is not echoed whole.
  EXPECT_LT(r.err.size(), 400u) << r.err.substr(0, 2000);
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err.substr(0, 2000);
  fs::remove_all(dir);
}

// A complete source object; `long_name` drops its opening brace to put a name field in front.
const std::string kTone = R"({"tone": {"freq": 440, "duration": 1}})";

INSTANTIATE_TEST_SUITE_P(
    Files, HostileScene,
    testing::Values(
        Hostile{"million_sources",
                repeated(R"({"duration": 1, "sources": [)", kTone, 1000000, "]}"),
                "sources: at most 1000 sources, got more"},
        Hostile{"million_keyframes", keyframes(1, 1000000),
                "sources[0].path: at most 10000 keyframes in a path, got more"},
        Hostile{"keyframes_over_many_paths", keyframes(11, 9999),
                "sources[10].path: at most 100000 keyframes in a scene (all paths together)"},
        Hostile{"long_key", big(R"({"duration": 1, ")", R"(": 1})"),
                "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa... (20000000 "
                "bytes): unknown key"},
        Hostile{"long_speakers", big(R"({"duration": 1, "speakers": ")", R"("})"),
                "speakers: unknown layout \"aaaaaaaaaa"},
        Hostile{"long_file_name", big(R"({"duration": 1, "sources": [{"file": ")", R"("}]})"),
                "sources[0].file: a file name of 20000000 bytes (at most 4096)"},
        Hostile{"long_hrtf_name", big(R"({"duration": 1, "hrtf": ")", R"("})"),
                "hrtf: a file name of 20000000 bytes (at most 4096)"},
        Hostile{"long_name",
                big(R"({"duration": 1, "sources": [{"name": ")", R"(", )" + kTone.substr(1) + "]}"),
                "sources[0].name: a name of 20000000 bytes (at most 200)"},
        Hostile{"long_number", text(R"({"duration": 1)" + std::string(400, '0') + "}"),
                "duration: not valid JSON: number overflow parsing '1000000000"},
        Hostile{"unclosed_string", big(R"({"duration": 1, "speakers": ")", ""),
                "... (20000001 bytes)'"},
        Hostile{"nul_inside", text(std::string("{\"duration\": 1,\n \0 }", 21)),
                "a NUL byte at line 2, column 2 (a scene is text)"},
        Hostile{"nul_after_the_scene",
                text(std::string("{\"duration\": 1}\n\0 and whatever follows", 39)),
                "a NUL byte at line 2, column 1"},
        Hostile{"deep_nesting", repeated(R"({"duration": 1, "x": )", "[", 1000000, "", ""),
                "x[0][0][0][0][0][0][0][0][0][0][0][0][0][0][0]: nested more than 16 deep"},
        Hostile{"many_keys",
                [](std::ofstream& f) {
                  // Written by hand because the keys must differ (k0, k1, k2 and so on), while
                  // `repeated` writes one fixed item.
                  f << R"({"duration": 1, "x": {)";
                  for (int i = 0; i < 1000000; ++i) f << (i ? ", " : "") << "\"k" << i << "\": 1";
                  f << "}}";
                },
                "x: more than 64 keys in one object"},
        Hostile{"long_list", repeated(R"({"duration": 1, "x": [)", "1", 1000000, "]}"),
                "x: a list of more than 64 values"},
        Hostile{"damaged_vorbis", text(R"({"duration": 1, "sources": [{"file": "damaged.ogg"}]})"),
                "sources[0].file: cannot read "}),
    [](const testing::TestParamInfo<Hostile>& i) { return std::string(i.param.name); });

}  // namespace
