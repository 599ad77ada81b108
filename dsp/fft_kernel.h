// Inside the signal-analysis module: the vector layout of the radix-2
// transform and of the level computation, written once over a small set of
// vector operations `V` that each instruction-set unit supplies. Everything
// here has internal linkage (see fft_paths.h for why).
//
// The transform performs, butterfly for butterfly, the operations of the
// literal code (fft_f_literal): the same products, sums and differences in the
// same order, each rounded to single, the trivial twiddles multiplied like any
// other. Only the order in which independent butterflies run differs, so the
// results are identical to the bit.
#pragma once

#include <emmintrin.h>

#include <cstdint>

#include "dsp/fft_paths.h"

namespace {

template <class V>
inline __attribute__((always_inline)) void butterfly(typename V::f &ur, typename V::f &ui, typename V::f &pr,
                                                     typename V::f &pi, typename V::f cr, typename V::f ci) {
  typename V::f tr = V::sub(V::mul(cr, pr), V::mul(ci, pi));
  typename V::f ti = V::add(V::mul(cr, pi), V::mul(ci, pr));
  pr = V::sub(ur, tr);
  pi = V::sub(ui, ti);
  ur = V::add(ur, tr);
  ui = V::add(ui, ti);
}

constexpr uint32_t reverse_bits(uint32_t v, uint32_t bits) {
  uint32_t r = 0;
  for (uint32_t j = 0; j < bits; j++) r |= ((v >> j) & 1u) << (bits - 1 - j);
  return r;
}

// The stages of half-span L, 2L, ... below the lane count, between W vectors
// that each hold one element of W blocks.
template <class V, uint32_t L>
inline __attribute__((always_inline)) void block_stages(typename V::f *r, typename V::f *i,
                                                        const typename V::f *cr, const typename V::f *ci) {
  if constexpr (L < V::lanes) {
#pragma GCC unroll 16
    for (uint32_t g = 0; g < V::lanes; g += 2 * L) {
#pragma GCC unroll 16
      for (uint32_t m = 0; m < L; m++) {
        butterfly<V>(r[g + m], i[g + m], r[g + m + L], i[g + m + L], cr[L + m], ci[L + m]);
      }
    }
    block_stages<V, 2 * L>(r, i, cr, ci);
  }
}

// The data seen as a matrix of W rows and n/W columns: element t of the
// permuted block q (positions qW ... qW+W-1 after the bit reversal) is the
// element of row rev(t) and column rev'(q), where rev reverses the low log2(W)
// bits and rev' the remaining ones. Loading W rows, in bit-reversed row order,
// over W adjacent columns therefore gives W blocks side by side, one per lane:
// the first log2(W) stages, which stay inside a block, are then plain vector
// operations between these W vectors with one twiddle per vector, and a W x W
// transposition turns the lanes into the W finished blocks, stored at their
// bit-reversed places. That fuses the permutation with the first stages and
// needs no shuffle inside a stage. It cannot work in place (a block lands where
// other columns still wait to be read), so it fills a scratch copy, which the
// next stage reads and writes back into re/im; the rest run in place, W
// butterflies per vector, with the stage's contiguous twiddles.
template <class V>
inline void fft_vec(uint32_t n, float *re, float *im, const uint32_t *bi, const fft_stage_twiddles &tw) {
  using f = typename V::f;
  constexpr uint32_t W = V::lanes;
  constexpr uint32_t wbits = W == 16 ? 4 : W == 8 ? 3 : 2;
  alignas(64) float sr[1024];
  float *const si = sr + 512;
  const uint32_t cols = n / W;

  f cr1[W], ci1[W];  // twiddles of the first stages, W(m n/2L) at [L + m]
#pragma GCC unroll 16
  for (uint32_t k = 1; k < W; k++) {
    cr1[k] = V::set1(tw.cr[k]);
    ci1[k] = V::set1(tw.ci[k]);
  }

  for (uint32_t c0 = 0; c0 < cols; c0 += W) {
    f r[W], i[W];
#pragma GCC unroll 16
    for (uint32_t t = 0; t < W; t++) {
      const uint32_t row = reverse_bits(t, wbits);
      r[t] = V::load(re + row * cols + c0);
      i[t] = V::load(im + row * cols + c0);
    }
    block_stages<V, 1>(r, i, cr1, ci1);
    V::transpose(r);
    V::transpose(i);
#pragma GCC unroll 16
    for (uint32_t j = 0; j < W; j++) {
      const uint32_t q = bi[(c0 + j) * W];
      V::store(sr + q * W, r[j]);
      V::store(si + q * W, i[j]);
    }
  }

  // The remaining stages (at least two, as n >= W x W) two at a time where
  // they can: stages L and 2L on the four quarters of each group of 4L, kept
  // in registers in between, which halves the loads and stores; a last odd
  // stage alone. The first of them moves the data back from the scratch.
  const float *from_r = sr, *from_i = si;
  uint32_t L = W;
  for (; 4 * L <= n; L *= 4) {
    const float *c1r = tw.cr + L, *c1i = tw.ci + L;
    const float *c2r = tw.cr + 2 * L, *c2i = tw.ci + 2 * L;
    for (uint32_t g = 0; g < n; g += 4 * L) {
      for (uint32_t m = 0; m < L; m += W) {
        const uint32_t q0 = g + m, q1 = q0 + L, q2 = q0 + 2 * L, q3 = q0 + 3 * L;
        f r0 = V::load(from_r + q0), i0 = V::load(from_i + q0);
        f r1 = V::load(from_r + q1), i1 = V::load(from_i + q1);
        f r2 = V::load(from_r + q2), i2 = V::load(from_i + q2);
        f r3 = V::load(from_r + q3), i3 = V::load(from_i + q3);
        const f wr1 = V::load(c1r + m), wi1 = V::load(c1i + m);
        butterfly<V>(r0, i0, r1, i1, wr1, wi1);
        butterfly<V>(r2, i2, r3, i3, wr1, wi1);
        butterfly<V>(r0, i0, r2, i2, V::load(c2r + m), V::load(c2i + m));
        butterfly<V>(r1, i1, r3, i3, V::load(c2r + m + L), V::load(c2i + m + L));
        V::store(re + q0, r0);
        V::store(im + q0, i0);
        V::store(re + q1, r1);
        V::store(im + q1, i1);
        V::store(re + q2, r2);
        V::store(im + q2, i2);
        V::store(re + q3, r3);
        V::store(im + q3, i3);
      }
    }
    from_r = re;
    from_i = im;
  }
  if (L < n) {
    const float *cr = tw.cr + L, *ci = tw.ci + L;
    for (uint32_t g = 0; g < n; g += 2 * L) {
      for (uint32_t m = 0; m < L; m += W) {
        const uint32_t u = g + m, p = g + m + L;
        f ur = V::load(from_r + u), ui = V::load(from_i + u);
        f pr = V::load(from_r + p), pi = V::load(from_i + p);
        butterfly<V>(ur, ui, pr, pi, V::load(cr + m), V::load(ci + m));
        V::store(re + u, ur);
        V::store(im + u, ui);
        V::store(re + p, pr);
        V::store(im + p, pi);
      }
    }
  }
}

// Levels, four bins at a time, on the double-precision vector operations `D`.
//
// The magnitude is hypotf as the C library computes it for finite arguments:
// both squares exact in double, their sum rounded once, the square root in
// double, rounded to single. The logarithm is not the library's: it is a
// polynomial accurate to about 2^-50 of the result, which decides the rounding
// of 20 log10 to single exactly whenever the result lies more than 2^-40 of
// itself away from a rounding boundary of single precision (the library's own
// log10 is within 2 ulp of double, far inside that). The rare lane that lies
// closer, and every lane the fast path does not take (infinite or NaN parts,
// a ratio outside the normal range), goes through the literal code, so every
// bin equals what the literal code gives.

// 20 log10(ratio) of four positive normal ratios, rounded to single, into
// `out`; returns the mask of the lanes it could decide.
template <class D>
inline __attribute__((always_inline)) int ratio_db4(__m128 ratio, __m128 &out) {
  using d = typename D::d;
  const __m128i exp_mask = _mm_set1_epi32(0x7F800000);
  const __m128i mant_mask = _mm_set1_epi32(0x007FFFFF);
  const __m128i sqrt2_mant = _mm_set1_epi32(0x003504F3);  // mantissa bits of sqrt(2) in single
  const __m128i one_exp = _mm_set1_epi32(0x3F800000);
  const __m128i half_exp = _mm_set1_epi32(0x3F000000);
  const __m128i bias = _mm_set1_epi32(127);
  const __m128 min_normal = _mm_castsi128_ps(_mm_set1_epi32(0x00800000));
  const __m128 infinity = _mm_castsi128_ps(exp_mask);
  const d one = D::set1(1.0);
  const d log10_2 = D::set1(0.30102999566398119521), inv_ln10 = D::set1(0.43429448190325182765);

  // ratio = 2^e mr with mr in [sqrt(1/2), sqrt(2)), so that e log10(2) and
  // log10(mr) never cancel badly and mr - 1 is exact.
  const __m128i bits = _mm_castps_si128(ratio);
  const __m128i mant = _mm_and_si128(bits, mant_mask);
  const __m128i big = _mm_cmpgt_epi32(mant, sqrt2_mant);
  const __m128i e = _mm_sub_epi32(_mm_sub_epi32(_mm_srli_epi32(bits, 23), bias), big);
  const __m128i mbits =
      _mm_or_si128(mant, _mm_or_si128(_mm_and_si128(big, half_exp), _mm_andnot_si128(big, one_exp)));
  const d mr = D::from_ps(_mm_castsi128_ps(mbits));
  const d s = D::div(D::sub(mr, one), D::add(mr, one));
  const d z = D::mul(s, s);
  // ln(mr) = 2 atanh(s) = 2s (1 + z/3 + z^2/5 + ...), |s| < 0.172: ten terms,
  // in pairs (Estrin's scheme) for a short dependency chain.
  const d z2 = D::mul(z, z);
  const d z4 = D::mul(z2, z2);
  const d q0 = D::add(one, D::mul(z, D::set1(1.0 / 3)));
  const d q1 = D::add(D::set1(1.0 / 5), D::mul(z, D::set1(1.0 / 7)));
  const d q2 = D::add(D::set1(1.0 / 9), D::mul(z, D::set1(1.0 / 11)));
  const d q3 = D::add(D::set1(1.0 / 13), D::mul(z, D::set1(1.0 / 15)));
  const d q4 = D::add(D::set1(1.0 / 17), D::mul(z, D::set1(1.0 / 19)));
  const d r0 = D::add(q0, D::mul(z2, q1));
  const d r1 = D::add(q2, D::mul(z2, q3));
  const d p = D::add(r0, D::mul(z4, D::add(r1, D::mul(z4, q4))));
  const d lnm = D::mul(D::add(s, s), p);
  const d v = D::mul(D::add(D::mul(D::from_epi32(e), log10_2), D::mul(lnm, inv_ln10)), D::set1(20.0));
  const d delta = D::mul(D::abs(v), D::set1(0x1p-40));
  const __m128 lo = D::to_ps(D::sub(v, delta)), hi = D::to_ps(D::add(v, delta));
  out = lo;
  const __m128 fast = _mm_and_ps(_mm_and_ps(_mm_cmpge_ps(ratio, min_normal), _mm_cmplt_ps(ratio, infinity)),
                                 _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_castps_si128(lo), _mm_castps_si128(hi))));
  return _mm_movemask_ps(fast);
}

