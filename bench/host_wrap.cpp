// The benchmark binary is linked with --wrap for the host functions the module calls while it
// streams (see CMakeLists.txt), so each call is marked as the host stand-in's: the time it
// takes and what it allocates for its own call log are not counted as the module's.
#include "bench/stand_in.h"
#include "platform/host.h"

extern "C" {

S32 K3D_STDCALL __real_KSN_get_preference(S32 number);
void K3D_STDCALL __real_KSN_lock(void);
void K3D_STDCALL __real_KSN_unlock(void);
void K3D_STDCALL __real_KSN_set_error(const char* text);
void* K3D_STDCALL __real_KSN_mem_alloc_lock(U32 bytes);
void K3D_STDCALL __real_KSN_mem_free_lock(void* block);
U32 K3D_STDCALL __real_KSN_ms_count(void);

S32 K3D_STDCALL __wrap_KSN_get_preference(S32 number) {
  bench::StandIn host(bench::Owner::Host);
  return __real_KSN_get_preference(number);
}

void K3D_STDCALL __wrap_KSN_lock(void) {
  bench::StandIn host(bench::Owner::Host);
  __real_KSN_lock();
}

void K3D_STDCALL __wrap_KSN_unlock(void) {
  bench::StandIn host(bench::Owner::Host);
  __real_KSN_unlock();
}

void K3D_STDCALL __wrap_KSN_set_error(const char* text) {
  bench::StandIn host(bench::Owner::Host);
  __real_KSN_set_error(text);
}

void* K3D_STDCALL __wrap_KSN_mem_alloc_lock(U32 bytes) {
  bench::StandIn host(bench::Owner::Host);
  return __real_KSN_mem_alloc_lock(bytes);
}

void K3D_STDCALL __wrap_KSN_mem_free_lock(void* block) {
  bench::StandIn host(bench::Owner::Host);
  __real_KSN_mem_free_lock(block);
}

U32 K3D_STDCALL __wrap_KSN_ms_count(void) {
  bench::StandIn host(bench::Owner::Host);
  return __real_KSN_ms_count();
}

}  // extern "C"
