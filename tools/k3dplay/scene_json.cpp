#include "tools/k3dplay/scene_json.h"

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tools/k3dplay/scene.h"

namespace k3dplay {

namespace {

using json = nlohmann::json;

// Bounds on the document itself, beyond which reading stops: no object of a scene has more
// keys, no list but sources and paths holds more than three values, and a scene is at most
// six levels deep.
constexpr std::size_t kMaxKeysPerObject = 64;
constexpr std::size_t kMaxListValues = 64;
constexpr std::size_t kMaxDepth = 16;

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

json scene_document(const std::string& text, const std::string& file) {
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
  return std::move(builder.root());
}

}  // namespace k3dplay
