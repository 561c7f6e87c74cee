// IDirectSoundBuffer: frequency, volume, pan, Lock/Unlock, cursors, Play/Stop and a lost
// buffer.
#include <functional>

#include "tests/dsound/conformance/conformance.h"

namespace conf {
namespace {

const char* const kTable = "buffer";
// Taken to be the size make_buffer gives: the rows at and beyond the end depend on it.
constexpr DWORD kBytes = 8192;

// Answers the result and, on success, the sizes of the two regions, as in 100+200. A granted lock
// is released at once, so the next row finds the buffer unlocked. Without second, null goes in for
// the second region and n2 stays 0.
std::string lock_answer(ds::IDirectSoundBuffer* b, DWORD offset, DWORD bytes, DWORD flags,
                        bool second = true) {
  void *p1 = nullptr, *p2 = nullptr;
  DWORD n1 = 0, n2 = 0;
  const HRESULT hr =
      b->Lock(offset, bytes, &p1, &n1, second ? &p2 : nullptr, second ? &n2 : nullptr, flags);
  std::string s = text(hr);
  if (hr == ds::DS_OK) {
    s += " " + text(n1) + "+" + text(n2);
    b->Unlock(p1, n1, p2, n2);
  }
  return s;
}

// Must build the same text as a successful lock_answer, since the rows compare strings.
std::string ok_with(DWORD n1, DWORD n2) {
  return text(ds::DS_OK) + " " + text(n1) + "+" + text(n2);
}

std::string status(ds::IDirectSoundBuffer* b) {
  DWORD s = 0;
  const HRESULT hr = b->GetStatus(&s);
  return hr == ds::DS_OK ? "status " + text(s) : text(hr);
}

std::string cursors(ds::IDirectSoundBuffer* b) {
  // Starting at 1 keeps a call that writes nothing from passing for cursors at 0, 0.
  DWORD play = 1, write = 1;
  const HRESULT hr = b->GetCurrentPosition(&play, &write);
  return hr == ds::DS_OK ? text(play) + ", " + text(write) : text(hr);
}

}  // namespace

// The frequency, volume, lock and play rows share one buffer and run in order, since later ones
// read what earlier ones left: the last rate, the last volume, the play position.
void buffer_table() {
  auto dev = open_device();
  auto v = make_buffer(*dev);
  ds::IDirectSoundBuffer* b = v->buffer;
  const std::string invalid = text(ds::DSERR_INVALIDPARAM), ok = text(ds::DS_OK);

  // 0 comes last because the GetFrequency row below expects it to have brought back the format's
  // 22050 after 44100 and the refused rates.
  const struct {
    DWORD hz;
    HRESULT wanted;
  } frequencies[] = {{100, ds::DS_OK},
                     {100000, ds::DS_OK},
                     {44100, ds::DS_OK},
                     {99, ds::DSERR_INVALIDPARAM},
                     {100001, ds::DSERR_INVALIDPARAM},
                     {0, ds::DS_OK}};
  for (const auto& f : frequencies) {
    // Wine takes DirectX 9's upper limit, 200000 Hz.
    check(kTable, "SetFrequency(" + text(f.hz) + ")", text(b->SetFrequency(f.hz)), text(f.wanted),
          f.hz == 100001 ? wine_takes() : Knowns{});
  }
  DWORD hz = 0;
  b->GetFrequency(&hz);
  check(kTable, "GetFrequency after SetFrequency(0): the format's rate", text(hz), "22050");

  // -2007 is the last value in range, and the two refused after it must not disturb it: the
  // GetVolume row reads it back.
  const LONG volumes[] = {ds::DSBVOLUME_MIN, ds::DSBVOLUME_MAX, -2007, ds::DSBVOLUME_MIN - 1,
                          ds::DSBVOLUME_MAX + 1};
  for (LONG vol : volumes) {
    const bool in = vol >= ds::DSBVOLUME_MIN && vol <= ds::DSBVOLUME_MAX;
    check(kTable, "SetVolume(" + std::to_string(vol) + ")", text(b->SetVolume(vol)),
          in ? ok : invalid);
  }
  LONG vol = 0;
  b->GetVolume(&vol);
  check(kTable, "GetVolume after SetVolume(-2007) and refused ones", std::to_string(vol), "-2007");
  check(kTable, "GetVolume(null)", text(b->GetVolume(nullptr)), invalid);

  {
    // Only volume and frequency control are taken away; the SetPan row relies on kVoiceFlags not
    // offering CTRLPAN.
    auto plain =
        make_buffer(*dev, kVoiceFlags & ~(ds::DSBCAPS_CTRLVOLUME | ds::DSBCAPS_CTRLFREQUENCY));
    const std::string unavailable = text(ds::DSERR_CONTROLUNAVAIL);
    check(kTable, "SetVolume without CTRLVOLUME", text(plain->buffer->SetVolume(-100)),
          unavailable);
    check(kTable, "SetFrequency without CTRLFREQUENCY", text(plain->buffer->SetFrequency(11025)),
          unavailable);
    check(kTable, "SetPan without CTRLPAN", text(plain->buffer->SetPan(0)), unavailable);
  }

  // Lock: offsets and sizes within the buffer, wrap-around into a second region.
  const struct {
    const char* row;
    // With 8192 bytes, offset 8092 and 300 bytes give 100 up to the end and 200 from the start;
    // without a second pointer only the first 100 are granted. ENTIREBUFFER ignores the 10 bytes
    // asked for and covers everything from offset 100 round: 8092 and 100.
    DWORD offset, bytes, flags;
    bool second;
    std::string wanted;
    Knowns known = {};
  } locks[] = {
      {"Lock whole buffer", 0, kBytes, 0, true, ok_with(kBytes, 0)},
      {"Lock across the end", kBytes - 100, 300, 0, true, ok_with(100, 200)},
      {"Lock across the end, no second pointer", kBytes - 100, 300, 0, false, ok_with(100, 0)},
      {"Lock ENTIREBUFFER", 100, 10, ds::DSBLOCK_ENTIREBUFFER, true, ok_with(kBytes - 100, 100)},
      {"Lock FROMWRITECURSOR, stopped", 4000, 100, ds::DSBLOCK_FROMWRITECURSOR, true,
       ok_with(100, 0)},
      {"Lock at the size", kBytes, 10, 0, true, invalid},
      {"Lock 0 bytes", 0, 0, 0, true, invalid,
       wine_takes(ok_with(0, 0), "Wine grants an empty lock")},
      {"Lock more than the size", 0, kBytes + 2, 0, true, invalid},
      {"Lock, unknown flag 0x4", 0, 100, 0x4, true, ok_with(100, 0)},
  };
  for (const auto& l : locks) {
    check(kTable, l.row, lock_answer(b, l.offset, l.bytes, l.flags, l.second), l.wanted, l.known);
  }
  // A crash would end the run and lose the remaining rows, so on Wine the call is left out.
  if (target() == Target::Wine) {
    not_made(kTable, "Lock, no first pointer", "Wine's Lock writes through it and crashes");
  } else {
    DWORD n1 = 0;
    check(kTable, "Lock, no first pointer",
          text(b->Lock(0, 100, nullptr, &n1, nullptr, nullptr, 0)), invalid);
  }

  // Cursors and play state.
  check(kTable, "GetCurrentPosition, new buffer", cursors(b), "0, 0");
  check(kTable, "GetStatus, new buffer", status(b), "status 0");
  check(kTable, "GetStatus(null)", text(b->GetStatus(nullptr)), invalid);
  check(kTable, "GetCurrentPosition(null, null)", text(b->GetCurrentPosition(nullptr, nullptr)),
        ok);
  check(kTable, "SetCurrentPosition(size)", text(b->SetCurrentPosition(kBytes)), invalid,
        wine_takes(ok, "Wine takes a position past the end"));
  // Brings every target to the same position after the row above, which Wine accepts.
  check(kTable, "SetCurrentPosition(4000)", text(b->SetCurrentPosition(4000)), ok);
  check(kTable, "GetCurrentPosition, stopped at 4000", cursors(b), "4000, 4000");
  check(kTable, "Play(looping)", text(b->Play(0, 0, ds::DSBPLAY_LOOPING)), ok);
  check(kTable, "GetStatus, playing looped", status(b),
        "status " + text(ds::DSBSTATUS_PLAYING | ds::DSBSTATUS_LOOPING));
  // Playing again without the looping flag drops looping and does not stop the buffer. It now ends
  // by itself, so the status must be asked before the end is reached.
  check(kTable, "Play(0) while playing", text(b->Play(0, 0, 0)), ok);
  check(kTable, "GetStatus, played again once", status(b), "status " + text(ds::DSBSTATUS_PLAYING));
  check(kTable, "Stop", text(b->Stop()), ok);
  check(kTable, "GetStatus, stopped", status(b), "status 0");
  check(kTable, "Stop, stopped", text(b->Stop()), ok);

  // A lost buffer refuses work until restored, and says so in its status.
  auto lost = make_buffer(*dev);
  ds::IDirectSoundBuffer* l = lost->buffer;
  const struct {
    const char* row;
    // A function rather than a ready answer, because the calls must wait for the loop below, after
    // the buffer has been lost.
    std::function<std::string()> ask;
    std::string wanted;
  } losses[] = {
      {"lost: GetStatus", [&] { return status(l); }, "status " + text(ds::DSBSTATUS_BUFFERLOST)},
      {"lost: Play", [&] { return text(l->Play(0, 0, 0)); }, text(ds::DSERR_BUFFERLOST)},
      {"lost: Lock", [&] { return lock_answer(l, 0, 100, 0); }, text(ds::DSERR_BUFFERLOST)},
      {"lost: Restore", [&] { return text(l->Restore()); }, ok},
      {"lost: Play after Restore", [&] { return text(l->Play(0, 0, 0)); }, ok},
  };
  // The buffer is lost once, for all rows: Play is refused until the Restore row, then accepted,
  // the sequence retry_lost in sample/voice.h depends on.
  const bool made_lost = dev->lose(l);
  for (const auto& c : losses) {
    if (made_lost)
      check(kTable, c.row, c.ask(), c.wanted);
    else
      not_made(kTable, c.row, "this DirectSound cannot lose a buffer on request");
  }
}

}  // namespace conf
