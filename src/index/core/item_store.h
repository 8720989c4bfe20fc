// ItemStore: an engine's object store, identifier -> StoredItem.
//
// Layout: pages of kPageSlots consecutive identifiers, created when their first
// object arrives and freed when their last one leaves, found through a hash
// directory keyed by page number. So:
//  - memory is proportional to the objects held (at most one page per object,
//    about one slot per object when identifiers are dense), never to the
//    largest identifier;
//  - find() is O(1): one directory probe and one slot;
//  - for_each_of() walks a bitmap in ascending order, probing the directory
//    once per page it enters, so collecting dense results costs about as much
//    as indexing a vector.
// An empty slot holds an empty StoredItem (no handles).
//
// No locking of its own: the engine's `items` read-write lock guards it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "index/core/stored_item.h"
#include "index/core/structures/bitmap.h"

namespace kavrel {

class ItemStore {
 public:
  static constexpr uint32_t kPageSlots = 32;

  // The object stored under `id`, or null.
  const StoredItem* find(uint32_t id) const;
  bool contains(uint32_t id) const { return find(id) != nullptr; }
  // Stores `item` under its identifier; returns what the slot held before
  // (empty when nothing), for the caller to release outside its lock.
  StoredItem put(StoredItem item);
  // Takes the object stored under `id` out (empty when there is none).
  StoredItem take(uint32_t id);
  // Number of objects held.
  size_t size() const { return count_; }
  // The largest store serial any slot ever received (0 before the first):
  // no slot was stored at or after a serial above it.
  uint64_t newest_serial() const { return newest_serial_; }
  // Number of pages allocated (at most size()).
  size_t page_count() const { return pages_.size(); }

  // f(const StoredItem&) for every id of `ids` that holds an object, ascending.
  template <typename F>
  void for_each_of(const Bitmap& ids, F&& f) const {
    uint32_t page_no = UINT32_MAX;
    const Page* page = nullptr;
    ids.for_each([&](uint32_t id) {
      if (id / kPageSlots != page_no) {
        page_no = id / kPageSlots;
        auto it = pages_.find(page_no);
        page = it == pages_.end() ? nullptr : it->second.get();
      }
      if (page && page->slots[id % kPageSlots].owned_handle) f(page->slots[id % kPageSlots]);
    });
  }

 private:
  struct Page {
    std::array<StoredItem, kPageSlots> slots;
    uint32_t used = 0;
  };

  std::unordered_map<uint32_t, std::unique_ptr<Page>> pages_;
  size_t count_ = 0;
  uint64_t newest_serial_ = 0;
};

}  // namespace kavrel
