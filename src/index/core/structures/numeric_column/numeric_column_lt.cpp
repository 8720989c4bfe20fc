// Less-than comparisons: the key column filtered from the least key up to
// just below k (or to k); nothing lies below key 0.
#include "index/core/structures/numeric_column/numeric_column.h"

namespace kavrel {

void get_lt_into_base(const NumericalBitmap& bm, NumKey k, Bitmap& out, const Bitmap& base) {
  const unsigned __int128 w = KeyInterval::wide(k);
  if (w == 0) return;
  KeyInterval r;
  r.hi = w - 1;
  bm.range_into(r, base, out);
}

void get_lte_into_base(const NumericalBitmap& bm, NumKey k, Bitmap& out, const Bitmap& base) {
  KeyInterval r;
  r.hi = KeyInterval::wide(k);
  bm.range_into(r, base, out);
}

}  // namespace kavrel
