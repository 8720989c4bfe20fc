// The kernels of a pass over a dense page of the key column, one per
// instruction set, chosen at run time.
//
// Guarantees:
//  - Every variant sets the same bits for the same slots: bit b of inside[w]
//    for top[64w+b] strictly between lo_top and hi_top (unsigned), of ties[w]
//    for one equal to lo_top, to hi_top or to 0xFFFFFFFF (the top bits empty
//    slots hold).
//  - page_kernel() is the widest variant the processor runs (AVX-512, AVX2,
//    SSE2 on x86-64; the portable loop elsewhere), chosen once, thread-safely,
//    on first use; the module itself is built for any x86-64.
// Nothing here throws or locks.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace kavrel::slot_kernels {

using PageKernel = void (*)(const uint32_t* top, uint32_t lo_top, uint32_t hi_top, uint64_t* inside,
                            uint64_t* ties);

PageKernel page_kernel();
// Every variant this processor runs, with its name, the portable loop first.
std::vector<std::pair<const char*, PageKernel>> available_page_kernels();

}  // namespace kavrel::slot_kernels
