/*
 * Writes the HTML page for a render by filling a template with styles, script, scene data and
 * sound, piece by piece into a sink, so that a long sound need not be in memory whole. The sound
 * is either held in the page as base64 or referred to as a file beside it. PageOutput decides at
 * construction whether the render's own sound file will do or a second one has to be encoded. Its
 * calls go in the order start, write for each block, then finish, after which files() lists what
 * there is to commit.
 */
#include "tools/k3dplay/html.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string_view>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "tools/k3dplay/formats.h"
#include "tools/k3dplay/page_data.h"

namespace k3dplay {

// Made from page.html, page.js and page.css at build time, with the SHA-256 (hex) of each.
extern const char* const kPageTemplate;
extern const char* const kPageScript;
extern const char* const kPageScriptSha256;
extern const char* const kPageStyle;
extern const char* const kPageStyleSha256;

namespace {

using nlohmann::json;
using page::page_data;
using page::write_data;

// Standard base64 with padding: "Man" becomes "TWFu" and "M" becomes "TQ==". Padding may only
// stand at the very end, so input passed in pieces must come in multiples of three bytes except
// for the last.
std::string base64(std::string_view in) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Every started group of three takes four characters: 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The step through unsigned char matters where char is signed: a byte of 0x80 or more would
    // otherwise extend its sign over the neighbouring bits.
    const auto n = static_cast<unsigned>(static_cast<unsigned char>(in[i])) << 16 |
                   static_cast<unsigned>(static_cast<unsigned char>(in[i + 1])) << 8 |
                   static_cast<unsigned char>(in[i + 2]);
    out += kDigits[n >> 18 & 63];
    out += kDigits[n >> 12 & 63];
    out += kDigits[n >> 6 & 63];
    out += kDigits[n & 63];
  }
  if (i < in.size()) {
    // One or two bytes are left. The missing ones count as zero bits, and each is marked by one
    // '='.
    const bool two = i + 1 < in.size();
    const auto n = static_cast<unsigned>(static_cast<unsigned char>(in[i])) << 16 |
                   (two ? static_cast<unsigned>(static_cast<unsigned char>(in[i + 1])) << 8 : 0u);
    out += kDigits[n >> 18 & 63];
    out += kDigits[n >> 12 & 63];
    out += two ? kDigits[n >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

// A Content-Security-Policy source for an inline element: 'sha256-' and the digest in base64.
std::string csp_hash(const char* hex) {
  // The 64 hex digits of a SHA-256 become 32 bytes and then 44 base64 characters. Browsers compare
  // this digest with the element's exact text, so script and style have to go into the page
  // unchanged, or they are blocked.
  std::string bytes;
  for (const char* p = hex; p[0] && p[1]; p += 2)
    bytes += static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16));
  return "'sha256-" + base64(bytes) + "'";
}

// Quotes are escaped along with the angle brackets because the result is also put inside
// double-quoted attributes.
std::string escape_html(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Inside a script element only "</" could end it early; JSON has '<' in strings only.
std::string script_safe(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '<')
      out += "\\u003c";
    else
      out += c;
  }
  return out;
}

// Each {{NAME}} of the template once, found in the template itself so that what is filled in
// is never searched; each value is written by its own function, in the template's order.
using Filler = std::function<void(const PageSink&)>;
// Only the first place of each name is filled; a repeated one stays in the page as text.
void fill(const std::string& in, const std::vector<std::pair<std::string, Filler>>& values,
          const PageSink& out) {
  std::vector<std::pair<std::size_t, std::size_t>> at;  // template offset, value
  for (std::size_t v = 0; v < values.size(); ++v) {
    const std::size_t where = in.find(values[v].first);
    // All names are looked up before anything is written, so a template lacking one fails with the
    // sink untouched.
    if (where == std::string::npos) throw RunError("page template has no " + values[v].first);
    at.emplace_back(where, v);
  }
  // Sorting by offset lets callers list the values in any order.
  std::sort(at.begin(), at.end());
  std::size_t from = 0;
  for (const auto& [where, v] : at) {
    out(std::string_view(in).substr(from, where - from));
    values[v].second(out);
    // Continues behind the placeholder: for "a{{X}}b" the name is found at 1, is 5 long, and
    // copying goes on at 6 with "b".
    from = where + values[v].first.size();
  }
  out(std::string_view(in).substr(from));
}

