#include "dsound/openal/hrtf_cache.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "dsound/openal/al_os.h"

namespace aldsound::hrtf {
namespace {

namespace fs = std::filesystem;

// Bumped whenever the conversion changes what it makes, so old entries are not served.
constexpr const char* kConverterVersion = "3";

#ifndef K3D_LIGHT_HRTF_TAPS
#define K3D_LIGHT_HRTF_TAPS 8
#endif
#ifndef K3D_LIGHT_HRTF_FADE
#define K3D_LIGHT_HRTF_FADE 4
#endif

// Two 64-bit FNV-1a passes with different bases: a cache key, not a defence.
std::string content_key(const std::vector<std::uint8_t>& bytes, unsigned rate) {
  std::uint64_t a = 0xcbf29ce484222325ull, b = 0x84222325cbf29ce4ull;
  const auto mix = [&](std::uint8_t c) {
    a = (a ^ c) * 0x100000001b3ull;
    b = (b ^ static_cast<std::uint8_t>(c + 0x5b)) * 0x100000001b3ull;
  };
  for (std::uint8_t c : bytes) mix(c);
  for (const char* p = kConverterVersion; *p; ++p) mix(static_cast<std::uint8_t>(*p));
  for (int i = 0; i < 4; ++i) mix(static_cast<std::uint8_t>(rate >> (8 * i)));
  char out[40];
  std::snprintf(out, sizeof out, "%016llx%016llx", static_cast<unsigned long long>(a),
                static_cast<unsigned long long>(b));
  return std::string(out).substr(0, 20);
}

std::vector<std::uint8_t> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InputError(path + ": cannot open");
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  if (in.bad()) throw InputError(path + ": read failed");
  return bytes;
}

bool read_report(const fs::path& path, Report& out) {
  std::ifstream in(path);
  if (!in) return false;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  if (lines.empty() || lines.back() != "end") return false;
  try {
    out = Report::parse(lines);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// Throws mhr::FormatError.
void write_report(const fs::path& path, const Report& r) {
  std::string text;
  for (const std::string& l : r.lines()) text += l + '\n';
  text += "end\n";
  mhr::write_bytes(path.string(), std::vector<std::uint8_t>(text.begin(), text.end()));
}

}  // namespace

std::string cache_folder() {
  static const std::string folder = [] {
#if defined(_WIN32)
    const std::string local = os::local_data_folder();
    return local.empty() ? local : (fs::path(local) / "kvrdx7" / "hrtf").string();
#else
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    // The XDG rule: a relative value is to be ignored.
    if (xdg && *xdg == '/') return (fs::path(xdg) / "kvrdx7" / "hrtf").string();
    const char* home = std::getenv("HOME");
    if (home && *home == '/') return (fs::path(home) / ".cache" / "kvrdx7" / "hrtf").string();
    return std::string();
#endif
  }();
  return folder;
}

Prepared prepare(const std::string& file, unsigned rate) {
  static std::mutex mutex;  // two renderers in one process share the folder
  const std::lock_guard lock(mutex);
  const std::vector<std::uint8_t> bytes = read_all(file);
  const std::string key = content_key(bytes, rate);
  Prepared p;
  p.full = "user-" + key + "-" + std::to_string(rate);
  p.light = "user-" + key + "-light-" + std::to_string(rate);
  const std::string folder = cache_folder();
  if (folder.empty())
    throw std::runtime_error(
#if defined(_WIN32)
        "no cache folder for converted HRTF data sets: set LOCALAPPDATA");
#else
        "no cache folder for converted HRTF data sets: set XDG_CACHE_HOME or HOME");
#endif
  const fs::path dir(folder);
  const fs::path full = dir / (p.full + ".mhr"), light = dir / (p.light + ".mhr"),
                 report = dir / (p.full + ".report");

  // A hit needs all three, whole; anything less is made again.
  if (read_report(report, p.report)) {
    try {
      (void)mhr::read_file(full.string());
      (void)mhr::read_file(light.string());
      p.report.source = file;
      p.from_cache = true;
      return p;
    } catch (const mhr::FormatError&) {}
  }

  const auto start = std::chrono::steady_clock::now();
  Converted c = convert_file(file, rate);  // throws before anything is written
  const mhr::DataSet cut = mhr::shortened(
      c.set, std::min<unsigned>(K3D_LIGHT_HRTF_TAPS, c.set.taps), K3D_LIGHT_HRTF_FADE);
  std::error_code error;
  fs::create_directories(dir, error);
  if (error)
    throw std::runtime_error(dir.string() +
                             ": cannot make the HRTF cache folder: " + error.message());
  try {
    mhr::write_file(full.string(), c.set);
    mhr::write_file(light.string(), cut);
    // Last, so an entry is only ever found complete.
    write_report(report, c.report);
  } catch (const mhr::FormatError& e) {
    throw std::runtime_error(e.what());
  }
  p.report = c.report;
  p.report.source = file;
  p.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return p;
}

}  // namespace aldsound::hrtf
