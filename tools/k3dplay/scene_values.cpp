/*
 * Takes single values out of a JSON object, checks their type and range, and words the errors. An
 * Obj refuses unknown keys as it is built; its getters then look a key up, return an empty
 * optional if it is missing, and otherwise return a checked value or throw through Reader::fail
 * with the full key path. Nested objects come back as further Objs, so the path grows with the
 * depth. An Obj holds only references to the Reader and the JSON, so both must outlive it.
 */
#include "tools/k3dplay/scene_reader.h"

#include <cmath>
#include <limits>
#include <sstream>

namespace k3dplay::reading {

// The stream's default of six significant digits applies: 86400.01 prints as 86400, so a value
// just past a limit can read like the limit itself.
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
      // 37 bytes and the three dots make 40, the longest string shown whole.
      return "a string of " + std::to_string(s.size()) + " bytes (\"" + printable(s.substr(0, 37)) +
             "...\")";
    }
    case json::value_t::array: return "an array of " + std::to_string(j.size());
    case json::value_t::object: return "an object";
    default: return "a number (" + j.dump() + ")";
  }
}

Obj::Obj(const Reader& r, const json& j, std::string path,
         std::initializer_list<const char*> allowed)
    : r_(r), j_(j), path_(std::move(path)) {
  // An empty path stands for the whole document, so its errors carry an empty key.
  if (!j.is_object()) r_.fail(path_, "expected an object, got " + describe(j));
  for (const auto& item : j.items()) {
    const std::string& k = item.key();
    // A comment key is accepted in every object without being listed; it must be a string, as
    // checked below.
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

// A null k puts the error on the object itself, as when a source has no sound at all.
void Obj::fail(const char* k, const std::string& what) const { r_.fail(k ? key(k) : path_, what); }

// Both bounds are inclusive. A key that is present with null is an error, not a missing value.
std::optional<double> Obj::number(const char* k, double lo, double hi) const {
  const json* v = find(k);
  if (!v) return std::nullopt;
  if (!v->is_number()) fail(k, "expected a number, got " + describe(*v));
  const double d = v->get<double>();
  if (!std::isfinite(d) || d < lo || d > hi) {
    std::string range = "between " + number_text(lo) + " and " + number_text(hi);
    // An upper bound of HUGE_VAL means no limit, so the message gives only the lower one; an
    // infinite value is still refused.
    if (hi == HUGE_VAL) range = "at least " + number_text(lo);
    fail(k, "must be " + range + ", got " + number_text(d));
  }
  return d;
}

double Obj::required_number(const char* k, double lo, double hi) const {
  if (!has(k)) fail(k, "is required (a number)");
  // The key is there, so number returns a value or throws.
  return *number(k, lo, hi);
}

std::optional<int> Obj::integer(const char* k, int lo, int hi) const {
  const json* v = find(k);
  if (!v) return std::nullopt;
  // The test is on how the number is written: 3 passes, 3.0 does not.
  if (!v->is_number_integer()) fail(k, "expected a whole number, got " + describe(*v));
  const auto n = v->get<long long>();
  // Compared before narrowing, so 4294967297 is refused instead of wrapping to 1 in an int.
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
  // The size is tested before the elements, and exactly three are needed.
  if (!v.is_array() || v.size() != 3 || !std::all_of(v.begin(), v.end(), [](const json& e) {
        return e.is_number() && std::isfinite(e.get<double>());
      })) {
    r.fail(key, "expected [x, y, z] (three numbers), got " + describe(v));
  }
  // The module takes single-precision floats.
  for (std::size_t i = 0; i < 3; ++i) {
    // The value stays a double; only its size is checked. A y of 1e39 is reported at
    // "position[1]".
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
  // The constructor checks the nested keys right here, before the caller reads any of them.
  return Obj(r_, *v, key(k), allowed);
}

}  // namespace k3dplay::reading
