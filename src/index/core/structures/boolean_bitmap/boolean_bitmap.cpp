/*
 * Keeps one bitmap per flag value, with a fixed array in front of each that gathers identifiers
 * during bulk appends. insert() and remove() act on the bitmaps alone, so remove() and all_ids()
 * do not see an identifier that still waits in an array; flush() has to move it across first.
 * is_empty(), validate() and union_with() do take waiting identifiers into account, and the last
 * two read the arrays without emptying them.
 */
#include "index/core/structures/boolean_bitmap/boolean_bitmap.h"

namespace kavrel {

void BooleanBitmap::insert(uint32_t id, bool value) {
  (value ? true_ids_ : false_ids_).add(id);
}

void BooleanBitmap::remove(uint32_t id, bool value) {
  (value ? true_ids_ : false_ids_).remove(id);
}

void BooleanBitmap::insert_buffered(uint32_t id, bool value) {
  auto& buffer = value ? true_buffer_ : false_buffer_;
  uint32_t& count = value ? true_buffered_ : false_buffered_;
  // With 127 waiting, the identifier lands in slot 127, the count reaches 128, and the batch below
  // brings it back to 0.
  buffer[count++] = id;
  if (count == kBuffer) {
    (value ? true_ids_ : false_ids_).add_many(buffer.data(), kBuffer);
    count = 0;
  }
}

void BooleanBitmap::flush() {
  true_ids_.add_many(true_buffer_.data(), true_buffered_);
  true_buffered_ = 0;
  false_ids_.add_many(false_buffer_.data(), false_buffered_);
  false_buffered_ = 0;
}

bool BooleanBitmap::is_empty() const {
  return true_ids_.is_empty() && false_ids_.is_empty() && true_buffered_ == 0 &&
         false_buffered_ == 0;
}

Bitmap BooleanBitmap::all_ids() const {
  return Bitmap::or_of(true_ids_, false_ids_);
}

void BooleanBitmap::keep_only(const Bitmap& keep) {
  // Identifiers left in the buffers would escape the intersections and reappear at the next flush.
  flush();
  true_ids_.and_inplace(keep);
  false_ids_.and_inplace(keep);
}

bool BooleanBitmap::validate(const char** reason) const {
  if (true_buffered_ >= kBuffer || false_buffered_ >= kBuffer) {
    *reason = "boolean buffer full but not added to its bitmap";
    return false;
  }
  if (!true_ids_.validate(reason) || !false_ids_.validate(reason)) return false;
  Bitmap trues = true_ids_;
  trues.add_many(true_buffer_.data(), true_buffered_);
  Bitmap falses = false_ids_;
  falses.add_many(false_buffer_.data(), false_buffered_);
  if (trues.intersects(falses)) {
    *reason = "identifier both true and false";
    return false;
  }
  return true;
}

void BooleanBitmap::union_with(const BooleanBitmap& other) {
  true_ids_.or_inplace(other.true_ids_);
  true_ids_.add_many(other.true_buffer_.data(), other.true_buffered_);
  false_ids_.or_inplace(other.false_ids_);
  false_ids_.add_many(other.false_buffer_.data(), other.false_buffered_);
}

}  // namespace kavrel
