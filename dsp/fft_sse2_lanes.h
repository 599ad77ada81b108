// SPDX-License-Identifier: MIT
// Inside the signal-analysis module, x86-64 only: the single-precision and
// 32-bit integer side of four SSE2 lanes, which the SSE2 and AVX2 level paths
// both put beside their double-precision vectors: the twin, on purpose, of
// the other instruction sets' single-precision lanes.
#pragma once

#include <emmintrin.h>

#include <cstdint>

namespace {

// The single-precision side of four lanes, SSE2.
struct sse2_s {
  using f = __m128;
  using i = __m128i;
  static constexpr uint32_t lanes = 4;
  static f load(const float *p) { return _mm_loadu_ps(p); }
  static void store(float *p, f v) { _mm_storeu_ps(p, v); }
  static f fset1(float v) { return _mm_set1_ps(v); }
  static i iset1(int v) { return _mm_set1_epi32(v); }
  static f as_f(i v) { return _mm_castsi128_ps(v); }
  static i as_i(f v) { return _mm_castps_si128(v); }
  static f fdiv(f a, f b) { return _mm_div_ps(a, b); }
  static f fand(f a, f b) { return _mm_and_ps(a, b); }
  static f fcmpgt(f a, f b) { return _mm_cmpgt_ps(a, b); }
  static f fcmpge(f a, f b) { return _mm_cmpge_ps(a, b); }
  static f fcmplt(f a, f b) { return _mm_cmplt_ps(a, b); }
  static i iand(i a, i b) { return _mm_and_si128(a, b); }
  static i ior(i a, i b) { return _mm_or_si128(a, b); }
  static i iandnot(i a, i b) { return _mm_andnot_si128(a, b); }
  static i isub(i a, i b) { return _mm_sub_epi32(a, b); }
  static i ishr23(i a) { return _mm_srli_epi32(a, 23); }
  static i icmpgt(i a, i b) { return _mm_cmpgt_epi32(a, b); }
  static i icmplt(i a, i b) { return _mm_cmplt_epi32(a, b); }
  static i icmpeq(i a, i b) { return _mm_cmpeq_epi32(a, b); }
  static int mask(f v) { return _mm_movemask_ps(v); }
  // Lanes of `yes` where bit j of `bits` is set, else lanes of `no`.
  static f select(int bits, f yes, f no) {
    const f m = as_f(_mm_cmpgt_epi32(_mm_and_si128(_mm_set1_epi32(bits), _mm_setr_epi32(1, 2, 4, 8)),
                                     _mm_setzero_si128()));
    return _mm_or_ps(_mm_and_ps(m, yes), _mm_andnot_ps(m, no));
  }
};

}  // namespace
