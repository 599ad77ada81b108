// SPDX-License-Identifier: MIT
// The check of a transform length that every FFT operation, single-precision
// and fixed-point, makes first.
#include <cstdio>

#include "dsp/dsp.h"

bool fft_length_ok(const char *who, long n) {
  if (n >= 2 && n <= fft_capacity && (n & (n - 1)) == 0) return true;
  printf("%s: n = %ld ignored: the length must be a power of two from 2 to %d\n", who, n, fft_capacity);
  return false;
}
