// Greater-than comparisons: the key column filtered from just above k (or
// from k) up; nothing lies above the largest 76-bit number.
#include "index/core/structures/numeric_column/numeric_column.h"

namespace kavrel {

void get_gt_into_base(const NumericalBitmap& bm, NumKey k, Bitmap& out, const Bitmap& base) {
  KeyInterval r;
  r.lo = KeyInterval::wide(k) + 1;
  bm.range_into(r, base, out);
}

void get_gte_into_base(const NumericalBitmap& bm, NumKey k, Bitmap& out, const Bitmap& base) {
  KeyInterval r;
  r.lo = KeyInterval::wide(k);
  bm.range_into(r, base, out);
}

}  // namespace kavrel
