// CreateSoundBuffer: which descriptors DirectSound takes, and what a test can read back.
#include <string>

#include "tests/dsound/scripted/ds_fixture.h"

namespace dstest {
namespace {

using CreationTest = DsTest;

// One row of the descriptor table. change edits a valid descriptor and its format in place, so a
// row states just its difference from that baseline. The lambdas capture nothing, which is what
// lets them convert to a plain function pointer.
struct DescCase {
  const char* what;
  void (*change)(ds::DSBUFFERDESC& d, ds::WAVEFORMATEX& f);
  HRESULT expected;
};

// Row order matters: the six accepted rows come first, and the test below finds the largest buffer
// by its place among them. An accepted row added or moved ahead of it changes that number, and
// another accepted row changes the expected count too.
const DescCase kDescCases[] = {
    {"the module's voice", [](ds::DSBUFFERDESC&, ds::WAVEFORMATEX&) {}, ds::DS_OK},
    {"8-bit mono", [](ds::DSBUFFERDESC&, ds::WAVEFORMATEX& f) { f = pcm(1, 8, 11025); }, ds::DS_OK},
    {"stereo without 3D",
     [](ds::DSBUFFERDESC& d, ds::WAVEFORMATEX& f) {
       f = pcm(2, 16, 44100);
       // Assigning drops the 3D flag along with the rest. The algorithm then has to go back to the
       // default as well, because the "algorithm without 3D" row shows that leaving it set is
       // refused.
       d.dwFlags = 0x80;
       d.guid3DAlgorithm = ds::DS3DALG_DEFAULT;
     },
     ds::DS_OK},
    {"smallest buffer", [](ds::DSBUFFERDESC& d, ds::WAVEFORMATEX&) { d.dwBufferBytes = 4; },
     ds::DS_OK},
    {"largest buffer", [](ds::DSBUFFERDESC& d, ds::WAVEFORMATEX&) { d.dwBufferBytes = 1 << 24; },
     ds::DS_OK},
    {"DirectX 3 size",
     [](ds::DSBUFFERDESC& d, ds::WAVEFORMATEX&) {
       // The 20-byte form of the structure ends before guid3DAlgorithm. The algorithm left over
       // from the baseline is therefore not looked at, and flags of 0x80 pass here though the same
       // flags fail at full size.
       d.dwSize = 20;
       d.dwFlags = 0x80;
     },
     ds::DS_OK},
    {"host's primary", [](ds::DSBUFFERDESC& d, ds::WAVEFORMATEX&) { d.dwFlags |= 1; },
     ds::DSERR_INVALIDPARAM},
    {"3 bytes", [](ds::DSBUFFERDESC& d, ds::WAVEFORMATEX&) { d.dwBufferBytes = 3; },
     ds::DSERR_INVALIDPARAM},
    {"too large", [](ds::DSBUFFERDESC& d, ds::WAVEFORMATEX&) { d.dwBufferBytes = 0x10000000; },
     ds::DSERR_INVALIDPARAM},
    {"reserved set", [](ds::DSBUFFERDESC& d, ds::WAVEFORMATEX&) { d.dwReserved = 1; },
     ds::DSERR_INVALIDPARAM},
    {"no format", [](ds::DSBUFFERDESC& d, ds::WAVEFORMATEX&) { d.lpwfxFormat = nullptr; },
     ds::DSERR_INVALIDPARAM},
    {"not PCM", [](ds::DSBUFFERDESC&, ds::WAVEFORMATEX& f) { f.wFormatTag = 3; },
     ds::DSERR_INVALIDPARAM},
    {"0 channels", [](ds::DSBUFFERDESC&, ds::WAVEFORMATEX& f) { f.nChannels = 0; },
     ds::DSERR_INVALIDPARAM},
    {"24 bits", [](ds::DSBUFFERDESC&, ds::WAVEFORMATEX& f) { f = pcm(1, 24, 22050); },
     ds::DSERR_INVALIDPARAM},
    {"block align off", [](ds::DSBUFFERDESC&, ds::WAVEFORMATEX& f) { f.nBlockAlign = 1; },
     ds::DSERR_INVALIDPARAM},
    {"avg bytes off", [](ds::DSBUFFERDESC&, ds::WAVEFORMATEX& f) { f.nAvgBytesPerSec = 22050; },
     ds::DSERR_INVALIDPARAM},
    {"stereo with 3D", [](ds::DSBUFFERDESC&, ds::WAVEFORMATEX& f) { f = pcm(2, 16, 22050); },
     ds::DSERR_INVALIDPARAM},
    {"algorithm without 3D", [](ds::DSBUFFERDESC& d, ds::WAVEFORMATEX&) { d.dwFlags = 0x80; },
     ds::DSERR_INVALIDPARAM},
    {"unknown algorithm",
     [](ds::DSBUFFERDESC& d, ds::WAVEFORMATEX&) { d.guid3DAlgorithm.data1 = 0x12345678; },
     ds::DSERR_INVALIDPARAM},
};

TEST_F(CreationTest, DescriptorsAreCheckedAsDirectSoundDoes) {
  for (const DescCase& c : kDescCases) {
    SCOPED_TRACE(c.what);
    // Built afresh on every pass, so one row's edits can't leak into the next.
    ds::WAVEFORMATEX f = pcm(1, 16, 22050);
    ds::DSBUFFERDESC d = desc(32768, f);
    // Ties the descriptor to this local f, so that a row's edits to f are what the call sees. It
    // has to come before change, or the "no format" row would have its null overwritten.
    d.lpwfxFormat = &f;
    c.change(d, f);
    // A refused call must write null itself. Starting from null would hide one that leaves the
    // pointer untouched.
    ds::IDirectSoundBuffer* b = reinterpret_cast<ds::IDirectSoundBuffer*>(&f);  // not null
    const HRESULT hr = sys.direct_sound()->CreateSoundBuffer(&d, &b, nullptr);
    EXPECT_EQ(scripted::result_name(hr), scripted::result_name(c.expected));
    EXPECT_EQ(b != nullptr, c.expected == ds::DS_OK);
    if (b) b->Release();
  }
  // Only the accepted ones became buffers, numbered in creation order.
  EXPECT_EQ(sys.buffer_count(), 6u);
  // Ids start at 1, so 5 is the fifth accepted row, "largest buffer". It can still be read
  // although the loop has released it.
  EXPECT_EQ(sys.buffer(5).size(), 1u << 24);
  // Refused calls are logged too, one entry per row.
  EXPECT_EQ(sys.creations().size(), std::size(kDescCases));
}

TEST_F(CreationTest, NullArgumentsAndAggregationAreRefused) {
  ds::DSBUFFERDESC d = desc();
  ds::IDirectSoundBuffer* b = nullptr;
  EXPECT_EQ(sys.direct_sound()->CreateSoundBuffer(nullptr, &b, nullptr), ds::DSERR_INVALIDPARAM);
  EXPECT_EQ(sys.direct_sound()->CreateSoundBuffer(&d, nullptr, nullptr), ds::DSERR_INVALIDPARAM);
  // Any outer object asks for COM aggregation; the DirectSound object is just a convenient
  // non-null one.
  EXPECT_EQ(sys.direct_sound()->CreateSoundBuffer(&d, &b, sys.direct_sound()),
            ds::DSERR_INVALIDPARAM);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(sys.buffer_count(), 0u);
}

TEST_F(CreationTest, RecordsTheDescriptorAsGivenAndTheBufferAsMade) {
  ds::DSBUFFERDESC d = desc(32768, pcm(1, 8, 11025), 0x380B8, ds::DS3DALG_HRTF_LIGHT);
  ds::IDirectSoundBuffer* b = create(d);
  ASSERT_NE(b, nullptr);
  d.dwSize = 44;  // refused; the record still shows what was asked
  EXPECT_EQ(create(d), nullptr);

  // The log is indexed from 0 in call order, while buffer ids count from 1 and a refused call
  // records id 0.
  const auto made = sys.creations();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0].flags, 0x380B8u);
  EXPECT_EQ(made[0].bytes, 32768u);
  EXPECT_EQ(made[0].format, scripted::Format::of(pcm(1, 8, 11025)));
  EXPECT_TRUE(made[0].algorithm == ds::DS3DALG_HRTF_LIGHT);
  EXPECT_EQ(made[0].buffer_id, 1);
  EXPECT_EQ(made[1].size, 44u);
  EXPECT_EQ(made[1].result, ds::DSERR_INVALIDPARAM);
  EXPECT_EQ(made[1].buffer_id, 0);

