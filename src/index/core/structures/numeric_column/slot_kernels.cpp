/*
 * Sorts the 256 values of a page against two bounds, 64 to an output word, into strict insiders
 * and ties. Each variant gathers a word's bits in two locals, from groups of 1, 4, 8 or 16 values,
 * and stores them once the word is complete. The processor is tested from the widest instruction
 * set down, and the resulting pointer is kept for later calls. The kernels share no state; they
 * need 256 readable values and room for four words in each output.
 */
#include "index/core/structures/numeric_column/slot_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Stays undefined on other processors, where #if reads it as 0 and only the portable loop is
// built.
#define KAVREL_X86 1
#endif

namespace kavrel::slot_kernels {

namespace {
// With lo_top = 5 and hi_top = 9, the leading values 5, 6, 9, 0xFFFFFFFF give the low bits 0010 in
// inside[0] and 1101 in ties[0].
void classify_portable(const uint32_t* top, uint32_t lo_top, uint32_t hi_top, uint64_t* inside,
                       uint64_t* ties) {
  for (uint32_t w = 0; w < 4; ++w) {
    uint64_t in = 0, tie = 0;
    for (uint32_t b = 0; b < 64; ++b) {
      const uint32_t t = top[64 * w + b];
      in |= static_cast<uint64_t>((t > lo_top) & (t < hi_top)) << b;
      // No slot gets both bits: a bound is not strictly between the bounds, and 0xFFFFFFFF is
      // below no hi_top.
      tie |= static_cast<uint64_t>((t == lo_top) | (t == hi_top) | (t == 0xFFFFFFFFu)) << b;
    }
    inside[w] = in;
    ties[w] = tie;
  }
}

#if KAVREL_X86
// Unsigned order through signed comparisons of values with their top bit
// flipped (SSE2 and AVX2 compare signed lanes only).
__attribute__((target("sse2"))) void classify_sse2(const uint32_t* top, uint32_t lo_top,
                                                   uint32_t hi_top, uint64_t* inside,
                                                   uint64_t* ties) {
  // For example, 0x7FFFFFFF and 0x80000000 become -1 and 0, which signed order ranks correctly.
  const __m128i flip = _mm_set1_epi32(static_cast<int>(0x80000000u));
  const __m128i lo_v = _mm_set1_epi32(static_cast<int>(lo_top ^ 0x80000000u));
  const __m128i hi_v = _mm_set1_epi32(static_cast<int>(hi_top ^ 0x80000000u));
  const __m128i mark = _mm_set1_epi32(0x7FFFFFFF);  // the tie mark, flipped
  for (uint32_t w = 0; w < 4; ++w) {
    uint64_t in = 0, tie = 0;
    for (uint32_t g = 0; g < 16; ++g) {
      // The unaligned load lets top start at any uint32_t.
      const __m128i v = _mm_xor_si128(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + 64 * w + 4 * g)), flip);
      const __m128i between = _mm_and_si128(_mm_cmpgt_epi32(v, lo_v), _mm_cmpgt_epi32(hi_v, v));
      // Flipping is one-to-one, so equality of flipped values is equality of the originals.
      const __m128i equal =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi32(v, lo_v), _mm_cmpeq_epi32(v, hi_v)),
                       _mm_cmpeq_epi32(v, mark));
      in |= static_cast<uint64_t>(_mm_movemask_ps(_mm_castsi128_ps(between))) << (4 * g);
      // Each compared lane is all ones or all zeros, so its sign bit is the answer. The mask is
      // widened before the shift because group 15 lands in bits 60 to 63.
      tie |= static_cast<uint64_t>(_mm_movemask_ps(_mm_castsi128_ps(equal))) << (4 * g);
    }
    inside[w] = in;
    ties[w] = tie;
  }
}

