// The trace as the module writes it (K3D_TRACE), read back here by its keys: the records a
// replay needs, the short form of repeated calls, when lines reach the file, what a process
// that dies keeps; and the settings of the log and the trace that are wrong, each said in one
// line by a module loaded in a process of its own, which must not hang.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "entry/trace_keys.h"
#include "module_fixture.h"

// Runs the real module, compares the files and standard-error lines it leaves with the calls that
// were made, and does so in two ways. The fixture tests load the module into this process, drive
// it on the host's virtual clock, then parse the trace and expand its short lines back into full
// calls before comparing. The remaining tests spawn this same executable again with chosen K3D_
// variables, so that a crash, an exit, a resource limit or a hang stays in a process that can be
// waited for and killed. What such a child does is picked by the K3D_CHILD variable; its output
// comes back through two temporary files and its exit status.
extern char** environ;

namespace {

namespace key = trace_key;
using nlohmann::json;
using ::testing::HasSubstr;

// The process id keeps two runs of this program at the same time from sharing files. Within one
// process the same name gives the same path again, so a test removes what an earlier use may have
// left.
std::string temp(const std::string& name) {
  return ::testing::TempDir() + "k3d-" + std::to_string(getpid()) + "-" + name;
}

// A file that cannot be opened gives an empty vector, not a failure, which lets a caller poll for
// a file that is yet to appear. A last line without its newline is returned too, so a record cut
// off midway shows up as text that does not parse.
std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The kernel's thread id, taken by system call; the trace's thread field is compared with this
// number, not with a pthread or std::thread id.
U32 thread_number() { return static_cast<U32>(syscall(SYS_gettid)); }

// A call as the full form says it.
struct Call {
  U32 t;
  int p;
  std::string e;
  json a;
  json r;
  U32 th;
};

// The calls of a trace with its compact lines expanded, as a reader does it.
std::vector<Call> calls_of(const std::vector<json>& lines) {
  std::map<U32, Call> sites;
  std::vector<Call> calls;
  U32 last_t = 0;
  for (const json& j : lines) {
    if (j.contains(key::ENTRY)) {
      Call c{j[key::TIME], j[key::PROVIDER], j[key::ENTRY],
             j[key::ARGS], j[key::RESULT],   j[key::THREAD]};
      if (j.contains(key::SITE)) sites[j[key::SITE].get<U32>()] = c;
      calls.push_back(c);
      last_t = c.t;
    } else if (j.contains(key::SITE)) {
      // Throws when a short line comes before the full line that introduces its site, so a trace
      // cut from the front cannot be expanded, while a prefix of one can.
      Call& site = sites.at(j[key::SITE].get<U32>());
      Call c = site;
      // A missing time means the time of the call just before in the file, whichever site that
      // was, not the time of this site's last call.
      c.t = j.contains(key::TIME) ? j[key::TIME].get<U32>() : last_t;
      if (j.contains(key::ARGS)) {
        // Short arguments leave out the first one, the handle, which is put back from the site.
        // With a site at [h, 1.5, 0.25, -2] and a short list [1.5, 0.25, 0.1], the call becomes
        // [h, 1.5, 0.25, 0.1].
        json a = json::array({site.a[0]});
        for (const json& v : j[key::ARGS]) a.push_back(v);
        c.a = a;
      }
      if (j.contains(key::RESULT)) c.r = j[key::RESULT];
      // The site takes over the expanded call, since the next short line is a difference from this
      // one and not from the full line that opened the site.
      site = c;
      calls.push_back(c);
      last_t = c.t;
    }
  }
  return calls;
}

// Writes a handle in the form the trace and the log use, lowercase hex after 0x without leading
// zeros, so that it can be compared as text. The longest result is 18 characters and the
// terminator, well inside the buffer.
std::string handle_text(const void* h) {
  char b[32];
  std::snprintf(b, sizeof b, "0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(h)));
  return b;
}

// Fixture for traces taken in this process. A test calls load() itself, and reads the file through
// records(), or through text() when a failure message should show the whole trace.
class TraceTest : public ModuleTest {
 protected:
  // Empty on purpose: the base set-up is run by load(), after the environment variables are in
  // place. Letting it run here would start the module before K3D_TRACE is set.
  void SetUp() override {}
  void load(bool with_log = false) {
    trace_ = temp("trace.jsonl");
    log_ = temp("log.txt");
    std::remove(trace_.c_str());
    std::remove(log_.c_str());
    setenv("K3D_TRACE", trace_.c_str(), 1);
    if (with_log) {
      setenv("K3D_LOG", "warn", 1);
      setenv("K3D_LOGFILE", log_.c_str(), 1);
    }
    ModuleTest::SetUp();
  }
  // The scripted primary buffer does not tell its format, which the trace asks for at
  // activation.
  void TearDown() override {
    tolerated_errors = {"primary.GetFormat"};
    ModuleTest::TearDown();
    unsetenv("K3D_TRACE");
    unsetenv("K3D_LOG");
    unsetenv("K3D_LOGFILE");
    std::remove(trace_.c_str());
    std::remove(log_.c_str());
  }
  // Parses without exceptions: a line that is not valid JSON fails the test with its text and
  // still takes its place in the result, so the indexes go on matching the lines of the file.
  std::vector<json> records() const {
    std::vector<json> out;
    for (const std::string& l : read_lines(trace_)) {
      json j = json::parse(l, nullptr, false);
      EXPECT_FALSE(j.is_discarded()) << l;
      out.push_back(j);
    }
    return out;
  }
  std::string text() const {
    std::ostringstream s;
    for (const std::string& l : read_lines(trace_)) s << l << "\n";
    return s.str();
  }
  std::string trace_, log_;
};

// Where the first record with the key is, or -1.
long index_of(const std::vector<json>& r, const char* k, std::size_t from = 0) {
  for (std::size_t i = from; i < r.size(); ++i)
    if (r[i].contains(k)) return static_cast<long>(i);
  return -1;
}

TEST_F(TraceTest, RecordsWhatAReplayNeedsAndRepeatsShort) {
  load(true);
  activate(p);
  H3DSAMPLE s = allocate(p);
  std::vector<std::uint8_t> data = pcm(4096);
  ASSERT_EQ(give(p, s, data), 1);
  for (int i = 0; i < 3; ++i) p.set_position(s, 1.5f, 0.25f, -2.0f);
  p.set_position(s, 1.5f, 0.25f, 0.1f);
  p.start(s);
  tick();
  // The application writes into the buffer it handed over: what plays from here is new.
  data[100] ^= 0x55;
  p.start(s);
  for (int i = 0; i < 3; ++i) p.status(s);
  tick(2);
  p.release(s);
  p.activate(0);
  unload();

  const std::vector<json> r = records();
  ASSERT_GE(r.size(), 10u) << text();
  EXPECT_EQ(r[0][key::HEADER], key::VERSION);
  EXPECT_EQ(r[0][key::COMPACT], true);
  EXPECT_EQ(r[0][key::PROVIDERS].size(), 3u);

  // The output line comes before the activation's own line.
  const long output = index_of(r, key::OUTPUT);
  ASSERT_GE(output, 0) << text();
  EXPECT_EQ(r[static_cast<std::size_t>(output)][key::OUTPUT], 0);
  EXPECT_EQ(r[static_cast<std::size_t>(output)][key::SOURCE], key::SOURCE_NONE) << text();
  const std::vector<Call> calls = calls_of(r);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].e, "K3D_activate");

