// radix_order: the order of 64-bit keys by a least-significant-digit radix
// sort, for batches of near-unique values whose comparison sorts would cost
// n log n comparisons of whole keys.
//
// Guarantees:
//  - order_by_keys(keys, n) returns the positions 0..n-1 with keys[] ascending
//    along them; equal keys keep their positions' order (stable).
//  - Linear in n: at most six passes of 11 bits, fewer where a digit is the
//    same for every key (the high bits of small numbers, shared prefixes);
//    none at all for keys already ascending. Scratch of about 16 bytes per key.
// Throws std::bad_alloc (the scratch). No locking: pure function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavrel {

std::vector<uint32_t> order_by_keys(const uint64_t* keys, size_t n);

}  // namespace kavrel
