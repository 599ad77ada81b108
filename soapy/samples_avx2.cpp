// SPDX-License-Identifier: MIT
// The samples of a frame with AVX2: eight instants, regrouped so that each
// 128-bit lane holds four consecutive ones, then the 4 x 4 transpose in each
// lane. Compiled with -mavx2 (soapy/CMakeLists.txt), entered only when the
// processor reports AVX2.
#include <immintrin.h>

#include "soapy/samples_kernel.h"

namespace {

struct avx2_ops {
  using v = __m256i;
  static v load(const uint16_t *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }
  static void load_channels(const uint16_t *p, v *c) {
    // b0 = instants 0, 1; b1 = 2, 3; b2 = 4, 5; b3 = 6, 7.
    const v b0 = load(p), b1 = load(p + 16), b2 = load(p + 32), b3 = load(p + 48);
    // a0 = 0 | 4, a1 = 1 | 5, a2 = 2 | 6, a3 = 3 | 7.
    transpose_pairs(_mm256_permute2x128_si256(b0, b2, 0x20), _mm256_permute2x128_si256(b0, b2, 0x31),
                    _mm256_permute2x128_si256(b1, b3, 0x20), _mm256_permute2x128_si256(b1, b3, 0x31), c);
  }
  static v swap(v x) {
    // The two 16-bit halves of every pair exchanged, one byte shuffle.
    const v halves = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7,
                                      4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
    return _mm256_shuffle_epi8(x, halves);
  }
  static v widen_lo(v s) { return _mm256_cvtepi16_epi32(_mm256_castsi256_si128(s)); }
  static v widen_hi(v s) { return _mm256_cvtepi16_epi32(_mm256_extracti128_si256(s, 1)); }
};

}  // namespace

VZ_SAMPLES_VECTOR_PATH(avx2, avx2_ops)
