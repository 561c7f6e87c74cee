// The page's data: the motion keys against the track the PNG draws, and the page's text (no
// way out to the network, names that cannot end its scripts, the sound held or named).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/tools/k3dplay/k3dplay_support.h"
#include "tools/k3dplay/html.h"
#include "tools/k3dplay/plot.h"

namespace {

using k3dplay::Track;

// A path with corners, a source that stops and starts again later, one that stands still and
// one whose sample ends early.
constexpr const char* kScene = R"({
  "duration": 3,
  "listener": {"path": [{"t": 0, "position": [0, 0, 0]}, {"t": 3, "position": [0, 2, 3]}]},
  "sources": [
    {"name": "runner", "tone": {"freq": 440, "duration": 1}, "loop": {"count": 0},
     "path": [{"t": 0, "position": [-5, 0, 2]}, {"t": 1, "position": [5, 0, 2]},
              {"t": 2, "position": [5, 3, -4]}, {"t": 2.5, "position": [0, 0, 0]}]},
    {"name": "still", "noise": {"duration": 1}, "loop": {"count": 0}, "position": [2, 1, -3],
     "start": 0.5, "stop": 2},
    {"name": "</script><b>x</b>", "tone": {"freq": 880, "duration": 0.3}, "position": [-2, 0, -2]}
  ]})";

// The keys' position and state at time t, as the page reads them.
struct At {
  k3dplay::Vec p;
  int state;
};
At at(const Track& t, double time) {
  const auto& k = t.keys;
  std::size_t i = 0;
  while (i + 1 < k.size() && k[i + 1].t <= time + 1e-6) ++i;
  const std::size_t j = std::min(i + 1, k.size() - 1);
  const double f = j > i ? std::clamp((time - k[i].t) / (k[j].t - k[i].t), 0.0, 1.0) : 0;
  const auto mix = [f](float a, float b) { return a + (b - a) * f; };
  return {{mix(k[i].x, k[j].x), mix(k[i].y, k[j].y), mix(k[i].z, k[j].z)}, k[i].state};
}

TEST(PageMotion, KeysFollowTheTrackThePictureDrawsWithFewerPoints) {
  const k3dplay::Render r = kt::render(kScene);
  ASSERT_EQ(r.track_step, k3dplay::kMotionStep);
  std::vector<const Track*> tracks{&r.listener};
  for (const Track& t : r.sources) tracks.push_back(&t);
  for (const Track* t : tracks) {
    SCOPED_TRACE(t->name);
    ASSERT_GE(t->keys.size(), 2u);
    EXPECT_EQ(t->keys.front().t, 0.0f);
    for (std::size_t k = 0; k < t->points.size(); ++k) {
      const double time = static_cast<double>(k) * r.track_step;
      const At a = at(*t, time);
      const k3dplay::Vec d = a.p - t->points[k];
      EXPECT_LT(std::hypot(d.x, d.y, d.z), k3dplay::kMotionTolerance + 1e-4) << "at " << time;
      if (t == &r.listener) continue;
      const int state = t->playing[k] ? 2 : t->held[k] ? 1 : 0;
      EXPECT_EQ(a.state, state) << "at " << time;
    }
  }
  // Straight stretches and still ones cost a few keys, not one per sample.
  EXPECT_LT(r.sources[0].keys.size(), 12u);
  EXPECT_LE(r.listener.keys.size(), 3u);
  // The still source: from its start, begun, ended and the last sample.
  EXPECT_LE(r.sources[1].keys.size(), 6u);
  // The listener's orientation comes with it.
  EXPECT_FLOAT_EQ(r.listener.keys.front().fz, 1.0f);
}

std::size_t count(const std::string& in, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = in.find(what); at != std::string::npos; at = in.find(what, at + 1)) ++n;
  return n;
}

