// StripedMutex<T, Table>: a value guarded by one mutex of a process-wide table,
// chosen by the value's address, with the interface of Mutex<T>.
//
// For values that exist once per object (an Indexable's attribute map and
// engine list): a mutex of their own would cost 40 bytes per object, a stripe
// costs nothing per object. Two values may share a stripe, so a stripe is a
// leaf lock: while one is held, no other lock of the same table is taken (nor
// any lock that could be waiting for one). Each Table is its own set of
// stripes, so one value of each table may be held at once by a thread that
// takes them in a fixed order. Poison is kept per value, as for Mutex<T>:
// lock() throws FatalError when the value is poisoned or, with lock checks,
// when taking the stripe breaks the lock order; the stripe is released first.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "sync/fatal_error.h"
#include "sync/lock_order.h"

namespace kavrel {

// The rank (sync/lock_order.h) of the stripes of `Table`; 0 is not checked.
template <typename Table>
inline constexpr uint32_t kStripeRank = 0;

template <typename Table>
class LockStripes {
 public:
  static constexpr size_t kStripes = 256;

  static std::mutex& for_address(const void* p) {
    auto a = reinterpret_cast<uintptr_t>(p);
    return stripes()[((a >> 6) ^ (a >> 14)) % kStripes].mutex;
  }

  // Only in a forked child, whose one thread holds no lock.
  static void reset_in_forked_child() {
    for (size_t i = 0; i < kStripes; ++i) new (&stripes()[i].mutex) std::mutex();
  }

 private:
  struct alignas(64) Stripe {
    std::mutex mutex;
  };
  static Stripe* stripes() {
    static Stripe table[kStripes];
    return table;
  }
};

template <typename T, typename Table>
class StripedMutex {
 public:
  class Guard {
   public:
    explicit Guard(StripedMutex* m) : m_(m), fatal_at_entry_(FatalError::live_on_thread()) {}
    Guard(Guard&& other) noexcept
        : m_(std::exchange(other.m_, nullptr)), fatal_at_entry_(other.fatal_at_entry_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() { unlock(); }

    void unlock() {
      if (m_) {
        if (fatal_unwinding(fatal_at_entry_)) m_->poisoned_.store(true);
        if constexpr (lock_checks::kEnabled) lock_checks::released(kStripeRank<Table>);
        m_->stripe().unlock();
        m_ = nullptr;
      }
    }
    T& operator*() const { return m_->value_; }
    T* operator->() const { return &m_->value_; }

   private:
    StripedMutex* m_;
    int fatal_at_entry_;
  };

  StripedMutex() = default;
  template <typename... Args>
  explicit StripedMutex(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  StripedMutex(const StripedMutex&) = delete;
  StripedMutex& operator=(const StripedMutex&) = delete;

  Guard lock() { return lock_reporting(kPoisonMessage); }

  // Poison reported as `<prefix>: PoisonError { .. }`.
  Guard lock(const char* prefix) {
    if constexpr (lock_checks::kEnabled) lock_checks::before_acquire(kStripeRank<Table>, false);
    stripe().lock();
    if (poisoned_.load()) {
      stripe().unlock();
      fatal(std::string(prefix) + ": PoisonError { .. }");
    }
    if constexpr (lock_checks::kEnabled) lock_checks::acquired(kStripeRank<Table>);
    return Guard(this);
  }

  // A hold that ignores the poison mark and never throws, for garbage-collector
  // callbacks (they must not unwind into the collector). With lock checks, a
  // lock-order violation here ends the process.
  Guard lock_for_collector() noexcept {
    if constexpr (lock_checks::kEnabled) lock_checks::before_acquire(kStripeRank<Table>, false);
    stripe().lock();
    if constexpr (lock_checks::kEnabled) lock_checks::acquired(kStripeRank<Table>);
    return Guard(this);
  }

  bool is_poisoned() const { return poisoned_.load(); }
  // The value without the lock, for callers that exclude writers by other
  // means (attribute maps: every writer also holds the GIL).
  T& unsafe_get() { return value_; }

 private:
  std::mutex& stripe() { return LockStripes<Table>::for_address(this); }

  Guard lock_reporting(const char* message) {
    if constexpr (lock_checks::kEnabled) lock_checks::before_acquire(kStripeRank<Table>, false);
    stripe().lock();
    if (poisoned_.load()) {
      stripe().unlock();
      fatal(message);
    }
    if constexpr (lock_checks::kEnabled) lock_checks::acquired(kStripeRank<Table>);
    return Guard(this);
  }

  // The value first and potentially overlapping, so that the poison mark
  // takes the value's tail padding where it has some.
  [[no_unique_address]] T value_{};
  std::atomic<bool> poisoned_{false};
};

}  // namespace kavrel
