// Reading a scene: its text as a JSON document (scene_json), then each object checked into the
// Scene (the Reader).
#include "tools/k3dplay/scene_reader.h"

#include <cmath>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/dsound.h"
#include "tools/k3dplay/scene.h"
#include "tools/k3dplay/scene_json.h"
#include "tools/k3dplay/sound.h"

namespace k3dplay {

namespace {

// What a DirectSound buffer plays at, so what a sound's rate may be.
constexpr int kMinRate = static_cast<int>(ds::DSBFREQUENCY_MIN);
constexpr int kMaxRate = static_cast<int>(ds::DSBFREQUENCY_MAX);
// The system's limit on a path; messages show the start of one.
constexpr std::size_t kMaxPathBytes = 4096;
constexpr std::size_t kPathShown = 240;

namespace fs = std::filesystem;

double length(Vec v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }

Vec cross(Vec a, Vec b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

}  // namespace

namespace reading {

// The list must hold at least one keyframe, so motion can take the first one without a check.
// Errors name the entry, as in "sources[0].path[2].t".
Path Reader::path(const json& j, const std::string& key) const {
  if (!j.is_array() || j.empty())
    fail(key, "expected a list of {\"t\", \"position\"} keyframes, got " + describe(j));
  Path p;
  for (std::size_t i = 0; i < j.size(); ++i) {
    const Obj k(*this, j[i], key + "[" + std::to_string(i) + "]", {"t", "position"});
    const double t = k.required_number("t", 0, 86400);
    // Equal times are refused as well as falling ones: with times 0, 1.5, 1.5 the third keyframe
    // fails. The first time need not be 0.
    if (!p.keys.empty() && t <= p.keys.back().t)
      k.fail("t", "keyframe times must increase (" + number_text(t) + " after " +
                      number_text(p.keys.back().t) + ")");
    if (!k.has("position")) k.fail("position", "is required ([x, y, z])");
    // vec gives nothing for a missing key, so the has check above must come before this
    // dereference.
    p.keys.push_back({t, *k.vec("position")});
  }
  return p;
}

// Shared by the listener and the sources. It reads from the caller's own Obj, so a key added here
// must also join the allowed lists in source and read.
Motion Reader::motion(const Obj& o) const {
  Motion m;
  if (const json* p = o.find("path")) {
    for (const char* k : {"position", "velocity", "auto_update"})
      if (o.has(k)) o.fail(k, "cannot be given together with path (the path sets it)");
    m.path = path(*p, o.key("path"));
    // The object starts where its path does. The position key was refused above, so the value_or
    // below keeps this value.
    m.position = m.path->keys.front().position;
  }
  m.position = o.vec("position").value_or(m.position);
  m.velocity = o.vec("velocity").value_or(m.velocity);
  m.auto_update = o.boolean("auto_update").value_or(false);
  if (const auto orientation = o.object("orientation", {"front", "top"})) {
    // Either vector may be given alone, and the other keeps Motion's default. The checks below run
    // on the resulting pair, so a lone front that lies along the default top is refused too, with
    // the error on top.
    m.front = orientation->vec("front").value_or(m.front);
    m.top = orientation->vec("top").value_or(m.top);
    if (length(m.front) < 1e-9) orientation->fail("front", "must not be the zero vector");
    if (length(m.top) < 1e-9) orientation->fail("top", "must not be the zero vector");
    // The cross product's length is |front| |top| sin(angle), so scaling the limit by both lengths
    // tests the angle alone: front (0, 0, 1) with top (0, 0, 5) gives 0 < 5e-9 and fails, as does
    // the opposite direction. A zero vector would give 0 < 0 and pass, which is why it is ruled
    // out first.
    if (length(cross(m.front, m.top)) < 1e-9 * length(m.front) * length(m.top))
      orientation->fail("top", "must not point along front");
  }
  return m;
}

// Fills s.sound and s.sound_origin from the one sound key present. A file is probed for its
// properties; a generated sound gets its rate, bits and frame count worked out here, so source can
// check the loop against either kind in the same way.
void Reader::sound(const Obj& o, Source& s) const {
  std::vector<const char*> given;
  for (const char* k : {"file", "tone", "noise", "sweep"})
    if (o.has(k)) given.push_back(k);
  if (given.empty()) o.fail(nullptr, "needs a sound: one of file, tone, noise, sweep");
  // The second key in the order of the list above takes the blame: with file and noise both given,
  // the error stands at noise and mentions file.
  if (given.size() > 1)
    o.fail(given[1], std::string("a source has one sound, and ") + given[0] + " is given too");
  const std::string kind = given[0];

  if (kind == "file") {
    // The key is known to be present, so string either returns a value or throws; a JSON null
    // counts as present and is refused as not a string.
    const std::string name = *o.string("file");
    if (name.size() > kMaxPathBytes)
      o.fail("file", "a file name of " + std::to_string(name.size()) + " bytes (at most " +
                         std::to_string(kMaxPathBytes) + ")");
    const fs::path file = fs::path(name).is_absolute() ? fs::path(name) : base_ / name;
    // With an error code exists does not throw; a path that cannot be examined is reported as
    // missing, under the scene's key.
    std::error_code ec;
    if (!fs::exists(file, ec))
      o.fail("file", "no such file: " + excerpt(file.string(), kPathShown));
    try {
      s.sound = probe_sound_file(file);
    } catch (const SoundError& e) {
      o.fail("file", "cannot read " + excerpt(file.string(), kPathShown) + ": " + e.what());
    }
    // The note is given once per file, however many sources use it. Files are told apart by the
    // text of the resolved path, so two spellings of one file give two notes. insert comes last in
    // the condition, so a file is marked only when its note is really given.
    if (!s.sound.converted.empty() && note_ && noted_.insert(file.string()).second)
      note_(excerpt(file.string(), kPathShown) + ": converted " + s.sound.converted +
            " to 16-bit mono");
    s.sound_origin = "file " + name;
    return;
  }

  Generator g;
  g.kind = kind == "tone" ? Generator::Tone : kind == "noise" ? Generator::Noise : Generator::Sweep;
  // Each kind allows only its own keys, so a seed in a tone is refused as unknown. The key is
  // present, so params is never empty below.
  const std::optional<Obj> params =
      g.kind == Generator::Tone
          ? o.object("tone", {"freq", "duration", "rate", "bits", "amplitude"})
      : g.kind == Generator::Noise
          ? o.object("noise", {"duration", "rate", "bits", "amplitude", "seed"})
          : o.object("sweep", {"from", "to", "duration", "rate", "bits", "amplitude"});
  // The rate is read before the frequencies because half of it is their upper limit: the default
  // 22050 allows up to 11025 Hz.
  g.rate = static_cast<unsigned>(params->integer("rate", kMinRate, kMaxRate).value_or(22050));
  const double nyquist = g.rate / 2.0;
  if (g.kind == Generator::Tone) g.freq = params->required_number("freq", 1, nyquist);
  if (g.kind == Generator::Sweep) {
    // from and to are not compared with each other, so a sweep may fall as well as rise.
    g.from = params->required_number("from", 1, nyquist);
    g.to = params->required_number("to", 1, nyquist);
  }
  g.duration = params->required_number("duration", 0.001, 600);
  g.bits = params->integer("bits", 8, 16).value_or(16);
  // The range check lets 9 to 15 through; this refuses them.
  if (g.bits != 8 && g.bits != 16)
    params->fail("bits", "must be 8 or 16, got " + std::to_string(g.bits));
  g.amplitude = params->number("amplitude", 0.5, 0, 1);
  // Only noise allows a seed key, so the other kinds end up with 1 here.
  g.seed = static_cast<std::uint32_t>(params->integer("seed", 0, 2147483647).value_or(1));
  s.sound.generator = g;
  s.sound.rate = g.rate;
  s.sound.bits = g.bits;
  // Rounded to the nearest whole frame: 0.001 s at 22050 is 22.05, so 22 frames.
  s.sound.frame_count = static_cast<std::size_t>(std::llround(g.duration * g.rate));
  s.sound_origin = kind;
}

// Reads one entry of the list; index only serves to build the key that its errors and warnings
// carry.
Source Reader::source(const json& j, std::size_t index) const {
  Source s;
  s.key = "sources[" + std::to_string(index) + "]";
  // This list also covers the keys that sound and motion read from the same object. A key missing
  // here is refused before either of them runs.
  const Obj o(*this, j, s.key,
              {"name",        "file",      "tone",      "noise",         "sweep",       "start",
               "stop",        "loop",      "volume",    "playback_rate", "distances",   "cone",
               "obstruction", "occlusion", "exclusion", "position",      "orientation", "velocity",
               "auto_update", "path",      "on_end"});
  // An unnamed source goes by its key, such as "sources[2]", so the name is not empty unless the
  // scene gives an empty one.
  s.name = o.string("name").value_or(s.key);
  if (s.name.size() > kMaxNameBytes)
    o.fail("name", "a name of " + std::to_string(s.name.size()) + " bytes (at most " +
                       std::to_string(kMaxNameBytes) + "), \"" + excerpt(s.name) + "\"");
  // Must come before the loop is read, which needs the sound's length and rate.
  sound(o, s);
  s.start = o.number("start", 0, 0, 86400);
  s.stop = o.number("stop", 0, 86400);
  // A stop equal to start is refused too. Neither time is held to the scene's duration here; read
  // warns about a start past the end.
  if (s.stop && *s.stop <= s.start)
    o.fail("stop",
           "must come after start (" + number_text(s.start) + " s), got " + number_text(*s.stop));

  if (const auto loop = o.object("loop", {"count", "from", "to"})) {
    // A loop object without a count gets 1; without a loop object the Source's own default stays.
    s.loop_count = loop->integer("count", 0, 1000000).value_or(1);
    const double len = s.sound.seconds();
    s.loop_from = loop->number("from", 0, len);
    s.loop_to = loop->number("to", 0, len);
    // A missing from counts as 0, so a to of 0 is refused as well.
    if (s.loop_to && *s.loop_to <= s.loop_from.value_or(0))
      loop->fail("to", "must come after from (" + number_text(s.loop_from.value_or(0)) +
                           " s), got " + number_text(*s.loop_to));
    // The module gets the block in whole sample frames; one that rounds to none is not looped
    // at all.
    const auto frame = [&](double t) { return std::llround(t * s.sound.rate); };
    const double from = s.loop_from.value_or(0);
    // Without a to, the block runs to the sound's last frame.
    const long long end = s.loop_to ? frame(*s.loop_to) : static_cast<long long>(s.sound.frames());
    // Times that differ can still round to one frame: at 22050, 1 s and 1.00001 s both give 22050.
    // A from at the very end of the sound also lands here, and with no to given the error names
    // from. A loop with only a count skips the check.
    if ((s.loop_from || s.loop_to) && end <= frame(from))
      loop->fail(s.loop_to ? "to" : "from",
                 "the loop block from " + number_text(from) + " s to " +
                     (s.loop_to ? number_text(*s.loop_to) + " s" : std::string("the end")) +
                     " is shorter than one sample frame (1/" + std::to_string(s.sound.rate) +
                     " s)");
  }
  s.volume = o.number("volume", 1, 0, 1);
  s.playback_rate = o.integer("playback_rate", kMinRate, kMaxRate);
  if (const auto d = o.object("distances", {"min", "max"})) {
    // The fallbacks take part in the comparison below: a min of 300 alone is refused, because max
    // is then 200.
    s.min_distance = d->number("min", 1, 1e-6, 1e9);
    s.max_distance = d->number("max", 200, 1e-6, 1e9);
    if (s.max_distance < s.min_distance)
      d->fail("max", "must be at least min (" + number_text(s.min_distance) + "), got " +
                         number_text(s.max_distance));
  }
  if (const auto c = o.object("cone", {"inner", "outer", "outer_volume"})) {
    Cone cone;
    // inner falls back to the full 360, so an outer of 90 given alone is refused; a narrower cone
    // needs inner as well.
    cone.inner = c->number("inner", 360, 0, 360);
    cone.outer = c->number("outer", 360, 0, 360);
    if (cone.outer < cone.inner)
      c->fail("outer", "must be at least inner (" + number_text(cone.inner) + "), got " +
                           number_text(cone.outer));
    cone.outer_volume = c->number("outer_volume", 1, 0, 1);
    s.cone = cone;
  }
  s.obstruction = o.number("obstruction", 0, 0, 1);
  s.occlusion = o.number("occlusion", 0, 0, 1);
  s.exclusion = o.number("exclusion", 0, 0, 1);
  s.motion = motion(o);
  if (const auto on_end = o.string("on_end")) {
    if (*on_end != "report" && *on_end != "none")
      o.fail("on_end", "must be \"report\" or \"none\", got \"" + excerpt(*on_end) + "\"");
    s.report_end = *on_end == "report";
  }
  return s;
}

// Throws at the first value that is wrong. Things that are odd but playable become warnings,
// gathered once all sources are read, because some compare sources with each other.
Scene Reader::read(const json& root) const {
  Scene scene;
  scene.file = file_;
  const Obj top(*this, root, "",
                {"duration", "speakers", "hrtf", "mute_at_max", "factors", "listener", "sources"});
  scene.duration = top.required_number("duration", 0.001, 3600);
  if (const auto name = top.string("speakers")) {
    scene.speakers = speakers_from_name(*name);
    if (!scene.speakers)
      top.fail("speakers",
               "unknown layout \"" + excerpt(*name) + "\" (known: " + kSpeakerNames + ")");
  }
  if (const auto hrtf = top.string("hrtf")) {
    if (hrtf->empty()) top.fail("hrtf", "names no file");
    if (hrtf->size() > kMaxPathBytes)
      top.fail("hrtf", "a file name of " + std::to_string(hrtf->size()) + " bytes (at most " +
                           std::to_string(kMaxPathBytes) + ")");
    // Only the name is checked here, not whether the file exists, unlike a source's file.
    scene.hrtf = base_ / *hrtf;  // an absolute name stays as it is
  }
  scene.mute_at_max = top.boolean("mute_at_max").value_or(true);
  if (const auto f = top.object("factors", {"rolloff", "doppler", "distance"})) {
    // number without a fallback leaves a factor unset when its key is missing, so "not given"
    // stays distinct from any value.
    scene.factors.rolloff = f->number("rolloff", 0, 10);
    scene.factors.doppler = f->number("doppler", 0, 10);
    scene.factors.distance = f->number("distance", 1e-6, 1e6);
  }
  if (const auto l =
          top.object("listener", {"position", "orientation", "velocity", "auto_update", "path"}))
    scene.listener = motion(*l);
  // The list may be missing or empty; the scene then has no sources.
  if (const json* list = top.find("sources")) {
    if (!list->is_array()) fail("sources", "expected a list of sources, got " + describe(*list));
    // The provider's capacity counts sources sounding at once, which the render checks; this
    // bounds what the scene's track and picture keep.
    if (list->size() > kMaxSources)
      fail("sources", "at most " + std::to_string(kMaxSources) + " sources, got " +
                          std::to_string(list->size()));
    for (std::size_t i = 0; i < list->size(); ++i) scene.sources.push_back(source((*list)[i], i));
  }
  // A shortened file used by several sources is reported once, under the first source that uses
  // it.
  std::set<std::string> cut_told;
  for (std::size_t i = 0; i < scene.sources.size(); ++i) {
    const Source& s = scene.sources[i];
    const std::string who = source_label(s);
    if (!s.sound.cut_short.empty() && cut_told.insert(s.sound.file.string()).second)
      scene.warnings.push_back(s.key + ".file: " + excerpt(s.sound.file.string(), kPathShown) +
                               ": " + s.sound.cut_short);
    // A start equal to the duration counts as too late: 10 in a scene of 10 s is warned about, but
    // the source is kept.
    if (s.start >= scene.duration)
      scene.warnings.push_back(who + ".start: " + number_text(s.start) +
                               " s is not before the scene's end (" + number_text(scene.duration) +
                               " s): it is never heard");
    // Looks only at earlier sources and stops at the first match, so each repeat gets one warning.
    // With three sources of one name, the second and third both point to the first.
    for (std::size_t k = 0; k < i; ++k) {
      if (scene.sources[k].name == s.name) {
        scene.warnings.push_back(who + ".name: also the name of " + scene.sources[k].key +
                                 "; messages and the picture cannot tell them apart");
        break;
      }
    }
  }
  return scene;
}

}  // namespace reading

// The whole text is parsed before any value is checked, so a syntax error near the end is reported
// ahead of a bad value at the top. The Reader lives for this call only, so conversions are noted
// anew for each scene.
Scene parse_scene(const std::string& text, const std::string& file, const fs::path& base,
                  const Note& note) {
  return reading::Reader(file, base, note).read(scene_document(text, file));
}

namespace {

// The whole stream in one string, without the second copy a stringstream would make.
bool read_all(std::istream& in, std::string& text) {
  char block[65536];
  // The last, short block makes read fail but still leaves its bytes counted, hence the gcount
  // test. For 70000 bytes the first pass takes 65536, the second fails with 4464 that are still
  // appended, and the third gets 0 and ends the loop.
  while (in.read(block, sizeof block) || in.gcount() > 0)
    text.append(block, static_cast<std::size_t>(in.gcount()));
  // Reaching the end sets the fail bit as well, so only bad tells a real read error.
  return !in.bad();
}

}  // namespace

// A file name of "-" means standard input. Otherwise relative names in the scene are resolved from
// the scene file's folder.
Scene load_scene(const fs::path& file, const Note& note) {
  std::string text;
  if (file == "-") {
    if (!read_all(std::cin, text)) throw SceneError(kStdinName, "", "cannot read the scene");
    // Sound files named in it are found from the working folder.
    return parse_scene(text, kStdinName, ".", note);
  }
  std::error_code ec;
  // Opening a folder can succeed on some systems and fail only on reading, so it is caught first.
  // If the query itself fails, the open below reports the problem.
  if (fs::is_directory(file, ec))
    throw SceneError(file.string(), "", "is a folder, not a scene file");
  std::ifstream in(file, std::ios::binary);
  if (!in) throw SceneError(file.string(), "", "cannot open the scene file");
  // The size only saves reallocation; where it cannot be had, the text grows as it is read.
  if (const auto size = fs::file_size(file, ec); !ec) text.reserve(size);
  if (!read_all(in, text)) throw SceneError(file.string(), "", "cannot read the scene file");
  // For a bare file name parent_path is empty, so names in the scene resolve from the working
  // folder.
  return parse_scene(text, file.string(), file.parent_path(), note);
}

}  // namespace k3dplay
