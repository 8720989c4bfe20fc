// MutableInterner: the append-only store of interned names, readable without
// any lock while one writer at a time appends.
//
// Layout:
//  - Names live in segments that never move: segment s holds kFirstSegment << s
//    entries, so id -> (segment, offset) is a little arithmetic and an entry,
//    once written, stays at its address for the life of the store.
//  - A linear-probing hash table maps a name's 64-bit hash to its id. A slot is
//    one 64-bit atomic word: the hash's upper 32 bits (the tag) and id + 1 (0 is
//    an empty slot). Slots go from empty to full once and never change again.
//    The table is at most half full, so every probe meets an empty slot.
//  - When the table would pass half full, the writer builds one of twice the
//    size from the stored hashes and publishes it. Superseded tables are kept
//    (readers may still be probing them) until the store is destroyed; each is
//    half the size of the next, so together they cost less than the current one.
//
// Publication order (all by the single writer): the entry (and, for a new
// segment, the segment pointer), then its slot (release), then size (release).
// A reader that sees a slot or a size (acquire) therefore sees every entry it
// names. A reader that loaded a superseded table sees the names up to the
// moment it was superseded: a lookup that misses a name added concurrently is
// ordered before that addition.
//
// Costs: find is one hash, a short probe and one byte comparison, no lock and
// no allocation; intern of a new name is O(1) amortised (table doubling).
//
// Threads: find(), size() and name() from any thread at any time; intern() by
// one thread at a time (the owner serialises writers).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel {

class MutableInterner {
 public:
  using HashFn = uint64_t (*)(std::string_view);

  static constexpr size_t kInitialCapacity = 1024;
  // Largest number of names: id + 1 must fit the 32 bits of a slot.
  static constexpr uint32_t kMaxNames = UINT32_MAX - 1;

  // `hash` is the name digest (the system's string hash unless a test needs
  // collisions). Throws std::bad_alloc.
  explicit MutableInterner(HashFn hash = nullptr);
  ~MutableInterner();
  MutableInterner(const MutableInterner&) = delete;
  MutableInterner& operator=(const MutableInterner&) = delete;

  // Any thread, lock-free: the id of `name` (exact bytes), or nullopt.
  std::optional<uint32_t> find(std::string_view name) const;
  // Writer only: the id of `name`, appending a copy of it when new. `added` (if
  // given) reports whether it was appended. A new name throws std::bad_alloc
  // (nothing published then), or FatalError past kMaxNames names.
  uint32_t intern(std::string_view name, bool* added = nullptr);

  // Any thread: the number of names published so far.
  uint32_t size() const { return size_.load(std::memory_order_acquire); }
  // Any thread: the name of a published id (id < a size() already observed);
  // FatalError (bounds message) for any other id.
  std::string_view name(uint32_t id) const;

  // Writer only (no intern() may run meanwhile): checks that every name's
  // stored hash is its digest and finds it back under its own id, and that the
  // current table holds one slot per name, at most half full, each naming a
  // published id under its hash's tag. On failure returns false and sets
  // `reason`.
  bool validate(const char** reason) const;

 private:
  friend struct StructureTestAccess;

  struct Entry {
    std::string text;
    uint64_t hash = 0;
  };
  struct Table {
    explicit Table(size_t slot_count);
    size_t mask;
    std::unique_ptr<std::atomic<uint64_t>[]> slots;
  };

  static constexpr size_t kFirstSegment = 64;
  static constexpr size_t kSegments = 27;  // 64 * (2^27 - 1) >= 2^32 entries

  const Entry& entry(uint32_t id) const;
  Entry& writable_entry(uint32_t id);
  static void place(Table& t, uint64_t hash, uint32_t id);
  void grow();

  HashFn hash_;
  std::array<std::atomic<Entry*>, kSegments> segments_{};
  std::atomic<Table*> table_;
  std::atomic<uint32_t> size_{0};
  // Writer-only state.
  std::vector<std::unique_ptr<Table>> tables_;  // every table ever published
};

}  // namespace kavrel
