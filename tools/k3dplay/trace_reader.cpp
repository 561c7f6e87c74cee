#include "tools/k3dplay/trace_reader.h"

#include <cctype>
#include <cstring>
#include <istream>
#include <string>

namespace k3dplay {

InputKind sniff_input(std::istream& in, std::string& head) {
  head.assign(512, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  std::size_t i = head.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  if (head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0x1F &&
      static_cast<unsigned char>(head[1]) == 0x8B)
    return InputKind::Gzip;
  // What starts as a trace is one, whatever damage follows (the reader names its line).
  std::size_t k = i;
  while (k < head.size() && std::isspace(static_cast<unsigned char>(head[k]))) ++k;
  if (k < head.size() && head[k] == '{') {
    ++k;
    while (k < head.size() && std::isspace(static_cast<unsigned char>(head[k]))) ++k;
    if (head.compare(k, 11, "\"k3d_trace\"") == 0) return InputKind::Trace;
    // A JSON object is a scene, whatever follows: the scene reader names a bad byte's place.
    return InputKind::Scene;
  }
  for (const char ch : head) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0 || (c < 0x20 && c != '\n' && c != '\r' && c != '\t')) return InputKind::Binary;
  }
  while (i < head.size() && std::isspace(static_cast<unsigned char>(head[i]))) ++i;
  if (i == head.size()) return InputKind::Empty;
  return InputKind::Scene;
}

std::string input_kind_problem(InputKind kind) {
  switch (kind) {
    case InputKind::Empty: return "an empty file, neither a scene nor a k3d trace";
    case InputKind::Gzip: return "a gzip file: unpack it first (gunzip)";
    case InputKind::Binary: return "binary data, neither a scene (JSON) nor a k3d trace";
    default: return "";
  }
}

}  // namespace k3dplay