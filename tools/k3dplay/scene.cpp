#include "tools/k3dplay/scene.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "platform/dsound.h"
#include "tools/k3dplay/sound.h"

namespace k3dplay {

namespace {

// What a DirectSound buffer plays at, so what a sound's rate may be.
constexpr int kMinRate = static_cast<int>(ds::DSBFREQUENCY_MIN);
constexpr int kMaxRate = static_cast<int>(ds::DSBFREQUENCY_MAX);

}  // namespace

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

std::string join_message(const std::string& file, const std::string& key, const std::string& what) {
  std::string m = printable(file);
  if (!key.empty()) m += ": " + printable(key);
  return m + ": " + what;
}

std::string number_text(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

// "a string (\"wide\")", "an array of 2", ... for "expected X, got Y".
std::string describe(const json& j) {
  switch (j.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return j.get<bool>() ? "true" : "false";
    case json::value_t::string: {
      std::string s = j.get<std::string>();
      if (s.size() > 40) s = s.substr(0, 37) + "...";
      return "a string (\"" + printable(s) + "\")";
    }
    case json::value_t::array: return "an array of " + std::to_string(j.size());
    case json::value_t::object: return "an object";
    default: return "a number (" + j.dump() + ")";
  }
}

class Reader;

// One JSON object of the scene and its path; keys not in `allowed` are refused at once.
class Obj {
 public:
  Obj(const Reader& r, const json& j, std::string path, std::initializer_list<const char*> allowed);

  std::string key(const char* k) const { return path_.empty() ? k : path_ + "." + k; }
  const std::string& path() const { return path_; }
  const json* find(const char* k) const {
    const auto it = j_.find(k);
    return it == j_.end() ? nullptr : &*it;
  }
  bool has(const char* k) const { return find(k) != nullptr; }

  std::optional<double> number(const char* k, double lo, double hi) const;
  double number(const char* k, double fallback, double lo, double hi) const {
    return number(k, lo, hi).value_or(fallback);
  }
  double required_number(const char* k, double lo, double hi) const;
  std::optional<int> integer(const char* k, int lo, int hi) const;
  std::optional<bool> boolean(const char* k) const;
  std::optional<std::string> string(const char* k) const;
  std::optional<Vec> vec(const char* k) const;
  std::optional<Obj> object(const char* k, std::initializer_list<const char*> allowed) const;
  [[noreturn]] void fail(const char* k, const std::string& what) const;

 private:
  const Reader& r_;
  const json& j_;
  std::string path_;
};

class Reader {
 public:
  Reader(std::string file, fs::path base, const Note& note)
      : file_(std::move(file)), base_(std::move(base)), note_(note) {}

  [[noreturn]] void fail(const std::string& key, const std::string& what) const {
    throw SceneError(file_, key, what);
  }

  Scene read(const json& root) const;

 private:
  Motion motion(const Obj& o) const;
  Path path(const json& j, const std::string& key) const;
  Source source(const json& j, std::size_t index) const;
  void sound(const Obj& o, Source& s) const;

  std::string file_;
  fs::path base_;
  const Note& note_;
  mutable std::set<std::string> noted_;  // files whose conversion has been told
};

Obj::Obj(const Reader& r, const json& j, std::string path,
         std::initializer_list<const char*> allowed)
    : r_(r), j_(j), path_(std::move(path)) {
  if (!j.is_object()) r_.fail(path_, "expected an object, got " + describe(j));
  for (const auto& item : j.items()) {
    const std::string& k = item.key();
    const bool known = k == "comment" || std::any_of(allowed.begin(), allowed.end(),
                                                     [&](const char* a) { return k == a; });
    if (known) continue;
    std::string list;
    for (const char* a : allowed) list += (list.empty() ? "" : ", ") + std::string(a);
    r_.fail(key(printable(k).c_str()), "unknown key (known here: " + list + ")");
  }
  if (const json* c = find("comment"); c && !c->is_string())
    r_.fail(key("comment"), "expected a string, got " + describe(*c));
}

void Obj::fail(const char* k, const std::string& what) const { r_.fail(k ? key(k) : path_, what); }

std::optional<double> Obj::number(const char* k, double lo, double hi) const {
  const json* v = find(k);
  if (!v) return std::nullopt;
  if (!v->is_number()) fail(k, "expected a number, got " + describe(*v));
  const double d = v->get<double>();
  if (!std::isfinite(d) || d < lo || d > hi) {
    std::string range = "between " + number_text(lo) + " and " + number_text(hi);
    if (hi == HUGE_VAL) range = "at least " + number_text(lo);
    fail(k, "must be " + range + ", got " + number_text(d));
  }
  return d;
}

double Obj::required_number(const char* k, double lo, double hi) const {
  if (!has(k)) fail(k, "is required (a number)");
  return *number(k, lo, hi);
}

std::optional<int> Obj::integer(const char* k, int lo, int hi) const {
  const json* v = find(k);
  if (!v) return std::nullopt;
  if (!v->is_number_integer()) fail(k, "expected a whole number, got " + describe(*v));
  const auto n = v->get<long long>();
  if (n < lo || n > hi)
    fail(k, "must be between " + std::to_string(lo) + " and " + std::to_string(hi) + ", got " +
                std::to_string(n));
  return static_cast<int>(n);
}

std::optional<bool> Obj::boolean(const char* k) const {
  const json* v = find(k);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) fail(k, "expected true or false, got " + describe(*v));
  return v->get<bool>();
}

std::optional<std::string> Obj::string(const char* k) const {
  const json* v = find(k);
  if (!v) return std::nullopt;
  if (!v->is_string()) fail(k, "expected a string, got " + describe(*v));
  return v->get<std::string>();
}

Vec read_vec(const Reader& r, const json& v, const std::string& key) {
  if (!v.is_array() || v.size() != 3 || !std::all_of(v.begin(), v.end(), [](const json& e) {
        return e.is_number() && std::isfinite(e.get<double>());
      })) {
    r.fail(key, "expected [x, y, z] (three numbers), got " + describe(v));
  }
  // The module takes single-precision floats.
  for (std::size_t i = 0; i < 3; ++i) {
    const double d = v[i].get<double>();
    if (std::fabs(d) > std::numeric_limits<float>::max())
      r.fail(key + "[" + std::to_string(i) + "]",
             "does not fit a float (at most " + number_text(std::numeric_limits<float>::max()) +
                 " either way), got " + number_text(d));
  }
  return {v[0].get<double>(), v[1].get<double>(), v[2].get<double>()};
}

std::optional<Vec> Obj::vec(const char* k) const {
  const json* v = find(k);
  if (!v) return std::nullopt;
  return read_vec(r_, *v, key(k));
}

std::optional<Obj> Obj::object(const char* k, std::initializer_list<const char*> allowed) const {
  const json* v = find(k);
  if (!v) return std::nullopt;
  return Obj(r_, *v, key(k), allowed);
}

double length(Vec v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }

Vec cross(Vec a, Vec b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

Path Reader::path(const json& j, const std::string& key) const {
  if (!j.is_array() || j.empty())
    fail(key, "expected a list of {\"t\", \"position\"} keyframes, got " + describe(j));
  Path p;
  for (std::size_t i = 0; i < j.size(); ++i) {
    const Obj k(*this, j[i], key + "[" + std::to_string(i) + "]", {"t", "position"});
    const double t = k.required_number("t", 0, 86400);
    if (!p.keys.empty() && t <= p.keys.back().t)
      k.fail("t", "keyframe times must increase (" + number_text(t) + " after " +
                      number_text(p.keys.back().t) + ")");
    if (!k.has("position")) k.fail("position", "is required ([x, y, z])");
    p.keys.push_back({t, *k.vec("position")});
  }
  return p;
}

Motion Reader::motion(const Obj& o) const {
  Motion m;
  if (const json* p = o.find("path")) {
    for (const char* k : {"position", "velocity", "auto_update"})
      if (o.has(k)) o.fail(k, "cannot be given together with path (the path sets it)");
    m.path = path(*p, o.key("path"));
    m.position = m.path->keys.front().position;
  }
  m.position = o.vec("position").value_or(m.position);
  m.velocity = o.vec("velocity").value_or(m.velocity);
  m.auto_update = o.boolean("auto_update").value_or(false);
  if (const auto orientation = o.object("orientation", {"front", "top"})) {
    m.front = orientation->vec("front").value_or(m.front);
    m.top = orientation->vec("top").value_or(m.top);
    if (length(m.front) < 1e-9) orientation->fail("front", "must not be the zero vector");
    if (length(m.top) < 1e-9) orientation->fail("top", "must not be the zero vector");
    if (length(cross(m.front, m.top)) < 1e-9 * length(m.front) * length(m.top))
      orientation->fail("top", "must not point along front");
  }
  return m;
}

void Reader::sound(const Obj& o, Source& s) const {
  std::vector<const char*> given;
  for (const char* k : {"file", "tone", "noise", "sweep"})
    if (o.has(k)) given.push_back(k);
  if (given.empty()) o.fail(nullptr, "needs a sound: one of file, tone, noise, sweep");
  if (given.size() > 1)
    o.fail(given[1], std::string("a source has one sound, and ") + given[0] + " is given too");
  const std::string kind = given[0];

  if (kind == "file") {
    const std::string name = *o.string("file");
    const fs::path file = fs::path(name).is_absolute() ? fs::path(name) : base_ / name;
    std::error_code ec;
    if (!fs::exists(file, ec)) o.fail("file", "no such file: " + printable(file.string()));
    try {
      s.sound = probe_sound_file(file);
    } catch (const SoundError& e) {
      o.fail("file", "cannot read " + printable(file.string()) + ": " + e.what());
    }
    if (!s.sound.converted.empty() && note_ && noted_.insert(file.string()).second)
      note_(printable(file.string()) + ": converted " + s.sound.converted + " to 16-bit mono");
    s.sound_origin = "file " + name;
    return;
  }

  Generator g;
  g.kind = kind == "tone" ? Generator::Tone : kind == "noise" ? Generator::Noise : Generator::Sweep;
  const std::optional<Obj> params =
      g.kind == Generator::Tone
          ? o.object("tone", {"freq", "duration", "rate", "bits", "amplitude"})
      : g.kind == Generator::Noise
          ? o.object("noise", {"duration", "rate", "bits", "amplitude", "seed"})
          : o.object("sweep", {"from", "to", "duration", "rate", "bits", "amplitude"});
  g.rate = static_cast<unsigned>(params->integer("rate", kMinRate, kMaxRate).value_or(22050));
  const double nyquist = g.rate / 2.0;
  if (g.kind == Generator::Tone) g.freq = params->required_number("freq", 1, nyquist);
  if (g.kind == Generator::Sweep) {
    g.from = params->required_number("from", 1, nyquist);
    g.to = params->required_number("to", 1, nyquist);
  }
  g.duration = params->required_number("duration", 0.001, 600);
  g.bits = params->integer("bits", 8, 16).value_or(16);
  if (g.bits != 8 && g.bits != 16)
    params->fail("bits", "must be 8 or 16, got " + std::to_string(g.bits));
  g.amplitude = params->number("amplitude", 0.5, 0, 1);
  g.seed = static_cast<std::uint32_t>(params->integer("seed", 0, 2147483647).value_or(1));
  s.sound.generator = g;
  s.sound.rate = g.rate;
  s.sound.bits = g.bits;
  s.sound.frame_count = static_cast<std::size_t>(std::llround(g.duration * g.rate));
  s.sound_origin = kind;
}

Source Reader::source(const json& j, std::size_t index) const {
  Source s;
  s.key = "sources[" + std::to_string(index) + "]";
  const Obj o(*this, j, s.key,
              {"name",        "file",      "tone",      "noise",         "sweep",       "start",
               "stop",        "loop",      "volume",    "playback_rate", "distances",   "cone",
               "obstruction", "occlusion", "exclusion", "position",      "orientation", "velocity",
               "auto_update", "path",      "on_end"});
  s.name = o.string("name").value_or(s.key);
  sound(o, s);
  s.start = o.number("start", 0, 0, 86400);
  s.stop = o.number("stop", 0, 86400);
  if (s.stop && *s.stop <= s.start)
    o.fail("stop",
           "must come after start (" + number_text(s.start) + " s), got " + number_text(*s.stop));

  if (const auto loop = o.object("loop", {"count", "from", "to"})) {
    s.loop_count = loop->integer("count", 0, 1000000).value_or(1);
    const double len = s.sound.seconds();
    s.loop_from = loop->number("from", 0, len);
    s.loop_to = loop->number("to", 0, len);
    if (s.loop_to && *s.loop_to <= s.loop_from.value_or(0))
      loop->fail("to", "must come after from (" + number_text(s.loop_from.value_or(0)) +
                           " s), got " + number_text(*s.loop_to));
    // The module gets the block in whole sample frames; one that rounds to none is not looped
    // at all.
    const auto frame = [&](double t) { return std::llround(t * s.sound.rate); };
    const double from = s.loop_from.value_or(0);
    const long long end = s.loop_to ? frame(*s.loop_to) : static_cast<long long>(s.sound.frames());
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
    s.min_distance = d->number("min", 1, 1e-6, 1e9);
    s.max_distance = d->number("max", 200, 1e-6, 1e9);
    if (s.max_distance < s.min_distance)
      d->fail("max", "must be at least min (" + number_text(s.min_distance) + "), got " +
                         number_text(s.max_distance));
  }
  if (const auto c = o.object("cone", {"inner", "outer", "outer_volume"})) {
    Cone cone;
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
      o.fail("on_end", "must be \"report\" or \"none\", got \"" + printable(*on_end) + "\"");
    s.report_end = *on_end == "report";
  }
  return s;
}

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
               "unknown layout \"" + printable(*name) + "\" (known: " + kSpeakerNames + ")");
  }
  if (const auto hrtf = top.string("hrtf")) {
    if (hrtf->empty()) top.fail("hrtf", "names no file");
    scene.hrtf = base_ / *hrtf;  // an absolute name stays as it is
  }
  scene.mute_at_max = top.boolean("mute_at_max").value_or(true);
  if (const auto f = top.object("factors", {"rolloff", "doppler", "distance"})) {
    scene.factors.rolloff = f->number("rolloff", 0, 10);
    scene.factors.doppler = f->number("doppler", 0, 10);
    scene.factors.distance = f->number("distance", 1e-6, 1e6);
  }
  if (const auto l =
          top.object("listener", {"position", "orientation", "velocity", "auto_update", "path"}))
    scene.listener = motion(*l);
  if (const json* list = top.find("sources")) {
    if (!list->is_array()) fail("sources", "expected a list of sources, got " + describe(*list));
    // The provider's capacity counts sources sounding at once, which the render checks; this
    // bounds what the scene's track and picture keep.
    if (list->size() > kMaxSources)
      fail("sources", "at most " + std::to_string(kMaxSources) + " sources, got " +
                          std::to_string(list->size()));
    for (std::size_t i = 0; i < list->size(); ++i) scene.sources.push_back(source((*list)[i], i));
  }
  std::set<std::string> cut_told;
  for (std::size_t i = 0; i < scene.sources.size(); ++i) {
    const Source& s = scene.sources[i];
    const std::string who = source_label(s);
    if (!s.sound.cut_short.empty() && cut_told.insert(s.sound.file.string()).second)
      scene.warnings.push_back(s.key + ".file: " + printable(s.sound.file.string()) + ": " +
                               s.sound.cut_short);
    if (s.start >= scene.duration)
      scene.warnings.push_back(who + ".start: " + number_text(s.start) +
                               " s is not before the scene's end (" + number_text(scene.duration) +
                               " s): it is never heard");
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

}  // namespace

