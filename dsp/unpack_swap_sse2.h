// SPDX-License-Identifier: MIT
// Inside the signal-analysis module: the frame parser's word swap on SSE2
// (every x86-64 processor), 16 or 8 words at a time.
#pragma once

#include <emmintrin.h>

#include <cstdint>

inline int unpack_swap_words_vec(uint16_t *dst, const unsigned char *src, int n) {
  int k = 0;
  for (; k + 16 <= n; k += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 2 * k));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 2 * k + 16));
    a = _mm_or_si128(_mm_slli_epi16(a, 8), _mm_srli_epi16(a, 8));
    b = _mm_or_si128(_mm_slli_epi16(b, 8), _mm_srli_epi16(b, 8));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + k), a);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + k + 8), b);
  }
  for (; k + 8 <= n; k += 8) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 2 * k));
    a = _mm_or_si128(_mm_slli_epi16(a, 8), _mm_srli_epi16(a, 8));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + k), a);
  }
  return k;
}
