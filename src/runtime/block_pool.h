// BlockPool: memory blocks of one fixed size, carved from pages of their own.
//
// What it is for: many small blocks allocated one after another, by objects
// created one after another, and later read in that same order (an attribute
// map's entries, read by every garbage collection in the order the objects were
// created). The C allocator places such blocks among everything else allocated
// meanwhile, so a walk over them jumps about the heap and the processor cannot
// foresee the next one; from a page of their own, blocks allocated in sequence
// sit side by side, and the walk reads memory in order.
//
// Guarantees:
//  - a fresh page hands its blocks out in ascending address order, one after
//    another without gaps; freed blocks are reused before the page's unused
//    ones, most recently freed first;
//  - a page is returned to the C allocator as soon as its last block is freed,
//    unless it is the page the pool allocates from (which is kept, so that a
//    block allocated and freed in a loop does not allocate a page each time);
//    so memory held is at most the blocks in use, rounded up to pages per
//    page that still holds one, plus one page;
//  - blocks are aligned to 16 bytes;
//  - a pool made for huge pages asks the system to back its pages with them
//    (where it can: Linux's transparent huge pages), so that a walk over many
//    blocks needs few address translations;
//  - thread-safe: allocate() and free() may be called from any thread, with or
//    without the GIL. The pool's mutex is a leaf: it is held only inside these
//    calls, which take no other lock and never wait for the GIL, so it stands
//    outside the library's lock ranking, as the C allocator's own locks do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace kavrel {

class BlockPool {
 public:
  // Pages are aligned to their size, so that a block finds its page from its
  // address.
  static constexpr size_t kPageBytes = 64 * 1024;
  // The size of a huge page on x86-64 and of the pages of a pool made for them.
  static constexpr size_t kHugePageBytes = 2 * 1024 * 1024;
  static constexpr size_t kAlign = 16;

  // `block_bytes` is rounded up to kAlign and must leave room for at least
  // two blocks per page; `page_bytes` is a power of two of at least 4 KiB
  // (std::bad_alloc otherwise).
  explicit BlockPool(size_t block_bytes, size_t page_bytes = kPageBytes, bool huge = false);
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  // Frees every page: only for a pool none of whose blocks is in use any more.
  ~BlockPool();

  size_t block_bytes() const { return block_bytes_; }
  size_t page_bytes() const { return page_bytes_; }
  size_t blocks_per_page() const { return blocks_per_page_; }

  // A block of block_bytes(). Throws std::bad_alloc (a new page).
  void* allocate();
  // Returns `block`, which allocate() of this pool handed out. Never throws.
  void free(void* block) noexcept;

  // Pages held, the one allocated from included.
  size_t page_count() const;
  // Blocks handed out and not freed.
  size_t blocks_in_use() const;

  // For the child of fork(): a fresh mutex, the blocks and pages as they were
  // (no call was under way in another thread; see at_fork.h).
  void reset_in_forked_child();

 private:
  struct Page;

  Page* new_page();
  void release_page(Page* page) noexcept;
  void link_partial(Page* page) noexcept;
  void unlink_partial(Page* page) noexcept;
  Page* page_of(void* block) const;

  size_t block_bytes_;
  size_t page_bytes_;
  bool huge_;
  size_t blocks_per_page_;
  size_t first_offset_;  // of the first block, past the page's header
  mutable std::mutex mutex_;
  // The page allocate() takes blocks from (null before the first call).
  Page* current_ = nullptr;
  // Pages other than current_ with at least one free block, most recently
  // listed first; a page with none is in no list (a free() lists it again).
  Page* partial_ = nullptr;
  size_t pages_ = 0;
  size_t in_use_ = 0;
};

}  // namespace kavrel
