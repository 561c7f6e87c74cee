// A module source that climbs out of its folder to the host: refused before it is compiled.
#include "../../../host/k3dhost.h"
