// ItemStore: an engine's object store, identifier -> StoredItem.
//
// Layout: a two-level radix directory. Pages of kPageSlots consecutive
// identifiers are created when their first object arrives and freed when their
// last one leaves; a chunk holds the page pointers of kChunkPages consecutive
// pages, created with its first page and freed with its last; chunks are found
// through a small hash table keyed by chunk number (identifier / kChunkIds).
// A slot is one word (py::SharedPyRef::Word): the store's reference to the
// object, which is the object's address itself unless the reference is shared
// (a reachable object's, shared with the value that refers to it, or a slot a
// reader has shared out). The object's native part is found from its address
// (native_part()), and the serial a slot was stored at is kept only while some
// view may ask for it (see put()), so an object costs the store 8 bytes and
// collecting a result reads only the words.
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
// when its last page is.
// The blocks of a large store come from huge pages (see the source).
// An empty slot holds the word 0.
//
// No locking of its own: the engine's `items` read-write lock guards it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "index/core/stored_item.h"
#include "index/core/structures/bitmap.h"
#include "index/core/structures/fx_hash.h"

namespace kavrel {

// A stored object read in place: its Python object and native part. Valid
// while the caller holds the store's lock (for reading) and the slot is not
// changed.
class StoredRef {
 public:
  StoredRef() = default;
  explicit operator bool() const { return object_ != nullptr; }
  py::RawObject* object() const { return object_; }
  const IndexableData& part() const { return native_part(object_); }
  uint32_t id() const { return id_; }
  // An item sharing the store's reference (stored_at left 0). The first share
  // of a slot allocates its count block: throws std::bad_alloc.
  StoredItem share() const {
    return StoredItem{py::SharedPyRef::share(*word_), UnownedPart(part())};
  }

 private:
  friend class ItemStore;
  StoredRef(std::atomic<py::SharedPyRef::Word>* word, py::RawObject* object, uint32_t id)
      : word_(word), object_(object), id_(id) {}
  std::atomic<py::SharedPyRef::Word>* word_ = nullptr;
  py::RawObject* object_ = nullptr;
  uint32_t id_ = 0;
};

class ItemStore {
 public:
  using Word = py::SharedPyRef::Word;

  ItemStore() = default;
  ItemStore(const ItemStore&) = delete;
  ItemStore& operator=(const ItemStore&) = delete;
  // Drops the references still stored (through the installed release).
  ~ItemStore();

  static constexpr uint32_t kPageSlots = 32;
  static constexpr uint32_t kChunkPages = 128;
  static constexpr uint32_t kChunkIds = kPageSlots * kChunkPages;
  static constexpr uint32_t kBlockPages = 16;
  // The largest number of slots for_each_block_of() hands over at once.
  static constexpr size_t kBlock = 64;

  // The object stored under `id`, or an empty ref.
  StoredRef find(uint32_t id) const;
  bool contains(uint32_t id) const { return static_cast<bool>(find(id)); }
  // Stores `item` under its identifier (moving its reference in; its native
  // part must be its Python object's); returns what the slot held before
  // (empty when nothing), for the caller to release outside its lock.
  // `keep_serial`: some view may hold this store, so item.stored_at is kept
  // for stored_at(); without it, no view can ask about a serial older than the
  // next one, and every kept serial is dropped. Throws std::bad_alloc (a new
  // page or chunk) and then leaves the store, and `item`, as they were.
  StoredItem put(StoredItem&& item, bool keep_serial = true);
  // Takes the object stored under `id` out (empty when there is none).
  StoredItem take(uint32_t id);
  // The serial `id`'s slot was stored at, when it was kept (put()); 0 (older
  // than any view) otherwise.
  uint64_t stored_at(uint32_t id) const {
    if (serials_.empty()) return 0;
    auto it = serials_.find(id);
    return it == serials_.end() ? 0 : it->second;
  }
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

