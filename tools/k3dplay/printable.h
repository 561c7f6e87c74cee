// Text for a message, from a file or from the command line: whatever it holds, it cannot move
// the terminal's cursor or ring its bell.
#pragma once

#include <string>

namespace k3dplay {

// Control characters and bytes that are not UTF-8 as \n, \t or \xNN.
std::string printable(const std::string& text);

// "120.0 MB", "44 kB": sizes for messages.
std::string size_text(double bytes);
// "2.785 s": times for messages.
std::string seconds_text(double seconds);

}  // namespace k3dplay
