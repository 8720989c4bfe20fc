// ItemStore: an engine's object store, identifier -> StoredItem.
//
// Layout: a two-level radix directory. Pages of kPageSlots consecutive
// identifiers are created when their first object arrives and freed when their
// last one leaves; a chunk holds the page pointers of kChunkPages consecutive
// pages, created with its first page and freed with its last; chunks are found
// through a small hash table keyed by chunk number (identifier / kChunkIds).
// A page keeps its slots in an allocation of their own and, next to its
// counters, the address of each slot's Python object: collecting a result
// reads only those (8 bytes per identifier, a quarter of a slot), so a sparse result
// touches fewer cache lines and memory pages.
// So:
//  - memory is proportional to the objects held (at most one page and one
//    chunk per object, about one slot per object when identifiers are dense),
//    never to the largest identifier: identifiers come from a process-wide
//    allocator, so one engine's may be sparse; a page in use keeps its block
//    of kBlockPages pages (without their slots) allocated, so after removals
//    that leave one page of a block, at most that many page shells remain;
//  - find() is O(1): one probe of the chunk table, which stays small enough to
//    live in cache (one entry per kChunkIds identifiers), a chunk entry and a
//    slot;
//  - the walks probe the chunk table only when they enter a new chunk; the
//    walk over a bitmap resolves the slots of a block of identifiers
//    (prefetching them) before handing the block over, and the object walk
//    over an array of identifiers asks for each address and object a fixed
//    distance ahead, so the cache misses of a sparse result overlap instead of
//    following one another.
// Pages are carved from blocks of kBlockPages, handed out from the block last
// opened first, so the pages of identifiers stored one after another sit side
// by side in memory: a walk over a sparse result then touches a few memory
// pages for its directory, not one per identifier (on this kind of walk,
// address translation, not the caches, was the bottleneck). A block is freed
// when its last page is; a page's slots are allocated while it is in use only.
// The blocks of a large store come from huge pages (see the source).
// An empty slot holds an empty StoredItem (no handles).
//
// No locking of its own: the engine's `items` read-write lock guards it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "index/core/stored_item.h"
#include "index/core/structures/bitmap.h"
#include "index/core/structures/fx_hash.h"

namespace kavrel {

class ItemStore {
 public:
  static constexpr uint32_t kPageSlots = 32;
  static constexpr uint32_t kChunkPages = 128;
  static constexpr uint32_t kChunkIds = kPageSlots * kChunkPages;
  static constexpr uint32_t kBlockPages = 16;
  // The largest number of slots for_each_block_of() hands over at once.
  static constexpr size_t kBlock = 64;

  // The object stored under `id`, or null.
  const StoredItem* find(uint32_t id) const;
  bool contains(uint32_t id) const { return find(id) != nullptr; }
  // Stores `item` under its identifier (moving it in); returns what the slot
  // held before (empty when nothing), for the caller to release outside its
  // lock. Throws std::bad_alloc (a new page or chunk) and then leaves the
  // store, and `item`, as they were.
  StoredItem put(StoredItem&& item);
  // Takes the object stored under `id` out (empty when there is none).
  StoredItem take(uint32_t id);
  // Number of objects held.
  size_t size() const { return count_; }
  // The largest store serial any slot ever received (0 before the first):
  // no slot was stored at or after a serial above it.
  uint64_t newest_serial() const { return newest_serial_; }
  // Number of pages allocated (at most size()).
  size_t page_count() const { return page_count_; }
  // Number of directory chunks allocated (at most page_count()).
  size_t chunk_count() const { return chunk_count_; }
  // Number of page blocks allocated (at most page_count()).
  size_t block_count() const { return blocks_.size(); }
  // Number of those taken from the pool of huge pages.
  size_t pooled_block_count() const;

  // A store that has this many blocks takes its further ones from a pool of
  // huge pages shared by all stores (see the source).
  static constexpr size_t kPooledBlocksAfter = 64;
  // For the child of fork() (at_fork.h): the pool's lock, fresh.
  static void reset_pool_in_forked_child();

