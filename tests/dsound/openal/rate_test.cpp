// Rates: what a source at another rate than the output keeps of its band, and HRTF at output
// rates OpenAL Soft has no HRTF data for (the HRTF mix is converted).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "tests/dsound/openal/render_support.h"
#include "tests/dsound/openal/power_density.h"

namespace {

using aldsound::Options;
using rt::Ref;
using rt::Scene;
using rt::Signal;
using rt::Spectrum;

constexpr int kLeft = 0;
constexpr int kRight = 1;

// The whole buffer filled with white noise; returns the samples written, as floats.
std::vector<float> fill_noise(ds::IDirectSoundBuffer* buffer) {
  void* p1 = nullptr;
  void* p2 = nullptr;
  DWORD n1 = 0, n2 = 0;
  EXPECT_EQ(buffer->Lock(0, 0, &p1, &n1, &p2, &n2, 0x2 /* entire buffer */), ds::DS_OK);
  std::vector<float> written(n1 / 2);
  std::uint32_t state = 7;
  for (std::size_t i = 0; i < written.size(); ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    const auto v = static_cast<std::int16_t>(
        std::lround((static_cast<double>(state) / 2147483648.0 - 1.0) * 0.4 * 32767));
    static_cast<std::int16_t*>(p1)[i] = v;
    written[i] = static_cast<float>(v) / 32768.0f;
  }
  EXPECT_EQ(buffer->Unlock(p1, n1, p2, n2), ds::DS_OK);
  return written;
}

// A 22050 Hz source at 48000 Hz: OpenAL Soft's default (linear) resampler loses 3 to 6 dB
// between 6 and 11 kHz and leaves images about 35 dB down; the band-limited sinc does not.
TEST(Resampler, KeepsTheSourcesBandFlatAndItsImagesSixtyDecibelsDown) {
  Scene scene;
  ds::WAVEFORMATEX format = rt::pcm_mono(22050, 16);
  const ds::DSBUFFERDESC desc = rt::buffer_desc(rt::kFlags3D, rt::kBufferBytes, &format);
  Ref<ds::IDirectSoundBuffer> b;
  ASSERT_EQ(scene.renderer.direct_sound()->CreateSoundBuffer(&desc, b.out(), nullptr), ds::DS_OK);
  Ref<ds::IDirectSound3DBuffer> b3d;
  ASSERT_EQ(b->QueryInterface(ds::IID_IDirectSound3DBuffer, b3d.out_void()), ds::DS_OK);
  const std::vector<float> source = fill_noise(b.get());
  b3d->SetPosition(0, 0, 1, ds::DS3D_IMMEDIATE);
  b->Play(0, 0, ds::DSBPLAY_LOOPING);
  const Signal out = scene.settle_and_measure(48000 * 3 / 2);

  const Spectrum in(source, 1, 0, 22050);
  const Spectrum heard(out.samples, 2, kLeft, 48000);
  const auto response = [&](double hz) {
    return heard.band_db(hz - 200, hz + 200) - in.band_db(hz - 200, hz + 200);
  };
  const double reference = response(1000);
  for (double hz = 500; hz <= 8000; hz += 500)
    EXPECT_NEAR(response(hz) - reference, 0.0, 1.0) << hz << " Hz";
  const double band = heard.band_db(500, 8000);
  for (double hz = 12000; hz < 23800; hz += 400)
    EXPECT_LT(heard.band_db(hz, hz + 400) - band, -60.0) << "image at " << hz << " Hz";
}

// ---- HRTF at every output rate ---------------------------------------------------------------

class HrtfAtRate : public testing::TestWithParam<unsigned> {};

struct Heard {
  Signal signal;
  std::vector<DWORD> play_cursors;  // after each block
  HRESULT created = ds::DS_OK;
  double tone = 0;
};

// A 1 kHz tone at 22050 Hz to the left, played for `seconds` in 10 ms blocks.
Heard left_tone(unsigned rate, const ds::GUID& algorithm, double seconds = 0.25) {
  Options options;
  options.sample_rate = rate;
  Scene scene(options);
  ds::WAVEFORMATEX format = rt::pcm_mono(22050, 16);
  const ds::DSBUFFERDESC desc = rt::buffer_desc(rt::kFlags3D, rt::kBufferBytes, &format, algorithm);
  Heard h;
  Ref<ds::IDirectSoundBuffer> b;
  h.created = scene.renderer.direct_sound()->CreateSoundBuffer(&desc, b.out(), nullptr);
  if (ds::failed(h.created)) return h;
  Ref<ds::IDirectSound3DBuffer> b3d;
  EXPECT_EQ(b->QueryInterface(ds::IID_IDirectSound3DBuffer, b3d.out_void()), ds::DS_OK);
  h.tone = rt::fill_tone(b.get(), 1000, 22050, 16);
  b3d->SetPosition(-3, 0, 1, ds::DS3D_IMMEDIATE);
  b->Play(0, 0, ds::DSBPLAY_LOOPING);
  const std::size_t block = rate / 100;
  const auto blocks = static_cast<std::size_t>(std::lround(seconds * 100));
  h.signal.rate = rate;
  for (std::size_t k = 0; k < blocks; ++k) {
    const Signal s = scene.render(block);
    h.signal.samples.insert(h.signal.samples.end(), s.samples.begin(), s.samples.end());
    DWORD play = 0;
    b->GetCurrentPosition(&play, nullptr);
    h.play_cursors.push_back(play);
  }
  return h;
}

TEST_P(HrtfAtRate, IsHeardOnItsSideAtItsPitchAndKeepsTime) {
  const unsigned rate = GetParam();
  const Heard hrtf = left_tone(rate, ds::DS3DALG_HRTF_FULL);
  ASSERT_EQ(hrtf.created, ds::DS_OK) << "HRTF refused at " << rate << " Hz";
  const Heard pan = left_tone(rate, ds::DS3DALG_NO_VIRTUALIZATION);
  const Signal h = hrtf.signal.frames_between(rate / 10, hrtf.signal.frames());
  const Signal p = pan.signal.frames_between(rate / 10, pan.signal.frames());

  EXPECT_NEAR(h.frequency(kLeft), hrtf.tone, 0.005 * hrtf.tone);
  const double ild = h.level_db(kLeft) - h.level_db(kRight);
  EXPECT_GE(ild, 3.0);
  // Ears, not speakers: the level difference is not the panning one.
  EXPECT_GT(std::abs(ild - (p.level_db(kLeft) - p.level_db(kRight))), 1.0);

  // The buffer plays its own frames in step with the output, a few milliseconds behind at
  // most (the converter's delay), and without drifting.
  ASSERT_EQ(hrtf.play_cursors.size(), 25u);
  const double block_seconds = static_cast<double>(rate / 100) / rate;
  const auto bytes_after = [&](int blocks) { return blocks * block_seconds * 22050 * 2; };
  EXPECT_NEAR(hrtf.play_cursors[24], bytes_after(25), 0.005 * 22050 * 2);
  EXPECT_NEAR(hrtf.play_cursors[24] - hrtf.play_cursors[9], bytes_after(15), 2 * 2.0);
}

INSTANTIATE_TEST_SUITE_P(Rates, HrtfAtRate, testing::Values(8000u, 22050u, 32000u, 96000u, 192000u),
                         [](const auto& p) { return "at_" + std::to_string(p.param); });

TEST(HrtfConverted, RendersRepeatByteForByte) {
  const auto bytes = [] {
    Options options;
    options.sample_rate = 22050;
    Scene scene(options);
    auto v = scene.tone(700, ds::DS3DALG_HRTF_LIGHT, 0, 22050);
    v.b3d->SetPosition(2, 0, 1, ds::DS3D_IMMEDIATE);
    std::vector<std::int16_t> out(2 * 441 * 30);
    for (int k = 0; k < 30; ++k) {
      v.b3d->SetPosition(2.0f - 0.1f * static_cast<float>(k), 0, 1, ds::DS3D_IMMEDIATE);
      scene.renderer.render(out.data() + 2 * 441 * k, 441);
    }
    return out;
  };
  const auto first = bytes();
  EXPECT_TRUE(first == bytes());
  std::size_t loud = 0;
  for (auto v : first) loud += std::abs(v) > 1000;
  EXPECT_GT(loud, first.size() / 4);
}

}  // namespace
