// RwLock<T>: a read-write lock owning the value it protects.
//
// Guarantees:
//  - Any number of ReadGuards or exactly one WriteGuard exist at a time.
//  - A WriteGuard destroyed while an exception unwinds (a FatalError raised
//    mid-update) marks the lock poisoned: the value may be half-changed, so every
//    later read() or write() throws FatalError(kPoisonMessage). Read guards never
//    poison, because readers cannot have broken the value.
//  - The lock is not reentrant: a thread must not take it again while holding it.
//    No guard may be held while the thread waits for the GIL.
#pragma once

#include <atomic>
#include <exception>
#include <shared_mutex>
#include <utility>

#include "sync/fatal_error.h"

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
    explicit WriteGuard(RwLock* lock) : lock_(lock), uncaught_(std::uncaught_exceptions()) {}
    WriteGuard(WriteGuard&& other) noexcept
        : lock_(std::exchange(other.lock_, nullptr)), uncaught_(other.uncaught_) {}
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() { unlock(); }

    void unlock() {
      if (lock_) {
        if (fatal_unwinding(uncaught_)) lock_->poisoned_.store(true);
        lock_->mutex_.unlock();
        lock_ = nullptr;
      }
    }
    T& operator*() const { return lock_->value_; }
    T* operator->() const { return &lock_->value_; }

   private:
    RwLock* lock_;
    int uncaught_;
  };

  RwLock() = default;
  template <typename... Args>
  explicit RwLock(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  ReadGuard read() const {
    mutex_.lock_shared();
    if (poisoned_.load()) {
      mutex_.unlock_shared();
      fatal(kPoisonMessage);
    }
    return ReadGuard(this);
  }

  WriteGuard write() {
    mutex_.lock();
    if (poisoned_.load()) {
      mutex_.unlock();
      fatal(kPoisonMessage);
    }
    return WriteGuard(this);
  }

  // A read hold that ignores the poison mark, for a garbage-collector
  // traversal: it must report the same references in every pass whether or not
  // a failed writer marked the lock meanwhile, and must not throw. The value of
  // a poisoned lock may be half-changed but is still a valid object.
  ReadGuard read_for_collector() const {
    mutex_.lock_shared();
    return ReadGuard(this);
  }

  bool is_poisoned() const { return poisoned_.load(); }

  // Unsynchronised access for owners that know no other thread can see the value
  // (construction and destruction).
  T& unsafe_get() { return value_; }

 private:
  mutable std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace kavrel
