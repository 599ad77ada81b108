// SPDX-License-Identifier: MIT
// What an x86-64 build offers the dispatch: SSE2, which every x86-64
// processor has, and AVX2 and AVX-512 where the processor reports them; and
// the windowing of a channel with SSE2.
#include <emmintrin.h>

#include <array>
#include <cstring>

#include "dsp/fft_paths.h"

std::span<const dsp_vector_path> dsp_target_paths() {
  static const auto offered = [] {
    std::array<dsp_vector_path, 3> list{};
    size_t count = 0;
    list[count++] = {dsp_path::sse2, fft_sse2_min_n, fft_f_sse2, 4, level_db_sse2, ratio_db_sse2};
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) {
      list[count++] = {dsp_path::avx2, fft_avx2_min_n, fft_f_avx2, 8, level_db_avx2, ratio_db_avx2};
      if (__builtin_cpu_supports("avx512f")) {
        list[count++] = {dsp_path::avx512, fft_avx512_min_n, fft_f_avx512, 8,
                         level_db_avx512,  ratio_db_avx512};
      }
    }
    return std::pair{list, count};
  }();
  return {offered.first.data(), offered.second};
}

namespace {

// Two adjacent words as the low 32 bits of a vector (any alignment).
inline __m128i load_pair(const uint16_t *p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}

}  // namespace

int window_channel_target(const uint16_t *pair, const float *w, float *re, float *im, int n) {
  // The imaginary and real words of one sample instant read as one
  // little-endian 32-bit pair (imaginary in the low half), four instants at a
  // time, each half sign-extended. The conversions to single are exact and the
  // products the same as one at a time.
  int k = 0;
  for (; k + 4 <= n; k += 4) {
    const __m128i v =
        _mm_unpacklo_epi64(_mm_unpacklo_epi32(load_pair(pair + 8 * k), load_pair(pair + 8 * k + 8)),
                           _mm_unpacklo_epi32(load_pair(pair + 8 * k + 16), load_pair(pair + 8 * k + 24)));
    const __m128 wk = _mm_loadu_ps(w + k);
    const __m128 real = _mm_cvtepi32_ps(_mm_srai_epi32(v, 16));
    const __m128 imag = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_slli_epi32(v, 16), 16));
    _mm_storeu_ps(re + k, _mm_mul_ps(real, wk));
    _mm_storeu_ps(im + k, _mm_mul_ps(imag, wk));
  }
  return k;
}
