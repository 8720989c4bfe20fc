// Less-than comparisons: a walk from key bit 75 down to bit 0 over the
// candidates C (initially `base`) that agree with k on every higher bit.
//  - Where k has a 1, the candidates with a 0 there are less than k: they go
//    to `out`. The others stay candidates.
//  - Where k has a 0, only the candidates with a 0 stay; none is less at this
//    bit, because no identifier is in both sides of a slice (C ∩ zero ∩ one is
//    empty), so that intersection is not formed.
// After the last bit, C holds exactly the identifiers whose key equals k.
// Once C is empty nothing more can be added, so the walk stops early.
#include "index/core/structures/ordered_bitmap/ordered_bitmap.h"

namespace kavrel {

namespace {
void less_walk(const NumericalBitmap& bm, NumKey k, Bitmap& out, const Bitmap& base,
               bool or_equal) {
  ScratchBitmap loan;
  Bitmap& scratch = loan.get();
  Bitmap candidates = base;
  for (int n = kNumKeyBits - 1; n >= 0 && !candidates.is_empty(); --n) {
    const BitSlice& s = bm.slice(n);
    if (k.bit(n)) {
      scratch = candidates;
      scratch.and_inplace(s.zero);
      out.or_inplace(scratch);
      candidates.and_inplace(s.one);
    } else {
      candidates.and_inplace(s.zero);
    }
  }
  if (or_equal) out.or_inplace(candidates);
}
}  // namespace

void get_lt_into_base(const NumericalBitmap& bm, NumKey k, Bitmap& out, const Bitmap& base) {
  less_walk(bm, k, out, base, false);
}

void get_lte_into_base(const NumericalBitmap& bm, NumKey k, Bitmap& out, const Bitmap& base) {
  less_walk(bm, k, out, base, true);
}

}  // namespace kavrel
