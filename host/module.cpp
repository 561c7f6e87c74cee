// Loading and unloading a provider module.
#include <string>

#include "host/internal.h"
#include "host/module_file.h"

using namespace khost_internal;

namespace {
using PlgMainFn = U32(K3D_STDCALL*)(U32 provider, U32 up);
}  // namespace

struct KHostModule {
  void* file;
  PlgMainFn main;
  HPROVIDER provider;
};

KHostModule* khost_load_module(const char* path) {
  const std::string shown = path ? path : "(null)";
  if (!path) {
    set_error_text("khost_load_module: no path given");
    return nullptr;
  }
  if (!started()) {
    set_error_text("cannot load module " + shown + ": the host is not started");
    return nullptr;
  }
  std::string why;
  void* file = module_file_open(path, &why);
  if (!file) {
    set_error_text("cannot load module " + shown + ": " + why);
    return nullptr;
  }
  const auto main = reinterpret_cast<PlgMainFn>(module_file_entry(file, &why));
  if (!main) {
    module_file_close(file);
    set_error_text("module " + shown + " has no PLG_Main: " + why);
    return nullptr;
  }
  // The host's own handle for the file; the module's calls are what the log is for.
  const HPROVIDER provider = broker_alloc_handle();
  khost_clear_error();
  if (main(provider, 1) == 0) {
    const std::string said = khost_last_error();
    // Whatever it registered before giving up would point into a file about to go away.
    broker_remove_provider(provider);
    module_file_close(file);
    set_error_text("PLG_Main of module " + shown + " failed" + (said.empty() ? "" : ": " + said));
    return nullptr;
  }
  return new KHostModule{file, main, provider};
}

void khost_unload_module(KHostModule* module) {
  if (!module) return;
  module->main(module->provider, 0);
  // Tables the module left behind must not outlive its code. Its own unregister calls are in
  // the log.
  broker_remove_provider(module->provider);
  module_file_close(module->file);
  delete module;
}

HPROVIDER khost_module_provider(const KHostModule* module) { return module ? module->provider : 0; }
