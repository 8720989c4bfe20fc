// StrInterner: process-wide, dense numbering of attribute names.
//
// Guarantees:
//  - intern(name) returns the same id for the same bytes forever; ids are dense
//    from 0 in first-interned order and never reused.
//  - find(name) never adds: reading a name nobody assigned interns nothing.
//  - find() and the hit path of intern() take no lock and allocate nothing;
//    interning a new name is O(1) amortised, whatever number of names exist.
//  - load() is lock-free and returns a Snapshot: a view of the names interned so
//    far that stays valid, unchanged, for as long as the handle lives, even
//    while writers add names (and even after the interner itself is gone).
//  - Publication precedes the writer unlock: once intern() returned an id, every
//    find() and snapshot by a thread that learnt of the id sees it.
//  - Never needs or calls into the interpreter; usable with the GIL released.
//
// The writer mutex is a leaf (sync/lock_order.h): nothing else is locked under it.
// A poisoned writer mutex makes intern() of new names throw FatalError.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "index/core/structures/string_interner/immutable_interner.h"
#include "index/core/structures/string_interner/mutable_interner.h"
#include "sync/mutex.h"

namespace kavrel {

class StrInterner {
  struct Store;

 public:
  // A counted reference to the name store with a fixed view of it. Copies
  // share the store and see the same names.
  class Snapshot {
   public:
    Snapshot(const Snapshot& other);
    Snapshot(Snapshot&& other) noexcept
        : store_(std::exchange(other.store_, nullptr)), view_(other.view_) {}
    Snapshot& operator=(Snapshot other) noexcept {
      std::swap(store_, other.store_);
      std::swap(view_, other.view_);
      return *this;
    }
    ~Snapshot();

    const ImmutableInterner* get() const { return &view_; }
    const ImmutableInterner* operator->() const { return &view_; }
    const ImmutableInterner& operator*() const { return view_; }

   private:
    friend class StrInterner;
    explicit Snapshot(Store* store);
    Store* store_;
    ImmutableInterner view_;
  };

  // `hash` replaces the name digest (tests that need hash collisions). Throws
  // std::bad_alloc.
  explicit StrInterner(MutableInterner::HashFn hash = nullptr);
  StrInterner(const StrInterner&) = delete;
  StrInterner& operator=(const StrInterner&) = delete;
  // Drops the interner's own reference; snapshots still held stay valid.
  ~StrInterner();

  // The id of `name` (UTF-8 bytes, compared exactly), adding it when new.
  // Known names take no lock. A new name throws std::bad_alloc, or FatalError
  // when the writer mutex is poisoned or every name identifier is taken.
  uint32_t intern(std::string_view name);

  // The id of `name` if it was ever interned; never adds, never locks.
  std::optional<uint32_t> find(std::string_view name) const;

  // A view of the names interned so far (lock-free).
  Snapshot load() const;

  // Checks the store (MutableInterner::validate) under the writer mutex, so no
  // name is added meanwhile; on failure returns false and sets `reason`.
  // Throws FatalError when the writer mutex is poisoned.
  bool validate(const char** reason) const;

  // Only in a forked child (see Mutex::reset_in_forked_child).
  void reset_in_forked_child() { writer_.reset_in_forked_child(); }

 private:
  // The names with an intrusive count: the interner owns one reference and
  // every Snapshot one, so the store outlives whichever goes last.
  struct Store {
    explicit Store(MutableInterner::HashFn hash) : names(hash) {}
    std::atomic<uint64_t> refs{1};
    MutableInterner names;
  };
  static void release(Store* s);

  struct WriterToken {};
  // Mutable: validate() reads under it.
  mutable Mutex<WriterToken> writer_;
  Store* store_;
};

// The single process-wide interner: created on first use, never destroyed (it
// is leaked on purpose so no thread can outlive it during process exit). The
// first call throws std::bad_alloc.
StrInterner& interner();

}  // namespace kavrel
