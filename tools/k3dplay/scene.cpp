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

// Bounds on the document itself, beyond which reading stops: no object of a scene has more
// keys, no list but sources and paths holds more than three values, and a scene is at most
// six levels deep.
constexpr std::size_t kMaxKeysPerObject = 64;
constexpr std::size_t kMaxListValues = 64;
constexpr std::size_t kMaxDepth = 16;
// The system's limit on a path; messages show the start of one.
constexpr std::size_t kMaxPathBytes = 4096;
constexpr std::size_t kPathShown = 240;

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
      const auto& s = j.get_ref<const std::string&>();
      if (s.size() <= 40) return "a string (\"" + printable(s) + "\")";
      return "a string of " + std::to_string(s.size()) + " bytes (\"" + printable(s.substr(0, 37)) +
             "...\")";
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
    r_.fail(key(excerpt(k).c_str()), "unknown key (known here: " + list + ")");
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
    if (name.size() > kMaxPathBytes)
      o.fail("file", "a file name of " + std::to_string(name.size()) + " bytes (at most " +
                         std::to_string(kMaxPathBytes) + ")");
    const fs::path file = fs::path(name).is_absolute() ? fs::path(name) : base_ / name;
    std::error_code ec;
    if (!fs::exists(file, ec))
      o.fail("file", "no such file: " + excerpt(file.string(), kPathShown));
    try {
      s.sound = probe_sound_file(file);
    } catch (const SoundError& e) {
      o.fail("file", "cannot read " + excerpt(file.string(), kPathShown) + ": " + e.what());
    }
    if (!s.sound.converted.empty() && note_ && noted_.insert(file.string()).second)
      note_(excerpt(file.string(), kPathShown) + ": converted " + s.sound.converted +
            " to 16-bit mono");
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
  if (s.name.size() > kMaxNameBytes)
    o.fail("name", "a name of " + std::to_string(s.name.size()) + " bytes (at most " +
                       std::to_string(kMaxNameBytes) + "), \"" + excerpt(s.name) + "\"");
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
      o.fail("on_end", "must be \"report\" or \"none\", got \"" + excerpt(*on_end) + "\"");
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
               "unknown layout \"" + excerpt(*name) + "\" (known: " + kSpeakerNames + ")");
  }
  if (const auto hrtf = top.string("hrtf")) {
    if (hrtf->empty()) top.fail("hrtf", "names no file");
    if (hrtf->size() > kMaxPathBytes)
      top.fail("hrtf", "a file name of " + std::to_string(hrtf->size()) + " bytes (at most " +
                           std::to_string(kMaxPathBytes) + ")");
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
      scene.warnings.push_back(s.key + ".file: " + excerpt(s.sound.file.string(), kPathShown) +
                               ": " + s.sound.cut_short);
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

// A list or an object past what the reader takes: reading stops there, so the time and memory a
// scene costs are bounded by the limits, not by the file.
struct TooMuch {
  std::string key, what;
};

// Builds the document from the parser's events in one pass, knowing at every value where it
// stands: a key path for errors nlohmann reports without one (a number too large for a
// double), the places of keys given twice, and how long each open list has grown.
class SceneBuilder {
 public:
  SceneBuilder(const std::string& text, const char** last) : text_(text), last_(last) {}

  bool null() { return value(nullptr); }
  bool boolean(bool v) { return value(v); }
  bool number_integer(json::number_integer_t v) { return value(v); }
  bool number_unsigned(json::number_unsigned_t v) { return value(v); }
  bool number_float(json::number_float_t v, const std::string&) { return value(v); }
  bool string(std::string& v) { return value(std::move(v)); }
  bool binary(json::binary_t& v) { return value(std::move(v)); }
  bool start_object(std::size_t) { return open(json::object(), false); }
  bool start_array(std::size_t) { return open(json::array(), true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k);
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    throw e;
  }

  json& root() { return root_; }
  std::string path() const { return path_of(frames_.size()); }

 private:
  enum class List { Sources, Keyframes, Values };
  struct Frame {
    json* node;
    bool array;
    List list = List::Values;
    std::string key;
    std::size_t index = 0;
    std::map<std::string, std::size_t> keys;  // where each key of an object stands
  };
  json* put(json&& v);
  bool value(json&& v) {
    put(std::move(v));
    next();
    return true;
  }
  bool open(json&& v, bool array);
  bool close() {
    frames_.pop_back();
    next();
    return true;
  }
  void next() {
    if (!frames_.empty() && frames_.back().array) ++frames_.back().index;
  }
  std::string path_of(std::size_t depth) const;
  std::size_t key_start() const;

  const std::string& text_;
  const char** last_;
  json root_;
  std::vector<Frame> frames_;
  std::size_t keyframes_ = 0;
};

bool SceneBuilder::key(std::string& k) {
  Frame& f = frames_.back();
  if (f.keys.size() >= kMaxKeysPerObject)
    throw TooMuch{path_of(frames_.size() - 1),
                  "more than " + std::to_string(kMaxKeysPerObject) +
                      " keys in one object (no object of a scene has that many)"};
  const std::size_t at = key_start();
  const auto [it, fresh] = f.keys.emplace(k, at);
  f.key = std::move(k);
  if (!fresh) throw DuplicateKey{path(), it->second, at};
  return true;
}

json* SceneBuilder::put(json&& v) {
  if (frames_.empty()) {
    root_ = std::move(v);
    return &root_;
  }
  Frame& f = frames_.back();
  if (!f.array) return &((*f.node)[f.key] = std::move(v));
  const std::size_t held = f.node->size();
  if (f.list == List::Sources && held >= kMaxSources)
    throw TooMuch{path_of(frames_.size() - 1),
                  "at most " + std::to_string(kMaxSources) + " sources, got more"};
  if (f.list == List::Keyframes && held >= kMaxKeyframesPerPath)
    throw TooMuch{path_of(frames_.size() - 1), "at most " + std::to_string(kMaxKeyframesPerPath) +
                                                   " keyframes in a path, got more"};
  if (f.list == List::Keyframes && keyframes_ >= kMaxKeyframes)
    throw TooMuch{path_of(frames_.size() - 1),
                  "at most " + std::to_string(kMaxKeyframes) +
                      " keyframes in a scene (all paths together), got more"};
  if (f.list == List::Values && held >= kMaxListValues)
    throw TooMuch{path_of(frames_.size() - 1), "a list of more than " +
                                                   std::to_string(kMaxListValues) +
                                                   " values (only sources and paths are longer)"};
  if (f.list == List::Keyframes) ++keyframes_;
  f.node->push_back(std::move(v));
  return &f.node->back();
}

bool SceneBuilder::open(json&& v, bool array) {
  if (frames_.size() >= kMaxDepth)
    throw TooMuch{path(), "nested more than " + std::to_string(kMaxDepth) +
                              " deep (a scene is a few levels deep)"};
  List list = List::Values;
  if (array && !frames_.empty() && !frames_.back().array) {
    if (frames_.size() == 1 && frames_.back().key == "sources") list = List::Sources;
    if (frames_.back().key == "path") list = List::Keyframes;
  }
  json* node = put(std::move(v));
  frames_.push_back({node, array, list, {}, 0, {}});
  return true;
}

// The key path through the first `depth` open values.
std::string SceneBuilder::path_of(std::size_t depth) const {
  std::string p;
  for (std::size_t i = 0; i < depth; ++i) {
    const Frame& f = frames_[i];
    if (f.array)
      p += "[" + std::to_string(f.index) + "]";
    else if (!f.key.empty())
      p += (p.empty() ? "" : ".") + excerpt(f.key);
  }
  return p;
}

// The parser has just read the key's closing quote; its opening one is the last quote before
// that with an even number of backslashes in front.
std::size_t SceneBuilder::key_start() const {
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
  // The token it quotes ("last read: '...'", "parsing '...'") can be the rest of the file.
  const std::size_t open = what.find('\''), close = what.rfind('\'');
  if (open == std::string::npos || close <= open) return printable(what);
  return printable(what.substr(0, open + 1)) + excerpt(what.substr(open + 1, close - open - 1)) +
         printable(what.substr(close));
}

}  // namespace

