// NarrowingLog: the standard-error lines of an in-place narrowing, recorded
// compactly while the engine's locks are held and written once they are all
// released.
//
// The text, one line per kept object per value index (the kept members, where
// a member holds a value there, and the kept objects they reach that hold
// one), value indexes in slot order:
//   <address of the value index, "0x" + lowercase hex>
//   " Keeping children of parent id " <parent id> "\n"
// Recorded as (address, level) pairs, a level being one set of kept objects,
// shared by the value indexes that list the same: memory is that of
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

  // Records a set of kept objects; returns the level to pass to add().
  size_t begin_level(const Bitmap& parents);
  // Records the lines of one value index (its address) for a level's objects.
  void add(const void* value_index, size_t level);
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
