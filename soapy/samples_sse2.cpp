// SPDX-License-Identifier: MIT
// The samples of a frame with SSE2, which every x86-64 processor has: four
// instants, a 4 x 4 transpose of 32-bit pairs, the halves swapped by 16-bit
// shuffles.
#include <emmintrin.h>

#include "soapy/samples_kernel.h"

namespace {

struct sse2_ops {
  using v = __m128i;
  static v load(const uint16_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
  static void load_channels(const uint16_t *p, v *c) {
    transpose_pairs(load(p), load(p + 8), load(p + 16), load(p + 24), c);
  }
  static v swap(v x) { return _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, 0xB1), 0xB1); }
  // Each 16-bit value doubled into a 32-bit lane, then shifted down with its sign.
  static v widen_lo(v s) { return _mm_srai_epi32(_mm_unpacklo_epi16(s, s), 16); }
  static v widen_hi(v s) { return _mm_srai_epi32(_mm_unpackhi_epi16(s, s), 16); }
};

}  // namespace

VZ_SAMPLES_VECTOR_PATH(sse2, sse2_ops)
