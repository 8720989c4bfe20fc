// ItemStore: pages and directory chunks created on first use and freed when
// emptied.
#include "index/core/item_store.h"

#include <algorithm>
#include <new>
#include <utility>

#include "runtime/block_pool.h"

namespace kavrel {

// Page blocks of large stores come from huge pages. Collecting a sparse result
// of a store of millions reads one page's object address per identifier, each
// on a different memory page of the directory: with pages of 4 KiB, most of
// those reads missed the address translation cache as well as the data caches
// (at 2,000,000 objects, the directory spans about 18 MB). From 2 MiB pages, a
// few translations cover it; collecting 1% of 2,000,000 objects took about a
// sixth less time. Small stores keep taking their blocks from the C allocator:
// a huge page is resident whole as soon as one block of it is used (and the
// pool keeps one, emptied, for its next block), while their directories need
// few translations anyway. The pool is never destroyed (stores alive at exit
// still use its pages).
namespace {
BlockPool& huge_blocks(size_t block_bytes) {
  static BlockPool* const pool = new BlockPool(block_bytes, BlockPool::kHugePageBytes, true);
  return *pool;
}
}  // namespace

void ItemStore::PageBlockDelete::operator()(PageBlock* block) const noexcept {
  if (!block->pooled) {
    delete block;
    return;
  }
  block->~PageBlock();
  huge_blocks(sizeof(PageBlock)).free(block);
}

void ItemStore::reset_pool_in_forked_child() {
  huge_blocks(sizeof(PageBlock)).reset_in_forked_child();
}

size_t ItemStore::pooled_block_count() const {
  return static_cast<size_t>(std::count_if(blocks_.begin(), blocks_.end(),
                                           [](const auto& block) { return block->pooled; }));
}

const std::atomic<ItemStore::Word> ItemStore::kNoWord{0};

ItemStore::~ItemStore() {
  for (const auto& block : blocks_)
    for (uint32_t i = 0; i < kBlockPages; ++i) {
      if (block->free_mask & (uint32_t{1} << i)) continue;
      for (auto& word : block->pages[i].words)
        if (const Word w = word.exchange(0, std::memory_order_acquire))
          py::SharedPyRef::from_word(w);  // dropped here
    }
}

StoredRef ItemStore::find(uint32_t id) const {
  const Chunk* chunk = find_chunk(id / kChunkIds);
  if (!chunk) return {};
  const Page* page = chunk->pages[id / kPageSlots % kChunkPages];
  if (!page) return {};
  std::atomic<Word>& word = page->words[id % kPageSlots];
  const Word w = word.load(std::memory_order_acquire);
  return w ? StoredRef(&word, py::SharedPyRef::object_of(w), id) : StoredRef();
}

StoredItem ItemStore::put(StoredItem&& item, bool keep_serial) {
  const uint32_t id = item.id();
  // Everything that may throw comes before the first change, so a failed put
  // leaves the store as it was (an empty chunk or page is never kept).
  const uint32_t chunk_no = id / kChunkIds;
  const size_t at = chunk_position(chunk_no);
  std::unique_ptr<Chunk> fresh_chunk;
  if (at == SIZE_MAX) fresh_chunk = std::make_unique<Chunk>();
  Chunk* chunk = fresh_chunk ? fresh_chunk.get() : chunks_[at].chunk.get();
  Page*& page_ref = chunk->pages[id / kPageSlots % kChunkPages];
  Page* fresh_page = nullptr;
  if (!page_ref) fresh_page = acquire_page();
  try {
    if (keep_serial) serials_[id] = item.stored_at;
    if (fresh_chunk) insert_chunk(chunk_no, std::move(fresh_chunk));
  } catch (...) {
    if (keep_serial) serials_.erase(id);
    if (fresh_page) release_page(fresh_page);
    throw;
  }
  if (!keep_serial && !serials_.empty()) serials_.clear();
  if (fresh_page) {
    page_ref = fresh_page;
    ++chunk->used;
    ++page_count_;
  }
  Page* page = page_ref;
  newest_serial_ = std::max(newest_serial_, item.stored_at);
  const Word before = page->words[id % kPageSlots].exchange(item.python_handle.into_word(),
                                                            std::memory_order_release);
  item.native_part = UnownedPart();
  if (!before) {
    ++page->used;
    ++count_;
    return StoredItem();
  }
  py::SharedPyRef previous = py::SharedPyRef::from_word(before);
  UnownedPart part(native_part(previous.get()));
  return StoredItem{std::move(previous), std::move(part)};
}

StoredItem ItemStore::take(uint32_t id) {
  const size_t at = chunk_position(id / kChunkIds);
  if (at == SIZE_MAX) return StoredItem();
  Chunk& chunk = *chunks_[at].chunk;
  Page*& page = chunk.pages[id / kPageSlots % kChunkPages];
  if (!page) return StoredItem();
  const Word w = page->words[id % kPageSlots].exchange(0, std::memory_order_acquire);
  if (!w) return StoredItem();
  py::SharedPyRef handle = py::SharedPyRef::from_word(w);
  UnownedPart part(native_part(handle.get()));
  StoredItem out{std::move(handle), std::move(part)};
  if (!serials_.empty()) serials_.erase(id);
  --count_;
  if (--page->used == 0) {
    release_page(page);
    page = nullptr;
    --page_count_;
    if (--chunk.used == 0) erase_chunk_at(at);
  }
  return out;
}

namespace {
// Puts `entry` in the first free entry from its home on; the table has one.
template <typename Entry>
void place(std::vector<Entry>& table, Entry&& entry) noexcept {
  const size_t mask = table.size() - 1;
  size_t i = fx_hash_u32(entry.no) & mask;
  while (table[i].chunk) i = (i + 1) & mask;
  table[i] = std::move(entry);
}
}  // namespace

void ItemStore::insert_chunk(uint32_t chunk_no, std::unique_ptr<Chunk> chunk) {
  if (2 * (chunk_count_ + 1) > chunks_.size())
    rehash_chunks(std::max<size_t>(8, 2 * chunks_.size()));
  place(chunks_, ChunkEntry{chunk_no, std::move(chunk)});
  ++chunk_count_;
}

void ItemStore::rehash_chunks(size_t size) {
  std::vector<ChunkEntry> table(size);
  for (ChunkEntry& e : chunks_)
    if (e.chunk) place(table, std::move(e));
  chunks_.swap(table);
}

void ItemStore::erase_chunk_at(size_t at) noexcept {
  const size_t mask = chunks_.size() - 1;
  chunks_[at].chunk.reset();
  --chunk_count_;
  // Every entry of the probe run after the hole whose home is not
  // cyclically within (hole, entry] moves back into the hole, which moves on
  // to where it was: lookups never meet a free entry before their key.
  size_t hole = at;
  for (size_t j = (at + 1) & mask; chunks_[j].chunk; j = (j + 1) & mask) {
    const size_t home = fx_hash_u32(chunks_[j].no) & mask;
    const bool stays = hole <= j ? hole < home && home <= j : hole < home || home <= j;
    if (stays) continue;
    chunks_[hole] = std::move(chunks_[j]);
    hole = j;
  }
  if (chunk_count_ == 0) {
    std::vector<ChunkEntry>().swap(chunks_);
  } else if (chunks_.size() > 8 && 8 * chunk_count_ < chunks_.size()) {
    try {
      rehash_chunks(std::max<size_t>(8, chunks_.size() / 4));
    } catch (const std::bad_alloc&) {
      // Kept at its size: still correct, only larger than it needs to be.
    }
  }
}

ItemStore::Page* ItemStore::acquire_page() {
  if (open_.empty()) {
    std::unique_ptr<PageBlock, PageBlockDelete> block;
    if (blocks_.size() < kPooledBlocksAfter) {
      block.reset(new PageBlock());
    } else {
      block.reset(new (huge_blocks(sizeof(PageBlock)).allocate()) PageBlock());
      block->pooled = true;
    }
    // open_ lists at most every block: with room for all of them, the pushes
    // onto it (here and in release_page()) never allocate.
    if (open_.capacity() < blocks_.size() + 1) open_.reserve(2 * (blocks_.size() + 1));
    for (uint32_t i = 0; i < kBlockPages; ++i) {
      block->pages[i].index = i;
      block->pages[i].block = block.get();
    }
    block->at = blocks_.size();
    blocks_.push_back(std::move(block));
    blocks_.back()->open_at = open_.size();
    open_.push_back(blocks_.back().get());
  }
  PageBlock* block = open_.back();
  const uint32_t i = static_cast<uint32_t>(__builtin_ctz(block->free_mask));
  block->free_mask &= ~(uint32_t{1} << i);
  if (!block->free_mask) {
    open_.pop_back();
    block->open_at = SIZE_MAX;
  }
  return &block->pages[i];
}

void ItemStore::release_page(Page* page) noexcept {
  PageBlock* block = page->block;
  page->used = 0;
  block->free_mask |= uint32_t{1} << page->index;
  if (block->free_mask != kAllFree) {
    if (block->open_at == SIZE_MAX) {
      // Within the capacity acquire_page() keeps.
      block->open_at = open_.size();
      open_.push_back(block);
    }
    return;
  }
  if (block->open_at != SIZE_MAX) {
    open_[block->open_at] = open_.back();
    open_[block->open_at]->open_at = block->open_at;
    open_.pop_back();
  }
  const size_t at = block->at;
  blocks_[at].swap(blocks_.back());
  blocks_[at]->at = at;
  blocks_.pop_back();
}

}  // namespace kavrel
