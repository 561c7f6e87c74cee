#include "tools/k3dplay/page_data.h"

#include <cmath>
#include <cstddef>
#include <string_view>

#include "tools/k3dplay/plot.h"

namespace k3dplay::page {

namespace {

using nlohmann::json;

// Millimetres and thousandths are finer than the page can show, and keep the numbers short.
double round3(double v) {
  const double r = std::round(v * 1000) / 1000;
  return r == 0 ? 0.0 : r;
}

// The motion keys are the bulk of the data: in the data's JSON each array of them is a
// marker, a string no text of the scene can give (a control character, which JSON escapes),
// that write_keys replaces as the page is written.
constexpr std::string_view kKeysMarker = "\"\\u0001";
constexpr const char* kKeyFields[] = {"t", "x", "y", "z", "fx", "fz", "s"};

// `track` is 0 for the listener, 1 + the source's index for a source.
json keys_json(std::size_t track, bool with_state) {
  json j = json::object();
  for (std::size_t f = 0; f < std::size(kKeyFields); ++f) {
    if (f == 6 && !with_state) break;
    // Appended a piece at a time: GCC 12 at -O3 takes "literal" + string for an overlapping copy.
    std::string marker = "\u0001";
    marker += std::to_string(track);
    marker += ':';
    marker += std::to_string(f);
    j[kKeyFields[f]] = marker;
  }
  return j;
}

double key_field(const Track::Key& k, std::size_t field) {
  switch (field) {
    case 0: return k.t;
    case 1: return k.x;
    case 2: return k.y;
    case 3: return k.z;
    case 4: return k.fx;
    default: return k.fz;
  }
}

// One array of a track's keys as the data's JSON would hold it, a piece at a time.
void write_keys(const Track& t, std::size_t field, const PageSink& out) {
  std::string piece = "[";
  for (std::size_t i = 0; i < t.keys.size(); ++i) {
    if (i) piece += ',';
    piece += field == 6 ? json(t.keys[i].state).dump()
                        : json(round3(key_field(t.keys[i], field))).dump();
    if (piece.size() >= 16384) {
      out(piece);
      piece.clear();
    }
  }
  piece += ']';
  out(piece);
}

}  // namespace

void write_data(const std::string& data, const Render& r, const PageSink& out) {
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = data.find(kKeysMarker, from);
    if (at == std::string::npos) break;
    out(std::string_view(data).substr(from, at - from));
    const std::size_t end = data.find('"', at + 1);
    std::size_t track = 0, field = 0;
    std::sscanf(data.c_str() + at + kKeysMarker.size(), "%zu:%zu", &track, &field);
    write_keys(track ? r.sources.at(track - 1) : r.listener, field, out);
    from = end + 1;
  }
  out(std::string_view(data).substr(from));
}

json page_data(const Scene& scene, const Render& r) {
  const double duration = static_cast<double>(r.frames()) / r.rate;
  const TopMap map = top_map(r, {0, 0, 600, 600});
  json labels = json::array();
  for (const TopLabel& l : top_labels(r, map, label_width))
    labels.push_back({{"text", l.text},
                      {"x", round3(l.box.x)},
                      {"y", round3(l.box.y)},
                      {"w", round3(l.box.w)},
                      {"h", round3(l.box.h)}});
  json sources = json::array();
  for (std::size_t i = 0; i < r.sources.size(); ++i) {
    const Track& t = r.sources[i];
    json s = keys_json(1 + i, true);
    s["name"] = printable(t.name);
    if (t.cone && t.cone->outer < 360)
      s["cone"] = {{"inner", t.cone->inner}, {"outer", t.cone->outer}};
    sources.push_back(std::move(s));
  }
  json levels = json::array();
  for (int c = 0; c < r.channels; ++c) {
    json lane = json::array();
    for (double db : channel_levels(r, c)) lane.push_back(std::round(db * 10) / 10);
    levels.push_back(std::move(lane));
  }
  json ends = json::array();
  for (const EndReport& e : r.ends)
    ends.push_back({{"source", e.source}, {"t", round3(e.seconds)}});
  return {
      {"title", printable(std::filesystem::path(scene.file).filename().string())},
      {"provider", r.provider},
      {"layout", speakers_name(r.speakers)},
      {"rate", r.rate},
      {"duration", duration},
      {"map", {{"cx", map.cx}, {"cz", map.cz}, {"span", map.span}, {"size", 600}}},
      {"labels", labels},
      {"listener", keys_json(0, false)},
      {"sources", sources},
      {"channels", channel_names(r.speakers, r.channels)},
      {"window", r.levels.window},
      {"levels", levels},
      {"ends", ends},
  };
}

}  // namespace k3dplay::page
