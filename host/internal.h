// Pieces of the host that its parts share; not part of the application API.
#pragma once

#include <string>

#include "host/k3dhost.h"

namespace khost_internal {

// Call log. log_call counts and logs; quiet_call only counts unless khost_log_all(1).
void log_call(const char* function, const std::string& args);
void quiet_call(const char* function, const std::string& args);
void log_reset();

// Sets the error text without logging (the host's own messages).
void set_error_text(const std::string& text);
bool started();

// Broker.
void broker_reset();
HPROVIDER broker_alloc_handle();
void broker_remove_provider(HPROVIDER provider);

// Clock and timers.
void timers_startup(int clock, unsigned speedup);
void timers_shutdown();

// "a, b, c" from the pieces of a log line.
template <class... A>
std::string args(const A&... a) {
  std::string out;
  auto add = [&out](const std::string& s) {
    if (!out.empty()) out += ", ";
    out += s;
  };
  (add(a), ...);
  return out;
}
inline std::string num(long long v) { return std::to_string(v); }

}  // namespace khost_internal
