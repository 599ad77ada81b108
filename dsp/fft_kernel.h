// SPDX-License-Identifier: MIT
// Inside the signal-analysis module: the vector layout of the radix-2
// transform, written once over a small set of vector operations `V` that each
// instruction-set unit supplies. Everything here has internal linkage (see
// fft_paths.h for why).
//
// The transform performs, butterfly for butterfly, the operations of the
// literal code (fft_f_literal): the same products, sums and differences in the
// same order, each rounded to single, the trivial twiddles multiplied like any
// other. Only the order in which independent butterflies run differs, so the
// results are identical to the bit.
#pragma once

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

}  // namespace

// The three entry points of one instruction-set unit (fft_paths.h): the
// transform over its lanes F, the levels and the logarithm (level_kernel.h)
// over its doubles D.
#define VZ_DSP_VECTOR_PATH(isa, F, D)                                                                    \
  void fft_f_##isa(uint32_t n, float *re, float *im, const uint32_t *bi, const fft_stage_twiddles &tw) { \
    fft_vec<F>(n, re, im, bi, tw);                                                                       \
  }                                                                                                      \
  void level_db_##isa(const float *re, const float *im, float *db, uint32_t n, float full_scale) {       \
    level_db_vec<D>(re, im, db, n, full_scale);                                                          \
  }                                                                                                      \
  void ratio_db_##isa(const float *ratio, float *db, uint32_t n) { ratio_db_vec<D>(ratio, db, n); }
