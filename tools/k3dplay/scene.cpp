/*
 * Gives scenes their motion and their message texts. A Path is evaluated by finding the two
 * keyframes around a time, for position and velocity alike, and text from outside goes through
 * printable before it enters a message.
 */
#include "tools/k3dplay/scene.h"

#include <cstddef>
#include <string>

namespace k3dplay {

namespace {

std::string join_message(const std::string& file, const std::string& key, const std::string& what) {
  std::string m = printable(file);
  if (!key.empty()) m += ": " + printable(key);
  return m + ": " + what;
}

}  // namespace

SceneError::SceneError(const std::string& file, const std::string& key, const std::string& what)
    : std::runtime_error(join_message(file, key, what)), file_(file), key_(key) {}

Vec Path::position_at(double t) const {
  // keys must not be empty. With a single key, one of these two returns is taken for any ordinary
  // time.
  if (t <= keys.front().t) return keys.front().position;
  if (t >= keys.back().t) return keys.back().position;
  // The first key later than t; the returns above ensure it has a neighbour before it. With x = 0
  // at 1 s and x = 10 at 3 s, t = 1.5 gives 2.5.
  const auto next =
      std::upper_bound(keys.begin(), keys.end(), t, [](double v, const Key& k) { return v < k.t; });
  const Key& b = *next;
  const Key& a = *(next - 1);
  return a.position + (b.position - a.position) * ((t - a.t) / (b.t - a.t));
}

Vec Path::velocity_at(double t) const {
  // Exactly on a keyframe the segment that follows counts, so the last keyframe already gives
  // zero.
  if (keys.size() < 2 || t < keys.front().t || t >= keys.back().t) return {};
  const auto next =
      std::upper_bound(keys.begin(), keys.end(), t, [](double v, const Key& k) { return v < k.t; });
  const Key& b = *next;
  const Key& a = *(next - 1);
  return (b.position - a.position) * (1.0 / (b.t - a.t));
}

std::string source_label(const Source& s) {
  return s.name == s.key ? s.key : s.key + " (" + printable(s.name) + ")";
}

std::string excerpt(const std::string& text, std::size_t shown) {
  // A quarter of slack avoids cutting off just a few bytes: with 60, a text of 75 bytes is shown
  // whole and one of 76 is cut.
  if (text.size() <= shown + shown / 4) return printable(text);
  std::size_t cut = shown;
  // Not inside a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return printable(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace k3dplay
