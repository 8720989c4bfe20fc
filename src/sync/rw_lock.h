// RwLock<T>: a read-write lock owning the value it protects.
//
// Guarantees:
//  - Any number of ReadGuards or exactly one WriteGuard exist at a time.
//  - A WriteGuard destroyed while an exception unwinds (a FatalError raised
//    mid-update) marks the lock poisoned: the value may be half-changed, so every
//    later read() or write() throws FatalError(kPoisonMessage). Read guards never
//    poison, because readers cannot have broken the value.
//  - read() and write() also throw FatalError, with lock checks, when taking the
//    lock breaks the lock order; a thrown lock is never left held. Guards'
//    unlock() and destructors do not throw.
//  - The lock is not reentrant: a thread must not take it again while holding it.
//    No guard may be held while the thread waits for the GIL. Ranks and
//    order: sync/lock_order.h.
#pragma once

#include <atomic>
#include <exception>
#include <shared_mutex>
#include <utility>

#include "sync/fatal_error.h"
#include "sync/lock_order.h"

namespace kavrel {

template <typename T>
class RwLock {
 public:
  class ReadGuard {
   public:
    explicit ReadGuard(const RwLock* lock) : lock_(lock) {}
    ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard() { unlock(); }

    void unlock() {
      if (lock_) {
        if constexpr (lock_checks::kEnabled) lock_checks::released(lock_->rank_);
        lock_->mutex_.unlock_shared();
        lock_ = nullptr;
      }
    }
    const T& operator*() const { return lock_->value_; }
    const T* operator->() const { return &lock_->value_; }

   private:
    const RwLock* lock_;
  };

  class WriteGuard {
   public:
    explicit WriteGuard(RwLock* lock)
        : lock_(lock), fatal_at_entry_(FatalError::live_on_thread()) {}
    WriteGuard(WriteGuard&& other) noexcept
        : lock_(std::exchange(other.lock_, nullptr)), fatal_at_entry_(other.fatal_at_entry_) {}
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() { unlock(); }

    void unlock() {
      if (lock_) {
        if (fatal_unwinding(fatal_at_entry_)) lock_->poisoned_.store(true);
        if constexpr (lock_checks::kEnabled) lock_checks::released(lock_->rank_);
        lock_->mutex_.unlock();
        lock_ = nullptr;
      }
    }
    T& operator*() const { return lock_->value_; }
    T* operator->() const { return &lock_->value_; }
    // The value no longer keeps its invariants: every later read() or write()
    // throws FatalError, as after a FatalError under this guard.
    void poison() noexcept {
      if (lock_) lock_->poisoned_.store(true);
    }

   private:
    RwLock* lock_;
    int fatal_at_entry_;
  };

  RwLock() = default;
  template <typename... Args>
  explicit RwLock(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  ReadGuard read() const {
    if constexpr (lock_checks::kEnabled) lock_checks::before_acquire(rank_, true);
    mutex_.lock_shared();
    if (poisoned_.load()) {
      mutex_.unlock_shared();
      fatal(kPoisonMessage);
    }
    if constexpr (lock_checks::kEnabled) lock_checks::acquired(rank_, true);
    return ReadGuard(this);
  }

  WriteGuard write() {
    if constexpr (lock_checks::kEnabled) lock_checks::before_acquire(rank_, false);
    mutex_.lock();
    if (poisoned_.load()) {
      mutex_.unlock();
      fatal(kPoisonMessage);
    }
    if constexpr (lock_checks::kEnabled) lock_checks::acquired(rank_);
    return WriteGuard(this);
  }

  // A read hold that ignores the poison mark, for a garbage-collector
  // traversal: it must report the same references in every pass whether or not
  // a failed writer marked the lock meanwhile, and must not throw. The value of
  // a poisoned lock may be half-changed but is still a valid object. It throws
  // only with lock checks, on a lock-order violation.
  ReadGuard read_for_collector() const {
    if constexpr (lock_checks::kEnabled) lock_checks::before_acquire(rank_, true);
    mutex_.lock_shared();
    if constexpr (lock_checks::kEnabled) lock_checks::acquired(rank_, true);
    return ReadGuard(this);
  }

  // This lock's rank in sync/lock_order.h, set by the owner before the lock is
  // shared; 0 (the default) is not checked.
  void set_rank(uint32_t rank) { rank_ = rank; }
  uint32_t rank() const { return rank_; }

  bool is_poisoned() const { return poisoned_.load(); }

  // Unsynchronised access for owners that know no other thread can see the value
  // (construction and destruction).
  T& unsafe_get() { return value_; }

 private:
  mutable std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  uint32_t rank_ = 0;
  T value_{};
};

}  // namespace kavrel
