// One set of expectations about DirectSound's observable behaviour, run against each
// DirectSound we have: the scripted stand-in, the OpenAL stand-in and (i686, under Wine)
// Wine's. Each case is a row: what was asked, the answer seen and the answer wanted. A
// target that knowingly answers otherwise names its answer and the reason at the row itself,
// and is held to that answer, so a deviation that changes shows as a failure too.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/dsound.h"

namespace conf {

enum class Target { Scripted, OpenAL, Wine };
const char* target_name(Target t);

// A known deviation: this target answers `answer` instead, for `reason`.
struct Known {
  Target target;
  std::string answer;
  const char* reason;
};
using Knowns = std::vector<Known>;
// Wine's DirectSound checks few of the documented ranges: where the documentation refuses a
// value, Wine's acceptance is marked with this and the stand-ins follow the documentation.
inline const char* const kWineRanges = "Wine does not check this; the documentation refuses it";
inline Knowns wine_takes(const std::string& answer = "DS_OK", const char* why = kWineRanges) {
  return {Known{Target::Wine, answer, why}};
}

// A DirectSound with its primary buffer and listener, fresh for each table.
class Device {
 public:
  virtual ~Device() = default;
  virtual ds::IDirectSound* direct_sound() = 0;
  virtual ds::IDirectSound3DListener* listener() = 0;
  // Makes the buffer lost as a driver would; false where the target cannot.
  virtual bool lose(ds::IDirectSoundBuffer*) { return false; }
};
// Each target's program defines these two.
Target target();
std::unique_ptr<Device> open_device();

// Answers as the table shows them.
std::string text(HRESULT hr);
std::string text(DWORD v);
std::string text(float v);
std::string text(const ds::D3DVECTOR& v);
inline const std::string& text(const std::string& s) { return s; }

// Records one row of `table`; prints it, and a failure with the answers seen and wanted.
void check(const char* table, const std::string& row, const std::string& seen,
           const std::string& wanted, const Knowns& known = {});
// A row this target cannot make (said in the table, never silently left out).
void not_made(const char* table, const std::string& row, const char* why);

// Each interface area's table.
void device_table();
void buffer_table();
void buffer3d_table();
void listener_table();

// Buffers as the module makes them.
inline constexpr DWORD kVoiceFlags = 0x180B8;  // 3D, frequency, volume, focus, position2
inline constexpr DWORD kPlainFlags = 0x180A8;  // the same without 3D
ds::WAVEFORMATEX pcm(std::uint16_t channels, std::uint16_t bits, U32 rate);
// A created buffer and its 3D interface (when made with CTRL3D); released on destruction.
struct Buffer {
  HRESULT created = ds::DSERR_GENERIC;
  ds::IDirectSoundBuffer* buffer = nullptr;
  ds::IDirectSound3DBuffer* b3d = nullptr;
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer();
};
std::unique_ptr<Buffer> make_buffer(Device& d, DWORD flags = kVoiceFlags, DWORD bytes = 8192,
                                    ds::WAVEFORMATEX format = pcm(1, 16, 22050),
                                    ds::GUID algorithm = ds::DS3DALG_NO_VIRTUALIZATION);
HRESULT create(Device& d, const ds::DSBUFFERDESC* desc);  // the made buffer released

}  // namespace conf