// The target attribute admits AVX2 instructions in this function alone, so it may be called only
// after the processor test.
__attribute__((target("avx2"))) void classify_avx2(const uint32_t* top, uint32_t lo_top,
                                                   uint32_t hi_top, uint64_t* inside,
                                                   uint64_t* ties) {
  const __m256i flip = _mm256_set1_epi32(static_cast<int>(0x80000000u));
  const __m256i lo_v = _mm256_set1_epi32(static_cast<int>(lo_top ^ 0x80000000u));
  const __m256i hi_v = _mm256_set1_epi32(static_cast<int>(hi_top ^ 0x80000000u));
  const __m256i mark = _mm256_set1_epi32(0x7FFFFFFF);
  for (uint32_t w = 0; w < 4; ++w) {
    uint64_t in = 0, tie = 0;
    for (uint32_t g = 0; g < 8; ++g) {
      const __m256i v = _mm256_xor_si256(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + 64 * w + 8 * g)), flip);
      // AVX2 has only a greater-than compare for integers, so v < hi is written as hi > v.
      const __m256i between =
          _mm256_and_si256(_mm256_cmpgt_epi32(v, lo_v), _mm256_cmpgt_epi32(hi_v, v));
      const __m256i equal =
          _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi32(v, lo_v), _mm256_cmpeq_epi32(v, hi_v)),
                          _mm256_cmpeq_epi32(v, mark));
      in |= static_cast<uint64_t>(
                static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(between))))
            << (8 * g);
      tie |= static_cast<uint64_t>(
                 static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(equal))))
             << (8 * g);
    }
    inside[w] = in;
    ties[w] = tie;
  }
}

// AVX-512 compares unsigned lanes into mask registers directly.
__attribute__((target("avx512f"))) void classify_avx512(const uint32_t* top, uint32_t lo_top,
                                                        uint32_t hi_top, uint64_t* inside,
                                                        uint64_t* ties) {
  const __m512i lo_v = _mm512_set1_epi32(static_cast<int>(lo_top));
  const __m512i hi_v = _mm512_set1_epi32(static_cast<int>(hi_top));
  // All ones, the unflipped 0xFFFFFFFF, since these lanes are compared as they are.
  const __m512i mark = _mm512_set1_epi32(-1);
  for (uint32_t w = 0; w < 4; ++w) {
    uint64_t in = 0, tie = 0;
    for (uint32_t g = 0; g < 4; ++g) {
      const __m512i v = _mm512_loadu_si512(top + 64 * w + 16 * g);
      const __mmask16 between = _mm512_cmpgt_epu32_mask(v, lo_v) & _mm512_cmplt_epu32_mask(v, hi_v);
      const __mmask16 equal = _mm512_cmpeq_epu32_mask(v, lo_v) | _mm512_cmpeq_epu32_mask(v, hi_v) |
                              _mm512_cmpeq_epu32_mask(v, mark);
      in |= static_cast<uint64_t>(between) << (16 * g);
      tie |= static_cast<uint64_t>(equal) << (16 * g);
    }
    inside[w] = in;
    ties[w] = tie;
  }
}
#endif

PageKernel pick_kernel() {
#if KAVREL_X86
  __builtin_cpu_init();
  // The kernel keeps to AVX-512 Foundation instructions, so this one feature test is enough.
  if (__builtin_cpu_supports("avx512f")) return &classify_avx512;
  if (__builtin_cpu_supports("avx2")) return &classify_avx2;
  return &classify_sse2;
#else
  return &classify_portable;
#endif
}

}  // namespace

PageKernel page_kernel() {
  static const PageKernel kernel = pick_kernel();
  return kernel;
}

// The last entry is the variant pick_kernel chooses; a new variant has to be added in both places,
// behind the same test.
std::vector<std::pair<const char*, PageKernel>> available_page_kernels() {
  std::vector<std::pair<const char*, PageKernel>> out{{"portable", &classify_portable}};
#if KAVREL_X86
  __builtin_cpu_init();
  out.emplace_back("sse2", &classify_sse2);
  if (__builtin_cpu_supports("avx2")) out.emplace_back("avx2", &classify_avx2);
  if (__builtin_cpu_supports("avx512f")) out.emplace_back("avx512", &classify_avx512);
#endif
  return out;
}

}  // namespace kavrel::slot_kernels
