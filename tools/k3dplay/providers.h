// The module's providers: found by alias or full name, activated for the life of a run, and
// listed with their attributes.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "host/k3d_client.h"

namespace k3dplay {

// Providers are chosen by a short alias or by their full name (any case).
inline constexpr const char* kProviderAliases = "pan, light, full";

struct ProviderInfo {
  std::string alias;
  struct Attribute {
    std::string name;
    std::string before;  // as read before activation
    std::string after;   // as read during a trial activation ("" when it failed)
  };
  std::vector<Attribute> attributes;
  std::string activation_error;  // why the trial activation failed, if it did
};

// Every provider of the module, with its attributes read through its table.
std::vector<ProviderInfo> list_providers(const std::filesystem::path& module);
// How many samples a provider holds once active (its full name, and the count).
std::pair<std::string, int> provider_capacity(const std::filesystem::path& module,
                                              const std::string& provider, unsigned rate);

// "pan", "light" or "full" for a provider's name ("" for none of them).
std::string alias_of(const std::string& provider_name);
// Whether `wanted` (an alias or the full name, in any case) names that provider.
bool names_provider(const std::string& wanted, const std::string& provider_name);

// The provider `wanted` names among the loaded module's, its entries resolved. Throws
// RunError naming the providers there are.
K3DClient find_provider(const std::string& wanted);

// K3D_startup and K3D_activate for the life of a render; their undoing on the way out.
class ActiveProvider {
 public:
  ActiveProvider(K3DClient& c, bool mute_at_max);
  ~ActiveProvider();
  ActiveProvider(const ActiveProvider&) = delete;
  ActiveProvider& operator=(const ActiveProvider&) = delete;

 private:
  K3DClient& c_;
};

}  // namespace k3dplay
