// IDirectSound: CreateSoundBuffer with each format and flag the module uses and what is
// refused, the speaker configuration, Duplicate.
#include <functional>

#include "tests/dsound/conformance/conformance.h"

namespace conf {
namespace {

const char* const kTable = "device";

// Each case starts from a descriptor that is accepted as it stands and changes what its row names,
// so a refusal can be put down to that change.
struct CreateCase {
  const char* row;
  // Gets both structures by reference. Assigning a whole new format to f keeps its address, so the
  // descriptor's pointer to it stays good.
  std::function<void(ds::DSBUFFERDESC&, ds::WAVEFORMATEX&)> edit;
  HRESULT wanted;
  Knowns known = {};
};

}  // namespace

void device_table() {
  // Limits are tried in pairs, the last good value and the first bad one: 100 and 99 Hz, 100000
  // and 100001 Hz, 4 and 3 bytes. 8193 bytes fail because 16-bit mono frames take 2 bytes and one
  // would be left over. The block align of 4 is wrong for the same reason: this format's is 2.
  const std::vector<CreateCase> cases = {
      {"create 3D mono 16-bit 22050 Hz", [](auto&, auto&) {}, ds::DS_OK},
      {"create 3D mono 8-bit", [](auto&, auto& f) { f = pcm(1, 8, 22050); }, ds::DS_OK},
      {"create 3D at 100 Hz", [](auto&, auto& f) { f = pcm(1, 16, 100); }, ds::DS_OK},
      {"create 3D at 100000 Hz", [](auto&, auto& f) { f = pcm(1, 16, 100000); }, ds::DS_OK},
      {"create 3D, algorithm default",
       [](auto& d, auto&) { d.guid3DAlgorithm = ds::DS3DALG_DEFAULT; }, ds::DS_OK},
      {"create 3D, algorithm light HRTF",
       [](auto& d, auto&) { d.guid3DAlgorithm = ds::DS3DALG_HRTF_LIGHT; }, ds::DS_OK},
      {"create 3D, algorithm full HRTF",
       [](auto& d, auto&) { d.guid3DAlgorithm = ds::DS3DALG_HRTF_FULL; }, ds::DS_OK},
      {"create plain stereo 16-bit",
       [](auto& d, auto& f) {
         // All three changes are needed together. Stereo is refused for a 3D buffer, so the 3D
         // flag has to go, and a plain buffer may not name an algorithm, so that returns to the
         // default.
         d.dwFlags = kPlainFlags;
         d.guid3DAlgorithm = ds::DS3DALG_DEFAULT;
         f = pcm(2, 16, 44100);
       },
       ds::DS_OK,
       {{Target::OpenAL, "DSERR_INVALIDPARAM", "plays mono buffers only, all the module makes"}}},
      {"create 4 bytes", [](auto& d, auto&) { d.dwBufferBytes = 4; }, ds::DS_OK},
      {"create 16 MiB + 4 bytes", [](auto& d, auto&) { d.dwBufferBytes = (1u << 24) + 4; },
       ds::DS_OK},
      {"create 8193 bytes of 16-bit frames", [](auto& d, auto&) { d.dwBufferBytes = 8193; },
       ds::DSERR_INVALIDPARAM, wine_takes("DS_OK", "Wine takes a size of part frames")},
      {"create, descriptor size 20 (no algorithm), plain",
       [](auto& d, auto&) {
         // At this size the descriptor ends before its algorithm field, so the one filled in below
         // does not count. With the full size the same plain flags are refused for it, as the
         // table's last case shows.
         d.dwSize = 20;
         d.dwFlags = kPlainFlags;
       },
       ds::DS_OK},
      {"create, descriptor size 44", [](auto& d, auto&) { d.dwSize = 44; }, ds::DSERR_INVALIDPARAM},
      {"create, reserved set", [](auto& d, auto&) { d.dwReserved = 1; }, ds::DSERR_INVALIDPARAM,
       wine_takes()},
      {"create 3D with CTRLPAN", [](auto& d, auto&) { d.dwFlags |= ds::DSBCAPS_CTRLPAN; },
       ds::DSERR_INVALIDPARAM, wine_takes()},
      {"create 3 bytes", [](auto& d, auto&) { d.dwBufferBytes = 3; }, ds::DSERR_INVALIDPARAM},
      {"create 0x10000000 bytes", [](auto& d, auto&) { d.dwBufferBytes = 0x10000000; },
       ds::DSERR_INVALIDPARAM},
      {"create 3D stereo", [](auto&, auto& f) { f = pcm(2, 16, 22050); }, ds::DSERR_INVALIDPARAM,
       wine_takes("DS_OK", "Wine checks no format field but the block size")},
      {"create 24-bit", [](auto&, auto& f) { f = pcm(1, 24, 22050); }, ds::DSERR_INVALIDPARAM,
       wine_takes("DS_OK", "Wine checks no format field but the block size")},
      {"create at 99 Hz", [](auto&, auto& f) { f = pcm(1, 16, 99); }, ds::DSERR_INVALIDPARAM,
       wine_takes("DS_OK", "Wine checks no format field but the block size")},
      {"create at 100001 Hz", [](auto&, auto& f) { f = pcm(1, 16, 100001); },
       ds::DSERR_INVALIDPARAM,
       wine_takes("DS_OK", "Wine checks no format field but the block size")},
      {"create, block align wrong", [](auto&, auto& f) { f.nBlockAlign = 4; },
       ds::DSERR_INVALIDPARAM},
      {"create, bytes a second wrong", [](auto&, auto& f) { f.nAvgBytesPerSec = 1; },
       ds::DSERR_INVALIDPARAM,
       wine_takes("DS_OK", "Wine checks no format field but the block size")},
      {"create, format tag 3", [](auto&, auto& f) { f.wFormatTag = 3; }, ds::DSERR_INVALIDPARAM,
       wine_takes("DS_OK", "Wine checks no format field but the block size")},
      {"create, no format", [](auto& d, auto&) { d.lpwfxFormat = nullptr; },
       ds::DSERR_INVALIDPARAM},
      {"create, descriptor size 0", [](auto& d, auto&) { d.dwSize = 0; }, ds::DSERR_INVALIDPARAM},
      {"create, unknown algorithm",
       [](auto& d, auto&) { d.guid3DAlgorithm = ds::IID_IDirectSound; }, ds::DSERR_INVALIDPARAM,
       wine_takes("DS_OK", "Wine checks no format field but the block size")},
      {"create plain with an algorithm", [](auto& d, auto&) { d.dwFlags = kPlainFlags; },
       ds::DSERR_INVALIDPARAM,
       wine_takes("DS_OK", "Wine checks no format field but the block size")},
  };

  // Opened before any buffer is made, so that it is destroyed after them when the function
  // returns.
  auto dev = open_device();
  for (const CreateCase& c : cases) {
    // Format and descriptor are built anew on each pass; otherwise one row's edit would carry over
    // into the next.
    ds::WAVEFORMATEX f = pcm(1, 16, 22050);
    ds::DSBUFFERDESC d = ds::buffer_desc(kVoiceFlags, 8192, &f, ds::DS3DALG_NO_VIRTUALIZATION);
    c.edit(d, f);
    check(kTable, c.row, text(create(*dev, &d)), text(c.wanted), c.known);
  }
  // Stands outside the table because an edit can change a descriptor but not take it away.
  check(kTable, "create, no descriptor", text(create(*dev, nullptr)), text(ds::DSERR_INVALIDPARAM));
  {
    ds::WAVEFORMATEX f = pcm(1, 16, 22050);
    ds::DSBUFFERDESC d = ds::buffer_desc(kVoiceFlags, 8192, &f, ds::DS3DALG_NO_VIRTUALIZATION);
    // Calls DirectSound directly, as create would supply an out pointer of its own.
    check(kTable, "create, no out pointer",
          text(dev->direct_sound()->CreateSoundBuffer(&d, nullptr, nullptr)),
          text(ds::DSERR_INVALIDPARAM));
  }

  // A plain buffer has no 3D interface.
  {
    // The default algorithm is named because make_buffer's own default is refused for a buffer
    // without 3D.
    auto b = make_buffer(*dev, kPlainFlags, 8192, pcm(1, 16, 22050), ds::DS3DALG_DEFAULT);
    void* p = nullptr;
    // If the buffer could not be made, the row shows the creation's error and nothing is called
    // through the null pointer.
    const HRESULT hr =
        b->buffer ? b->buffer->QueryInterface(ds::IID_IDirectSound3DBuffer, &p) : b->created;
    // The query is expected to fail, but a target that does hand out the interface has added a
    // reference that must be given back.
    if (p) static_cast<ds::IUnknown*>(p)->Release();
    check(kTable, "plain buffer: 3D interface", text(hr), text(ds::E_NOINTERFACE));
  }

  // Speaker configuration: any layout from headphones to 7.1, with a geometry byte.
  ds::IDirectSound* dsound = dev->direct_sound();
  check(kTable, "GetSpeakerConfig(null)", text(dsound->GetSpeakerConfig(nullptr)),
        text(ds::DSERR_INVALIDPARAM));
  // The layout is in the low byte and runs from 1 to 7, so 0 and 8 lie just outside it. The last
  // row takes a valid layout, 4 for stereo, and sets a bit above the geometry byte, so only that
  // bit can be the cause of refusal.
  const struct {
    const char* row;
    DWORD config;
    HRESULT wanted;
  } speakers[] = {
      {"SetSpeakerConfig(stereo, wide)", ds::DSSPEAKER_STEREO_WIDE, ds::DS_OK},
      {"SetSpeakerConfig(7.1)", ds::DSSPEAKER_7POINT1, ds::DS_OK},
      {"SetSpeakerConfig(headphones)", ds::DSSPEAKER_HEADPHONE, ds::DS_OK},
      {"SetSpeakerConfig(0)", 0, ds::DSERR_INVALIDPARAM},
      {"SetSpeakerConfig(8)", 8, ds::DSERR_INVALIDPARAM},
      {"SetSpeakerConfig(stereo, bits 24-31 set)", 0x01000004, ds::DSERR_INVALIDPARAM},
  };
  for (const auto& s : speakers) {
    // The known answer is attached to every row. For the layouts that are accepted anyway it
    // changes no expectation, only the note printed beside the answer on Wine.
    check(kTable, s.row, text(dsound->SetSpeakerConfig(s.config)), text(s.wanted),
          wine_takes("DS_OK", "Wine stores any speaker word"));
  }
  DWORD config = 0;
  // Set again rather than left to the rows above: a target that stores any word still holds the
  // last bad one at this point.
  dsound->SetSpeakerConfig(ds::DSSPEAKER_STEREO_WIDE);
  const HRESULT got = dsound->GetSpeakerConfig(&config);
  // Code and value are joined into one answer, so a failed read cannot pass on the strength of
  // either alone.
  check(kTable, "GetSpeakerConfig after setting stereo, wide", text(got) + " " + text(config),
        text(ds::DS_OK) + " " + text(ds::DSSPEAKER_STEREO_WIDE));

  // Duplicate: a second buffer over the same memory.
  {
    auto b = make_buffer(*dev);
    ds::IDirectSoundBuffer* dup = nullptr;
    const HRESULT hr = dsound->DuplicateSoundBuffer(b->buffer, &dup);
    // The duplicate is a separate object with its own reference; it is released here, while b goes
    // at the end of the block. A refusal leaves it null.
    if (dup) dup->Release();
    check(kTable, "DuplicateSoundBuffer(3D buffer)", text(hr), text(ds::DS_OK),
          {{Target::Scripted, text(ds::DSERR_UNSUPPORTED), "the module never duplicates"},
           {Target::OpenAL, text(ds::DSERR_UNSUPPORTED), "the module never duplicates"}});
  }
}

}  // namespace conf