  std::vector<std::string> entries;
  for (const Call& c : calls) {
    entries.push_back(c.e);
    EXPECT_EQ(c.th, thread_number()) << c.e;
  }
  // The indexes used below follow this list: 3 to 6 are the position calls, 7 and 8 the starts, 9
  // to 11 the status reads.
  EXPECT_EQ(entries, (std::vector<std::string>{
                         "K3D_activate", "K3D_allocate_3D_sample_handle", "K3D_set_3D_sample_data",
                         "K3D_set_3D_position", "K3D_set_3D_position", "K3D_set_3D_position",
                         "K3D_set_3D_position", "K3D_start_3D_sample", "K3D_start_3D_sample",
                         "K3D_3D_sample_status", "K3D_3D_sample_status", "K3D_3D_sample_status",
                         "K3D_release_3D_sample_handle", "K3D_activate"}))
      << text();
  const std::string h = handle_text(s);
  // The argument was the float 0.1f. Widened to double it would read 0.10000000149..., which does
  // not equal the parsed 0.1, so this holds only if the trace writes the short decimal form of a
  // float.
  EXPECT_EQ(calls[6].a, json::parse("[\"" + h + "\",1.5,0.25,0.1]")) << text();
  // One tick is 50 ms, and the second start is the first call after it.
  EXPECT_EQ(calls[8].t, 50u);
  EXPECT_EQ(calls[11].r, calls[9].r);

