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

// Levels, on the double-precision vector operations `D`.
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

// `D` is a vector of N doubles (N = 4 or 8); `D::S` the single-precision and
// 32-bit integer vectors of N lanes beside it.

// 20 log10(ratio) of N positive normal ratios, rounded to single, into `out`;
// returns the mask of the lanes it could decide.
template <class D>
inline __attribute__((always_inline)) int ratio_db_lanes(typename D::S::f ratio, typename D::S::f &out) {
  using d = typename D::d;
  using S = typename D::S;
  using i = typename S::i;
  const i mant_mask = S::iset1(0x007FFFFF);
  const i sqrt2_mant = S::iset1(0x003504F3);  // mantissa bits of sqrt(2) in single
  const i one_exp = S::iset1(0x3F800000);
  const i half_exp = S::iset1(0x3F000000);
  const i bias = S::iset1(127);
  const typename S::f min_normal = S::as_f(S::iset1(0x00800000));
  const typename S::f infinity = S::as_f(S::iset1(0x7F800000));
  const d one = D::set1(1.0);
  const d log10_2 = D::set1(0.30102999566398119521), inv_ln10 = D::set1(0.43429448190325182765);

  // ratio = 2^e mr with mr in [sqrt(1/2), sqrt(2)), so that e log10(2) and
  // log10(mr) never cancel badly and mr - 1 is exact.
  const i bits = S::as_i(ratio);
  const i mant = S::iand(bits, mant_mask);
  const i big = S::icmpgt(mant, sqrt2_mant);
  const i e = S::isub(S::isub(S::ishr23(bits), bias), big);
  const i mbits = S::ior(mant, S::ior(S::iand(big, half_exp), S::iandnot(big, one_exp)));
  const d mr = D::from_ps(S::as_f(mbits));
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
  const typename S::f lo = D::to_ps(D::sub(v, delta)), hi = D::to_ps(D::add(v, delta));
  out = lo;
  return S::mask(S::fand(S::fand(S::fcmpge(ratio, min_normal), S::fcmplt(ratio, infinity)),
                         S::as_f(S::icmpeq(S::as_i(lo), S::as_i(hi)))));
}

// Two passes over chunks of bins, magnitudes then logarithms, so that each
// pass is a loop of short independent iterations the processor can overlap.
template <class D>
inline void level_db_vec(const float *re, const float *im, float *db, uint32_t n, float full_scale) {
  using S = typename D::S;
  using f = typename S::f;
  constexpr uint32_t N = S::lanes, chunk = 64;
  constexpr int all = (1 << N) - 1;
  const f fs = S::fset1(full_scale);
  const typename S::i exp_mask = S::iset1(0x7F800000);
  const f minus300 = S::fset1(-300.0f);
  const typename D::d c13 = D::set1(1.3);

  for (uint32_t base = 0; base < n; base += chunk) {
    const uint32_t len = n - base < chunk ? n - base : chunk;
    alignas(32) float ratio[chunk];
    int positive[chunk / N], finite[chunk / N];
    for (uint32_t k = 0; k < len; k += N) {
      const f x = S::load(re + base + k), y = S::load(im + base + k);
      const typename D::d dx = D::from_ps(x), dy = D::from_ps(y);
      const f m = D::to_ps(D::sqrt(D::add(D::mul(dx, dx), D::mul(dy, dy))));
      const f mag = D::to_ps(D::mul(D::from_ps(m), c13));
      S::store(ratio + k, S::fdiv(mag, fs));
      positive[k / N] = S::mask(S::fcmpgt(mag, S::fset1(0.0f)));
      finite[k / N] = S::mask(S::as_f(S::iand(S::icmplt(S::iand(S::as_i(x), exp_mask), exp_mask),
                                              S::icmplt(S::iand(S::as_i(y), exp_mask), exp_mask))));
    }
    for (uint32_t k = 0; k < len; k += N) {
      f level;
      const int fast = ratio_db_lanes<D>(S::load(ratio + k), level);
      const int pos = positive[k / N];
      S::store(db + base + k, S::select(pos, level, minus300));
      // Decided: finite parts, and either no positive magnitude (-300) or a
      // level the fast path could round.
      const int decided = finite[k / N] & (~pos | fast) & all;
      if (decided != all) {
        for (uint32_t j = 0; j < N; j++) {
          const uint32_t b = base + k + j;
          if (!(decided >> j & 1)) db[b] = level_db_bin(re[b], im[b], full_scale);
        }
      }
    }
  }
}

// 20 log10 of n ratios (n a multiple of N), as float(log10(double(r)) * 20.0)
// gives them; the same code as in level_db_vec, open to an exhaustive test.
template <class D>
inline void ratio_db_vec(const float *ratio, float *db, uint32_t n) {
  using S = typename D::S;
  constexpr uint32_t N = S::lanes;
  for (uint32_t k = 0; k < n; k += N) {
    typename S::f level;
    const int fast = ratio_db_lanes<D>(S::load(ratio + k), level);
    S::store(db + k, level);
    if (fast != (1 << N) - 1) {
      for (uint32_t j = 0; j < N; j++) {
        if (!(fast >> j & 1)) db[k + j] = ratio_db_bin(ratio[k + j]);
      }
    }
  }
}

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