  // f(const StoredItem* const* slots, size_t n) for the slots of every id of
  // `ids` that holds an object, ascending, in blocks of 1 to kBlock slots whose
  // memory has been prefetched. Throws only what f throws.
  template <typename F>
  void for_each_block_of(const Bitmap& ids, F&& f) const {
    const StoredItem* block[kBlock];
    size_t n = 0;
    for_each_page_of(ids, [&](const Page* page, uint32_t id) {
      const StoredItem* slot = &(*page->slots)[id % kPageSlots];
      // A slot may straddle two cache lines; both are asked for.
      __builtin_prefetch(slot);
      __builtin_prefetch(reinterpret_cast<const char*>(slot + 1) - 1);
      block[n++] = slot;
      if (n == kBlock) n = hand_over(block, n, f);
    });
    if (n) hand_over(block, n, f);
  }

  // f(const StoredItem&) for every id of `ids` that holds an object, ascending.
  // Throws only what f throws.
  template <typename F>
  void for_each_of(const Bitmap& ids, F&& f) const {
    for_each_block_of(ids, [&](const StoredItem* const* slots, size_t n) {
      for (size_t i = 0; i < n; ++i) f(*slots[i]);
    });
  }

  // The identifiers for_each_object_of() takes per step of its pipeline.
  static constexpr size_t kAhead = 16;

  // f(py::RawObject*) with the Python object of every id of ids[0, n) whose
  // slot holds one, in the order of `ids` (ascending order probes the chunk
  // table once per chunk). Reads no slot, only the pages' object addresses.
  // The walk is a pipeline over batches of kAhead identifiers: while the
  // objects of one batch are handed over, those of the next are asked for
  // (for writing, their counts being about to change) and the addresses of
  // the one after are, so two batches of cache misses are in flight. Each
  // stage is a short loop of its own, which the processor overlaps better
  // than one loop doing a little of every stage per identifier.
  // Throws only what f throws.
  template <typename F>
  void for_each_object_of(const uint32_t* ids, size_t n, F&& f) const {
    constexpr size_t B = kAhead;
    // Batch k's addresses sit in at[k % 2] from step k to step k + 1, its
    // objects in obj[k % 2] from step k + 1 to step k + 2.
    py::RawObject* const* at[2][B];
    py::RawObject* obj[2][B];
    uint32_t chunk_no = UINT32_MAX;
    const Chunk* chunk = nullptr;
    auto locate = [&](uint32_t id) -> py::RawObject* const* {
      if (id / kChunkIds != chunk_no) {
        chunk_no = id / kChunkIds;
        chunk = find_chunk(chunk_no);
      }
      if (!chunk) return &kNoObject;
      const Page* page = chunk->pages[id / kPageSlots % kChunkPages];
      return page ? &page->objects[id % kPageSlots] : &kNoObject;
    };
    const size_t batches = (n + B - 1) / B;
    auto size_of = [&](size_t k) { return k + 1 < batches ? B : n - k * B; };
    for (size_t k = 0; k < batches + 2; ++k) {
      if (k < batches) {
        auto& a = at[k % 2];
        const uint32_t* from = ids + k * B;
        for (size_t j = 0, m = size_of(k); j < m; ++j) {
          a[j] = locate(from[j]);
          __builtin_prefetch(a[j]);
        }
      }
      if (k >= 1 && k - 1 < batches) {
        auto& a = at[(k - 1) % 2];
        auto& o = obj[(k - 1) % 2];
        for (size_t j = 0, m = size_of(k - 1); j < m; ++j) {
          o[j] = *a[j];
          if (o[j]) __builtin_prefetch(o[j], 1);
        }
      }
      if (k >= 2) {
        auto& o = obj[(k - 2) % 2];
        for (size_t j = 0, m = size_of(k - 2); j < m; ++j)
          if (o[j]) f(o[j]);
      }
    }
  }

