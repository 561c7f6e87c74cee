// IDirectSound3DBuffer: every setter's ranges and non-finite values, the apply flag, the
// values read back, and deferred settings until CommitDeferredSettings.
#include <functional>
#include <limits>

#include "tests/dsound/conformance/conformance.h"

namespace conf {
namespace {

const char* const kTable = "3D buffer";
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// One setter call and the result it must give; known marks the rows where Wine's answer differs.
// Only the result is compared, so a row says nothing about the value then stored.
struct SetCase {
  const char* row;
  std::function<HRESULT(ds::IDirectSound3DBuffer*)> set;
  HRESULT wanted;
  Knowns known = {};
};

// Starts from (9, 9, 9), which no row expects, so a getter that writes nothing is noticed. The
// member pointer lets one body serve position and cone orientation.
std::string vec(ds::IDirectSound3DBuffer* b,
                HRESULT (K3D_STDCALL ds::IDirectSound3DBuffer::*get)(ds::D3DVECTOR*)) {
  ds::D3DVECTOR v{9, 9, 9};
  const HRESULT hr = (b->*get)(&v);
  return hr == ds::DS_OK ? text(v) : text(hr);
}

// The results are not looked at: a getter that fails without writing shows up as -1 in the text.
std::string distances(ds::IDirectSound3DBuffer* b) {
  float lo = -1, hi = -1;
  b->GetMinDistance(&lo);
  b->GetMaxDistance(&hi);
  return text(lo) + ".." + text(hi);
}

}  // namespace

// Runs in three stages: the setters' results on one buffer, then defaults and read-back on a new
// one, then deferred sets on that same second buffer, which still holds the distances set before.
void buffer3d_table() {
  using B = ds::IDirectSound3DBuffer;
  const HRESULT ok = ds::DS_OK, bad = ds::DSERR_INVALIDPARAM;
  const DWORD now = ds::DS3D_IMMEDIATE;
  // Position and velocity take infinity and NaN, but distances refuse NaN and negative values,
  // with infinity allowed as a maximum. Cone angles need inside no greater than outside and
  // outside no greater than 360; outside levels run from -10000 to 0, and an apply value of 2 is
  // neither immediate nor deferred.
  const std::vector<SetCase> cases = {
      {"SetPosition(1, 2, 3)", [&](B* b) { return b->SetPosition(1, 2, 3, now); }, ok},
      {"SetPosition(inf, 0, 0)", [&](B* b) { return b->SetPosition(kInf, 0, 0, now); }, ok},
      {"SetPosition(NaN, 0, 0)", [&](B* b) { return b->SetPosition(kNaN, 0, 0, now); }, ok},
      {"SetPosition, apply 2", [&](B* b) { return b->SetPosition(0, 0, 0, 2); }, bad, wine_takes()},
      {"SetVelocity(1, 0, 0)", [&](B* b) { return b->SetVelocity(1, 0, 0, now); }, ok},
      {"SetVelocity(NaN, 0, 0)", [&](B* b) { return b->SetVelocity(kNaN, 0, 0, now); }, ok},
      {"SetVelocity(0, inf, 0)", [&](B* b) { return b->SetVelocity(0, kInf, 0, now); }, ok},
      {"SetMinDistance(0.5)", [&](B* b) { return b->SetMinDistance(0.5f, now); }, ok},
      {"SetMinDistance(0)", [&](B* b) { return b->SetMinDistance(0, now); }, ok},
      {"SetMinDistance(-1)", [&](B* b) { return b->SetMinDistance(-1, now); }, bad, wine_takes()},
      {"SetMinDistance(NaN)", [&](B* b) { return b->SetMinDistance(kNaN, now); }, bad,
       wine_takes()},
      {"SetMaxDistance(100)", [&](B* b) { return b->SetMaxDistance(100, now); }, ok},
      {"SetMaxDistance(0)", [&](B* b) { return b->SetMaxDistance(0, now); }, ok},
      {"SetMaxDistance(-1)", [&](B* b) { return b->SetMaxDistance(-1, now); }, bad, wine_takes()},
      {"SetMaxDistance(inf)", [&](B* b) { return b->SetMaxDistance(kInf, now); }, ok},
      {"SetMaxDistance(NaN)", [&](B* b) { return b->SetMaxDistance(kNaN, now); }, bad,
       wine_takes()},
      {"SetConeAngles(90, 180)", [&](B* b) { return b->SetConeAngles(90, 180, now); }, ok},
      {"SetConeAngles(0, 360)", [&](B* b) { return b->SetConeAngles(0, 360, now); }, ok},
      {"SetConeAngles(180, 90)", [&](B* b) { return b->SetConeAngles(180, 90, now); }, bad,
       wine_takes()},
      {"SetConeAngles(90, 361)", [&](B* b) { return b->SetConeAngles(90, 361, now); }, bad,
       wine_takes()},
      {"SetConeOrientation(1, 0, 0)", [&](B* b) { return b->SetConeOrientation(1, 0, 0, now); },
       ok},
      {"SetConeOrientation(0, 0, 0)", [&](B* b) { return b->SetConeOrientation(0, 0, 0, now); },
       ok},
      {"SetConeOrientation(NaN, 0, 1)",
       [&](B* b) { return b->SetConeOrientation(kNaN, 0, 1, now); }, ok},
      {"SetConeOutsideVolume(-10000)",
       [&](B* b) { return b->SetConeOutsideVolume(ds::DSBVOLUME_MIN, now); }, ok},
      {"SetConeOutsideVolume(-10001)",
       [&](B* b) { return b->SetConeOutsideVolume(ds::DSBVOLUME_MIN - 1, now); }, bad,
       wine_takes()},
      {"SetConeOutsideVolume(1)", [&](B* b) { return b->SetConeOutsideVolume(1, now); }, bad,
       wine_takes()},
      {"SetMode(head-relative)", [&](B* b) { return b->SetMode(ds::DS3DMODE_HEADRELATIVE, now); },
       ok},
      {"SetMode(disable)", [&](B* b) { return b->SetMode(ds::DS3DMODE_DISABLE, now); }, ok},
      {"SetMode(3)", [&](B* b) { return b->SetMode(3, now); }, bad, wine_takes()},
  };
  auto dev = open_device();
  {
    // Lives only for this block: the cases leave NaN values and a changed mode behind, so the
    // defaults are read from another buffer.
    auto v = make_buffer(*dev);
    for (const SetCase& c : cases)
      check(kTable, c.row, text(c.set(v->b3d)), text(c.wanted), c.known);
  }

  // Read back: the defaults, then what immediate sets leave.
  auto v = make_buffer(*dev);
  B* b = v->b3d;
  check(kTable, "defaults: distances", distances(b), "1..1e+09");
  check(kTable, "defaults: cone orientation", vec(b, &B::GetConeOrientation), "(0, 0, 1)",
        wine_takes("(0, 0, 0)", "Wine's cone orientation starts at zero"));
  {
    // Zeros, so that 360, 360 can only come from the call.
    DWORD in = 0, out = 0;
    b->GetConeAngles(&in, &out);
    check(kTable, "defaults: cone angles", text(in) + ", " + text(out), "360, 360");
  }
  b->SetPosition(1, 2, 3, now);
  b->SetMinDistance(2, now);
  b->SetMaxDistance(50, now);
  b->SetMinDistance(-5, now);  // refused: leaves 2
  check(kTable, "GetPosition after SetPosition(1, 2, 3)", vec(b, &B::GetPosition), "(1, 2, 3)");
  // On Wine the -5 is taken, so its minimum is -5 here and again in the last row.
  check(kTable, "distances after 2, 50 and a refused -5", distances(b), "2..50",
        wine_takes("-5..50"));
  // Wine is passed over here, as the crash would end the whole run.
  if (target() == Target::Wine) {
    not_made(kTable, "GetPosition(null)", "Wine's getters write through it and crash");
  } else {
    check(kTable, "GetPosition(null)", text(b->GetPosition(nullptr)), text(bad));
  }
  if (target() == Target::Wine) {
    not_made(kTable, "GetConeAngles(inside, null)", "Wine's getters write through it and crash");
  } else {
    // The 7 must survive: a call refused for its null pointer leaves the other output alone too.
    DWORD in = 7;
    check(kTable, "GetConeAngles(inside, null)",
          text(b->GetConeAngles(&in, nullptr)) + " " + text(in), text(bad) + " 7");
  }

  // Deferred: the getters tell the value last set, held or not; nothing is heard before the
  // commit (the renderer's business, not observable here).
  b->SetPosition(4, 5, 6, ds::DS3D_DEFERRED);
  check(kTable, "GetPosition after a deferred SetPosition(4, 5, 6)", vec(b, &B::GetPosition),
        "(4, 5, 6)");
  b->SetMaxDistance(80, ds::DS3D_DEFERRED);
  b->SetMaxDistance(70, now);  // an immediate set replaces the held one
  // The commit is made on the listener but covers the buffers as well; it must not bring back the
  // 80 replaced by 70.
  dev->listener()->CommitDeferredSettings();
  // The minimum of 2 is left from the read-back sets above; the position is the deferred one and
  // the maximum the immediate 70.
  check(kTable, "committed: deferred position, immediate max over a deferred one",
        vec(b, &B::GetPosition) + " " + distances(b), "(4, 5, 6) 2..70",
        wine_takes("(4, 5, 6) -5..70"));
}

}  // namespace conf
