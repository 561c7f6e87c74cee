// A module source that reaches for the host's own header: must not compile.
#include "host/k3dhost.h"
