// A field that threads read and write without a hold between them (provider/holds.h says which
// hold guards what). It is reached only through rd() and wr(), relaxed atomic accesses, so that
// a plain read or write of it does not compile; atomic() serves the few that need another order.
#pragma once

#include <atomic>
#include <type_traits>

template <class T>
class Relaxed {
  static_assert(std::is_trivially_copyable_v<T>);
  static_assert(std::atomic_ref<T>::is_always_lock_free, "the module links no atomic library");

 public:
  constexpr Relaxed() = default;
  constexpr explicit Relaxed(T value) : value_(value) {}
  // Copying a whole record (a test resetting a provider) copies each field atomically.
  constexpr Relaxed(const Relaxed& other) : value_(other.load()) {}
  constexpr Relaxed& operator=(const Relaxed& other) {
    store(other.load());
    return *this;
  }

  // Plain while the compiler evaluates a constant (a provider's initial state).
  constexpr T load() const {
    if (std::is_constant_evaluated()) return value_;
    return std::atomic_ref<T>(const_cast<T&>(value_)).load(std::memory_order_relaxed);
  }
  constexpr void store(T value) {
    if (std::is_constant_evaluated()) {
      value_ = value;
      return;
    }
    std::atomic_ref<T>(value_).store(value, std::memory_order_relaxed);
  }
  std::atomic_ref<T> atomic() { return std::atomic_ref<T>(value_); }

 private:
  alignas(std::atomic_ref<T>::required_alignment) T value_{};
};

template <class T>
constexpr T rd(const Relaxed<T>& field) {
  return field.load();
}
template <class T, class V>
constexpr void wr(Relaxed<T>& field, V value) {
  field.store(static_cast<T>(value));
}
