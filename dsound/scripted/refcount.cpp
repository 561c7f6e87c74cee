// AddRef and Release of every scripted object, logged.
#include "dsound/scripted/com.h"

namespace scripted::detail {

// An AddRef or Release: logged with the new count; counts never go below zero.
U32 add_ref(Core& core, int& refs, Kind kind, int id, const std::string& name, bool host) {
  const std::uint64_t t = core.read_clock();
  std::unique_lock lk(core.mu);
  const std::uint64_t now = core.observe(t);
  if (host) ++core.host_touches;
  std::string line = name + ".AddRef()";
  if (refs <= 0) {
    core.errors.push_back("AddRef on a released interface: " + name);
    line += " -> released";
  } else {
    ++refs;
    line += " -> " + std::to_string(refs);
  }
  core.record_call(Call{kind, id, name, "AddRef", "", refs, now, std::move(line)});
  return static_cast<U32>(refs);
}

U32 release(Core& core, int& refs, Kind kind, int id, const std::string& name, bool host,
            BufRec* rec) {
  const std::uint64_t t = core.read_clock();
  std::unique_lock lk(core.mu);
  const std::uint64_t now = core.observe(t);
  if (host) ++core.host_touches;
  std::string line = name + ".Release()";
  if (refs <= 0) {
    core.over_releases.push_back(name + ".Release() with no reference left");
    core.errors.push_back("over-release: " + name);
    line += " -> over-release";
  } else {
    --refs;
    line += " -> " + std::to_string(refs);
    // The buffer object goes away with its last interface: it falls silent.
    if (rec && rec->refs == 0 && rec->refs3d == 0) {
      rec->rebase(now);
      rec->playing = false;
    }
  }
  core.record_call(Call{kind, id, name, "Release", "", refs, now, std::move(line)});
  return static_cast<U32>(refs);
}

}  // namespace scripted::detail
