// IDirectSound3DListener: the factors' ranges, orientation, non-finite values, read back,
// deferred settings and CommitDeferredSettings, the listener through QueryInterface.
#include <functional>
#include <limits>

#include "tests/dsound/conformance/conformance.h"

namespace conf {
namespace {

// Runs two passes against whatever device open_device() supplies for the current target. The first
// walks a table of single setter calls on one device and looks only at the returned codes. The
// second opens a fresh device, puts known values in and follows them through getters, deferred
// calls and commits, so there the order of the calls matters. Results reach check() as text, which
// lets a value and an error code share one column, and rows where Wine answers differently carry
// that answer along.
const char* const kTable = "listener";
// NaN compares false with everything, so a range test written as "below 0 or above 10" would let
// it through; the three factors therefore have a NaN row apiece.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct SetCase {
  const char* row;
  std::function<HRESULT(ds::IDirectSound3DListener*)> set;
  HRESULT wanted;
  // Stays empty for a row where no target is known to differ.
  Knowns known = {};
};

// Takes a pointer to the getter so that one helper serves both the distance and the rolloff
// factor. A failed call yields the error's text in place of a number, so the row shows why it
// failed.
std::string factor(ds::IDirectSound3DListener* l,
                   HRESULT (K3D_STDCALL ds::IDirectSound3DListener::*get)(float*)) {
  // None of the rows expects -1, so a getter that returns DS_OK without writing is caught.
  float f = -1;
  const HRESULT hr = (l->*get)(&f);
  return hr == ds::DS_OK ? text(f) : text(hr);
}

std::string orientation(ds::IDirectSound3DListener* l) {
  ds::D3DVECTOR front{}, top{};
  const HRESULT hr = l->GetOrientation(&front, &top);
  return hr == ds::DS_OK ? text(front) + " " + text(top) : text(hr);
}

}  // namespace