SceneError::SceneError(const std::string& file, const std::string& key, const std::string& what)
    : std::runtime_error(join_message(file, key, what)), file_(file), key_(key) {}

Vec Path::position_at(double t) const {
  if (t <= keys.front().t) return keys.front().position;
  if (t >= keys.back().t) return keys.back().position;
  const auto next =
      std::upper_bound(keys.begin(), keys.end(), t, [](double v, const Key& k) { return v < k.t; });
  const Key& b = *next;
  const Key& a = *(next - 1);
  return a.position + (b.position - a.position) * ((t - a.t) / (b.t - a.t));
}

Vec Path::velocity_at(double t) const {
  if (keys.size() < 2 || t < keys.front().t || t >= keys.back().t) return {};
  const auto next =
      std::upper_bound(keys.begin(), keys.end(), t, [](double v, const Key& k) { return v < k.t; });
  const Key& b = *next;
  const Key& a = *(next - 1);
  return (b.position - a.position) * (1.0 / (b.t - a.t));
}

std::optional<Speakers> speakers_from_name(const std::string& name) {
  if (name == "stereo") return Speakers::Stereo;
  if (name == "headphones") return Speakers::Headphones;
  if (name == "quad") return Speakers::Quad;
  if (name == "5.1") return Speakers::Surround51;
  if (name == "7.1") return Speakers::Surround71;
  return std::nullopt;
}

