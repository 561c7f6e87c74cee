// A minimal provider module: registers one table under the handle the host gives it and takes
// it back on unload. Host preference 900 set non-zero makes it refuse to start.
#include "platform/host.h"

namespace {

U32 given_handle = 0;

std::intptr_t K3D_STDCALL fake_handle() { return static_cast<std::intptr_t>(given_handle); }

}  // namespace

extern "C" K3D_EXPORT U32 K3D_STDCALL PLG_Main(U32 provider, U32 up) {
  if (!up) {
    PLG_unregister_interface(provider, nullptr, 0, nullptr);
    return 1;
  }
  given_handle = provider;
  const InterfaceEntry table[] = {
      {ENTRY_FUNCTION, "Fake_handle", reinterpret_cast<std::intptr_t>(&fake_handle), 0},
      {ENTRY_ATTRIBUTE, "Name", 7, VALUE_TEXT},
  };
  PLG_register_interface(provider, "Fake services", 2, table);
  if (KSN_get_preference(900) != 0) {
    KSN_set_error("fake module refuses");
    return 0;
  }
  return 1;
}