// The string is moved into the function, so temporaries can be passed although they are gone by
// the time the filler runs.
Filler text(std::string s) {
  return [s = std::move(s)](const PageSink& out) { out(s); };
}

// The held sound in base64, read and encoded a piece at a time (whole groups of three bytes
// but for the last piece).
void write_base64(const PageAudio& audio, const PageSink& out) {
  if (audio.file.empty()) {
    out(base64(audio.bytes));
    return;
  }
  std::ifstream in(audio.file, std::ios::binary);
  // 49152 bytes are a multiple of three and encode to 65536 characters without padding, so the
  // pieces join into one valid base64 text.
  std::string piece(3 * 16384, '\0');
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    // The last read usually comes up short and sets the fail state, yet its bytes count; gcount
    // tells how many there are.
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n) out(base64(std::string_view(piece).substr(0, n)));
  }
  // A file that could not be opened skips the loop without reaching its end, so the eof test
  // reports that case as well as a read that broke off.
  if (in.bad() || !in.eof()) throw RunError("cannot read back " + printable(audio.file.string()));
}

}  // namespace

// Empty both for an unknown type and for one the page cannot play itself: "opus" gives its MIME
// type, "wav" gives nothing.
std::string page_mime(const std::string& sound_type) {
  const FormatRow* row = find_format(sound_type);
  return row ? std::string(row->page_mime) : "";
}

// Percent-encodes byte by byte and keeps '/' so that folders stay folders: "a b#1.flac" becomes
// "a%20b%231.flac". Without this a '#' or '?' in a file name would end the path.
std::string url_path(const std::string& relative) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : relative) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void write_page(const Scene& scene, const Render& render, const PageAudio& audio,
                const PageSink& out) {
  // Nothing from the network: the sound is held in the page (a blob once decoded) or is the
  // file beside it.
  const bool held = audio.beside.empty();
  // The policy's media source has to match how the sound is delivered, or the browser refuses to
  // play it.
  const std::string media = held ? "blob:" : "'self' file:";
  const json data = page_data(scene, render);
  const Filler sound = [&](const PageSink& o) {
    if (!held) {
      o("<audio id=\"audio\" preload=\"auto\" src=\"" + escape_html(audio.beside) + "\"></audio>");
      return;
    }
    // Base64 has no '<' among its digits, so the sound cannot close the script element that
    // carries it.
    o("<audio id=\"audio\" preload=\"auto\" data-mime=\"" + escape_html(audio.mime) +
      "\"></audio>\n<script type=\"application/octet-stream\" id=\"sound\">");
    write_base64(audio, o);
    o("</script>");
  };
  // Names may hold bytes that are not valid UTF-8. The replace handler puts U+FFFD in their place,
  // where the default would throw.
  const std::string dumped = script_safe(data.dump(-1, ' ', false, json::error_handler_t::replace));
  fill(
      kPageTemplate,
      {{"{{CSP}}",
        text("default-src 'none'; script-src " + csp_hash(kPageScriptSha256) + "; style-src " +
             csp_hash(kPageStyleSha256) + "; img-src data:; media-src " + media +
             "; base-uri 'none'; form-action 'none'")},
       {"{{STYLE}}", text(kPageStyle)},
       {"{{TITLE}}", text(escape_html(data["title"].get<std::string>() + " · " + render.provider))},
       {"{{AUDIO}}", sound},
       {"{{DATA}}", [&](const PageSink& o) { write_data(dumped, render, o); }},
       {"{{SCRIPT}}", text(kPageScript)}},
      out);
}

std::string page_html(const Scene& scene, const Render& render, const PageAudio& audio) {
  std::string page;
  write_page(scene, render, audio, [&page](std::string_view s) { page += s; });
  return page;
}

