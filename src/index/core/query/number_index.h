// NumberIndex: the exact side of one attribute's numbers (equality, and ranges
// over few keys), in the one of two forms that suits what the attribute holds.
//
//   postings  (few keys: at most max(kFewKeys, held / 64) distinct ones) each
//             distinct key with the Posting of its holders; the key column
//             stays empty. A key shared by many holders costs a bitmap's share
//             (about two bytes per holder), and ranges unite the few postings
//             in range.
//   column    (many keys) the key column (NumericalBitmap, each holder's key)
//             with a KeyOrder of its identifiers: equality is a search of the
//             order, ranges over few keys a visit of it, ranges over many keys
//             filter the candidates by the column. Each number is held once,
//             in the column, plus 8 bytes in the order.
//
// The form changes with hysteresis: to the column past max(kFewKeys, held / 64)
// distinct keys, back to postings at max(kFewKeys / 2, held / 128) or fewer, so
// that churn at a bound converts once, not on every change; a conversion costs
// a pass over what the attribute holds, and between two of them the held
// identifiers or the distinct keys change by a factor of two.
//
// Invariants: in the postings form the column is empty and the order too; in
// the column form the postings are empty, and the column and the order hold
// the same identifiers, each under its key. held() counts the identifiers
// holding a number here either way.
//
// Locks: guarded by the value index's `numbers` lock. Every method that takes
// a column needs the value index's `numeric` lock too (for writing when it
// changes either), which ranks before `numbers`: callers take `numeric` first.
// Failures: the mutations throw std::bad_alloc or FatalError (a bitmap that
// cannot allocate); insert and move change nothing when they throw.
#pragma once

#include <cstdint>

#include "index/core/structures/bitmap.h"
#include "index/core/structures/key_order/key_order.h"
#include "index/core/structures/numeric_column/numeric_column.h"
#include "index/core/structures/postings/value_postings.h"

namespace kavrel {

using NumberPostings = ValuePostings<NumKey>;

class NumberIndex {
 public:
  static constexpr uint64_t kFewKeys = 64;
  using Batch = NumberPostings::Batch;

  bool by_column() const { return by_column_; }
  const NumberPostings& postings() const { return postings_; }
  const KeyOrder& order() const { return order_; }
  uint64_t held() const { return by_column_ ? order_.size() : held_; }
  size_t distinct() const { return by_column_ ? order_.distinct() : postings_.distinct(); }
  bool is_empty() const { return held() == 0; }

  // Adds (key, id) for an identifier holding no number here.
  void insert(NumericalBitmap& column, NumKey key, uint32_t id);
  // Takes out (key, id), which the identifier holds.
  void remove(NumericalBitmap& column, NumKey key, uint32_t id);
  // Moves `id` from key `from`, which it holds, to `to`.
  void move(NumericalBitmap& column, uint32_t id, NumKey from, NumKey to);

  // A bulk writer's insertion: pairs gather in `batch` and go in at flush()
  // or when the batch is large against the keys (then the form may change).
  void insert_buffered(NumericalBitmap& column, Batch& batch, NumKey key, uint32_t id);
  // Adds what `batch` gathered (emptied) and settles the form.
  void flush(NumericalBitmap& column, Batch& batch);

  // Keeps the identifiers of `keep`, in the column too.
  void keep_only(NumericalBitmap& column, const Bitmap& keep);
  // Appends (key, id) for every identifier of `within` holding a number here.
  void pairs_within(const NumericalBitmap& column, const Bitmap& within, Batch& out) const;
  // Adds `pairs` (emptied): identifiers holding no number here, each once.
  void add_pairs(NumericalBitmap& column, Batch& pairs);

  // The holders of `key`, within `within` when given.
  Bitmap eq(const NumericalBitmap& column, NumKey key, const Bitmap* within) const;
  uint64_t eq_count(const NumericalBitmap& column, NumKey key) const;

  // Checks the invariants above and each part's own; on failure returns false
  // and sets `reason`.
  bool validate(const NumericalBitmap& column, const char** reason) const;

 private:
  // Converts when the distinct keys cross the form's bound.
  void settle(NumericalBitmap& column);
  void to_column(NumericalBitmap& column);
  void to_postings(NumericalBitmap& column);

  NumberPostings postings_;
  KeyOrder order_;
  uint64_t held_ = 0;  // the postings' identifiers (the order counts its own)
  bool by_column_ = false;
};

}  // namespace kavrel
