// The filler item is written once, with the GIL held, before the first engine
// is created, and only read afterwards.
#include "index/core/stored_item.h"

#include <atomic>

#include "sync/fatal_error.h"

namespace kavrel {

namespace {
std::atomic<StoredItem*> g_filler{nullptr};
std::atomic<uint64_t> g_store_serial{1};
}  // namespace

size_t g_native_part_offset = 0;

void set_native_part_offset(size_t offset) noexcept {
  g_native_part_offset = offset;
}

uint64_t next_store_serial() {
  return g_store_serial.fetch_add(1);
}

uint64_t current_store_serial() {
  return g_store_serial.load();
}

const StoredItem& filler_item() {
  StoredItem* f = g_filler.load(std::memory_order_acquire);
  if (!f) fatal("placeholder objects used before initialisation");
  return *f;
}

void set_filler_item(StoredItem item) {
  auto* fresh = new StoredItem(std::move(item));  // lives for the process
  StoredItem* expected = nullptr;
  if (!g_filler.compare_exchange_strong(expected, fresh)) delete fresh;
}

bool StoredItem::is_filler() const {
  StoredItem* f = g_filler.load(std::memory_order_acquire);
  return f && owned_handle.same_object(f->owned_handle);
}

}  // namespace kavrel
