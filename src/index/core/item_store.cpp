// ItemStore: pages created on first use and freed when emptied.
#include "index/core/item_store.h"

#include <algorithm>
#include <utility>

namespace kavrel {

const StoredItem* ItemStore::find(uint32_t id) const {
  auto it = pages_.find(id / kPageSlots);
  if (it == pages_.end()) return nullptr;
  const StoredItem& slot = it->second->slots[id % kPageSlots];
  return slot.owned_handle ? &slot : nullptr;
}

StoredItem ItemStore::put(StoredItem item) {
  const uint32_t id = item.id();
  auto it = pages_.find(id / kPageSlots);
  if (it == pages_.end()) it = pages_.emplace(id / kPageSlots, std::make_unique<Page>()).first;
  Page* page = it->second.get();
  StoredItem& slot = page->slots[id % kPageSlots];
  newest_serial_ = std::max(newest_serial_, item.stored_at);
  StoredItem previous = std::exchange(slot, std::move(item));
  if (!previous.owned_handle) {
    ++page->used;
    ++count_;
  }
  return previous;
}

StoredItem ItemStore::take(uint32_t id) {
  auto it = pages_.find(id / kPageSlots);
  if (it == pages_.end()) return StoredItem();
  StoredItem& slot = it->second->slots[id % kPageSlots];
  if (!slot.owned_handle) return StoredItem();
  StoredItem out = std::move(slot);
  slot = StoredItem();
  --count_;
  if (--it->second->used == 0) pages_.erase(it);
  return out;
}

}  // namespace kavrel
