// NarrowingLog: recording and chunked writing.
#include "index/core/narrowing_log.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <string>

namespace kavrel {

namespace {

std::atomic<bool> g_enabled{true};

// False once the descriptor failed for good: the rest is dropped, as before.
bool write_all(const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(2, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

size_t NarrowingLog::begin_level(const Bitmap& parents) {
  levels_.push_back(parents);
  return levels_.size() - 1;
}

void NarrowingLog::add(const void* value_index, size_t level) {
  entries_.emplace_back(reinterpret_cast<uintptr_t>(value_index), level);
}

void NarrowingLog::write() const {
  // One line is at most 18 + 31 + 10 + 1 bytes; the buffer is flushed before it
  // could outgrow the chunk.
  constexpr size_t kLineMax = 64;
  std::string chunk;
  chunk.reserve(kChunkBytes);
  bool ok = true;
  for (const auto& [address, level] : entries_) {
    char prefix[40];
    std::snprintf(prefix, sizeof prefix, "0x%" PRIxPTR, address);
    levels_[level].for_each([&](uint32_t parent) {
      if (!ok) return;
      chunk += prefix;
      chunk += " Keeping children of parent id ";
      chunk += std::to_string(parent);
      chunk += '\n';
      if (chunk.size() + kLineMax > kChunkBytes) {
        ok = write_all(chunk.data(), chunk.size());
        chunk.clear();
      }
    });
    if (!ok) return;
  }
  write_all(chunk.data(), chunk.size());
}

bool narrowing_log_enabled() {
  return g_enabled.load(std::memory_order_relaxed);
}

void set_narrowing_log_enabled(bool enabled) {
  g_enabled.store(enabled, std::memory_order_relaxed);
}

}  // namespace kavrel
