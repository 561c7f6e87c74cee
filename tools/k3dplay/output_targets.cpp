/*
 * Decides where output may go, turns each destination into an open descriptor, and picks the sound
 * encoding. A name first passes check_target, whose Target drives both PendingFile and
 * sound_format. For a regular file, PendingFile writes to a hidden temporary beside the
 * destination, and commit() renames it over the old one; devices, pipes and standard output are
 * written directly. The temporaries' names are also kept in a small global table, which the signal
 * handler walks to delete whatever is unfinished.
 */
#include "tools/k3dplay/output.h"

#include <fcntl.h>
#include <opusenc.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <limits.h>

#include "tools/k3dplay/formats.h"
#include "tools/k3dplay/output_io.h"
#include "tools/k3dplay/printable.h"

namespace k3dplay {

namespace fs = std::filesystem;

namespace {

// ---- Temporary files removed on a signal --------------------------------------------------

// Fixed storage, since the handler may only unlink what is already there.
constexpr std::size_t kMaxTemps = 4;
// The flag is the only thing that makes a path valid: the handler reads path only where used is
// true, so path may change only while used is false.
struct TempSlot {
  std::atomic<bool> used{false};
  char path[PATH_MAX + 1] = {};
};
std::array<TempSlot, kMaxTemps> temps;

// The handler keeps to unlink, signal and raise, which are async-signal-safe. Restoring the
// default action and raising again makes the process die of the signal itself, so a parent shell
// sees that rather than an ordinary exit.
extern "C" void remove_temps_and_die(int sig) {
  for (TempSlot& t : temps)
    if (t.used.load()) unlink(t.path);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Takes the first free slot. False means the path is too long or the slots are full; the file is
// then still removed by its PendingFile's destructor, but not on a signal.
bool register_temp(const std::string& path) {
  if (path.size() > PATH_MAX) return false;
  for (TempSlot& t : temps) {
    if (t.used.load()) continue;
    std::memcpy(t.path, path.c_str(), path.size() + 1);
    // Set after the copy, so a signal arriving in between finds the slot unused instead of a
    // half-written path.
    t.used.store(true);
    return true;
  }
  return false;
}

void unregister_temp(const std::string& path) {
  for (TempSlot& t : temps)
    if (t.used.load() && path == t.path) t.used.store(false);
}

[[noreturn]] void refuse(const std::string& option, const std::string& name,
                         const std::string& why) {
  throw OutputError(option + ": cannot write " + printable(name) + ": " + why);
}

// Compares device and inode rather than names, so a hard link, a symbolic link or another spelling
// of the path still counts as the same file. A path that cannot be examined matches nothing.
bool same_file(const struct stat& a, const fs::path& b) {
  struct stat sb {};
  return stat(b.c_str(), &sb) == 0 && a.st_dev == sb.st_dev && a.st_ino == sb.st_ino;
}

// Works on the name as given, not on a link's target, and drops the dot: "Song.FLAC" gives "flac".
// Standard output, or a name without an extension, gives an empty string.
std::string extension_of(const Target& t) {
  if (t.kind == Target::Stdout) return "";
  std::string ext = fs::path(t.name).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

}  // namespace

// ---- Targets ----------------------------------------------------------------------------

Target check_target(const std::string& name, const std::string& option,
                    const std::vector<Input>& inputs) {
  Target t;
  t.name = name;
  if (name.empty()) refuse(option, name, "no file named");
  if (name == "-") {
    t.kind = Target::Stdout;
    if (isatty(STDOUT_FILENO))
      refuse(option, "-", "standard output is a terminal (redirect it to a file or a pipe)");
    return t;
  }
  struct stat st {};
  if (stat(name.c_str(), &st) == 0) {
    // Compared before the kind of file is looked at, so an input is refused even when it is a FIFO
    // or a device.
    for (const Input& in : inputs)
      if (same_file(st, in.path)) refuse(option, name, "it is " + in.what);
    if (S_ISDIR(st.st_mode)) refuse(option, name, "it is a folder (name a file in it)");
    if (S_ISBLK(st.st_mode)) refuse(option, name, "it is a block device (a disk)");
    if (!S_ISREG(st.st_mode)) {
      // A character device, a FIFO or a socket: written to as it is.
      if (access(name.c_str(), W_OK) != 0) refuse(option, name, why_errno());
      t.kind = Target::Direct;
      t.path = name;
      return t;
    }
    // A file nobody may write is kept, even for root, who could replace it.
    if ((st.st_mode & 0222) == 0 || access(name.c_str(), W_OK) != 0)
      refuse(option, name, "it is read-only");
    t.exists = true;
    // Drops the file type bits and keeps the permissions with setuid, setgid and sticky: 0100644
    // becomes 0644.
    t.mode = st.st_mode & 07777;
    t.uid = st.st_uid;
    t.gid = st.st_gid;
  }
  // A symbolic link is written through: what is replaced is the file it points at.
  std::error_code ec;
  t.path = fs::weakly_canonical(fs::absolute(name, ec), ec);
  if (ec) refuse(option, name, ec.message());
  const fs::path dir = t.path.parent_path();
  struct stat ds {};
  if (stat(dir.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode))
    refuse(option, name, "no folder " + printable(dir.string()));
  // The folder itself needs write and search permission even when the file exists, because a new
  // file is created there and renamed.
  if (access(dir.c_str(), W_OK | X_OK) != 0)
    refuse(option, name, "cannot create files in " + printable(dir.string()) + ": " + why_errno());
  return t;
}

PendingFile::PendingFile(const Target& target) : target_(target) {
  switch (target.kind) {
    // own_fd_ stays false here, so neither commit() nor the destructor closes standard output.
    case Target::Stdout: fd_ = STDOUT_FILENO; return;
    case Target::Direct:
      temp_ = target.path;
      // Without O_CREAT, a node that has vanished since the check is an error instead of becoming
      // a regular file.
      fd_ = open(target.path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd_ < 0) throw OutputError("cannot write " + printable(target.name) + ": " + why_errno());
      own_fd_ = true;
      return;
    case Target::File: break;
  }
  // Built up piece by piece: GCC 12 warns falsely about "." + a string at -O2.
  std::string hidden = ".";
  hidden += target.path.filename().string();
  hidden += ".k3dplay-XXXXXX";
  // Sharing the target's folder keeps the later rename within one file system, where it replaces
  // the old file in a single step. For "/a/out.wav" the pattern is "/a/.out.wav.k3dplay-XXXXXX",
  // and mkostemp fills in the X's in place.
  std::string pattern = (target.path.parent_path() / hidden).string();
  fd_ = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd_ < 0)
    throw OutputError("cannot write " + printable(target.name) + ": cannot create a file in " +
                      printable(target.path.parent_path().string()) + ": " + why_errno());
  own_fd_ = true;
  temp_ = pattern;
  registered_ = register_temp(pattern);
  // mkstemp makes the file private; a new output gets the usual permissions, a replaced
  // file keeps its own.
  const mode_t mask = umask(0);
  // The umask can only be read by setting it, so the old value is put back at once. With a mask of
  // 022 a new file gets 0666 & ~022 = 0644.
  umask(mask);
  fchmod(fd_, target.exists ? target.mode : (0666 & ~mask));
  if (target.exists && getuid() == 0) {
    if (fchown(fd_, target.uid, target.gid) != 0) {
      // Not every file system lets the owner be given; the file is still written.
    }
  }
}

// After a successful commit() temp_ is empty and nothing is left to do; otherwise the temporary is
// deleted. The kind is tested because temp_ also holds the path of a Direct node, which must
// survive.
PendingFile::~PendingFile() {
  if (own_fd_ && fd_ >= 0) close(fd_);
  if (target_.kind == Target::File && !temp_.empty()) {
    unlink(temp_.c_str());
    if (registered_) unregister_temp(temp_.string());
  }
}

bool PendingFile::seekable() const {
  struct stat st {};
  if (fstat(fd_, &st) != 0) return false;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return false;
  return lseek(fd_, 0, SEEK_CUR) >= 0;
}

void PendingFile::commit() {
  if (own_fd_ && fd_ >= 0) {
    const int rc = close(fd_);
    // Cleared before the throw, so the destructor does not close the same number a second time.
    fd_ = -1;
    if (rc != 0) throw OutputError("cannot write " + printable(target_.name) + ": " + why_errno());
  }
  if (target_.kind != Target::File) return;
  // Reached only after a successful close, so an error reported that late leaves the existing file
  // untouched.
  if (rename(temp_.c_str(), target_.path.c_str()) != 0)
    throw OutputError("cannot write " + printable(target_.name) + ": " + why_errno());
  if (registered_) unregister_temp(temp_.string());
  temp_.clear();
}

void commit_all(const std::vector<PendingFile*>& files) {
  for (PendingFile* f : files) f->commit();
}

void install_cleanup_handlers() {
  struct sigaction sa {};
  sa.sa_handler = remove_temps_and_die;
  sigemptyset(&sa.sa_mask);
  // SIGPIPE too: a reader of standard output that goes away ends the render as before.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(sig, &sa, nullptr);
}

// ---- Formats ------------------------------------------------------------------------------

std::string sound_type_names() {
  // kSoundTypes is filled from here during static initialisation, so whatever this reads must be
  // ready by then.
  std::string out;
  for (const FormatRow& row : kFormats) {
    if (!out.empty()) out += ", ";
    out += row.name;
    if (!row.alias.empty()) out.append(" (").append(row.alias).append(")");
  }
  return out;
}

SoundFormat sound_format(const Target& target, const std::string& type, const std::string& bits,
                         bool dither) {
  std::string t = type;
  if (t.empty()) {
    t = extension_of(target);
    if (t.empty()) t = kFormats[0].name;
  }
  std::transform(t.begin(), t.end(), t.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Errors blame the option that chose the format: -o when it came from the extension, --type when
  // it was given.
  const std::string option = type.empty() ? "-o" : "--type";
  const FormatRow* row = find_format(t);
  if (!row) {
    const std::string what =
        type.empty() ? "its extension ." + printable(t) : "--type " + printable(t);
    throw OutputError(option + ": " + printable(target.name) + ": " + what +
                      " is not a sound format k3dplay writes (known: " + kSoundTypes +
                      "; --type TYPE picks one)");
  }
  // An alias is replaced by the row's main name, so "aif" goes on as "aiff".
  t = row->name;
  SoundFormat f;
  f.type = t;
  f.row = row;
  const int major = row->major;
  // A nonzero codec marks a lossy format, which takes its subtype from the row and has no bit
  // depth.
  const bool lossy = row->codec != 0, floats = row->floats;
  if (lossy) {
    if (!bits.empty())
      throw OutputError("--bits: " + t + " is compressed and has no bit depth; leave --bits out");
    if (dither)
      throw OutputError("--dither: " + t + " is compressed and has no bit depth to dither to");
    f.bits = 0;
    f.sf_format = major | row->codec;
    return f;
  }
  const std::string b = bits.empty() ? "16" : bits;
  if (b == "16")
    f.sf_format = major | SF_FORMAT_PCM_16, f.bits = 16;
  else if (b == "24")
    f.sf_format = major | SF_FORMAT_PCM_24, f.bits = 24;
  else if (b == "32f" && floats)
    f.sf_format = major | SF_FORMAT_FLOAT, f.bits = 32, f.is_float = true;
  else if (b == "32f")
    throw OutputError("--bits: " + t + " holds whole numbers: 16 or 24, not 32f");
  else
    throw OutputError("--bits: must be one of " + std::string(kBitDepths) + ", got \"" +
                      printable(b) + "\"");
  // Dither pays only where rounding is heard; 24-bit rounding is far below any noise floor.
  if (dither && f.bits != 16)
    throw OutputError("--dither: only for 16-bit output, not --bits " + b);
  f.dither = dither;
  return f;
}

}  // namespace k3dplay
