// SPDX-License-Identifier: MIT
// The transform and the levels laid out for SSE2, which every x86-64
// processor has: four single-precision or two double-precision lanes. The
// lanes' arithmetic is the shared one (vector_lanes.h); this unit adds the
// 4 x 4 transposition, the sign mask, the conversions and the square root of SSE2.
#include <emmintrin.h>

#include "dsp/fft_kernel.h"
#include "dsp/fft_paths.h"
#include "dsp/level_kernel.h"
#include "dsp/vector_lanes.h"

namespace {

struct sse2_f : float_lanes<4> {
  static void transpose(f *r) { _MM_TRANSPOSE4_PS(r[0], r[1], r[2], r[3]); }
  static int mask(f v) { return _mm_movemask_ps(v); }
};

// Four doubles as two halves.
struct sse2_d : double_lanes<sse2_f, 2> {
  static d from_ps(__m128 v) { return {{_mm_cvtps_pd(v), _mm_cvtps_pd(_mm_movehl_ps(v, v))}}; }
  static d from_epi32(S::i e) {
    const __m128i v = __m128i(e);
    return {{_mm_cvtepi32_pd(v), _mm_cvtepi32_pd(_mm_shuffle_epi32(v, 0xEE))}};
  }
  static __m128 to_ps(d v) { return _mm_movelh_ps(_mm_cvtpd_ps(v.v[0]), _mm_cvtpd_ps(v.v[1])); }
  static d sqrt(d a) { return {{_mm_sqrt_pd(a.v[0]), _mm_sqrt_pd(a.v[1])}}; }
};

}  // namespace

VZ_DSP_VECTOR_PATH(sse2, sse2_f, sse2_d)