const char* speakers_name(Speakers s) {
  switch (s) {
    case Speakers::Stereo: return "stereo";
    case Speakers::Headphones: return "headphones";
    case Speakers::Quad: return "quad";
    case Speakers::Surround51: return "5.1";
    case Speakers::Surround71: return "7.1";
  }
  return "?";
}

namespace {

// Reads the text for nlohmann's parser and remembers where the last character it took was, so
// that the callback below can say where a key stands.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;
  CountingIterator(const char* p, const char** last) : p_(p), last_(last) {}
  reference operator*() const {
    *last_ = p_;
    return *p_;
  }
  CountingIterator& operator++() {
    ++p_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++p_;
    return before;
  }
  friend bool operator!=(const CountingIterator& a, const CountingIterator& b) {
    return a.p_ != b.p_;
  }

 private:
  const char* p_;
  const char** last_;
};

// A key given twice in one object: JSON readers differ in which one they keep, so neither is
// taken.
struct DuplicateKey {
  std::string key;
  std::size_t first, second;  // offsets of the key's opening quote
};

// Where in the document the parser was, as a key path, for errors that nlohmann reports
// without one (a number too large for a double), and where each key stands, for keys given
// twice.
class KeyTracker {
 public:
  KeyTracker(const std::string& text, const char** last) : text_(text), last_(last) {}
  bool operator()(int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: frames_.push_back({false, {}, 0, {}}); break;
      case json::parse_event_t::array_start: frames_.push_back({true, {}, 0, {}}); break;
      case json::parse_event_t::key: {
        Frame& f = frames_.back();
        f.key = parsed.get<std::string>();
        const std::size_t at = key_start();
        const auto [it, fresh] = f.keys.emplace(f.key, at);
        if (!fresh) throw DuplicateKey{path(), it->second, at};
        break;
      }
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        frames_.pop_back();
        next();
        break;
      case json::parse_event_t::value: next(); break;
    }
    return true;
  }
  std::string path() const {
    std::string p;
    for (const Frame& f : frames_) {
      if (f.array)
        p += "[" + std::to_string(f.index) + "]";
      else if (!f.key.empty())
        p += (p.empty() ? "" : ".") + printable(f.key);
    }
    return p;
  }

 private:
  struct Frame {
    bool array;
    std::string key;
    std::size_t index = 0;
    std::map<std::string, std::size_t> keys;  // where each key of an object stands
  };
  void next() {
    if (!frames_.empty() && frames_.back().array) ++frames_.back().index;
  }
  // The parser has just read the key's closing quote; its opening one is the last quote
  // before that with an even number of backslashes in front.
  std::size_t key_start() const {
    std::size_t at = *last_ ? static_cast<std::size_t>(*last_ - text_.data()) : 0;
    while (at > 0) {
      --at;
      if (text_[at] != '"') continue;
      std::size_t slashes = 0;
      while (at > slashes && text_[at - 1 - slashes] == '\\') ++slashes;
      if (slashes % 2 == 0) break;
    }
    return at;
  }
  const std::string& text_;
  const char** last_;
  std::vector<Frame> frames_;
};

