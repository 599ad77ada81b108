// SPDX-License-Identifier: MIT
// Inside the signal-analysis module: the vector layout of the levels in dB,
// written once over the double-precision vector operations `D` that each
// instruction-set unit supplies. Everything here has internal linkage (see
// fft_paths.h for why).
#pragma once

#include <cstdint>

#include "dsp/fft_paths.h"

namespace {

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
  const f fs = S::set1(full_scale);
  const typename S::i exp_mask = S::iset1(0x7F800000);
  const f minus300 = S::set1(-300.0f);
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
      S::store(ratio + k, S::div(mag, fs));
      positive[k / N] = S::mask(S::fcmpgt(mag, S::set1(0.0f)));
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

}  // namespace
