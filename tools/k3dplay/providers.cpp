/*
 * Finds, activates and lists the sound providers that the host holds. The lookups read the host's
 * provider list, so provider_capacity() and list_providers() open a HostSession before they use
 * it. ActiveProvider ties startup and activation to a scope, while list_providers() does both by
 * hand, because it must carry on when one provider fails.
 */
#include "tools/k3dplay/providers.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "tools/k3dplay/host_session.h"
#include "tools/k3dplay/run_options.h"

namespace k3dplay {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string provider_name(HPROVIDER p);

}  // namespace

std::string alias_of(const std::string& provider_name) {
  const std::string n = lower(provider_name);
  if (n.find("pan and volume") != std::string::npos) return "pan";
  if (n.find("light hrtf") != std::string::npos) return "light";
  if (n.find("full hrtf") != std::string::npos) return "full";
  return "";
}

// Case does not matter: "PAN" matches a name that contains "Pan and Volume", and so does that
// whole name.
bool names_provider(const std::string& wanted, const std::string& name) {
  const std::string w = lower(wanted);
  return w == alias_of(name) || w == lower(name);
}

namespace {

std::string provider_name(HPROVIDER p) {
  K3DClient c;
  // The count of missing entries is ignored, since an incomplete provider can still be asked its
  // name.
  c.resolve(p);
  return c.query_attribute ? c.name() : "";
}

}  // namespace

K3DClient find_provider(const std::string& wanted) {
  std::string known;
  for (int i = 0; i < khost_provider_count(); ++i) {
    const HPROVIDER p = khost_provider_at(i);
    const std::string name = provider_name(p);
    if (names_provider(wanted, name)) {
      K3DClient c;
      // The first match decides: if it lacks entries the search ends with an error, and no later
      // provider is tried.
      if (const int missing = c.resolve(p))
        throw RunError("the provider \"" + name + "\" lacks " + std::to_string(missing) +
                       " of its entries");
      return c;
    }
    known += "\n  " + alias_of(name) + ": " + name;
  }
  throw RunError("no provider \"" + wanted + "\"; the module has:" + known);
}

ActiveProvider::ActiveProvider(K3DClient& c, bool mute_at_max) : c_(c) {
  if (c_.startup() != K3D_RESULT_OK)
    throw RunError(std::string("K3D_startup failed: ") + (c_.error() ? c_.error() : "?"));
  const U32 mute = mute_at_max ? 1 : 0;
  c_.set_provider_preference(K3D_PREF_MUTE_AT_MAX, &mute);
  // Clears any older message, so that host_error() below speaks of this activation.
  khost_clear_error();
  if (c_.activate(1) != K3D_RESULT_OK) {
    const std::string why =
        "cannot activate \"" + std::string(c_.name()) + "\": " + host_error("?");
    // The destructor does not run when a constructor throws, so the startup has to be undone here.
    // The message is built first, while the provider is still started.
    c_.shutdown();
    throw RunError(why);
  }
}

ActiveProvider::~ActiveProvider() {
  c_.activate(0);
  c_.shutdown();
}

std::pair<std::string, int> provider_capacity(const fs::path& module, const std::string& provider,
                                              unsigned rate) {
  RunOptions o;
  o.rate = rate;
  // Declaration order matters: locals are destroyed in reverse, so the provider is deactivated and
  // shut down while its host session and renderer still exist. The result is built before that,
  // with the provider still active.
  aldsound::Renderer renderer = open_renderer(o, Speakers::Stereo, aldsound::Mode::Offline);
  HostSession host(renderer, KHOST_CLOCK_VIRTUAL, module);
  K3DClient c = find_provider(provider);
  ActiveProvider active(c, true);
  return {c.name(), static_cast<int>(c.query_attribute(K3D_ATTR_MAX_SAMPLES))};
}

std::vector<ProviderInfo> list_providers(const fs::path& module) {
  aldsound::Renderer renderer;
  HostSession host(renderer, KHOST_CLOCK_VIRTUAL, module);
  std::vector<ProviderInfo> out;
  for (int i = 0; i < khost_provider_count(); ++i) {
    const HPROVIDER p = khost_provider_at(i);
    K3DClient c;
    c.resolve(p);
    ProviderInfo info;
    info.alias = alias_of(c.query_attribute ? c.name() : "");

    struct Token {
      std::string name;
      S32 token, type;
    };
    std::vector<Token> tokens;
    const int n = khost_entry_count(p, K3D_AUDIO_TABLE);
    for (int e = 0; e < n; ++e) {
      KHostEntry entry{};
      if (khost_entry_at(p, K3D_AUDIO_TABLE, e, &entry) && entry.kind == ENTRY_ATTRIBUTE)
        tokens.push_back({entry.name, static_cast<S32>(entry.value), entry.subtype});
    }
    // The attribute arrives as one integer whose type says how to read it: a pointer to text, a
    // version with the major number in the second byte (0x0102 reads "1.2"), or a plain number.
    const auto read = [&](const Token& t) -> std::string {
      if (!c.query_attribute) return "";
      const std::intptr_t v = c.query_attribute(t.token);
      switch (t.type) {
        case VALUE_TEXT: return v ? reinterpret_cast<const char*>(v) : "";
        case VALUE_VERSION: return std::to_string((v >> 8) & 0xFF) + "." + std::to_string(v & 0xFF);
        default: return std::to_string(v);
      }
    };
    // Read before startup, as the values to compare with `after`. Attributes keep the order of
    // `tokens`, and the loop below relies on that to pair them by index.
    for (const Token& t : tokens) info.attributes.push_back({t.name, read(t), ""});

    if (c.startup && c.startup() == K3D_RESULT_OK) {
      khost_clear_error();
      if (c.activate(1) == K3D_RESULT_OK) {
        for (std::size_t k = 0; k < tokens.size(); ++k) info.attributes[k].after = read(tokens[k]);
        c.activate(0);
      } else {
        // Recorded rather than thrown, so the remaining providers are still listed.
        info.activation_error = host_error("activation failed");
      }
      c.shutdown();
    }
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace k3dplay
