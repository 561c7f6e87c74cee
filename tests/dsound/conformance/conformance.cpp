// The suite's driver: runs every table on this program's target and prints one line a row,
//   row<TAB>TABLE<TAB>ROW<TAB>ANSWER<TAB>ok | known: REASON | FAIL (wanted W)
// which `table` merges across targets into the README's result table.
#include "tests/dsound/conformance/conformance.h"

#include <cmath>
#include <cstdio>

namespace conf {
namespace {
// Both check and not_made count into rows, but only check adds to failures, which decides the
// program's exit code.
int rows = 0, failures = 0;
}

const char* target_name(Target t) {
  // Without a default label, a compiler can warn when a new target is not handled here.
  switch (t) {
    case Target::Scripted: return "scripted";
    case Target::OpenAL: return "openal";
    case Target::Wine: return "wine";
  }
  return "?";
}

std::string text(HRESULT hr) {
  if (const char* name = ds::result_code_name(hr)) return name;
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(hr));
  return buf;
}
std::string text(DWORD v) { return std::to_string(v); }
std::string text(float v) {
  char buf[32];
  // %g keeps six significant digits and drops trailing zeros; the wanted strings in the tables are
  // written to match, such as "2..50".
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
  return buf;
}
std::string text(const ds::D3DVECTOR& v) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "(%g, %g, %g)", static_cast<double>(v.x), static_cast<double>(v.y),
                static_cast<double>(v.z));
  return buf;
}

void check(const char* table, const std::string& row, const std::string& seen,
           const std::string& wanted, const Knowns& known) {
  ++rows;
  std::string want = wanted, note = "ok";
  for (const Known& k : known) {
    // A known answer replaces the wanted one and is not an alternative to it: a target that begins
    // to answer as documented fails until its entry is removed. Should two entries name the same
    // target, the later one counts.
    if (k.target != target()) continue;
    want = k.answer;
    note = std::string("known: ") + k.reason;
  }
  if (seen != want) {
    ++failures;
    note = "FAIL (wanted " + want + ")";
    std::fprintf(stderr, "conformance: %s: %s: seen %s, wanted %s\n", table, row.c_str(),
                 seen.c_str(), want.c_str());
  }
  std::printf("row\t%s\t%s\t%s\t%s\n", table, row.c_str(), seen.c_str(), note.c_str());
}

void not_made(const char* table, const std::string& row, const char* why) {
  ++rows;
  std::printf("row\t%s\t%s\t-\tnot made: %s\n", table, row.c_str(), why);
}

ds::WAVEFORMATEX pcm(std::uint16_t channels, std::uint16_t bits, U32 rate) {
  // One frame in bytes: stereo 16-bit gives 2 * 16 / 8 = 4, and so 176400 bytes a second at 44100
  // Hz.
  const auto block = static_cast<std::uint16_t>(channels * bits / 8);
  return ds::WAVEFORMATEX{ds::WAVE_FORMAT_PCM, channels, rate, rate * block, block, bits, 0};
}

Buffer::~Buffer() {
  if (b3d) b3d->Release();
  if (buffer) buffer->Release();
}

std::unique_ptr<Buffer> make_buffer(Device& d, DWORD flags, DWORD bytes, ds::WAVEFORMATEX format,
                                    ds::GUID algorithm) {
  auto b = std::make_unique<Buffer>();
  ds::DSBUFFERDESC desc = ds::buffer_desc(flags, bytes, &format, algorithm);
  // A refusal is not reported here: it stays in created with buffer null, and callers must look
  // before using the buffer.
  b->created = d.direct_sound()->CreateSoundBuffer(&desc, &b->buffer, nullptr);
  if (b->buffer && (flags & ds::DSBCAPS_CTRL3D)) {
    b->buffer->QueryInterface(ds::IID_IDirectSound3DBuffer, reinterpret_cast<void**>(&b->b3d));
  }
  return b;
}

HRESULT create(Device& d, const ds::DSBUFFERDESC* desc) {
  ds::IDirectSoundBuffer* b = nullptr;
  // A null descriptor is passed on as it is, since one row asks for exactly that.
  const HRESULT hr = d.direct_sound()->CreateSoundBuffer(desc, &b, nullptr);
  if (b) b->Release();
  return hr;
}

}  // namespace conf

int main() {
  using namespace conf;
  std::printf("target\t%s\n", target_name(target()));
  device_table();
  buffer_table();
  buffer3d_table();
  listener_table();
  std::printf("conformance (%s): %d rows, %d failed\n", target_name(target()), rows, failures);
  return failures == 0 ? 0 : 1;
}
