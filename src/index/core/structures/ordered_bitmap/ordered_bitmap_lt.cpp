// Less-than comparisons: the walk of range_walk with 0 as the escaping bit,
// so candidates with a 0 where k has a 1 are less than k.
#include "index/core/structures/ordered_bitmap/ordered_bitmap.h"

namespace kavrel {

void get_lt_into_base(const NumericalBitmap& bm, NumKey k, Bitmap& out, const Bitmap& base) {
  range_walk(bm, k, out, base, /*escape_bit=*/false, /*or_equal=*/false);
}

void get_lte_into_base(const NumericalBitmap& bm, NumKey k, Bitmap& out, const Bitmap& base) {
  range_walk(bm, k, out, base, /*escape_bit=*/false, /*or_equal=*/true);
}

}  // namespace kavrel
