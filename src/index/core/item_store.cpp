// ItemStore: pages and directory chunks created on first use and freed when
// emptied.
#include "index/core/item_store.h"

#include <algorithm>
#include <utility>

namespace kavrel {

const StoredItem* ItemStore::find(uint32_t id) const {
  const Chunk* chunk = find_chunk(id / kChunkIds);
  if (!chunk) return nullptr;
  const Page* page = chunk->pages[id / kPageSlots % kChunkPages].get();
  if (!page) return nullptr;
  const StoredItem& slot = (*page->slots)[id % kPageSlots];
  return slot.owned_handle ? &slot : nullptr;
}

StoredItem ItemStore::put(StoredItem item) {
  const uint32_t id = item.id();
  // Everything that may throw comes before the first change, so a failed put
  // leaves the store as it was (an empty chunk or page is never kept).
  auto it = chunks_.find(id / kChunkIds);
  std::unique_ptr<Chunk> fresh_chunk;
  if (it == chunks_.end()) fresh_chunk = std::make_unique<Chunk>();
  Chunk* chunk = fresh_chunk ? fresh_chunk.get() : it->second.get();
  std::unique_ptr<Page>& page_ref = chunk->pages[id / kPageSlots % kChunkPages];
  std::unique_ptr<Page> fresh_page;
  if (!page_ref) fresh_page = std::make_unique<Page>();
  if (fresh_chunk) chunks_.emplace(id / kChunkIds, std::move(fresh_chunk));
  if (fresh_page) {
    page_ref = std::move(fresh_page);
    ++chunk->used;
    ++page_count_;
  }
  Page* page = page_ref.get();
  StoredItem& slot = (*page->slots)[id % kPageSlots];
  newest_serial_ = std::max(newest_serial_, item.stored_at);
  page->objects[id % kPageSlots] = item.python_handle.get();
  StoredItem previous = std::exchange(slot, std::move(item));
  if (!previous.owned_handle) {
    ++page->used;
    ++count_;
  }
  return previous;
}

StoredItem ItemStore::take(uint32_t id) {
  auto it = chunks_.find(id / kChunkIds);
  if (it == chunks_.end()) return StoredItem();
  Chunk& chunk = *it->second;
  std::unique_ptr<Page>& page = chunk.pages[id / kPageSlots % kChunkPages];
  if (!page) return StoredItem();
  StoredItem& slot = (*page->slots)[id % kPageSlots];
  if (!slot.owned_handle) return StoredItem();
  StoredItem out = std::move(slot);
  slot = StoredItem();
  page->objects[id % kPageSlots] = nullptr;
  --count_;
  if (--page->used == 0) {
    page.reset();
    --page_count_;
    if (--chunk.used == 0) chunks_.erase(it);
  }
  return out;
}

}  // namespace kavrel
