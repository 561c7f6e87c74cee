// Loading a provider module file: the fake module built next to these tests.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/host/host_fixture.h"

namespace {

// Looks for a whole line anywhere in the log; a line that merely contains the text doesn't match.
bool logged(const std::vector<std::string>& log, const std::string& line) {
  return std::find(log.begin(), log.end(), line) != log.end();
}

}  // namespace

using ModuleLoading = HostTest;

TEST_F(ModuleLoading, ModuleRegistersUnderTheHandleGivenAndUnloadSaysGoodbye) {
  start();
  // Taken first so the module's handle is not 1: a module assuming 1 would show.
  ASSERT_EQ(PLG_alloc_provider_handle(0), 1u);
  // Drops the line of the allocation above, so that the exact comparison further down sees only
  // what loading adds.
  khost_log_clear();

  KHostModule* m = khost_load_module(FAKE_MODULE_PATH);
  ASSERT_NE(m, nullptr) << khost_last_error();
  const HPROVIDER h = khost_module_provider(m);
  EXPECT_EQ(h, 2u);
  ASSERT_EQ(khost_provider_count(), 1);
  EXPECT_EQ(khost_provider_at(0), h);
  using HandleFn = std::intptr_t(K3D_STDCALL*)();
  auto f = reinterpret_cast<HandleFn>(khost_find_function(h, "Fake services", "Fake_handle"));
  ASSERT_NE(f, nullptr);
  // The module returns the handle its PLG_Main was given, so this compares the module's view with
  // the host's.
  EXPECT_EQ(f(), static_cast<std::intptr_t>(h));
  // The host's own handle for the module is not a module call.
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"PLG_register_interface(2, Fake services, 2)"}));

  // f points into the module, so it must not be called from here on.
  khost_unload_module(m);
  EXPECT_TRUE(logged(log_lines(), "PLG_unregister_interface(2, 0, 0, 0)"));
  EXPECT_EQ(khost_provider_count(), 0);
}

TEST_F(ModuleLoading, FailuresNameThePathAndTheReason) {
  start();
  struct Case {
    const char* what;
    std::string path;
    std::string reason;
  } cases[] = {
#if defined(_WIN32)
    {"missing file", "/nonexistent/kvrdx7.k3d", "error 126"},
#else
    {"missing file", "/nonexistent/kvrdx7.k3d", "No such file"},
#endif
    {"no entry point", HOST_LIBRARY_PATH, "no PLG_Main"},
    {"module refuses", FAKE_MODULE_PATH, "fake module refuses"},
  };
  // Makes the fake module refuse to start. It registers its table before refusing, so the provider
  // count of 0 in the loop shows that the host removed what the failed load had left.
  khost_set_preference(900, 1);
  for (const Case& c : cases) {
    EXPECT_EQ(khost_load_module(c.path.c_str()), nullptr) << c.what;
    const std::string error = khost_last_error();
    // The error must carry both the path and the reason, so that a user can tell which file failed
    // and why.
    EXPECT_NE(error.find(c.path), std::string::npos) << c.what << ": " << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
    EXPECT_EQ(khost_provider_count(), 0) << c.what << ": left a table behind";
  }
  khost_shutdown();
  // The file is the one that loads in the test above, so the refusal comes from the host being
  // down. The error text can be read even then.
  EXPECT_EQ(khost_load_module(FAKE_MODULE_PATH), nullptr);
  EXPECT_NE(std::string(khost_last_error()).find("not started"), std::string::npos);
}
