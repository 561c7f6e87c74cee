// A module source that reaches for a DirectSound stand-in: must not compile.
#include "dsound/scripted/scripted_ds.h"
