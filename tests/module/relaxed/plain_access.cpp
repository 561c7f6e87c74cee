// Compiled by the test once for each CASE: case 0 (through rd and wr) must build, and every
// other, a plain access to a field that threads share, must not.
#include "provider/provider_state.h"

void probe(ProviderState& p, Sample3D& s) {
#if CASE == 0
  wr(s.status, rd(s.status) + 1);
  wr(p.active, !rd(p.active));
  wr(s.position, rd(s.position));
  wr(p.listener_3d, rd(p.listener_3d));
#elif CASE == 1
  const U32 status = s.status;
  (void)status;
#elif CASE == 2
  s.status = 1;
#elif CASE == 3
  if (p.active) return;
#elif CASE == 4
  s.position = Vec3{0, 0, 0};
#elif CASE == 5
  const float x = s.position.x;
  (void)x;
#elif CASE == 6
  p.listener_3d->Release();
#elif CASE == 7
  s.busy += 1;
#elif CASE == 8
  const VoiceBuffer* v = s.voice;
  (void)v;
#endif
}
