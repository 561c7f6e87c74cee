// What the sound writers share: errors as the system words them, whole writes, and the Ogg
// stream's serial number.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace k3dplay {

inline std::string why_errno() { return std::strerror(errno); }

// Writes all of it, again after a signal; false on an error.
bool write_all(int fd, const char* data, std::size_t size);

// The serial number of the one logical stream in every Ogg file written. libsndfile takes
// Vorbis's from the clock, so that two renders of one scene differed; any fixed number will do.
constexpr std::uint32_t kOggSerial = 0x6B336470;

}  // namespace k3dplay
