// SPDX-License-Identifier: MIT
// The literal radix-2 transform's order of work, shared by the
// single-precision FFT and its fixed-point twin: the bit-reversal table and
// reordering, and the stages' loops that hand each butterfly its upper and
// lower index and its twiddle's index. The butterfly's arithmetic is each
// transform's own.
#pragma once

// rev[k]: k's lowest `bits` bits in reverse order, for k from 0 to n - 1.
template <class Index>
void radix2_bit_reversal(Index n, int bits, Index *rev) {
  for (Index k = 0; k < n; k++) {
    Index r = 0;
    for (int j = 0; j < bits; j++) r += ((k >> j) & 1) << (bits - 1 - j);
    rev[k] = r;
  }
}

// Swaps each pair (i, rev[i]) of re and im once.
template <class Index, class Sample>
void radix2_reorder(Index n, Sample *re, Sample *im, const Index *rev) {
  for (Index i = 0; i < n; i++) {
    const Index j = rev[i];
    if (i < j) {
      const Sample tr = re[i], ti = im[i];
      re[i] = re[j];
      im[i] = im[j];
      re[j] = tr;
      im[j] = ti;
    }
  }
}

// The stages of lengths 2, 4, ... n in turn, each group's butterflies in
// order: butterfly(u, p, k) with p = u + L and the twiddle k = m x n / 2L.
template <class Index, class Butterfly>
void radix2_stages(Index n, Butterfly &&butterfly) {
  Index L = 1, s = n >> 1;
  do {
    for (Index g = 0; g < n; g += 2 * L) {
      Index k = 0;
      for (Index m = 0; m < L; m++, k += s) butterfly(g + m, g + m + L, k);
    }
    s >>= 1;
    L <<= 1;
  } while (L < n);
}