// Two passes over chunks of bins, magnitudes then logarithms, so that each
// pass is a loop of short independent iterations the processor can overlap.
template <class D>
inline void level_db_vec(const float *re, const float *im, float *db, uint32_t n, float full_scale) {
  constexpr uint32_t chunk = 64;
  const __m128 fs = _mm_set1_ps(full_scale);
  const __m128i exp_mask = _mm_set1_epi32(0x7F800000);
  const __m128 minus300 = _mm_set1_ps(-300.0f);
  const typename D::d c13 = D::set1(1.3);

  for (uint32_t base = 0; base < n; base += chunk) {
    const uint32_t len = n - base < chunk ? n - base : chunk;
    alignas(16) float ratio[chunk];
    int positive[chunk / 4], finite[chunk / 4];
    for (uint32_t k = 0; k < len; k += 4) {
      const __m128 x = _mm_loadu_ps(re + base + k), y = _mm_loadu_ps(im + base + k);
      const typename D::d dx = D::from_ps(x), dy = D::from_ps(y);
      const __m128 m = D::to_ps(D::sqrt(D::add(D::mul(dx, dx), D::mul(dy, dy))));
      const __m128 mag = D::to_ps(D::mul(D::from_ps(m), c13));
      _mm_store_ps(ratio + k, _mm_div_ps(mag, fs));
      positive[k / 4] = _mm_movemask_ps(_mm_cmpgt_ps(mag, _mm_setzero_ps()));
      finite[k / 4] = _mm_movemask_ps(_mm_castsi128_ps(
          _mm_and_si128(_mm_cmplt_epi32(_mm_and_si128(_mm_castps_si128(x), exp_mask), exp_mask),
                        _mm_cmplt_epi32(_mm_and_si128(_mm_castps_si128(y), exp_mask), exp_mask))));
    }
    for (uint32_t k = 0; k < len; k += 4) {
      __m128 level;
      const int fast = ratio_db4<D>(_mm_load_ps(ratio + k), level);
      const int pos = positive[k / 4];
      const __m128 pos_mask = _mm_castsi128_ps(_mm_cmpgt_epi32(
          _mm_and_si128(_mm_set1_epi32(pos), _mm_setr_epi32(1, 2, 4, 8)), _mm_setzero_si128()));
      _mm_storeu_ps(db + base + k, _mm_or_ps(_mm_and_ps(pos_mask, level), _mm_andnot_ps(pos_mask, minus300)));
      // Decided: finite parts, and either no positive magnitude (-300) or a
      // level the fast path could round.
      const int decided = finite[k / 4] & (~pos | fast) & 0xF;
      if (decided != 0xF) {
        for (uint32_t j = 0; j < 4; j++) {
          const uint32_t b = base + k + j;
          if (!(decided >> j & 1)) db[b] = level_db_bin(re[b], im[b], full_scale);
        }
      }
    }
  }
}

// 20 log10 of n ratios (n a multiple of 4), as float(log10(double(r)) * 20.0)
// gives them; the same code as in level_db_vec, open to an exhaustive test.
template <class D>
inline void ratio_db_vec(const float *ratio, float *db, uint32_t n) {
  for (uint32_t k = 0; k < n; k += 4) {
    __m128 level;
    const int fast = ratio_db4<D>(_mm_loadu_ps(ratio + k), level);
    _mm_storeu_ps(db + k, level);
    if (fast != 0xF) {
      for (int j = 0; j < 4; j++) {
        if (!(fast >> j & 1)) db[k + j] = ratio_db_bin(ratio[k + j]);
      }
    }
  }
}

}  // namespace
