// BlockPool: pages as the C allocator's aligned blocks, each starting with its
// header; its blocks follow. A page hands out the blocks it never handed out
// (`fresh`, from the front) only once its list of freed ones is empty, so the
// blocks of a page filled by a run of allocations are consecutive. Freed
// blocks hold the link of that list in their first bytes.
#include "index/core/structures/block_pool/block_pool.h"

#include <cstdlib>
#include <new>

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

BlockPool::BlockPool(size_t block_bytes)
    : block_bytes_(round_up(block_bytes ? block_bytes : 1, kAlign)),
      first_offset_(round_up(sizeof(Page), kAlign)) {
  blocks_per_page_ = (kPageBytes - first_offset_) / block_bytes_;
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
  return reinterpret_cast<Page*>(reinterpret_cast<uintptr_t>(block) & ~(uintptr_t{kPageBytes} - 1));
}

BlockPool::Page* BlockPool::new_page() {
  void* memory = std::aligned_alloc(kPageBytes, kPageBytes);
  if (!memory) throw std::bad_alloc();
  ++pages_;
  KAVREL_POISON(static_cast<char*>(memory) + first_offset_, kPageBytes - first_offset_);
  return new (memory) Page();
}

void BlockPool::release_page(Page* page) noexcept {
  --pages_;
  KAVREL_UNPOISON(reinterpret_cast<char*>(page) + first_offset_, kPageBytes - first_offset_);
  page->~Page();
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