  // The repeats are written short: no entry name again, the same arguments left out.
  std::size_t compact = 0, bare = 0;
  for (const json& j : r)
    if (j.contains(key::SITE) && !j.contains(key::ENTRY)) {
      ++compact;
      // A record of one key is a site number alone: time, arguments and result were all as before.
      // The two loops give four exact repeats, the second and third pass of each, so three is a
      // lower bound with some room.
      bare += j.size() == 1;
    }
  EXPECT_GE(compact, 5u) << text();
  EXPECT_GE(bare, 3u) << text();

  // The changed content: its pcm line, then the record, then the start that plays it.
  const long changed = index_of(r, key::CHANGED);
  ASSERT_GE(changed, 0) << text();
  const json& ch = r[static_cast<std::size_t>(changed)];
  EXPECT_EQ(ch[key::CHANGED], h);
  EXPECT_EQ(ch[key::WAS], 1);
  EXPECT_EQ(ch[key::PCM], 2);
  EXPECT_EQ(ch[key::THREAD], thread_number());
  // Index changed - 1 is the content line. It has to come first, so that a reader already holds
  // content 2 when the record says the sample went from content 1 to 2.
  const json& new_pcm = r[static_cast<std::size_t>(changed) - 1];
  EXPECT_EQ(new_pcm[key::PCM], 2);
  EXPECT_EQ(new_pcm[key::LENGTH], 4096);
  // The prefix ends one record after the change, hence + 2 for an exclusive end. It must expand to
  // nine calls, activate up to the second start, which puts no other call between the change and
  // the start that plays it.
  const std::vector<Call> upto_start =
      calls_of(std::vector<json>(r.begin(), r.begin() + changed + 2));
  EXPECT_EQ(upto_start.size(), 9u) << "the second start is the line right after: " << text();
  EXPECT_EQ(upto_start.back().e, "K3D_start_3D_sample");
  EXPECT_EQ(index_of(r, key::CHANGED, static_cast<std::size_t>(changed) + 1), -1)
      << "said once, not again at each start: " << text();

  // The step the timers and calls showed, before it is needed and again at the end.
  const long step = index_of(r, key::STEP);
  ASSERT_GE(step, 0) << text();
  EXPECT_EQ(r[static_cast<std::size_t>(step)][key::STEP], 50);
  EXPECT_EQ(r.back()[key::END], key::END_UNLOAD) << text();
  EXPECT_EQ(r.back()[key::STEP], 50);
  EXPECT_GE(index_of(r, key::UPTO), 0) << text();

  std::size_t warned = 0;
  for (const std::string& l : read_lines(log_))
    warned +=
        l.find("K3D_start_3D_sample: sample " + h + ": the 4096 bytes at ") != std::string::npos &&
        l.find("changed since set-data") != std::string::npos;
  EXPECT_EQ(warned, 1u);
}

TEST_F(TraceTest, LinesReachTheFileAtFlushesOnly) {
  load();
  activate(p);
  H3DSAMPLE s = allocate(p);
  // Twenty calls, with the activate and the allocate before them, make the 22 calls expected once
  // the trace is flushed.
  for (int i = 0; i < 20; ++i) p.set_volume(s, 0.05f * static_cast<float>(i));
  // All at host time 0: nothing is due yet, and nothing has been written.
  EXPECT_EQ(std::filesystem::file_size(trace_), 0u);
  tick(2);
  const std::vector<json> r = records();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back(), json::parse("{\"upto\":100}")) << text();
  EXPECT_EQ(calls_of(r).size(), 22u) << text();
  p.release(s);
  p.activate(0);
}

TEST_F(TraceTest, ACallbackIntoTheApplicationFindsEverythingBeforeItWritten) {
  load();
  activate(p);
  H3DSAMPLE s = allocate(p);
  const std::vector<std::uint8_t> data = pcm(2000);
  ASSERT_EQ(give(p, s, data), 1);
  // The callback is a plain function pointer, so its lambda cannot capture; these statics carry
  // the counter and the path to it. The counter is a local of this test, so the callback may only
  // run while the test does.
  static std::size_t* seen_lines = nullptr;
  static const std::string* path = nullptr;
  std::size_t lines = 0;
  seen_lines = &lines;
  path = &trace_;
  // Counts the lines on disk from inside the callback. A count taken after the clock call returned
  // could include lines flushed later and would not show what the application finds at that
  // moment.
  p.set_eos(0, s, [](U32) { *seen_lines = read_lines(*path).size(); });
  p.start(s);
  // The 2000 bytes last about 45 ms at 22050 Hz in 16-bit mono. Ten steps of 10 ms leave twice
  // that for the callback, and the loop stops at the step that delivers it.
  for (int i = 0; i < 10 && lines == 0; ++i) khost_advance_ms(10);
  ASSERT_GT(lines, 0u);
  const std::vector<json> r = records();
  // The start and the calls before it are there, the mark last.
  EXPECT_EQ(calls_of(std::vector<json>(r.begin(), r.begin() + static_cast<long>(lines))).back().e,
            "K3D_start_3D_sample");
  EXPECT_TRUE(r[lines - 1].contains(key::UPTO)) << text();
  p.release(s);
  p.activate(0);
}

