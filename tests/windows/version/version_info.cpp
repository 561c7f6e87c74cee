// The version resources of the DLLs as Windows shows them in a file's properties, read back
// through version.dll (GetFileVersionInfoA, VerQueryValueA) as Explorer does.
//
//   k3d-version-info VERSION FILE...      (FILEs next to the program)
//
// Each FILE must carry VERSION (major.minor.patch) as its fixed file and product version and
// as its FileVersion and ProductVersion texts, its own name as OriginalFilename, and a
// FileDescription, CompanyName and LegalCopyright. One line per check; the exit status is 1 when any check failed.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

int failures = 0;

void check(bool ok, const std::string& what) {
  if (!ok) ++failures;
  std::printf("%s  %s\n", ok ? "PASS" : "FAIL", what.c_str());
}

std::string text_value(const std::vector<char>& block, const char* name) {
  void* p = nullptr;
  UINT n = 0;
  const std::string key = std::string("\\StringFileInfo\\040904B0\\") + name;
  if (!VerQueryValueA(block.data(), key.c_str(), &p, &n) || !p || n == 0) return "";
  return std::string(static_cast<const char*>(p));
}

void check_file(const std::string& folder, const std::string& file, unsigned major, unsigned minor,
                unsigned patch, const std::string& version) {
  const std::string path = folder + file;
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
  std::vector<char> block(size);
  if (size == 0 || !GetFileVersionInfoA(path.c_str(), 0, size, block.data())) {
    check(false, file + ": has a version resource (error " + std::to_string(GetLastError()) + ")");
    return;
  }
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT n = 0;
  const bool has_fixed = VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &n) &&
                         fixed && n >= sizeof *fixed && fixed->dwSignature == 0xFEEF04BD;
  const DWORD ms = (major << 16) | minor, ls = patch << 16;
  char numbers[96] = "none";
  if (has_fixed)
    std::snprintf(numbers, sizeof numbers, "%lu.%lu.%lu.%lu",
                  static_cast<unsigned long>(fixed->dwFileVersionMS >> 16),
                  static_cast<unsigned long>(fixed->dwFileVersionMS & 0xFFFF),
                  static_cast<unsigned long>(fixed->dwFileVersionLS >> 16),
                  static_cast<unsigned long>(fixed->dwFileVersionLS & 0xFFFF));
  check(has_fixed && fixed->dwFileVersionMS == ms && fixed->dwFileVersionLS == ls &&
            fixed->dwProductVersionMS == ms && fixed->dwProductVersionLS == ls,
        file + ": file and product version " + numbers);
  for (const char* name : {"FileVersion", "ProductVersion"}) {
    const std::string v = text_value(block, name);
    check(v == version, file + ": " + name + " \"" + v + "\"");
  }
  const std::string original = text_value(block, "OriginalFilename");
  check(original == file, file + ": OriginalFilename \"" + original + "\"");
  for (const char* name : {"FileDescription", "CompanyName", "LegalCopyright"}) {
    const std::string v = text_value(block, name);
    check(!v.empty(), file + ": " + name + " \"" + v + "\"");
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned major = 0, minor = 0, patch = 0;
  if (argc < 3 || std::sscanf(argv[1], "%u.%u.%u", &major, &minor, &patch) != 3) {
    std::fprintf(stderr, "usage: k3d-version-info MAJOR.MINOR.PATCH FILE...\n");
    return 2;
  }
  char self[MAX_PATH] = {};
  std::string folder(self, GetModuleFileNameA(nullptr, self, sizeof self));
  folder.erase(folder.find_last_of("\\/") + 1);
  for (int i = 2; i < argc; ++i) check_file(folder, argv[i], major, minor, patch, argv[1]);
  return failures == 0 ? 0 : 1;
}