TEST(PageText, NothingFromOutsideAndNamesCannotEndItsScripts) {
  const k3dplay::Scene scene = kt::scene(kScene);
  const k3dplay::Render r = k3dplay::render_scene(scene, kt::options());
  k3dplay::PageAudio held{"audio/ogg; codecs=opus", std::string("\x00\x01\x02\xff", 4), ""};
  const std::string page = k3dplay::page_html(scene, r, held);
  EXPECT_NE(page.find("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none';"),
            std::string::npos);
  EXPECT_NE(page.find("media-src blob:;"), std::string::npos);
  // Its own script and style are allowed by their hashes, nothing inline besides.
  EXPECT_NE(page.find("script-src 'sha256-"), std::string::npos);
  EXPECT_NE(page.find("style-src 'sha256-"), std::string::npos);
  EXPECT_EQ(page.find("unsafe-inline"), std::string::npos);
  // The sound's bytes as base64, and the three scripts' ends only.
  EXPECT_NE(page.find(">AAEC/w==</script>"), std::string::npos);
  EXPECT_EQ(count(page, "</script>"), 3u);
  EXPECT_EQ(page.find("<b>x</b>"), std::string::npos);
  EXPECT_NE(page.find(R"(\u003c/script>\u003cb>x\u003c/b>)"), std::string::npos);
  for (const char* outside : {"<link", "<iframe", "@import", "src=\"http", "url(http", "fetch(",
                              "XMLHttpRequest", "WebSocket"})
    EXPECT_EQ(page.find(outside), std::string::npos) << outside;

  k3dplay::PageAudio beside{"audio/flac", "", k3dplay::url_path("sub dir/a#b&c.flac")};
  const std::string named = k3dplay::page_html(scene, r, beside);
  EXPECT_NE(named.find("<audio id=\"audio\" preload=\"auto\" src=\"sub%20dir/a%23b%26c.flac\">"),
            std::string::npos);
  EXPECT_NE(named.find("media-src 'self' file:;"), std::string::npos);
  EXPECT_EQ(named.find("id=\"sound\""), std::string::npos);
  // The labels were measured with cairo, as the program does.
  k3dplay::release_plot_caches();
}

// A long render's page is written in pieces: the held sound read back and encoded a piece at
// a time, the motion keys likewise. Sizes around the pieces' bounds: the page must be what the
// whole sound and the whole tracks give at once, and its data the keys in order.
TEST(PageText, LongSoundAndTracksWrittenInPiecesAreWhole) {
  const k3dplay::Scene scene = kt::scene(kScene);
  k3dplay::Render r = k3dplay::render_scene(scene, kt::options());
  // Tracks of thousands of keys, whose arrays run over several pieces.
  for (std::size_t n : {0u, 1u, 3000u}) {
    Track& t = n == 0 ? r.sources[2] : n == 1 ? r.listener : r.sources[0];
    t.keys.clear();
    for (std::size_t i = 0; i < std::max<std::size_t>(n, 1); ++i) {
      const auto f = static_cast<float>(i);
      t.keys.push_back({f * 0.02f, f * 0.0137f - 9, -f / 7, 1e4f + f, 0.6f, 0, -0.8f,
                        static_cast<std::uint8_t>(i % 3)});
    }
  }
  kt::ScratchDir dir;
  for (std::size_t bytes : {0u, 1u, 2u, 3u * 16384u - 1u, 3u * 16384u, 3u * 16384u * 2u + 2u}) {
    SCOPED_TRACE(bytes);
    std::string sound(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i) sound[i] = static_cast<char>((i * 2654435761u) >> 13);
    const std::filesystem::path file = dir / "sound.opus";
    std::ofstream(file, std::ios::binary).write(sound.data(), static_cast<std::streamsize>(bytes));
    const std::string whole =
        k3dplay::page_html(scene, r, {"audio/ogg; codecs=opus", sound, "", {}});
    const std::filesystem::path page = dir / "page.html";
    const int fd = ::open(page.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    k3dplay::write_page(fd, "page.html", scene, r, {"audio/ogg; codecs=opus", "", "", file});
    ::close(fd);
    std::ifstream in(page, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    ASSERT_EQ(written.size(), whole.size());
    EXPECT_TRUE(written == whole);
  }
  const std::string page = k3dplay::page_html(scene, r, {"audio/flac", "", "x.flac", {}});
  const std::string open_tag = "<script type=\"application/json\" id=\"data\">";
  const std::size_t from = page.find(open_tag) + open_tag.size();
  const auto data = nlohmann::json::parse(page.substr(from, page.find("</script>", from) - from));
  const auto round3 = [](float v) { return std::round(static_cast<double>(v) * 1000) / 1000; };
  const std::vector<std::pair<const Track*, const nlohmann::json*>> tracks{
      {&r.listener, &data["listener"]},
      {&r.sources[0], &data["sources"][0]},
      {&r.sources[2], &data["sources"][2]}};
  for (const auto& [track, keys] : tracks) {
    SCOPED_TRACE(track->name);
    ASSERT_EQ((*keys)["t"].size(), track->keys.size());
    for (std::size_t i = 0; i < track->keys.size(); ++i) {
      const Track::Key& k = track->keys[i];
      EXPECT_DOUBLE_EQ((*keys)["t"][i].get<double>(), round3(k.t));
      EXPECT_DOUBLE_EQ((*keys)["x"][i].get<double>(), round3(k.x));
      EXPECT_DOUBLE_EQ((*keys)["z"][i].get<double>(), round3(k.z));
      EXPECT_DOUBLE_EQ((*keys)["fz"][i].get<double>(), round3(k.fz));
      if (track != &r.listener) {
        EXPECT_EQ((*keys)["s"][i].get<int>(), k.state);
      }
    }
  }
  EXPECT_FALSE(data["listener"].contains("s"));
  k3dplay::release_plot_caches();
}

}  // namespace
