// A scene's text as a JSON document, read within the scene's bounds: reading stops at the
// first list or object past them, so a scene costs time and memory by the limits, not by the file.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace k3dplay {

// Throws SceneError (`file` names the text): a NUL byte, a key given twice, a document past the
// bounds, or text that is not JSON (comments, // and /* */, allowed).
nlohmann::json scene_document(const std::string& text, const std::string& file);

}  // namespace k3dplay
