// The page's data: the scene and the render as JSON, and its motion keys written straight into
// the page, a piece at a time, where the JSON holds a marker for them.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace k3dplay {

struct Scene;
struct Render;

// Receives the page a piece at a time.
using PageSink = std::function<void(std::string_view)>;

}  // namespace k3dplay

namespace k3dplay::page {

nlohmann::json page_data(const Scene& scene, const Render& r);
// `data` (page_data, dumped) with each marker replaced by the keys it stands for.
void write_data(const std::string& data, const Render& r, const PageSink& out);

}  // namespace k3dplay::page
