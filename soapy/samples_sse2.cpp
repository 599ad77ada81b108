// SPDX-License-Identifier: MIT
// The samples of a frame with SSE2, which every x86-64 processor has: four
// instants, a 4 x 4 transpose of 32-bit pairs, the halves swapped by 16-bit
// shuffles.
#include <emmintrin.h>

#include "soapy/samples_kernel.h"

namespace {

struct sse2_ops {
  using v = __m128i;
  static constexpr int instants = 4;
  static v load(const uint16_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
  static void load_channels(const uint16_t *p, v *c) {
    const v a0 = load(p), a1 = load(p + 8), a2 = load(p + 16), a3 = load(p + 24);
    const v t0 = _mm_unpacklo_epi32(a0, a1), t1 = _mm_unpacklo_epi32(a2, a3);
    const v t2 = _mm_unpackhi_epi32(a0, a1), t3 = _mm_unpackhi_epi32(a2, a3);
    c[0] = _mm_unpacklo_epi64(t0, t1);
    c[1] = _mm_unpackhi_epi64(t0, t1);
    c[2] = _mm_unpacklo_epi64(t2, t3);
    c[3] = _mm_unpackhi_epi64(t2, t3);
  }
  static v swap(v x) { return _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, 0xB1), 0xB1); }
  static void store_cs16(int16_t *out, v x) { _mm_storeu_si128(reinterpret_cast<__m128i *>(out), swap(x)); }
  static void store_cf32(float *out, v x) {
    const v s = swap(x);
    // Each 16-bit value doubled into a 32-bit lane, then shifted down with its sign.
    const v lo = _mm_srai_epi32(_mm_unpacklo_epi16(s, s), 16);
    const v hi = _mm_srai_epi32(_mm_unpackhi_epi16(s, s), 16);
    const __m128 scale = _mm_set1_ps(cf32_scale);
    _mm_storeu_ps(out, _mm_mul_ps(_mm_cvtepi32_ps(lo), scale));
    _mm_storeu_ps(out + 4, _mm_mul_ps(_mm_cvtepi32_ps(hi), scale));
  }
};

}  // namespace

namespace vzsoapy {

void samples_cs16_sse2(const uint16_t *frame, int first, int count, const int *chans, int nchan,
                       void *const *buffs, size_t offset) {
  samples_body<sse2_ops, pairs_as::cs16>(frame, first, count, chans, nchan, buffs, offset);
}

void samples_cf32_sse2(const uint16_t *frame, int first, int count, const int *chans, int nchan,
                       void *const *buffs, size_t offset) {
  samples_body<sse2_ops, pairs_as::cf32>(frame, first, count, chans, nchan, buffs, offset);
}

}  // namespace vzsoapy