void write_page(int fd, const std::string& name, const Scene& scene, const Render& render,
                const PageAudio& audio) {
  // Written through a buffer, so that the page never has to be whole in memory.
  std::string buffer;
  // write may take only part of the buffer or be interrupted by a signal, so it is repeated until
  // nothing is left.
  const auto flush = [&] {
    const char* p = buffer.data();
    std::size_t left = buffer.size();
    while (left > 0) {
      const ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw RunError("cannot write " + printable(name) + ": " + std::strerror(errno));
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    buffer.clear();
  };
  write_page(scene, render, audio, [&](std::string_view s) {
    buffer += s;
    if (buffer.size() >= 1 << 16) flush();
  });
  // Whatever stayed below the 64 KiB threshold is written here; without this call the end of the
  // page would be lost.
  flush();
}

namespace {

// The rates Opus codes at; other renders' pages get FLAC.
bool opus_rate(unsigned rate) {
  return rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000;
}

}  // namespace

// Settles all targets before any sound is rendered, so conflicting names fail early. The -o file
// joins the inputs because the page must not replace it.
PageOutput::PageOutput(const std::string& name, bool beside, const std::optional<Target>& sound,
                       const std::optional<SoundFormat>& format, unsigned rate,
                       std::vector<Input> inputs)
    : beside_(beside) {
  if (sound && sound->kind == Target::File) inputs.push_back({sound->path, "the -o file"});
  if (name == "-" && sound && sound->kind == Target::Stdout)
    throw OutputError("--html: cannot write -: the sound goes to standard output");
  page_ = check_target(name, "--html", inputs);
  for (const Input& in : inputs)
    if (page_.kind == Target::File && page_.path == in.path)
      throw OutputError("--html: cannot write " + printable(name) + ": it is " + in.what);
  if (beside && page_.kind != Target::File)
    throw OutputError("--html-audio beside: the page " + printable(name) +
                      " is not a file, so nothing can be beside it");
  // The page can use the -o file as it is. made_format_ stays empty in this case, which turns
  // start and write into no-ops.
  if (sound && sound->kind == Target::File && format && !page_mime(format->type).empty()) {
    sound_ = sound;
    format_ = format;
    return;
  }
  // For -o out.wav with the page out.html, the page's own sound is Opus at 48000 Hz. With the
  // sound beside the page, the extension is replaced and the file stands next to out.html.
  made_format_ = sound_format(page_, opus_rate(rate) ? "opus" : "flac", "");
  if (beside) {
    std::filesystem::path audio = page_.path;
    audio.replace_extension(made_format_->type);
    inputs.push_back({page_.path, "the --html page"});
    made_ = check_target(audio.string(), "--html-audio", inputs);
  } else {
    // Held in the page: made in a temporary file that is never kept.
    Target temp;
    temp.name = "the page's sound";
    temp.path = std::filesystem::temp_directory_path() / "k3dplay-page-sound";
    made_ = temp;
  }
}

// Names the extra sound file only when one is made beside the page; there is none when the page
// refers to the -o file or holds its sound.
std::optional<std::string> PageOutput::beside_file() const {
  if (!beside_ || !made_) return std::nullopt;
  return made_->path.filename().string();
}

void PageOutput::start(int channels, unsigned rate, std::uint64_t frames) {
  if (!made_format_) return;
  // The file has to exist first, since the writer is built on it.
  made_file_.emplace(*made_);
  writer_.emplace(*made_file_, *made_format_, channels, rate, frames);
}

void PageOutput::write(const float* frames, std::size_t count) {
  if (writer_) writer_->write(frames, count);
}

// Call once after the last write. sound_file is needed only when the page holds the -o sound, and
// its contents must be complete by then, because they are read here.
void PageOutput::finish(const Scene& scene, const Render& render, const PendingFile* sound_file) {
  // Closing comes first, so that the encoded file is finished before it is read back into the
  // page.
  if (writer_) writer_->close();
  PageAudio audio;
  audio.mime = page_mime(sound_ ? format_->type : made_format_->type);
  if (beside_) {
    const std::filesystem::path& named = sound_ ? sound_->path : made_->path;
    // The link is relative to the page's folder, so page and sound can be moved together:
    // /a/p.html with /a/s/x.opus gives "s/x.opus".
    audio.beside = url_path(named.lexically_relative(page_.path.parent_path()).string());
  } else if (sound_) {
    if (!sound_file) throw RunError("the page's sound is not there to hold");
    audio.file = sound_file->path();
  } else {
    audio.file = made_file_->path();
  }
  page_file_.emplace(page_);
  write_page(page_file_->fd(), page_.name, scene, render, audio);
}

// The pointers lead into this object and are valid only as long as it is. A sound held in the page
// is left out, since its temporary file is not to be kept.
std::vector<PendingFile*> PageOutput::files() {
  std::vector<PendingFile*> out;
  if (beside_ && made_file_) out.push_back(&*made_file_);
  if (page_file_) out.push_back(&*page_file_);
  return out;
}

}  // namespace k3dplay
