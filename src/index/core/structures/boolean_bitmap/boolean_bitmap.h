// BooleanBitmap: the identifiers whose value is true and those whose value is
// false, for one attribute.
//
// Guarantees:
//  - true_ids() and false_ids() hold exactly the identifiers inserted with that
//    flag and not removed since; the structure does not itself stop an
//    identifier from being in both (its owner removes the old value first).
//  - The buffers carry identifiers only while a bulk writer appends through
//    insert_buffered(); a side is added to its bitmap in one batch when its
//    buffer fills (128) and on flush(). Readers expect flushed buffers.
// No locking: the value index's `boolean` lock guards the structure.
// Failures: whatever adds to, copies or builds a bitmap throws FatalError when
// the bitmap cannot allocate (structures/bitmap.h): insert, insert_buffered,
// flush, all_ids, keep_only, union_with, validate. remove, is_empty and the
// accessors do not throw.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "index/core/structures/bitmap.h"

namespace kavrel {

class BooleanBitmap {
 public:
  static constexpr size_t kBuffer = 128;

  BooleanBitmap() = default;

  void insert(uint32_t id, bool value);
  void remove(uint32_t id, bool value);
  void insert_buffered(uint32_t id, bool value);
  // Adds the true buffer to true_ids, then the false buffer to false_ids, each
  // in one batch, and empties both.
  void flush();

  const Bitmap& true_ids() const { return true_ids_; }
  const Bitmap& false_ids() const { return false_ids_; }
  const Bitmap& ids_of(bool value) const { return value ? true_ids_ : false_ids_; }

  // True when no identifier is recorded (bitmaps and buffers).
  bool is_empty() const;
  Bitmap all_ids() const;
  // Intersects both sets with `keep` (buffers are flushed first).
  void keep_only(const Bitmap& keep);
  // Adds other's identifiers (its buffered ones included) to the same sides.
  void union_with(const BooleanBitmap& other);

  // Checks that no identifier is on both sides (buffered ones included) and
  // that no buffer is full; on failure returns false and sets `reason`.
  bool validate(const char** reason) const;

 private:
  friend struct StructureTestAccess;

  std::array<uint32_t, kBuffer> true_buffer_{};
  std::array<uint32_t, kBuffer> false_buffer_{};
  Bitmap true_ids_;
  Bitmap false_ids_;
  uint32_t true_buffered_ = 0;
  uint32_t false_buffered_ = 0;
};

}  // namespace kavrel
