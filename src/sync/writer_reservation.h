// WriterReservation: the locks a writer that keeps the GIL claims before it
// changes anything, so that it never waits for one of them.
//
// The attribute assignment keeps the GIL (a few microseconds of work costs
// less than handing the GIL over) and so must never wait for a native lock.
// Before it changes an engine it claims every lock it may write
// (RwLockCore::reserve): readers outside the GIL step back from a claimed
// lock, and a claim tells whether the lock is free now. When every claim
// finds its lock free, the writes that follow meet no holder but readers
// stepping back; when one does not, the writer lets everything go (its
// claims, mutation_lock(), the GIL), waits for that lock without the GIL, and
// tries again (py_indexable.cpp). Claims are no locks: a reader waits on one
// for a bounded time only (sync/rw_lock.h), so the order of claims does not
// matter and a claim may be kept over a GIL hand-over.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "sync/rw_lock.h"

namespace kavrel {

class WriterReservation {
 public:
  // A claimed lock and what keeps it alive (null: the claim before's owner).
  struct Claim {
    RwLockCore* lock = nullptr;
    std::shared_ptr<const void> owner;
  };

  WriterReservation() = default;
  WriterReservation(WriterReservation&& other) noexcept
      : inline_count_(std::exchange(other.inline_count_, 0)), more_(std::move(other.more_)) {
    for (size_t i = 0; i < inline_count_; ++i) inline_[i] = std::move(other.inline_[i]);
    other.more_.clear();
  }
  WriterReservation& operator=(WriterReservation&&) = delete;
  WriterReservation(const WriterReservation&) = delete;
  WriterReservation& operator=(const WriterReservation&) = delete;
  ~WriterReservation() { release(); }

  // Claims `lock`, which `owner` keeps alive; false when another thread holds
  // it now (the claim is kept all the same: take_last() hands it over).
  // Throws std::bad_alloc with nothing claimed.
  bool claim(const RwLockCore& lock, const std::shared_ptr<const void>& owner) {
    auto* core = const_cast<RwLockCore*>(&lock);
    if (inline_count_ < kInline) {
      inline_[inline_count_].owner = owner;
      inline_[inline_count_].lock = core;
      ++inline_count_;
    } else {
      more_.push_back(Claim{core, owner});
    }
    return core->reserve();
  }
  // The last claim, no longer released with the others.
  Claim take_last() noexcept {
    if (!more_.empty()) {
      Claim c = std::move(more_.back());
      more_.pop_back();
      return c;
    }
    return std::move(inline_[--inline_count_]);
  }
  void release() noexcept {
    for (size_t i = 0; i < inline_count_; ++i) {
      inline_[i].lock->release_reservation();
      inline_[i].owner.reset();
    }
    inline_count_ = 0;
    for (Claim& c : more_) c.lock->release_reservation();
    more_.clear();
  }

 private:
  static constexpr size_t kInline = 4;
  Claim inline_[kInline];
  size_t inline_count_ = 0;
  std::vector<Claim> more_;
};

}  // namespace kavrel
