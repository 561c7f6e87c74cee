// How a scene's JSON is read into a Scene: one object at a time, each value checked as it is
// taken, every error naming its key.
#pragma once

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "tools/k3dplay/scene.h"

namespace k3dplay::reading {

using json = nlohmann::json;

// "a string (\"wide\")", "an array of 2", ... for "expected X, got Y".
std::string describe(const json& j);
std::string number_text(double v);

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
  Reader(std::string file, std::filesystem::path base, const Note& note)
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
  std::filesystem::path base_;
  const Note& note_;
  mutable std::set<std::string> noted_;  // files whose conversion has been told
};

}  // namespace k3dplay::reading
