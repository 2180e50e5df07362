#pragma once
// A value behind a mutex that remembers a panic: when an exception unwinds
// while the lock is held, the value is marked poisoned. Readers still get the
// value and can see the flag; `lock()` reports the poisoning as an error text.
#include <exception>
#include <mutex>
#include <utility>

#include "support/result.hpp"

namespace support {

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

template <class T>
class Locked;

// The held lock. Destroyed during stack unwinding, it poisons its value.
template <class T>
class LockGuard {
 public:
  LockGuard(LockGuard&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  LockGuard& operator=(LockGuard&&) = delete;
  ~LockGuard() {
    if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
  }

  T& operator*() const { return owner_->value_; }
  T* operator->() const { return &owner_->value_; }
  T& get() const { return owner_->value_; }
  // True when an earlier holder panicked with the lock held.
  bool poisoned() const { return owner_->poisoned_; }

 private:
  friend class Locked<T>;
  explicit LockGuard(Locked<T>& owner) : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
  Locked<T>* owner_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // The lock, or the poisoned-lock error when a holder panicked.
  Result<LockGuard<T>> lock() {
    LockGuard<T> guard(*this);
    if (poisoned_) return fail(kPoisonedLockText);
    return guard;
  }

  // The lock even when poisoned; `guard.poisoned()` tells.
  LockGuard<T> lock_anyway() { return LockGuard<T>(*this); }

  // A copy of the value, or the error when poisoned.
  Result<T> get() {
    auto guard = lock();
    if (!guard) return fail(guard.error());
    return **guard;
  }

  // A copy of the value, or `fallback` when poisoned.
  T get_or(T fallback) {
    auto guard = lock_anyway();
    return guard.poisoned() ? std::move(fallback) : *guard;
  }

  Status set(T value) {
    auto guard = lock();
    if (!guard) return fail(guard.error());
    **guard = std::move(value);
    return ok();
  }

  bool is_poisoned() {
    std::lock_guard<std::mutex> l(mutex_);
    return poisoned_;
  }

  // Test hook: poison the value on purpose, as a panic with the lock held would.
  void poison_for_test() {
    std::lock_guard<std::mutex> l(mutex_);
    poisoned_ = true;
  }
  void clear_poison() {
    std::lock_guard<std::mutex> l(mutex_);
    poisoned_ = false;
  }

 private:
  friend class LockGuard<T>;
  std::mutex mutex_;
  T value_{};
  bool poisoned_ = false;
};

}  // namespace support