void listener_table() {
  using L = ds::IDirectSound3DListener;
  const HRESULT ok = ds::DS_OK, bad = ds::DSERR_INVALIDPARAM;
  const DWORD now = ds::DS3D_IMMEDIATE;
  // The limits are probed from both sides: Doppler takes 0 and 10 but refuses -0.5 and 10.5.
  // Vectors are looser than factors: a zero front, parallel axes, NaN and infinity are all
  // expected to pass.
  const std::vector<SetCase> cases = {
      {"SetDistanceFactor(0.5)", [&](L* l) { return l->SetDistanceFactor(0.5f, now); }, ok},
      {"SetDistanceFactor(0)", [&](L* l) { return l->SetDistanceFactor(0, now); }, bad,
       wine_takes()},
      {"SetDistanceFactor(-1)", [&](L* l) { return l->SetDistanceFactor(-1, now); }, bad,
       wine_takes()},
      {"SetDistanceFactor(inf)", [&](L* l) { return l->SetDistanceFactor(kInf, now); }, bad,
       wine_takes()},
      {"SetDistanceFactor(NaN)", [&](L* l) { return l->SetDistanceFactor(kNaN, now); }, bad,
       wine_takes()},
      {"SetDopplerFactor(0)", [&](L* l) { return l->SetDopplerFactor(0, now); }, ok},
      {"SetDopplerFactor(10)", [&](L* l) { return l->SetDopplerFactor(10, now); }, ok},
      {"SetDopplerFactor(10.5)", [&](L* l) { return l->SetDopplerFactor(10.5f, now); }, bad,
       wine_takes()},
      {"SetDopplerFactor(-0.5)", [&](L* l) { return l->SetDopplerFactor(-0.5f, now); }, bad,
       wine_takes()},
      {"SetDopplerFactor(NaN)", [&](L* l) { return l->SetDopplerFactor(kNaN, now); }, bad,
       wine_takes()},
      {"SetRolloffFactor(0)", [&](L* l) { return l->SetRolloffFactor(0, now); }, ok},
      {"SetRolloffFactor(10)", [&](L* l) { return l->SetRolloffFactor(10, now); }, ok},
      {"SetRolloffFactor(11)", [&](L* l) { return l->SetRolloffFactor(11, now); }, bad,
       wine_takes()},
      {"SetRolloffFactor(-1)", [&](L* l) { return l->SetRolloffFactor(-1, now); }, bad,
       wine_takes()},
      {"SetRolloffFactor(NaN)", [&](L* l) { return l->SetRolloffFactor(kNaN, now); }, bad,
       wine_takes()},
      {"SetOrientation(front +x, top +y)",
       [&](L* l) { return l->SetOrientation(1, 0, 0, 0, 1, 0, now); }, ok},
      {"SetOrientation(front and top parallel)",
       [&](L* l) { return l->SetOrientation(0, 0, 1, 0, 0, 2, now); }, ok},
      {"SetOrientation(front zero)", [&](L* l) { return l->SetOrientation(0, 0, 0, 0, 1, 0, now); },
       ok},
      {"SetOrientation(NaN front)",
       [&](L* l) { return l->SetOrientation(kNaN, 0, 1, 0, 1, 0, now); }, ok},
      {"SetPosition(inf, 0, 0)", [&](L* l) { return l->SetPosition(kInf, 0, 0, now); }, ok},
      {"SetVelocity(NaN, 0, 0)", [&](L* l) { return l->SetVelocity(kNaN, 0, 0, now); }, ok},
      {"SetPosition, apply 2", [&](L* l) { return l->SetPosition(0, 0, 0, 2); }, bad, wine_takes()},
  };
  {
    // One device serves the whole table, so settings pile up from row to row; a row may test a
    // returned code here but not a value left behind. The block closes this device before the next
    // one opens.
    auto dev = open_device();
    for (const SetCase& c : cases) {
      check(kTable, c.row, text(c.set(dev->listener())), text(c.wanted), c.known);
    }
  }

  // A fresh device, free of the NaN and infinity the table left in the listener. The pointer from
  // listener() is borrowed and lasts as long as dev.
  auto dev = open_device();
  L* l = dev->listener();
  l->SetOrientation(0, 0, 1, 0, 1, 0, now);
  l->SetPosition(0, 0, 0, now);
  l->SetDistanceFactor(1, now);
  l->SetRolloffFactor(1, now);
  check(kTable, "orientation after front +z, top +y", orientation(l), "(0, 0, 1) (0, 1, 0)");
  l->SetRolloffFactor(2, now);
  l->SetRolloffFactor(-2, now);  // refused: leaves 2
  check(kTable, "rolloff after 2 and a refused -2", factor(l, &L::GetRolloffFactor), "2",
        wine_takes("-2"));
  // The row names must match those in the other branch, so that a row has the same name on every
  // target.
  if (target() == Target::Wine) {
    for (const char* row : {"GetRolloffFactor(null)", "GetOrientation(null)"})
      not_made(kTable, row, "Wine's getters write through it and crash");
  } else {
    check(kTable, "GetRolloffFactor(null)", text(l->GetRolloffFactor(nullptr)), text(bad));
    check(kTable, "GetOrientation(null)", text(l->GetOrientation(nullptr, nullptr)), text(bad));
  }

  // Read before any commit: the getter is expected to give the deferred 0.25 already, not the 1
  // set above.
  l->SetDistanceFactor(0.25f, ds::DS3D_DEFERRED);
  check(kTable, "GetDistanceFactor after a deferred 0.25", factor(l, &L::GetDistanceFactor),
        "0.25");
  // The immediate 4 must cancel the waiting 3. If the 3 were still held, the commit would bring it
  // back and the row below would read "0.25 3".
  l->SetRolloffFactor(3, ds::DS3D_DEFERRED);
  l->SetRolloffFactor(4, now);
  check(kTable, "CommitDeferredSettings", text(l->CommitDeferredSettings()), text(ok));
  check(kTable, "committed: distance factor, immediate rolloff over a deferred one",
        factor(l, &L::GetDistanceFactor) + " " + factor(l, &L::GetRolloffFactor), "0.25 4");
  // The commit above has emptied what was held, and a commit with nothing to apply must still
  // succeed.
  check(kTable, "CommitDeferredSettings, nothing held", text(l->CommitDeferredSettings()),
        text(ok));

  void* again = nullptr;
  check(kTable, "listener: QueryInterface(IID_IDirectSound3DListener)",
        text(l->QueryInterface(ds::IID_IDirectSound3DListener, &again)), text(ok));
  // Gives back the reference QueryInterface added; the device releases its own separately.
  if (again) static_cast<ds::IUnknown*>(again)->Release();
}

}  // namespace conf
