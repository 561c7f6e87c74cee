// What the renderer needs of Windows, apart from the rest of the code: <windows.h> and the
// project's own DirectSound declarations do not mix. Paths are in the system's ANSI code page,
// as the C runtime's narrow file functions take them; OpenAL Soft takes UTF-8 (to_utf8).
#pragma once

#if defined(_WIN32)

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace aldsound::os {

// The DLL or program that holds this code; "" when it cannot be told.
std::string code_file();
// %LOCALAPPDATA% (else %APPDATA%), "" when neither is set.
std::string local_data_folder();
std::optional<std::string> environment(const char* name);
// Sets the variable in the C runtime's environment, which OpenAL Soft reads; null unsets it.
void set_environment(const char* name, const char* value);
// A new, empty file of a unique name in the temporary folder; "" when none can be made.
std::string temporary_file();
std::string to_utf8(const std::string& native);
// The calling thread at time-critical priority, as the host's timer thread is (false: refused).
bool raise_thread_priority();
// The bytes into a temporary file beside `path`, then moved over it; false on any failure.
bool replace_file(const std::string& path, const std::vector<std::uint8_t>& bytes);

}  // namespace aldsound::os

#endif
