// BlockPool: pages as the C allocator's aligned blocks (a pool for huge pages
// maps its own), each starting with its header; its blocks follow. A page
// hands out the blocks it never handed out (`fresh`, from the front) only once
// its list of freed ones is empty, so the blocks of a page filled by a run of
// allocations are consecutive. Freed blocks hold the link of that list in
// their first bytes.
#include "runtime/block_pool.h"

#include <cstdlib>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Blocks not handed out are poisoned, so that the address sanitizer reports a
// use after free() as it would for the C allocator's blocks.
#define KAVREL_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define KAVREL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define KAVREL_POISON(p, n) ((void)(p), (void)(n))
#define KAVREL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace kavrel {

struct BlockPool::Page {
  Page* prev = nullptr;  // in partial_, while listed
  Page* next = nullptr;
  void* freed = nullptr;  // freed blocks of this page
  uint32_t fresh = 0;     // blocks never handed out start at this one
  uint32_t used = 0;      // blocks handed out and not freed
  bool listed = false;    // in partial_
};

namespace {

size_t round_up(size_t n, size_t to) {
  return (n + to - 1) / to * to;
}

}  // namespace

BlockPool::BlockPool(size_t block_bytes, size_t page_bytes, bool huge)
    : block_bytes_(round_up(block_bytes ? block_bytes : 1, kAlign)),
      page_bytes_(page_bytes),
      huge_(huge),
      first_offset_(round_up(sizeof(Page), kAlign)) {
  if (page_bytes_ < 4096 || (page_bytes_ & (page_bytes_ - 1))) throw std::bad_alloc();
  blocks_per_page_ = (page_bytes_ - first_offset_) / block_bytes_;
  if (blocks_per_page_ < 2) throw std::bad_alloc();
}

BlockPool::~BlockPool() {
  if (current_) release_page(current_);
  while (partial_) {
    Page* page = partial_;
    partial_ = page->next;
    release_page(page);
  }
}

BlockPool::Page* BlockPool::page_of(void* block) const {
  return reinterpret_cast<Page*>(reinterpret_cast<uintptr_t>(block) &
                                 ~(uintptr_t{page_bytes_} - 1));
}

namespace {

// A page for a pool of huge pages: mapped on its own, aligned to its size,
// and advised to be backed by a huge page before its first touch (in the C
// allocator's heap, the allocator's own writes next to an aligned block may
// already have faulted in part of its range as small pages). Null when the
// system refuses the mapping; the advice is only advice: a system without
// transparent huge pages ignores it, and the page serves as it is.
void* map_huge_page(size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  void* mapped =
      mmap(nullptr, 2 * bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const uintptr_t at = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t aligned = (at + bytes - 1) & ~(uintptr_t{bytes} - 1);
  if (aligned > at) munmap(mapped, aligned - at);
  if (aligned + bytes < at + 2 * bytes)
    munmap(reinterpret_cast<void*>(aligned + bytes), at + 2 * bytes - (aligned + bytes));
  (void)madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
#else
  return std::aligned_alloc(bytes, bytes);
#endif
}

void unmap_huge_page(void* page, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  munmap(page, bytes);
#else
  (void)bytes;
  std::free(page);
#endif
}

}  // namespace

BlockPool::Page* BlockPool::new_page() {
  void* memory = huge_ ? map_huge_page(page_bytes_) : std::aligned_alloc(page_bytes_, page_bytes_);
  if (!memory) throw std::bad_alloc();
  ++pages_;
  KAVREL_POISON(static_cast<char*>(memory) + first_offset_, page_bytes_ - first_offset_);
  return new (memory) Page();
}

void BlockPool::release_page(Page* page) noexcept {
  --pages_;
  KAVREL_UNPOISON(reinterpret_cast<char*>(page) + first_offset_, page_bytes_ - first_offset_);
  page->~Page();
  if (huge_)
    unmap_huge_page(page, page_bytes_);
  else
    std::free(page);
}

void BlockPool::link_partial(Page* page) noexcept {
  page->prev = nullptr;
  page->next = partial_;
  if (partial_) partial_->prev = page;
  partial_ = page;
  page->listed = true;
}

void BlockPool::unlink_partial(Page* page) noexcept {
  if (page->prev)
    page->prev->next = page->next;
  else
    partial_ = page->next;
  if (page->next) page->next->prev = page->prev;
  page->prev = page->next = nullptr;
  page->listed = false;
}

void* BlockPool::allocate() {
  std::lock_guard<std::mutex> hold(mutex_);
  Page* page = current_;
  if (!page || (!page->freed && page->fresh == blocks_per_page_)) {
    // The page allocated from is full (it is in no list: a free() into it
    // lists it). The most recently listed page with room takes over, else a
    // new one.
    if (partial_) {
      page = partial_;
      unlink_partial(page);
    } else {
      page = new_page();
    }
    current_ = page;
  }
  void* block;
  if (page->freed) {
    block = page->freed;
    KAVREL_UNPOISON(block, block_bytes_);
    page->freed = *static_cast<void**>(block);
  } else {
    block = reinterpret_cast<char*>(page) + first_offset_ + size_t{page->fresh} * block_bytes_;
    ++page->fresh;
    KAVREL_UNPOISON(block, block_bytes_);
  }
  ++page->used;
  ++in_use_;
  return block;
}

void BlockPool::free(void* block) noexcept {
  if (!block) return;
  std::lock_guard<std::mutex> hold(mutex_);
  Page* page = page_of(block);
  *static_cast<void**>(block) = page->freed;
  page->freed = block;
  KAVREL_POISON(block, block_bytes_);
  --page->used;
  --in_use_;
  if (page == current_) return;
  if (page->used == 0) {
    if (page->listed) unlink_partial(page);
    release_page(page);
  } else if (!page->listed) {
    link_partial(page);
  }
}

size_t BlockPool::page_count() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return pages_;
}

size_t BlockPool::blocks_in_use() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return in_use_;
}

void BlockPool::reset_in_forked_child() {
  new (&mutex_) std::mutex();
}

}  // namespace kavrel
