// A module source that includes only the module's folders: compiles, so the refusals of the
// others are about where they reach, not about how the probes are built.
#include "entry/k3d_api.h"
#include "platform/host_lock.h"
#include "sample/voice.h"