  // The id and the interface pointer must lead to the same handle.
  scripted::Buffer& h = sys.buffer(1);
  EXPECT_EQ(&h, &sys.buffer_of(b));
  EXPECT_EQ(h.ds_buffer(), b);
  EXPECT_EQ(h.flags(), 0x380B8u);
  EXPECT_EQ(h.format().bits, 8u);
  EXPECT_EQ(h.frequency(), 11025u);
  EXPECT_TRUE(h.algorithm() == ds::DS3DALG_HRTF_LIGHT);
  EXPECT_FALSE(h.playing());
  EXPECT_EQ(h.volume(), 0);
  // Not silence in either format: a test sees whether the module cleared the buffer.
  EXPECT_EQ(h.bytes(), std::vector<std::uint8_t>(32768, 0xA5));
  b->Release();
}

TEST_F(CreationTest, AlgorithmRulesDecideCreation) {
  // A rule is keyed by algorithm. A failure code yields no buffer, while DS_NO_VIRTUALIZATION is a
  // success code, so the buffer is made and the caller still gets that code.
  sys.on_create_with_algorithm(ds::DS3DALG_HRTF_FULL, ds::DSERR_NODRIVER);
  sys.on_create_with_algorithm(ds::DS3DALG_HRTF_LIGHT, ds::DS_NO_VIRTUALIZATION);

  HRESULT hr = 0;
  EXPECT_EQ(create(desc(32768, pcm(1, 16, 22050), kVoiceFlags, ds::DS3DALG_HRTF_FULL), &hr),
            nullptr);
  EXPECT_EQ(hr, ds::DSERR_NODRIVER);

  ds::IDirectSoundBuffer* light =
      create(desc(32768, pcm(1, 16, 22050), kVoiceFlags, ds::DS3DALG_HRTF_LIGHT), &hr);
  EXPECT_NE(light, nullptr);
  EXPECT_EQ(hr, ds::DS_NO_VIRTUALIZATION);

  // The default descriptor's algorithm matches neither rule, so creation runs normally.
  ds::IDirectSoundBuffer* plain = create(desc(), &hr);
  EXPECT_NE(plain, nullptr);
  EXPECT_EQ(hr, ds::DS_OK);

  const auto made = sys.creations();
  ASSERT_EQ(made.size(), 3u);
  // The failed call uses up no id: the next buffer still gets 1.
  EXPECT_EQ(made[0].buffer_id, 0);
  EXPECT_EQ(made[1].result, ds::DS_NO_VIRTUALIZATION);
  EXPECT_EQ(made[1].buffer_id, 1);
  // Scripted outcomes are not the client's errors.
  EXPECT_TRUE(sys.errors().empty());
  light->Release();
  plain->Release();
}

