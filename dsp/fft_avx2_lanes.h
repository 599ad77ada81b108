// SPDX-License-Identifier: MIT
// Inside the signal-analysis module, x86-64 only: the single-precision and
// 32-bit integer side of eight AVX2 lanes, which the AVX2 and AVX-512 level
// paths both put beside their double-precision vectors. Included only by
// units compiled for AVX2 or more.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace {

// The single-precision side of eight lanes, AVX2.
struct avx2_s {
  using f = __m256;
  using i = __m256i;
  static constexpr uint32_t lanes = 8;
  static f load(const float *p) { return _mm256_loadu_ps(p); }
  static void store(float *p, f v) { _mm256_storeu_ps(p, v); }
  static f fset1(float v) { return _mm256_set1_ps(v); }
  static i iset1(int v) { return _mm256_set1_epi32(v); }
  static f as_f(i v) { return _mm256_castsi256_ps(v); }
  static i as_i(f v) { return _mm256_castps_si256(v); }
  static f fdiv(f a, f b) { return _mm256_div_ps(a, b); }
  static f fand(f a, f b) { return _mm256_and_ps(a, b); }
  static f fcmpgt(f a, f b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
  static f fcmpge(f a, f b) { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
  static f fcmplt(f a, f b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
  static i iand(i a, i b) { return _mm256_and_si256(a, b); }
  static i ior(i a, i b) { return _mm256_or_si256(a, b); }
  static i iandnot(i a, i b) { return _mm256_andnot_si256(a, b); }
  static i isub(i a, i b) { return _mm256_sub_epi32(a, b); }
  static i ishr23(i a) { return _mm256_srli_epi32(a, 23); }
  static i icmpgt(i a, i b) { return _mm256_cmpgt_epi32(a, b); }
  static i icmplt(i a, i b) { return _mm256_cmpgt_epi32(b, a); }
  static i icmpeq(i a, i b) { return _mm256_cmpeq_epi32(a, b); }
  static int mask(f v) { return _mm256_movemask_ps(v); }
  // Lanes of `yes` where bit j of `bits` is set, else lanes of `no`.
  static f select(int bits, f yes, f no) {
    const i m = _mm256_cmpgt_epi32(
        _mm256_and_si256(_mm256_set1_epi32(bits), _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128)),
        _mm256_setzero_si256());
    return _mm256_blendv_ps(no, yes, _mm256_castsi256_ps(m));
  }
};

}  // namespace
