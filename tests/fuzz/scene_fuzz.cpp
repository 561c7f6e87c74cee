// The scene reader on arbitrary bytes: any input ends in a scene within the reader's limits
// or in one SceneError, never in a crash, a hang, a flood or a leak. Sound files are looked
// for in a folder that does not exist, so only the built-in generators sound.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/k3dplay/scene.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const k3dplay::Scene s = k3dplay::parse_scene(text, "fuzz", "/nonexistent-k3d-fuzz");
    if (s.sources.size() > k3dplay::kMaxSources) __builtin_trap();
    std::size_t keyframes = 0;
    const auto check_path = [&](const k3dplay::Motion& m) {
      if (!m.path) return;
      const auto& keys = m.path->keys;
      if (keys.empty() || keys.size() > k3dplay::kMaxKeyframesPerPath) __builtin_trap();
      for (std::size_t i = 1; i < keys.size(); ++i)
        if (!(keys[i].t > keys[i - 1].t)) __builtin_trap();
      keyframes += keys.size();
    };
    check_path(s.listener);
    for (const k3dplay::Source& src : s.sources) {
      check_path(src.motion);
      if (src.name.size() > k3dplay::kMaxNameBytes) __builtin_trap();
      if (src.stop && !(*src.stop > src.start)) __builtin_trap();
    }
    if (keyframes > k3dplay::kMaxKeyframes) __builtin_trap();
  } catch (const k3dplay::SceneError& e) {
    // One line of readable length, whatever the input held.
    const std::string what = e.what();
    if (what.find('\n') != std::string::npos || what.size() > 2000) __builtin_trap();
  }
  return 0;
}
