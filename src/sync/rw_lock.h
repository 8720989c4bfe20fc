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
//  - Writers go first at the points readers choose. A writer that waits for
//    the lock, or that reserved it (reserve()), sets the lock's intent; a
//    reader outside the GIL that takes the lock while intent is set steps
//    back before it reads anything, and a long reader steps aside at the safe
//    points of its pass (ReadGuard::step_aside()), re-finding its place there.
//    A reader never waits on intent for long: it waits at most kIntentWait
//    (a reservation is held over microseconds of work, or over a GIL hand-over
//    when the writer backs off), then takes the lock as usual. So intent is no
//    lock: nothing can deadlock on it, and a thread holding the GIL ignores it
//    (sync/thread_state.h tells which threads are outside it).
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <shared_mutex>
#include <utility>

#include "sync/fatal_error.h"
#include "sync/lock_order.h"
#include "sync/thread_state.h"

namespace kavrel {

// The part of RwLock<T> that does not depend on T: the lock, its poison mark,
// its rank and the writers' intent. WriterReservation holds locks of any T
// through it.
class RwLockCore {
 public:
  // The longest a reader waits for intent to clear before it reads anyway.
  static constexpr uint32_t kIntentWaitMicros = 2000;

  RwLockCore() = default;
  RwLockCore(const RwLockCore&) = delete;
  RwLockCore& operator=(const RwLockCore&) = delete;

  // A writer's claim, for a thread that keeps the GIL and must not wait: sets
  // intent (new readers outside the GIL step back), then tells whether the
  // lock is free now. The claim stays until release_reservation() either way;
  // while it stays and the lock was free, write() meets at most readers that
  // are stepping back, for the few instructions that takes.
  bool reserve() noexcept {
    intent_.fetch_add(1);
    if (!mutex_.try_lock()) return false;
    mutex_.unlock();
    return true;
  }
  void release_reservation() noexcept { drop_intent(); }
  // Waits, holding intent, until no thread holds the lock (readers step aside
  // at their next safe point), without taking it. For a writer that backs off
  // without the GIL and without any other lock.
  // A reader steps aside within microseconds, so the wait spins a while
  // before it sleeps: waking a sleeping thread costs more.
  void wait_until_free() noexcept;
  bool wanted_by_writer() const noexcept { return intent_.load(std::memory_order_relaxed) != 0; }
  uint32_t rank() const { return rank_; }
  bool is_poisoned() const { return poisoned_.load(); }

 protected:
  // Takes the lock shared, stepping back while a writer's intent is set
  // (only outside the GIL, and each time for at most kIntentWaitMicros).
  void lock_shared_behind_writers() const noexcept {
    if (!outside_gil()) {
      mutex_.lock_shared();
      return;
    }
    for (int round = 0;; ++round) {
      if (intent_.load() != 0 && round < 2) wait_for_writers();
      mutex_.lock_shared();
      // Intent set after the check above: step back, once more at most, so
      // that the reserving writer finds the lock free.
      if (round >= 1 || intent_.load() == 0) return;
      mutex_.unlock_shared();
    }
  }
  void lock_exclusive() noexcept {
    if (mutex_.try_lock()) return;
    intent_.fetch_add(1);
    mutex_.lock();
    drop_intent();
  }
  // Waits (bounded) until no writer's intent is set.
  void wait_for_writers() const noexcept;
  void drop_intent() noexcept;

  mutable std::shared_mutex mutex_;
  mutable std::atomic<uint32_t> intent_{0};
  std::atomic<bool> poisoned_{false};
  uint32_t rank_ = 0;
};

template <typename T>
class RwLock : public RwLockCore {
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

    // A safe point of a long read: when a writer wants the lock, lets it in
    // (releases the lock, waits a bounded time, takes it again) and returns
    // true; the caller then finds its place again, since anything read before
    // may have moved. Only outside the GIL; no other lock the writer needs may
    // be held by the caller (sync/lock_order.h lists who steps aside).
    bool step_aside() {
      if (!lock_ || !lock_->wanted_by_writer() || !outside_gil()) return false;
      lock_->mutex_.unlock_shared();
      lock_->wait_for_writers();
      lock_->mutex_.lock_shared();
      if (lock_->poisoned_.load()) {
        // A writer failed in between: the value cannot be trusted.
        const RwLock* lock = std::exchange(lock_, nullptr);
        if constexpr (lock_checks::kEnabled) lock_checks::released(lock->rank_);
        lock->mutex_.unlock_shared();
        fatal(kPoisonMessage);
      }
      return true;
    }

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

  ReadGuard read() const {
    if constexpr (lock_checks::kEnabled) lock_checks::before_acquire(rank_, true);
    lock_shared_behind_writers();
    if (poisoned_.load()) {
      mutex_.unlock_shared();
      fatal(kPoisonMessage);
    }
    if constexpr (lock_checks::kEnabled) lock_checks::acquired(rank_, true);
    return ReadGuard(this);
  }

  WriteGuard write() {
    if constexpr (lock_checks::kEnabled) lock_checks::before_acquire(rank_, false);
    lock_exclusive();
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

  // Unsynchronised access for owners that know no other thread can see the value
  // (construction and destruction).
  T& unsafe_get() { return value_; }

 private:
  T value_{};
};

}  // namespace kavrel
