// NarrowingLog: the standard-error lines of an in-place narrowing, recorded
// compactly while the engine's locks are held and written once they are all
// released.
//
// The text, one line per kept parent per value index, in the order the
// narrowing visits them (an engine's value indexes in slot order, each followed
// by the lines of its nested engine's own narrowing):
//   <address of the value index's nested engine, "0x" + lowercase hex>
//   " Keeping children of parent id " <parent id> "\n"
// Recorded as (address, level) pairs, a level being one copy of the parent set
// an engine was narrowed to, shared by all its value indexes: memory is that of
// the compressed sets, not of the text. write() formats and writes in chunks of
// at most kChunkBytes, so the text never exists in memory as a whole.
//
// Not synchronised: one narrowing records into its own log. Holds no Python
// reference, so it may be destroyed anywhere.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "index/core/structures/bitmap.h"

namespace kavrel {

class NarrowingLog {
 public:
  static constexpr size_t kChunkBytes = 64 * 1024;

  // Starts the records of one engine narrowed to `parents`; returns the level
  // to pass to add().
  size_t begin_level(const Bitmap& parents);
  // Records the lines of one value index whose nested engine is `nested`.
  void add(const void* nested, size_t level);
  bool empty() const { return entries_.empty(); }
  // Writes every line to file descriptor 2, retrying short writes and EINTR;
  // stops silently if the descriptor fails. Call with no lock held: the write
  // may block for as long as nobody reads the other end.
  void write() const;

 private:
  std::vector<Bitmap> levels_;
  std::vector<std::pair<uintptr_t, size_t>> entries_;
};

// The process-wide switch of the narrowing log; on until turned off.
bool narrowing_log_enabled();
void set_narrowing_log_enabled(bool enabled);

}  // namespace kavrel
