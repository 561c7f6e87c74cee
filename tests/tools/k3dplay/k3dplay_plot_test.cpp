// k3dplay's picture: labels stay legible, inside the frame and clear of each other, of the
// marks and of the tracks; the levels it draws are metered across blocks and floored.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "tools/k3dplay/plot.h"
#include "tools/k3dplay/render_loop.h"

namespace {

using k3dplay::PlotBox;

TEST(Labels, OfCloseAnchorsDoNotOverlapAndStayInsideTheFrame) {
  const PlotBox frame{0, 0, 600, 600};
  std::vector<PlotBox> placed;
  // Six sources within a few pixels of each other, as a cluster around the listener looks.
  for (int i = 0; i < 6; ++i) k3dplay::place_label(frame, placed, 300 + i, 300 + 2 * i, 80, 13);
  ASSERT_EQ(placed.size(), 6u);
  for (std::size_t a = 0; a < placed.size(); ++a) {
    EXPECT_TRUE(placed[a].inside(frame)) << a;
    for (std::size_t b = a + 1; b < placed.size(); ++b)
      EXPECT_FALSE(placed[a].overlaps(placed[b])) << a << " and " << b;
  }
}

TEST(Labels, AtTheEdgesAreMovedInsideTheFrame) {
  const PlotBox frame{70, 70, 600, 600};
  std::vector<PlotBox> placed;
  for (const auto& [x, y] : {std::pair{669.0, 300.0}, std::pair{71.0, 71.0},
                             std::pair{669.0, 669.0}, std::pair{400.0, 669.5}}) {
    const PlotBox b = k3dplay::place_label(frame, placed, x, y, 120, 13);
    EXPECT_TRUE(b.inside(frame)) << x << ", " << y;
  }
}

}  // namespace

namespace top {

using k3dplay::PlotBox;
using k3dplay::PlotLine;
using k3dplay::Render;
using k3dplay::Track;
using k3dplay::Vec;

// A track through straight stretches between corners, `per` points each.
Track track(const std::string& name, std::vector<Vec> corners, int per = 40) {
  Track t;
  t.name = name;
  for (std::size_t c = 0; c + 1 < corners.size(); ++c)
    for (int k = 0; k < per; ++k)
      t.points.push_back(corners[c] + (corners[c + 1] - corners[c]) * (k / double(per)));
  t.points.push_back(corners.back());
  return t;
}

Track circle(const std::string& name, double radius) {
  Track t;
  t.name = name;
  for (int k = 0; k <= 200; ++k)
    t.points.push_back({radius * std::sin(k * M_PI / 50), 0, radius * std::cos(k * M_PI / 50)});
  return t;
}

struct Crowd {
  const char* what;
  Render render;
};

std::vector<Crowd> crowds() {
  std::vector<Crowd> out;
  {
    // The demo as it was seen: "rain ● listener", and labels on the car's and orbiter's tracks.
    Render r;
    r.listener = track("listener", {{0, 0, 0}, {0, 0, 0}}, 1);
    r.sources = {track("car", {{-40, 0, 6}, {40, 0, 6}}), circle("orbiter", 7),
                 track("rain", {{-6, 3, -3}, {-6, 3, -3}}, 1),
                 track("bell", {{8, 0, -4}, {8, 0, -4}}, 1)};
    out.push_back({"the demo", r});
  }
  {
    // A source right beside the listener, one starting on another's track, and a walker whose
    // path runs through the listener's start.
    Render r;
    r.listener = track("listener", {{0, 0, 0}, {0, 0, 0}}, 1);
    r.sources = {track("whisper", {{0.6, 0, -0.3}, {0.6, 0, -0.3}}, 1),
                 track("train", {{-12, 0, 2}, {12, 0, 2}}),
                 track("bird on the line", {{1.5, 0, 2}, {1.5, 0, 9}}),
                 track("walker", {{-3, 0, -3}, {3, 0, 3}}),
                 circle("fly", 1.5),
                 track("drone", {{-1, 0, 1}, {4, 0, -4}})};
    out.push_back({"a crowded scene", r});
  }
  return out;
}

TEST(TopLabels, StayClearOfDotsTrianglesTracksAndEachOther) {
  const PlotBox frame{70, 70, 600, 600};
  // About the PNG's: 13 px bold sans-serif.
  const auto width = [](const std::string& s) { return 8.0 * static_cast<double>(s.size()); };
  for (const Crowd& c : crowds()) {
    SCOPED_TRACE(c.what);
    const k3dplay::TopMap map = k3dplay::top_map(c.render, frame);
    const k3dplay::TopMarks marks = k3dplay::top_marks(c.render, map);
    const auto labels = k3dplay::top_labels(c.render, map, width);
    ASSERT_EQ(labels.size(), c.render.sources.size() + 1);
    EXPECT_EQ(labels[0].text, "listener");
    for (std::size_t a = 0; a < labels.size(); ++a) {
      const PlotBox& b = labels[a].box;
      EXPECT_TRUE(b.inside(frame)) << labels[a].text;
      for (const PlotBox& d : marks.dots) EXPECT_FALSE(b.overlaps(d)) << labels[a].text;
      for (const PlotLine& l : marks.lines)
        EXPECT_FALSE(k3dplay::crosses(b, l)) << labels[a].text << " lies on the line " << l.x0
                                             << "," << l.y0 << " - " << l.x1 << "," << l.y1;
      for (std::size_t o = a + 1; o < labels.size(); ++o)
        EXPECT_FALSE(b.overlaps(labels[o].box)) << labels[a].text << " and " << labels[o].text;
    }
    // Each label stays near what it names.
    const auto near = [&](const k3dplay::TopLabel& l, Vec p) {
      const double cx = l.box.x + l.box.w / 2, cy = l.box.y + l.box.h / 2;
      return std::hypot(cx - map.px(p.x), cy - map.pz(p.z)) < l.box.w / 2 + 60;
    };
    EXPECT_TRUE(near(labels[0], c.render.listener.points.front()));
    for (std::size_t i = 0; i < c.render.sources.size(); ++i)
      EXPECT_TRUE(near(labels[i + 1], c.render.sources[i].points.front())) << labels[i + 1].text;
  }
}

TEST(TopLabels, ALineCrossesABoxOnlyWhereItPassesThroughIt) {
  const PlotBox b{10, 10, 20, 10};
  const struct {
    PlotLine line;
    bool crosses;
  } cases[] = {
      {{0, 15, 40, 15}, true},   // straight through
      {{15, 12, 20, 18}, true},  // wholly inside
      {{0, 0, 40, 30}, true},    // corner to corner
      {{0, 5, 40, 5}, false},    // above
      {{0, 0, 9, 40}, false},    // left of it
      {{0, 30, 40, 21}, false},  // below, slanting towards it
      {{35, 0, 15, 50}, true},   // across the right side
      {{10, 0, 10, 40}, false},  // along the left edge only
  };
  for (const auto& c : cases)
    EXPECT_EQ(k3dplay::crosses(b, c.line), c.crosses)
        << c.line.x0 << "," << c.line.y0 << " - " << c.line.x1 << "," << c.line.y1;
}

}  // namespace top

