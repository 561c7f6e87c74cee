// The operating system's side of loading a module file: dlopen on POSIX, LoadLibraryA on
// Windows. Plain types only, so that its source can include the system loader header, which
// clashes with the project's own Windows type names.
#pragma once

#include <string>

namespace khost_internal {

using AnyFunction = void (*)();

// Null on failure, with the loader's reason in *why.
void* module_file_open(const char* path, std::string* why);
// The file's PLG_Main, under its decorated stdcall name or its plain one.
AnyFunction module_file_entry(void* file, std::string* why);
void module_file_close(void* file);

}  // namespace khost_internal
