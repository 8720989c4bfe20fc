// Mutex<T>: an exclusive lock owning the value it protects.
//
// Guarantees: a Guard destroyed while an exception unwinds poisons the mutex;
// every later lock() throws FatalError. lock(prefix) lets callers report poison
// with their own wording ("cannot read from indexable: PoisonError { .. }").
// Not reentrant; never held while waiting for the GIL. Ranks and order:
// sync/lock_order.h. lock() and try_lock() throw FatalError when the mutex is
// poisoned or, with lock checks, when taking it breaks the lock order (lock()
// only); the error is raised with the mutex released.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "sync/fatal_error.h"
#include "sync/lock_order.h"

namespace kavrel {

template <typename T>
class Mutex {
 public:
  class Guard {
   public:
    explicit Guard(Mutex* m) : m_(m), fatal_at_entry_(FatalError::live_on_thread()) {}
    Guard(Guard&& other) noexcept
        : m_(std::exchange(other.m_, nullptr)), fatal_at_entry_(other.fatal_at_entry_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() { unlock(); }

    void unlock() {
      if (m_) {
        if (fatal_unwinding(fatal_at_entry_)) m_->poisoned_.store(true);
        if constexpr (lock_checks::kEnabled) lock_checks::released(m_->rank_);
        m_->mutex_.unlock();
        m_ = nullptr;
      }
    }
    T& operator*() const { return m_->value_; }
    T* operator->() const { return &m_->value_; }

   private:
    Mutex* m_;
    int fatal_at_entry_;
  };

  Mutex() = default;
  template <typename... Args>
  explicit Mutex(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  Guard lock() {
    if constexpr (lock_checks::kEnabled) lock_checks::before_acquire(rank_, false);
    mutex_.lock();
    if (poisoned_.load()) {
      mutex_.unlock();
      fatal(kPoisonMessage);
    }
    if constexpr (lock_checks::kEnabled) lock_checks::acquired(rank_);
    return Guard(this);
  }

  // Poison reported as `<prefix>: PoisonError { .. }`.
  Guard lock(const char* prefix) {
    if constexpr (lock_checks::kEnabled) lock_checks::before_acquire(rank_, false);
    mutex_.lock();
    if (poisoned_.load()) {
      mutex_.unlock();
      fatal(std::string(prefix) + ": PoisonError { .. }");
    }
    if constexpr (lock_checks::kEnabled) lock_checks::acquired(rank_);
    return Guard(this);
  }

  // A hold that ignores the poison mark and never throws, for garbage-collector
  // callbacks: they must not unwind into the collector, and report or drop the
  // same references whether or not a failed writer marked the lock. (With lock
  // checks, a lock-order violation here ends the process.)
  Guard lock_for_collector() noexcept {
    if constexpr (lock_checks::kEnabled) lock_checks::before_acquire(rank_, false);
    mutex_.lock();
    if constexpr (lock_checks::kEnabled) lock_checks::acquired(rank_);
    return Guard(this);
  }

  // The lock if it is free now, without waiting; nullopt when another thread
  // holds it. Poison is reported as by lock().
  std::optional<Guard> try_lock() {
    if (!mutex_.try_lock()) return std::nullopt;
    if (poisoned_.load()) {
      mutex_.unlock();
      fatal(kPoisonMessage);
    }
    if constexpr (lock_checks::kEnabled) lock_checks::acquired(rank_);
    return std::optional<Guard>(std::in_place, this);
  }

  bool is_poisoned() const { return poisoned_.load(); }
  // Marks the value untrustworthy: every later lock() throws FatalError.
  void poison() { poisoned_.store(true); }

  // This lock's rank in sync/lock_order.h, set by the owner before the lock is
  // shared; 0 (the default) is not checked.
  void set_rank(uint32_t rank) { rank_ = rank; }
  uint32_t rank() const { return rank_; }

  // Only in a forked child, whose one thread holds no lock: a holder the parent
  // had does not exist there. The value and the poison mark stay as they were.
  void reset_in_forked_child() { new (&mutex_) std::mutex(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  uint32_t rank_ = 0;
  T value_{};
};

// Runs `body`, a change to what `lock` (held by the caller) protects that an
// allocation failure can leave half made. Running out of memory inside it
// poisons the lock and raises FatalError: every later holder would otherwise
// work on structures that disagree with each other, and quietly give wrong
// answers. The lock is poisoned before anything else is allocated, so even a
// failure to build the error leaves it poisoned. Other failures pass unchanged:
// they are raised before anything changes, or the body undoes its work.
// Returns what `body` returns.
template <typename T, typename F>
decltype(auto) finish_or_poison(Mutex<T>& lock, F&& body) {
  try {
    return std::forward<F>(body)();
  } catch (const std::bad_alloc&) {
    lock.poison();
  } catch (const std::length_error&) {
    lock.poison();
  }
  fatal("out of memory in the middle of a change to the indexes; they can no longer be trusted");
}

}  // namespace kavrel
