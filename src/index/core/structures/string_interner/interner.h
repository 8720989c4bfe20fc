// StrInterner: process-wide, dense numbering of attribute names.
//
// Guarantees:
//  - intern(name) returns the same id for the same bytes forever; ids are dense
//    from 0 in first-interned order and never reused.
//  - load() is lock-free (a few atomic operations, no mutex, no allocation) and
//    returns a Snapshot that stays valid, unchanged, for as long as the handle
//    lives, even while writers publish newer snapshots.
//  - Publication precedes the writer unlock: once intern() returned an id, every
//    snapshot loaded afterwards (by any thread that learnt of the id) holds it.
//  - Never needs or calls into the interpreter; usable with the GIL released.
//
// Lock order: the writer mutex is innermost; nothing else is locked under it.
// A poisoned writer mutex makes intern() of new names throw FatalError.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>
#include <utility>

#include "index/core/structures/string_interner/immutable_interner.h"
#include "index/core/structures/string_interner/mutable_interner.h"
#include "sync/mutex.h"

namespace kavrel {

class StrInterner {
  struct Published;

 public:
  // A counted reference to one published snapshot. Copies share the snapshot;
  // the last handle to let go of a superseded snapshot frees it.
  class Snapshot {
   public:
    Snapshot(const Snapshot& other);
    Snapshot(Snapshot&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Snapshot& operator=(Snapshot other) noexcept {
      std::swap(p_, other.p_);
      return *this;
    }
    ~Snapshot();

    const ImmutableInterner* get() const;
    const ImmutableInterner* operator->() const { return get(); }
    const ImmutableInterner& operator*() const { return *get(); }

   private:
    friend class StrInterner;
    explicit Snapshot(Published* p) : p_(p) {}
    Published* p_;
  };

  StrInterner();
  StrInterner(const StrInterner&) = delete;
  StrInterner& operator=(const StrInterner&) = delete;
  // Drops the interner's own reference; snapshots still held stay valid.
  ~StrInterner();

  // The id of `name` (UTF-8 bytes, compared exactly), adding it when new.
  // Known names take no lock.
  uint32_t intern(std::string_view name);

  // The current snapshot (lock-free).
  Snapshot load() const;

  // Only in a forked child (see Mutex::reset_in_forked_child).
  void reset_in_forked_child() { writer_.reset_in_forked_child(); }

 private:
  // A published snapshot with its intrusive reference count. The interner's
  // `current_` pointer owns one reference; every Snapshot handle owns one.
  struct Published {
    explicit Published(ImmutableInterner v) : value(std::move(v)) {}
    std::atomic<uint64_t> refs{1};
    ImmutableInterner value;
  };
  static void release(Published* p);

  Mutex<MutableInterner> writer_;
  std::atomic<Published*> current_;
  // Number of readers between announcing themselves and having taken their
  // reference on the pointer they loaded from `current_`.
  mutable std::atomic<uint64_t> loading_{0};
};

// The single process-wide interner: created on first use, never destroyed (it
// is leaked on purpose so no thread can outlive it during process exit).
StrInterner& INTERNER();

}  // namespace kavrel