Scene parse_scene(const std::string& text, const std::string& file, const fs::path& base,
                  const Note& note) {
  // nlohmann's reader takes a NUL for the end of the text and ignores what follows.
  if (const std::size_t nul = text.find('\0'); nul != std::string::npos)
    throw SceneError(file, "", "a NUL byte at " + place(text, nul) + " (a scene is text)");
  const char* last = nullptr;
  SceneBuilder builder(text, &last);
  try {
    // Comments, // and /* */, are allowed: scenes are written by hand.
    json::sax_parse(CountingIterator(text.data(), &last),
                    CountingIterator(text.data() + text.size(), &last), &builder,
                    json::input_format_t::json, true, true);
  } catch (const DuplicateKey& d) {
    throw SceneError(file, d.key,
                     "given twice, at " + place(text, d.first) + " and at " +
                         place(text, d.second) + " (a key is given once)");
  } catch (const TooMuch& t) {
    throw SceneError(file, t.key, t.what);
  } catch (const json::exception& e) {
    throw SceneError(file, builder.path(), "not valid JSON: " + json_reason(e));
  }
  return Reader(file, base, note).read(builder.root());
}

namespace {

// The whole stream in one string, without the second copy a stringstream would make.
bool read_all(std::istream& in, std::string& text) {
  char block[65536];
  while (in.read(block, sizeof block) || in.gcount() > 0)
    text.append(block, static_cast<std::size_t>(in.gcount()));
  return !in.bad();
}

}  // namespace

Scene load_scene(const fs::path& file, const Note& note) {
  std::string text;
  if (file == "-") {
    if (!read_all(std::cin, text)) throw SceneError(kStdinName, "", "cannot read the scene");
    // Sound files named in it are found from the working folder.
    return parse_scene(text, kStdinName, ".", note);
  }
  std::error_code ec;
  if (fs::is_directory(file, ec))
    throw SceneError(file.string(), "", "is a folder, not a scene file");
  std::ifstream in(file, std::ios::binary);
  if (!in) throw SceneError(file.string(), "", "cannot open the scene file");
  if (const auto size = fs::file_size(file, ec); !ec) text.reserve(size);
  if (!read_all(in, text)) throw SceneError(file.string(), "", "cannot read the scene file");
  return parse_scene(text, file.string(), file.parent_path(), note);
}

std::string source_label(const Source& s) {
  return s.name == s.key ? s.key : s.key + " (" + printable(s.name) + ")";
}

std::string excerpt(const std::string& text, std::size_t shown) {
  if (text.size() <= shown + shown / 4) return printable(text);
  std::size_t cut = shown;
  // Not inside a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return printable(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace k3dplay