TEST_F(CreationTest, SpeakerConfigurationStartsStereoWideAndIsKept) {
  DWORD config = 0;
  ASSERT_EQ(sys.direct_sound()->GetSpeakerConfig(&config), ds::DS_OK);
  // The low word, 4, is stereo, and the high word, 0x14, is the wide geometry of 20 degrees.
  EXPECT_EQ(config, 0x00140004u);
  EXPECT_EQ(sys.direct_sound()->SetSpeakerConfig(ds::DSSPEAKER_HEADPHONE), ds::DS_OK);
  EXPECT_EQ(sys.speaker_config(), ds::DSSPEAKER_HEADPHONE);
  EXPECT_EQ(sys.direct_sound()->SetSpeakerConfig(0), ds::DSERR_INVALIDPARAM);
  EXPECT_EQ(sys.direct_sound()->SetSpeakerConfig(8), ds::DSERR_INVALIDPARAM);
  // This bypasses the interface, so the next read must return the new value and not the headphone
  // setting made through SetSpeakerConfig.
  sys.set_speaker_config(0x00050005);  // the user changed it behind the module's back
  ASSERT_EQ(sys.direct_sound()->GetSpeakerConfig(&config), ds::DS_OK);
  EXPECT_EQ(config, 0x00050005u);
}

}  // namespace
}  // namespace dstest
