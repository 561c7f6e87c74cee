/*
 * Builds text for messages: printable() copies readable characters and escapes the rest, and the
 * other two format sizes and times.
 */
#include "tools/k3dplay/printable.h"

#include <cmath>
#include <cstdio>

namespace k3dplay {

std::string printable(const std::string& text) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    // Length of a well-formed UTF-8 sequence starting here (0: not one).
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xE  ? 3
                      : (c >> 3) == 0x1E ? 4
                                         : 0;
    // A sequence that is cut short or has a wrong follow-on byte is given up, and only its first
    // byte is escaped. Byte C3 followed by "A" becomes \xC3 and then a plain A.
    for (std::size_t k = 1; len && k < len; ++k)
      if (i + k >= n || (p[i + k] & 0xC0) != 0x80) len = 0;
    if (len > 1 || (len == 1 && c >= 0x20 && c != 0x7F)) {
      out.append(text, i, len);
      i += len;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: {
        // Backslash, x, two hex digits and the terminating zero.
        char b[5];
        std::snprintf(b, sizeof b, "\\x%02X", c);
        out += b;
      }
    }
    ++i;
  }
  return out;
}

// Units are decimal. Below 1 MB the size is rounded up, so 1 byte reads "1 kB".
std::string size_text(double bytes) {
  char b[32];
  if (bytes >= 1e9)
    std::snprintf(b, sizeof b, "%.1f GB", bytes / 1e9);
  else if (bytes >= 1e6)
    std::snprintf(b, sizeof b, "%.1f MB", bytes / 1e6);
  else
    std::snprintf(b, sizeof b, "%.0f kB", std::ceil(bytes / 1e3));
  return b;
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", seconds);
  return text;
}

}  // namespace k3dplay