// "line 3, column 5" of an offset in the text.
std::string place(const std::string& text, std::size_t at) {
  const std::size_t line =
      1 + static_cast<std::size_t>(
              std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
  const std::size_t start = text.rfind('\n', at == 0 ? 0 : at - 1);
  const std::size_t column = start == std::string::npos || at == 0 ? at + 1 : at - start;
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// nlohmann's text starts with its own code in brackets; the rest says where and what.
std::string json_reason(const json::exception& e) {
  std::string what = e.what();
  if (const auto close = what.find("] "); what.starts_with("[json") && close != std::string::npos)
    what = what.substr(close + 2);
  return printable(what);
}

}  // namespace

Scene parse_scene(const std::string& text, const std::string& file, const fs::path& base,
                  const Note& note) {
  json root;
  const char* last = nullptr;
  KeyTracker where(text, &last);
  try {
    // Comments, // and /* */, are allowed: scenes are written by hand.
    root = json::parse(CountingIterator(text.data(), &last),
                       CountingIterator(text.data() + text.size(), &last), std::ref(where), true,
                       true);
  } catch (const DuplicateKey& d) {
    throw SceneError(file, d.key,
                     "given twice, at " + place(text, d.first) + " and at " +
                         place(text, d.second) + " (a key is given once)");
  } catch (const json::exception& e) {
    throw SceneError(file, where.path(), "not valid JSON: " + json_reason(e));
  }
  return Reader(file, base, note).read(root);
}

Scene load_scene(const fs::path& file, const Note& note) {
  std::ostringstream text;
  if (file == "-") {
    text << std::cin.rdbuf();
    if (std::cin.bad()) throw SceneError(kStdinName, "", "cannot read the scene");
    // Sound files named in it are found from the working folder.
    return parse_scene(text.str(), kStdinName, ".", note);
  }
  std::error_code ec;
  if (fs::is_directory(file, ec))
    throw SceneError(file.string(), "", "is a folder, not a scene file");
  std::ifstream in(file, std::ios::binary);
  if (!in) throw SceneError(file.string(), "", "cannot open the scene file");
  text << in.rdbuf();
  if (in.bad()) throw SceneError(file.string(), "", "cannot read the scene file");
  return parse_scene(text.str(), file.string(), file.parent_path(), note);
}

std::string source_label(const Source& s) {
  return s.name == s.key ? s.key : s.key + " (" + printable(s.name) + ")";
}

Pcm Sound::load() const { return generator ? generate(*generator) : read_sound_file(*this); }

}  // namespace k3dplay