 private:
  struct PageBlock;
  struct Page {
    // objects[i] is slots[i].python_handle.get(), kept by put() and take().
    std::array<py::RawObject*, kPageSlots> objects{};
    uint32_t used = 0;
    uint32_t index = 0;  // in its block
    PageBlock* block = nullptr;
    // Held while the page is in use (then never null), null while it is free.
    std::unique_ptr<std::array<StoredItem, kPageSlots>> slots;
  };
  static_assert(kBlockPages < 32, "a block's free pages are a 32-bit mask");
  static constexpr uint32_t kAllFree = (uint32_t{1} << kBlockPages) - 1;
  struct PageBlock {
    std::array<Page, kBlockPages> pages;
    uint32_t free_mask = kAllFree;  // bit i: pages[i] free
    bool pooled = false;            // from huge_blocks(), else from the C allocator
    size_t at = 0;                  // in blocks_
    size_t open_at = SIZE_MAX;      // in open_, SIZE_MAX while every page is in use
  };
  // Frees a block where it came from.
  struct PageBlockDelete {
    void operator()(PageBlock* block) const noexcept;
  };
  struct Chunk {
    // Pages in use, owned by their blocks.
    std::array<Page*, kChunkPages> pages{};
    uint32_t used = 0;
  };

  // The chunk directory: chunk number -> chunk, an open-addressing table
  // (linear probing, a power-of-two size, at most half full, deletion by
  // shifting the entries that follow back), so a lookup is a multiply and
  // mostly one probe into an array small enough to stay in cache. No table
  // while the store holds no chunk; it shrinks when it is eight times larger
  // than its chunks need.
  struct ChunkEntry {
    uint32_t no = 0;
    std::unique_ptr<Chunk> chunk;  // null: a free entry
  };
  // Where chunk `chunk_no` sits in chunks_, or SIZE_MAX.
  size_t chunk_position(uint32_t chunk_no) const {
    if (chunks_.empty()) return SIZE_MAX;
    const size_t mask = chunks_.size() - 1;
    for (size_t i = fx_hash_u32(chunk_no) & mask;; i = (i + 1) & mask) {
      if (!chunks_[i].chunk) return SIZE_MAX;
      if (chunks_[i].no == chunk_no) return i;
    }
  }
  const Chunk* find_chunk(uint32_t chunk_no) const {
    const size_t at = chunk_position(chunk_no);
    return at == SIZE_MAX ? nullptr : chunks_[at].chunk.get();
  }
  // Adds `chunk` under `chunk_no` (absent); throws std::bad_alloc and then
  // leaves the directory as it was.
  void insert_chunk(uint32_t chunk_no, std::unique_ptr<Chunk> chunk);
  // Frees the chunk at chunks_[at]; does not throw.
  void erase_chunk_at(size_t at) noexcept;
  // Moves every chunk into a table of `size` entries; throws std::bad_alloc
  // and then leaves the directory as it was.
  void rehash_chunks(size_t size);
  // g(const Page*, id) for every id of `ids` whose page exists, ascending,
  // probing the chunk table only when the walk enters a new chunk.
  template <typename G>
  void for_each_page_of(const Bitmap& ids, G&& g) const {
    uint32_t chunk_no = UINT32_MAX;
    const Chunk* chunk = nullptr;
    ids.for_each([&](uint32_t id) {
      if (id / kChunkIds != chunk_no) {
        chunk_no = id / kChunkIds;
        chunk = find_chunk(chunk_no);
      }
      if (!chunk) return;
      const Page* page = chunk->pages[id / kPageSlots % kChunkPages];
      if (!page) return;
      g(page, id);
    });
  }
  // A page in use with `slots` (all empty) as its slots; throws std::bad_alloc
  // and then leaves the store as it was.
  Page* acquire_page(std::unique_ptr<std::array<StoredItem, kPageSlots>> slots);
  // Gives back a page whose slots are all empty; does not throw.
  void release_page(Page* page) noexcept;

  // Drops the empty slots of `block`, passes the rest to f; returns 0.
  template <typename F>
  static size_t hand_over(const StoredItem** block, size_t n, F& f) {
    size_t held = 0;
    for (size_t i = 0; i < n; ++i)
      if (block[i]->native_part) block[held++] = block[i];
    if (held) f(static_cast<const StoredItem* const*>(block), held);
    return 0;
  }

  // Where an identifier without a page reads its (absent) object.
  static constexpr py::RawObject* kNoObject = nullptr;

  std::vector<ChunkEntry> chunks_;
  size_t chunk_count_ = 0;
  // Every block with a page in use; open_ lists those with a free page too.
  std::vector<std::unique_ptr<PageBlock, PageBlockDelete>> blocks_;
  std::vector<PageBlock*> open_;
  size_t count_ = 0;
  size_t page_count_ = 0;
  uint64_t newest_serial_ = 0;
};

}  // namespace kavrel
