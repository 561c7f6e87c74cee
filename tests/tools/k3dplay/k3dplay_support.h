// Helpers for the k3dplay tests: scenes from inline JSON rendered offline through the module
// file, the result as an rt::Signal for measuring, and a scratch folder for files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/dsound/openal/render_support.h"
#include "tools/k3dplay/scene.h"
#include "tools/k3dplay/plan.h"
#include "tools/k3dplay/render_loop.h"

namespace kt {

inline k3dplay::RunOptions options(const std::string& provider = "pan") {
  k3dplay::RunOptions o;
  o.module = K3D_MODULE_PATH;
  o.provider = provider;
  o.keep_samples = true;
  return o;
}

inline k3dplay::Scene scene(const std::string& json, const std::filesystem::path& base = ".") {
  return k3dplay::parse_scene(json, "test.json", base);
}

inline k3dplay::Render render(const std::string& json, const std::string& provider = "pan",
                              const std::filesystem::path& base = ".") {
  return k3dplay::render_scene(scene(json, base), options(provider));
}

// Seconds `from`..`to` of a render.
inline rt::Signal signal(const k3dplay::Render& r, double from = 0, double to = 1e9) {
  rt::Signal s;
  s.channels = r.channels;
  s.rate = r.rate;
  s.samples = r.samples;
  const auto frame = [&](double t) {
    return std::min(r.frames(), static_cast<std::size_t>(std::max(0.0, t) * r.rate));
  };
  return s.frames_between(frame(from), frame(to));
}

// A fresh folder under the build's temp area, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name)
      if (c == '/') c = '_';
    path_ = std::filesystem::temp_directory_path() / ("k3dplay-test-" + name);
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace kt