// Content larger than the writer's buffer goes out in pieces, and still as one whole line.
TEST_F(TraceTest, ContentLongerThanTheBufferIsOneWholeLine) {
  load();
  activate(p);
  H3DSAMPLE s = allocate(p);
  const std::vector<std::uint8_t> data = pcm(200001);
  ASSERT_EQ(give(p, s, data), 1);
  tick(3);
  p.release(s);
  p.activate(0);
  unload();
  const std::vector<json> r = records();
  const long at = index_of(r, key::BASE64);
  ASSERT_GE(at, 0) << text();
  const std::string b64 = r[static_cast<std::size_t>(at)][key::BASE64];
  // Base64 turns each started group of 3 bytes into 4 characters, and the division has to come
  // first to round up. 200001 bytes are exactly 66667 groups, so 266668 characters and no padding.
  ASSERT_EQ(b64.size(), (200001 + 2) / 3 * 4);
  static const std::string digits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> back;
  // Collects four 6-bit digits into 24 bits and takes them apart as three bytes: TWFu has the
  // digits 19, 22, 5, 46, giving 0x4D616E, the bytes of "Man". Each = counts as a zero digit and
  // drops one byte from the end of its group.
  for (std::size_t i = 0; i < b64.size(); i += 4) {
    U32 v = 0;
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = b64[i + k];
      pad += c == '=';
      v = v << 6 | (c == '=' ? 0 : static_cast<U32>(digits.find(c)));
    }
    back.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad < 2) back.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad < 1) back.push_back(static_cast<std::uint8_t>(v));
  }
  EXPECT_EQ(back, data);
  std::size_t marks = 0;
  for (const json& j : r) marks += j.contains(key::UPTO);
  EXPECT_GE(marks, 1u);
}

// An application that steps its clock by 10 ms but calls only every 50 ms: its step is the
// host's to tell, and the trace takes it from there.
TEST_F(TraceTest, TheStepIsTheHostsWhenCallsShowALongerOne) {
  load();
  activate(p);
  H3DSAMPLE s = allocate(p);
  // The clock moves 20 times by 10 ms and a call is made at 50, 100, 150 and 200 ms. Judged by the
  // calls alone the step would look like 50, which is why exactly one step record saying 10 is
  // expected.
  for (int step = 1; step <= 20; ++step) {
    khost_advance_ms(10);
    if (step % 5 == 0) p.set_volume(s, 0.01f * static_cast<float>(step));
  }
  p.release(s);
  p.activate(0);
  unload();
  const std::vector<json> r = records();
  std::vector<int> steps;
  for (const json& j : r)
    if (j.contains(key::STEP) && !j.contains(key::END)) steps.push_back(j[key::STEP]);
  EXPECT_EQ(steps, std::vector<int>{10}) << text();
  EXPECT_EQ(r.back()[key::STEP], 10);
  for (const Call& c : calls_of(r)) EXPECT_EQ(c.t % 50, 0u) << c.e;
}

// What makes a call come from one site: the thread is part of it.
TEST_F(TraceTest, EachThreadHasItsOwnNumberAndSites) {
  load();
  activate(p);
  H3DSAMPLE s = allocate(p);
  p.set_volume(s, 0.5f);
  U32 other = 0;
  // Joined at once, so the three volume calls have a fixed order in the trace and the other
  // thread's number can be read without a race.
  std::thread([&] {
    other = thread_number();
    p.set_volume(s, 0.5f);
  }).join();
  p.set_volume(s, 0.5f);
  p.release(s);
  p.activate(0);
  unload();
  std::vector<U32> threads;
  // The three calls have the same arguments, and a short line takes its thread from its site. If
  // both threads shared a site, the expansion would give the second call the first thread's
  // number.
  for (const Call& c : calls_of(records()))
    if (c.e == "K3D_set_3D_sample_volume") threads.push_back(c.th);
  EXPECT_EQ(threads, (std::vector<U32>{thread_number(), other, thread_number()})) << text();
  EXPECT_NE(other, thread_number());
}

// ---- In a process of its own: a module that dies, and settings that are wrong.

