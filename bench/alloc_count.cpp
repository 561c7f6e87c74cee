// malloc, calloc, realloc, the aligned allocators and the global operator new count and then
// hand over to glibc's own allocator. The thread-local state is plain data with constant
// initialisation, so reading it allocates nothing.
#include "bench/alloc_count.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace bench {
namespace {

std::atomic<std::uint64_t> g_counts[kOwners];
thread_local int t_armed = 0;
thread_local int t_owner = static_cast<int>(Owner::Module);

inline void note() {
  if (t_armed > 0) g_counts[t_owner].fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

AllocCounts alloc_counts() {
  AllocCounts c;
  for (int i = 0; i < kOwners; ++i) c.by[i] = g_counts[i].load(std::memory_order_relaxed);
  return c;
}

Armed::Armed() { ++t_armed; }
Armed::~Armed() { --t_armed; }

OwnedBy::OwnedBy(Owner owner) : previous_(t_owner) { t_owner = static_cast<int>(owner); }
OwnedBy::~OwnedBy() { t_owner = previous_; }

}  // namespace bench

extern "C" {

void* malloc(std::size_t n) {
  bench::note();
  return __libc_malloc(n);
}

void* calloc(std::size_t count, std::size_t n) {
  bench::note();
  return __libc_calloc(count, n);
}

void* realloc(void* p, std::size_t n) {
  bench::note();
  return __libc_realloc(p, n);
}

void free(void* p) { __libc_free(p); }

void* memalign(std::size_t alignment, std::size_t n) {
  bench::note();
  return __libc_memalign(alignment, n);
}

void* aligned_alloc(std::size_t alignment, std::size_t n) {
  bench::note();
  return __libc_memalign(alignment, n);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  bench::note();
  void* p = __libc_memalign(alignment, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

}  // extern "C"

// The plain forms are replaced too, so a C++ allocation counts once, here, whichever
// allocator libstdc++ would have called.
void* operator new(std::size_t n) {
  bench::note();
  if (void* p = __libc_malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

void* operator new[](std::size_t n) {
  bench::note();
  if (void* p = __libc_malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  bench::note();
  return __libc_malloc(n ? n : 1);
}

void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  bench::note();
  return __libc_malloc(n ? n : 1);
}

void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete[](void* p) noexcept { __libc_free(p); }
void operator delete(void* p, std::size_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::size_t) noexcept { __libc_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { __libc_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { __libc_free(p); }
