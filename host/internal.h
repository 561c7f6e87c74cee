// Pieces of the host that its parts share; not part of the application API.
#pragma once

#include <string>

#include "host/k3dhost.h"

namespace khost_internal {

// The host functions a module calls, each with its own call counter.
enum class HostFn {
  PLG_alloc_provider_handle,
  PLG_register_interface,
  PLG_unregister_interface,
  KSN_get_preference,
  KSN_set_preference,
  KSN_digital_handle_release,
  KSN_digital_handle_reacquire,
  KSN_get_DirectSound_info,
  KSN_lock,
  KSN_unlock,
  KSN_set_error,
  KSN_register_timer,
  KSN_set_timer_period,
  KSN_set_timer_frequency,
  KSN_start_timer,
  KSN_stop_timer,
  KSN_release_timer_handle,
  KSN_mem_alloc_lock,
  KSN_mem_free_lock,
  KSN_ms_count,
  count
};

// Call log. log_call counts and logs. quiet_call is for the calls a module makes hundreds of
// times a second: it only counts (one atomic add) unless khost_log_all(1) asks for lines.
void log_call(HostFn function, const std::string& args);
void quiet_call(HostFn function);
void quiet_call(HostFn function, long long number);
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
