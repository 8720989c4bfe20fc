/*
 * Holds the process-wide native-part offset and the counter that orders stored slots against
 * views.
 */
#include "index/core/stored_item.h"

#include <atomic>

namespace kavrel {

namespace {
// Starts at 1, so an unset `stored_at` of 0 precedes the first serial.
std::atomic<uint64_t> g_store_serial{1};
}  // namespace

size_t g_native_part_offset = 0;

void set_native_part_offset(size_t offset) noexcept {
  g_native_part_offset = offset;
}

uint64_t next_store_serial() {
  // Yields the value before the increment: 1, then 2.
  return g_store_serial.fetch_add(1);
}

uint64_t current_store_serial() {
  return g_store_serial.load();
}

}  // namespace kavrel
