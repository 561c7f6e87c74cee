// What the scripted DirectSound's COM objects share: their names in the log, and reference
// counting that logs and never goes below zero.
#pragma once

#include <string>

#include "dsound/scripted/core.h"

namespace scripted::detail {

inline const std::string kDsName = "ds";
inline const std::string kPrimaryName = "primary";
inline const std::string kListenerName = "listener";

// An AddRef or Release: logged with the new count; counts never go below zero. `host`: the
// object is one of the host's, whose touches are counted. `rec`: the buffer that falls silent
// when its last interface goes.
U32 add_ref(Core& core, int& refs, Kind kind, int id, const std::string& name, bool host);
U32 release(Core& core, int& refs, Kind kind, int id, const std::string& name, bool host,
            BufRec* rec = nullptr);

}  // namespace scripted::detail