// The child: loads the module with what the environment says, makes the calls K3D_CHILD
// names and leaves as it says. Skipped when not started by a test below.
TEST(TraceChild, RunsOnlyWhenStarted) {
  const char* what = std::getenv("K3D_CHILD");
  if (!what) GTEST_SKIP() << "started by the tests below only";
  static std::atomic<int> traps{0};
  // SIGTRAP would end the process by default. Counting it lets the child go on after the log's
  // break, and the counter is static because a signal handler cannot capture. It is installed
  // before the module loads, as a break could come during the load.
  signal(SIGTRAP, [](int) { ++traps; });
  scripted::System sys;
  sys.set_clock([] { return khost_now_us(); });
  KHostOptions o{};
  o.clock = KHOST_CLOCK_VIRTUAL;
  o.open_output = &scripted::System::open_output;
  o.close_output = &scripted::System::close_output;
  o.output_user = &sys;
  ASSERT_EQ(khost_startup(&o), 0);
  KHostModule* m = khost_load_module(K3D_MODULE_PATH);
  ASSERT_NE(m, nullptr);
  K3DClient c;
  ASSERT_EQ(c.resolve(khost_provider_at(0)), 0);
  ASSERT_EQ(c.activate(1), 0);
  H3DSAMPLE s = c.allocate();
  c.set_volume(s, 0.5f);
  const std::string w = what;
  if (w == "crash") {
    // Brings the trace to its flush at 100 ms, so the first volume call is on disk and the next
    // one is still in memory. _Exit then runs no exit handlers or static destructors that could
    // write it. Status 3 tells the parent that the child got this far.
    khost_advance_ms(100);
    c.set_volume(s, 0.25f);  // after the last flush: lost
    std::_Exit(3);
  }
  if (w == "exit") {
    c.set_volume(s, 0.25f);
    // Unlike _Exit, this runs exit handlers and static destructors, and the parent expects the
    // last call in the trace. Locals of this function are not destroyed by it.
    std::exit(0);  // without unloading the module
  }
  if (w == "hold") {
    // Keeps its trace open until told to go.
    std::printf("held\n");
    // Standard output is a file here and so fully buffered; without the flush the line would stay
    // in memory for as long as the child waits.
    std::fflush(stdout);
    while (access(std::getenv("K3D_CHILD_GO"), F_OK) != 0) usleep(10000);
  }
  if (w == "small files") {
    // Files may grow to 3000 bytes: the trace and the log stop taking lines on the way. What
    // goes to standard error meanwhile waits in a pipe, which no such limit holds back.
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    const int saved = dup(2);
    dup2(pipe_ends[1], 2);
    // Descriptor 2 is now the only write end. Putting the saved descriptor back over it later
    // closes the pipe, and that ends the reader's loop; with this copy open the join below would
    // wait forever.
    close(pipe_ends[1]);
    std::string said;
    // Reads while the calls are being made, because a pipe holds a limited amount and a writer to
    // a full one blocks.
    std::thread reader([&] {
      char b[4096];
      for (ssize_t n; (n = read(pipe_ends[0], b, sizeof b)) > 0;)
        said.append(b, static_cast<std::size_t>(n));
    });
    // Going over the file size limit raises SIGXFSZ, which kills the process by default. Ignored,
    // it leaves the write to fail with EFBIG, the "File too large" the parent looks for.
    signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered; the hard one stays unlimited so that the limit can be lifted
    // again below.
    rlimit limit{3000, RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &limit);
    static int not_a_sample;
    for (int i = 0; i < 100; ++i) {
      // The address of an int that is no sample: each of the 100 calls brings a warning, and each
      // passes another volume, so neither the log nor the trace runs out of things to write.
      c.set_volume(&not_a_sample, 0.001f * static_cast<float>(i));
      khost_advance_ms(10);
    }
    c.release(s);
    c.activate(0);
    khost_unload_module(m);
    khost_shutdown();
    // The limit goes first, since standard error is itself a file again after the dup2 and must
    // take all the collected text. The dup2 has to come before the join, as it closes the pipe's
    // last write end.
    limit.rlim_cur = RLIM_INFINITY;
    setrlimit(RLIMIT_FSIZE, &limit);
    dup2(saved, 2);
    close(saved);
    reader.join();
    std::fputs(said.c_str(), stderr);
    return;
  }
  if (w == "warn twice") {
    static int not_a_sample;
    c.set_volume(&not_a_sample, 0.5f);
    c.set_volume(&not_a_sample, 0.5f);
    std::fprintf(stdout, "traps %d\n", traps.load());
  }
  // The ordinary way out, also for a name without a branch above, such as "plain": the module is
  // unloaded, which gives the trace its end line.
  c.release(s);
  c.activate(0);
  khost_unload_module(m);
  khost_shutdown();
}

