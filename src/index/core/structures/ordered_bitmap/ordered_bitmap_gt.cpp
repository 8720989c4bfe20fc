// Greater-than comparisons: the walk of range_walk with 1 as the escaping bit,
// so candidates with a 1 where k has a 0 are greater than k.
#include "index/core/structures/ordered_bitmap/ordered_bitmap.h"

namespace kavrel {

void get_gt_into_base(const NumericalBitmap& bm, NumKey k, Bitmap& out, const Bitmap& base) {
  range_walk(bm, k, out, base, /*escape_bit=*/true, /*or_equal=*/false);
}

void get_gte_into_base(const NumericalBitmap& bm, NumKey k, Bitmap& out, const Bitmap& base) {
  range_walk(bm, k, out, base, /*escape_bit=*/true, /*or_equal=*/true);
}

}  // namespace kavrel
