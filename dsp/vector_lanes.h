// SPDX-License-Identifier: MIT
// Inside the signal-analysis module: the lane operations that the transform's
// and the levels' kernels (fft_kernel.h, level_kernel.h) ask for, written
// once with the compiler's own vector types (vector_types.h), which give the
// instructions of the unit's instruction set: N single-precision and 32-bit
// integer lanes, and the N doubles beside them in P registers. Each
// instruction-set unit derives its records from these and adds only what has
// no portable form, or none as fast: the transform's N x N transposition, the
// sign mask, the conversions between single and double (GCC 12's
// __builtin_convertvector widens lane by lane) and the square root.
// Everything here has internal linkage (see fft_paths.h for why).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "dsp/vector_types.h"

namespace {

// N single-precision lanes and the 32-bit integers of the same width.
template <uint32_t N>
struct float_lanes {
  using f = typename vectors<4 * N>::f;
  using i = typename vectors<4 * N>::i;
  using u = typename vectors<4 * N>::u;
  using f_unaligned = typename vectors<4 * N>::f_unaligned;
  static constexpr uint32_t lanes = N;

  // At any address (as the instruction sets' own unaligned loads and stores).
  static f load(const float *p) { return *reinterpret_cast<const f_unaligned *>(p); }
  static void store(float *p, f v) { *reinterpret_cast<f_unaligned *>(p) = v; }
  static f set1(float v) { return every_lane<f>(v, std::make_index_sequence<N>()); }
  static i iset1(int v) { return every_lane<i>(int32_t(v), std::make_index_sequence<N>()); }
  static f as_f(i v) { return f(v); }
  static i as_i(f v) { return i(v); }

  static f add(f a, f b) { return a + b; }
  static f sub(f a, f b) { return a - b; }
  static f mul(f a, f b) { return a * b; }
  static f div(f a, f b) { return a / b; }
  static f fand(f a, f b) { return as_f(as_i(a) & as_i(b)); }
  static f fcmpgt(f a, f b) { return as_f(a > b); }
  static f fcmpge(f a, f b) { return as_f(a >= b); }
  static f fcmplt(f a, f b) { return as_f(a < b); }

  static i iand(i a, i b) { return a & b; }
  static i ior(i a, i b) { return a | b; }
  static i iandnot(i a, i b) { return ~a & b; }
  static i isub(i a, i b) { return a - b; }
  static i ishr23(i a) { return i(u(a) >> 23); }
  static i icmpgt(i a, i b) { return a > b; }
  static i icmplt(i a, i b) { return a < b; }
  static i icmpeq(i a, i b) { return a == b; }

  // Lanes of `yes` where bit j of `bits` is set, else lanes of `no`.
  static f select(int bits, f yes, f no) {
    return (iset1(bits) & bit_of_lane(std::make_index_sequence<N>())) != 0 ? yes : no;
  }

 private:
  template <size_t... k>
  static i bit_of_lane(std::index_sequence<k...>) {
    return i{(1 << k)...};
  }
};

// N doubles as P vectors of M = N/P, beside the N lanes of `Lanes`. The
// conversions and the square root are the unit's own.
template <class Lanes, uint32_t P>
struct double_lanes {
  using S = Lanes;
  static constexpr uint32_t N = S::lanes, M = N / P;
  using part = typename vectors<8 * M>::d;
  struct d {
    part v[P];
  };

  static d set1(double v) {
    d r;
    for (uint32_t p = 0; p < P; p++) r.v[p] = every_lane<part>(v, std::make_index_sequence<M>());
    return r;
  }
  static d add(d a, d b) {
    return each(a, b, [](part x, part y) { return x + y; });
  }
  static d sub(d a, d b) {
    return each(a, b, [](part x, part y) { return x - y; });
  }
  static d mul(d a, d b) {
    return each(a, b, [](part x, part y) { return x * y; });
  }
  static d div(d a, d b) {
    return each(a, b, [](part x, part y) { return x / y; });
  }
  // The sign bit cleared.
  static d abs(d a) {
    using bits = typename vectors<8 * M>::bits64;
    const bits magnitude = every_lane<bits>(INT64_MAX, std::make_index_sequence<M>());
    return each(a, a, [magnitude](part x, part) { return part(bits(x) & magnitude); });
  }

 private:
  template <class Op>
  static inline __attribute__((always_inline)) d each(d a, d b, Op op) {
    d r;
    for (uint32_t p = 0; p < P; p++) r.v[p] = op(a.v[p], b.v[p]);
    return r;
  }
};

}  // namespace