namespace levels {

// Two channels told apart: a ramp on the first, its negative halved on the second.
std::vector<float> two_channels(std::size_t frames) {
  std::vector<float> s;
  for (std::size_t i = 0; i < frames; ++i) {
    const float v = static_cast<float>(i % 97) / 97.0f;
    s.push_back(v);
    s.push_back(-v / 2);
  }
  return s;
}

TEST(LevelMeter, WindowsAreTheSameWhateverTheBlocksTheSoundComesIn) {
  constexpr std::size_t kFrames = 1000, kWindow = 64;
  const std::vector<float> sound = two_channels(kFrames);
  // Each window's mean square, worked out over the whole sound at once.
  std::vector<std::vector<double>> want(2);
  for (std::size_t w = 0; w < kFrames / kWindow; ++w)
    for (std::size_t ch = 0; ch < 2; ++ch) {
      double sum = 0;
      for (std::size_t i = w * kWindow; i < (w + 1) * kWindow; ++i) {
        const double v = sound[i * 2 + ch];
        sum += v * v;
      }
      want[ch].push_back(sum / kWindow);
    }
  ASSERT_EQ(want[0].size(), 15u);  // the last 40 frames fill no window
  // Block sizes: one frame, within a window, exactly one, across boundaries, all at once.
  const std::vector<std::vector<std::size_t>> patterns{{1},  {7},   {63},   {64},
                                                       {65}, {240}, {1000}, {5, 59, 1, 200}};
  for (const std::vector<std::size_t>& blocks : patterns) {
    k3dplay::LevelMeter meter(2, kWindow);
    for (std::size_t done = 0, k = 0; done < kFrames; ++k) {
      const std::size_t n = std::min(blocks[k % blocks.size()], kFrames - done);
      meter.add(sound.data() + done * 2, n);
      done += n;
    }
    EXPECT_EQ(meter.take(), want) << "blocks of " << blocks[0] << (blocks.size() > 1 ? "..." : "");
  }
}

TEST(ChannelLevels, SilenceAndWhatIsQuieterThanTheFloorAreDrawnOnIt) {
  k3dplay::Render r;
  r.levels.power = {{1, 0.01, 1e-6, 1e-13, 1e-300, 0}};
  const std::vector<double> want{0, -20, -60, -120, -120, -120};
  const std::vector<double> got = k3dplay::channel_levels(r, 0);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t k = 0; k < want.size(); ++k)
    EXPECT_NEAR(got[k], want[k], 1e-9) << "mean square " << r.levels.power[0][k];
}

}  // namespace levels