  // f(const StoredRef* slots, size_t n) for the slots of every id of `ids`
  // that holds an object, ascending, in blocks of 1 to kBlock slots whose
  // words have been prefetched. Throws only what f throws.
  template <typename F>
  void for_each_block_of(const Bitmap& ids, F&& f) const {
    std::atomic<Word>* block[kBlock];
    uint32_t block_ids[kBlock];
    size_t n = 0;
    for_each_page_of(ids, [&](const Page* page, uint32_t id) {
      std::atomic<Word>* word = &page->words[id % kPageSlots];
      __builtin_prefetch(word);
      block[n] = word;
      block_ids[n++] = id;
      if (n == kBlock) n = hand_over(block, block_ids, n, f);
    });
    if (n) hand_over(block, block_ids, n, f);
  }

  // f(const StoredRef&) for every id of `ids` that holds an object, ascending.
  // Throws only what f throws.
  template <typename F>
  void for_each_of(const Bitmap& ids, F&& f) const {
    for_each_block_of(ids, [&](const StoredRef* slots, size_t n) {
      for (size_t i = 0; i < n; ++i) f(slots[i]);
    });
  }

  // The identifiers for_each_object_of() takes per step of its pipeline.
  static constexpr size_t kAhead = 16;

  // f(py::RawObject*) with the Python object of every id of ids[0, n) whose
  // slot holds one, in the order of `ids` (ascending order probes the chunk
  // table once per chunk). Reads the slots' words (and a shared slot's count
  // block).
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
    const std::atomic<Word>* at[2][B];
    py::RawObject* obj[2][B];
    uint32_t chunk_no = UINT32_MAX;
    const Chunk* chunk = nullptr;
    auto locate = [&](uint32_t id) -> const std::atomic<Word>* {
      if (id / kChunkIds != chunk_no) {
        chunk_no = id / kChunkIds;
        chunk = find_chunk(chunk_no);
      }
      if (!chunk) return &kNoWord;
      const Page* page = chunk->pages[id / kPageSlots % kChunkPages];
      return page ? &page->words[id % kPageSlots] : &kNoWord;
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
          o[j] = py::SharedPyRef::object_of(a[j]->load(std::memory_order_acquire));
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
    // The slots' words (0: empty). Readers may turn a sole word into a shared
    // one (StoredRef::share()), hence atomic and mutable; every other change
    // is made under the store's write lock.
    mutable std::array<std::atomic<Word>, kPageSlots> words{};
    uint32_t used = 0;
    uint32_t index = 0;  // in its block
    PageBlock* block = nullptr;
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
  // A page in use, its slots empty; throws std::bad_alloc and then leaves the
  // store as it was.
  Page* acquire_page();
  // Gives back a page whose slots are all empty; does not throw.
  void release_page(Page* page) noexcept;

  // Passes the slots of `block` that hold an object to f; returns 0.
  template <typename F>
  static size_t hand_over(std::atomic<Word>* const* block, const uint32_t* ids, size_t n, F& f) {
    StoredRef held[kBlock];
    size_t k = 0;
    for (size_t i = 0; i < n; ++i)
      if (const Word w = block[i]->load(std::memory_order_acquire))
        held[k++] = StoredRef(block[i], py::SharedPyRef::object_of(w), ids[i]);
    if (k) f(static_cast<const StoredRef*>(held), k);
    return 0;
  }

  // Where an identifier without a page reads its (empty) slot.
  static const std::atomic<Word> kNoWord;

  std::vector<ChunkEntry> chunks_;
  size_t chunk_count_ = 0;
  // Every block with a page in use; open_ lists those with a free page too.
  std::vector<std::unique_ptr<PageBlock, PageBlockDelete>> blocks_;
  std::vector<PageBlock*> open_;
  size_t count_ = 0;
  size_t page_count_ = 0;
  uint64_t newest_serial_ = 0;
  // The serials kept by put() (keep_serial), by identifier.
  std::unordered_map<uint32_t, uint64_t> serials_;
};

}  // namespace kavrel
