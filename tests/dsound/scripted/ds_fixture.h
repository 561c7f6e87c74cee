// Shared set-up for the scripted DirectSound tests: formats, descriptors, a made voice.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>

#include "dsound/scripted/scripted_ds.h"

namespace dstest {

// The module's voice buffers: software, 3D, frequency, volume, global focus, position2.
inline constexpr DWORD kVoiceFlags = 0x180B8;

inline ds::WAVEFORMATEX pcm(std::uint16_t channels, std::uint16_t bits, U32 rate) {
  const auto block = static_cast<std::uint16_t>(channels * bits / 8);
  return ds::WAVEFORMATEX{ds::WAVE_FORMAT_PCM, channels, rate, rate * block, block, bits, 0};
}

// One GetCurrentPosition call.
struct Reading {
  HRESULT hr = 0;
  DWORD play = 0;
  DWORD write = 0;
};

struct Voice {
  ds::IDirectSoundBuffer* buf = nullptr;
  ds::IDirectSound3DBuffer* b3d = nullptr;
  scripted::Buffer* handle = nullptr;
};

class DsTest : public ::testing::Test {
 protected:
  // The format is kept in the fixture (a deque: stable addresses) for the descriptor to point at.
  ds::DSBUFFERDESC desc(DWORD bytes = 32768, ds::WAVEFORMATEX format = pcm(1, 16, 22050),
                        DWORD flags = kVoiceFlags,
                        ds::GUID algorithm = ds::DS3DALG_NO_VIRTUALIZATION) {
    formats_.push_back(format);
    ds::DSBUFFERDESC d{};
    d.dwSize = 36;
    d.dwFlags = flags;
    d.dwBufferBytes = bytes;
    d.lpwfxFormat = &formats_.back();
    d.guid3DAlgorithm = algorithm;
    return d;
  }

  ds::IDirectSoundBuffer* create(const ds::DSBUFFERDESC& d, HRESULT* hr = nullptr) {
    ds::IDirectSoundBuffer* b = nullptr;
    const HRESULT r = sys.direct_sound()->CreateSoundBuffer(&d, &b, nullptr);
    if (hr) *hr = r;
    return b;
  }

  // A voice as the module makes it: buffer plus its 3D interface.
  Voice voice(DWORD bytes = 32768, ds::WAVEFORMATEX format = pcm(1, 16, 22050)) {
    Voice v;
    v.buf = create(desc(bytes, format));
    if (!v.buf) return v;
    void* p = nullptr;
    if (v.buf->QueryInterface(ds::IID_IDirectSound3DBuffer, &p) == ds::DS_OK)
      v.b3d = static_cast<ds::IDirectSound3DBuffer*>(p);
    v.handle = &sys.buffer_of(v.buf);
    return v;
  }

  ds::IDirectSound3DListener* listener() {
    void* p = nullptr;
    sys.primary()->QueryInterface(ds::IID_IDirectSound3DListener, &p);
    return static_cast<ds::IDirectSound3DListener*>(p);
  }

  static Reading position(ds::IDirectSoundBuffer* b) {
    Reading r;
    r.hr = b->GetCurrentPosition(&r.play, &r.write);
    return r;
  }

  void advance_ms(std::uint64_t ms) { sys.advance_us(ms * 1000); }

  scripted::System sys;

 private:
  std::deque<ds::WAVEFORMATEX> formats_;
};

}  // namespace dstest