// A started child and the files its standard output and standard error go to. The test that
// started it waits for it and removes both files.
struct Child {
  pid_t pid = -1;
  std::string out, err;
};

// Starts this test program again as the child, with the variables given on top of this
// process's own (an empty value sets the variable empty; a null one removes it).
Child start_child(const std::string& what,
                  const std::vector<std::pair<std::string, const char*>>& variables) {
  Child c;
  c.out = temp("child-out-" + std::to_string(std::rand()));
  c.err = c.out + ".err";
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    // Dropping every K3D_ variable keeps a setting of the person running the tests, or of an
    // earlier test, out of the child. It is also why a null value needs no more than being left
    // out below.
    bool replaced = v.rfind("K3D_", 0) == 0;  // none of the parent's own
    if (!replaced) env.push_back(v);
  }
  env.push_back("K3D_CHILD=" + what);
  for (const auto& [name, value] : variables)
    if (value) env.push_back(name + "=" + value);
  // Built only when env is complete: the pointers lead into its strings, and another push_back
  // could move them.
  std::vector<char*> envp;
  for (std::string& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=TraceChild.RunsOnlyWhenStarted";
  char* argv[] = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, c.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_EQ(posix_spawn(&c.pid, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  return c;
}

// The child's exit status, or -1 when it hung (it is then killed): a guard, not a measure.
int wait_child(const Child& c) {
  int status = 0;
  for (int i = 0; i < 3000; ++i) {
    if (waitpid(c.pid, &status, WNOHANG) == c.pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    usleep(10000);
  }
  kill(c.pid, SIGKILL);
  // Waits once more after the kill so that the child does not stay behind as a zombie.
  waitpid(c.pid, &status, 0);
  return -1;
}

// The child's standard error may carry the test framework's text as well; the prefix picks out the
// lines the module wrote.
std::vector<std::string> module_lines(const std::string& path) {
  std::vector<std::string> out;
  for (const std::string& l : read_lines(path))
    if (l.rfind("k3d ", 0) == 0) out.push_back(l);
  return out;
}

TEST(TraceOfADeadProcess, KeepsEverythingUpToTheLastFlush) {
  const std::string path = temp("dead.jsonl");
  const Child c = start_child("crash", {{"K3D_TRACE", path.c_str()}});
  ASSERT_EQ(wait_child(c), 3) << read_lines(c.err).size();
  const std::vector<std::string> lines = read_lines(path);
  ASSERT_FALSE(lines.empty());
  std::vector<json> r;
  // This parse throws on a broken line, so the test also fails if the crash left a half-written
  // record.
  for (const std::string& l : lines) r.push_back(json::parse(l));
  EXPECT_EQ(r.back(), json::parse("{\"upto\":100}"));
  EXPECT_EQ(index_of(r, key::END), -1);
  const std::vector<Call> calls = calls_of(r);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().e, "K3D_set_3D_sample_volume");
  EXPECT_EQ(calls.back().a[1], 0.5) << "the call after the flush is lost";
  std::remove(path.c_str());
  std::remove(c.out.c_str());
  std::remove(c.err.c_str());
}

TEST(TraceOfAProcessThatExits, KeepsEverythingWithoutAnEndLine) {
  const std::string path = temp("exited.jsonl");
  const Child c = start_child("exit", {{"K3D_TRACE", path.c_str()}});
  ASSERT_EQ(wait_child(c), 0);
  std::vector<json> r;
  for (const std::string& l : read_lines(path)) r.push_back(json::parse(l));
  ASSERT_FALSE(r.empty());
  EXPECT_TRUE(r.back().contains(key::UPTO)) << r.back();
  EXPECT_EQ(index_of(r, key::END), -1);
  const std::vector<Call> calls = calls_of(r);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().a[1], 0.25);
  for (const std::string& f : {path, c.out, c.err}) std::remove(f.c_str());
}

TEST(TraceOfTwoProcesses, TheSecondGetsItsOwnFile) {
  const std::string path = temp("shared.jsonl");
  const std::string go = temp("go");
  // A file left over from an earlier run would let the first child go before the second one has
  // started.
  std::remove(go.c_str());
  const Child first =
      start_child("hold", {{"K3D_TRACE", path.c_str()}, {"K3D_CHILD_GO", go.c_str()}});
  for (int i = 0; i < 2000 && read_lines(first.out).empty(); ++i) usleep(10000);
  ASSERT_FALSE(read_lines(first.out).empty()) << "the first process never got going";
  const Child second = start_child("plain", {{"K3D_TRACE", path.c_str()}});
  EXPECT_EQ(wait_child(second), 0);
  // Given only after the second child has ended, so the first had its trace open for the whole of
  // the second's life.
  std::ofstream(go).put('\n');
  EXPECT_EQ(wait_child(first), 0);

  // Puts the second process's id before the extension: the 6 characters cut off are ".jsonl", so
  // shared.jsonl becomes shared-42.jsonl for process 42.
  const std::string own =
      path.substr(0, path.size() - 6) + "-" + std::to_string(second.pid) + ".jsonl";
  const std::vector<std::string> said = module_lines(second.err);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_THAT(said[0],
              HasSubstr("warn  -: trace: K3D_TRACE=" + path +
                        " is another process's trace (still open there): this one's is " + own));
  for (const auto& [file, pid] : {std::pair{path, first.pid}, std::pair{own, second.pid}}) {
    const std::vector<std::string> lines = read_lines(file);
    ASSERT_FALSE(lines.empty()) << file;
    EXPECT_EQ(json::parse(lines.front())[key::PID], pid) << file;
    EXPECT_EQ(json::parse(lines.back())[key::END], key::END_UNLOAD) << file;
    std::size_t headers = 0;
    // One header in each file shows that the second process neither appended to the first one's
    // trace nor started it over.
    for (const std::string& l : lines) headers += l.find(key::HEADER) != std::string::npos;
    EXPECT_EQ(headers, 1u) << file;
  }
  for (const std::string& f : {path, own, go, first.out, first.err, second.out, second.err})
    std::remove(f.c_str());
}

TEST(LogBreak, StopsOnceAtTheFirstWarning) {
  const Child c = start_child("warn twice", {{"K3D_LOG_BREAK", "warn"}});
  ASSERT_EQ(wait_child(c), 0);
  std::size_t warns = 0;
  for (const std::string& l : module_lines(c.err)) warns += l.find(" warn  ") != std::string::npos;
  EXPECT_EQ(warns, 2u) << "the break switch turns the warnings on";
  EXPECT_THAT(read_lines(c.out), ::testing::Contains("traps 1"));
  std::remove(c.out.c_str());
  std::remove(c.err.c_str());
}

TEST(FilesThatStopTakingLines, AreSaidOnceWithTheSystemsReason) {
  const std::string trace = temp("small.jsonl"), log = temp("small.log");
  const Child c = start_child(
      "small files",
      {{"K3D_TRACE", trace.c_str()}, {"K3D_LOG", "warn"}, {"K3D_LOGFILE", log.c_str()}});
  ASSERT_EQ(wait_child(c), 0);
  const std::vector<std::string> said = module_lines(c.err);
  std::size_t trace_ends = 0, log_ends = 0, warns = 0;
  for (const std::string& l : said) {
    trace_ends += l.find(
                      "error -: trace: cannot write to the trace any more: File too large; "
                      "the trace ends here") != std::string::npos;
    log_ends += l.find(
                    "error -: log: cannot write to K3D_LOGFILE any more: File too large; "
                    "logging here instead") != std::string::npos;
    warns += l.find(" warn  ") != std::string::npos;
  }
  EXPECT_EQ(trace_ends, 1u) << ::testing::PrintToString(said);
  EXPECT_EQ(log_ends, 1u) << ::testing::PrintToString(said);
  // The warnings the file did not take went on here.
  EXPECT_GT(warns, 50u);
  EXPECT_LE(std::filesystem::file_size(trace), 3000u);
  EXPECT_LE(std::filesystem::file_size(log), 3000u);
  for (const std::string& f : {trace, log, c.out, c.err}) std::remove(f.c_str());
}

// One wrong setting and the complaint it must cause. The name becomes part of the test's name and
// of its folder, so it has to be unique and made of letters and digits. Placeholders, @long among
// them, are replaced in the expected line as well as in the values, so it is matched against the
// real paths.
struct BadSetting {
  const char* name;
  std::vector<std::pair<std::string, std::string>> variables;  // "@fifo", "@dir" are made
  const char* line;  // what the one line on standard error says
};

const BadSetting bad_settings[] = {
    {"TraceFifoNobodyReads",
     {{"K3D_TRACE", "@fifo"}},
     "error -: trace: cannot write K3D_TRACE=@fifo: a FIFO, not a regular file; no trace is taken"},
    {"LogFileFifo",
     {{"K3D_LOG", "warn"}, {"K3D_LOGFILE", "@fifo"}},
     "error -: log: cannot write K3D_LOGFILE=@fifo: a FIFO, not a regular file; logging here "
     "instead"},
    {"LogFileFullDevice",
     {{"K3D_LOG", "error"}, {"K3D_LOGFILE", "/dev/full"}},
     "error -: log: cannot write K3D_LOGFILE=/dev/full: a device, not a regular file; logging "
     "here instead"},
    {"TraceFolder",
     {{"K3D_TRACE", "@dir"}},
     "cannot write K3D_TRACE=@dir: a folder, not a regular file; no trace is taken"},
    {"TraceInAMissingFolder",
     {{"K3D_TRACE", "@dir/no/such/trace.jsonl"}},
     "cannot write K3D_TRACE=@dir/no/such/trace.jsonl: No such file or directory; no trace is "
     "taken"},
    {"TracePathTooLong",
     {{"K3D_TRACE", "@long"}},
     "error -: trace: K3D_TRACE is 1100 characters long, more than 1023: no trace is taken"},
    {"LogFilePathTooLong",
     {{"K3D_LOG", "warn"}, {"K3D_LOGFILE", "@long"}},
     "error -: log: K3D_LOGFILE is 1100 characters long, more than 1023: logging here instead"},
    {"TraceEmpty", {{"K3D_TRACE", ""}}, "K3D_TRACE is set but empty: no trace is taken"},
    {"LogEmpty", {{"K3D_LOG", ""}}, "warn  -: log: K3D_LOG is set but empty: the log stays off"},
    {"LogTooLong",
     {{"K3D_LOG", std::string(40, 'w')}},
     "warn  -: log: K3D_LOG is 40 characters long, not one of error, warn, info, trace or 0..3: "
     "warn"},
    {"LogUnknown",
     {{"K3D_LOG", "4"}},
     "warn  -: log: K3D_LOG=4 is not one of error, warn, info, trace or 0..3: warn"},
    {"BreakUnknown",
     {{"K3D_LOG_BREAK", "often"}},
     "warn  -: log: K3D_LOG_BREAK=often is not warn or error: no break"},
};

class BadSettings : public ::testing::TestWithParam<BadSetting> {};

// A child is run with the wrong setting and must end normally, say exactly one line and leave the
// folder as it was. Opening a FIFO for writing blocks until someone reads it, and nobody does
// here, so a module that simply opened the path would be reported as hung.
TEST_P(BadSettings, OneLineNoHangNothingWritten) {
  const std::string dir = temp(std::string("settings-") + GetParam().name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Makes the whole path exactly 1100 characters, the length the expected lines quote: with a
  // folder name of 40, that is 40, a slash and 1059 letters.
  const std::string long_path = dir + "/" + std::string(1100 - dir.size() - 1, 'x');
  const auto expand = [&](std::string v) {
    for (const auto& [mark, by] :
         {std::pair<std::string, std::string>{"@fifo", fifo}, {"@dir", dir}, {"@long", long_path}})
      for (std::size_t at; (at = v.find(mark)) != std::string::npos;)
        v.replace(at, mark.size(), by);
    return v;
  };
  // Owns the expanded strings whose pointers go into variables, so it is filled completely first
  // and lives until the child is started. An empty value is still a non-null pointer, and
  // start_child then sets the variable empty where a null would leave it out.
  std::vector<std::string> values;
  for (const auto& [name, value] : GetParam().variables) values.push_back(expand(value));
  std::vector<std::pair<std::string, const char*>> variables;
  for (std::size_t i = 0; i < values.size(); ++i)
    variables.push_back({GetParam().variables[i].first, values[i].c_str()});

  const Child c = start_child("plain", variables);
  ASSERT_EQ(wait_child(c), 0) << "-1: the module hung at load";
  const std::vector<std::string> said = module_lines(c.err);
  ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(read_lines(c.err));
  EXPECT_THAT(said[0], HasSubstr(expand(GetParam().line)));
  // Nothing was made where the refused path points, and the FIFO is still one, unread.
  std::vector<std::string> made;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    made.push_back(e.path().filename());
  EXPECT_EQ(made, std::vector<std::string>{"fifo"});
  struct stat st;
  ASSERT_EQ(stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // Without O_NONBLOCK this open would itself wait for a writer. With it, a read of 0 means that
  // no process holds the FIFO open for writing and no data is waiting in it.
  const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  char b;
  EXPECT_EQ(read(fd, &b, 1), 0);
  close(fd);
  std::filesystem::remove_all(dir);
  std::remove(c.out.c_str());
  std::remove(c.err.c_str());
}

INSTANTIATE_TEST_SUITE_P(Table, BadSettings, ::testing::ValuesIn(bad_settings),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
