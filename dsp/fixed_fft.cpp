// SPDX-License-Identifier: MIT
// The fixed-point twin of the single-precision FFT: 32-bit samples, Q15
// twiddles (32767 for 1.0), every stage halving, so the spectrum comes out
// divided by n. The running program does not use it; the caller owns every
// array.
#include <cmath>
#include <cstdio>

#include "dsp/dsp.h"
#include "dsp/radix2.h"

namespace {
constexpr double pi = 3.141592653589793;
}

void fftmojprip(int n, int32_t *c, int32_t *s, int32_t *rev) {
  if (!fft_length_ok("fftmojprip", n)) return;
  const int b = int(std::log(double(float(n))) / 0.6931471805598953);
  radix2_bit_reversal(n, b, rev);
  for (int k = 0; k < n; k++) {
    const float t = float(k) / float(n);
    const double angle = double(t) * 2 * pi;
    c[k] = int32_t(32767.0 * std::cos(angle));
    s[k] = int32_t(-32767.0 * std::sin(angle));
  }
}

void fft(int n, int32_t *re, int32_t *im, const int32_t *c, const int32_t *s, const int32_t *rev) {
  if (!fft_length_ok("fft", n)) return;
  radix2_reorder(n, re, im, rev);
  radix2_stages(n, [&](int u, int p, int k) {
    // Q15 products in 64 bits, divided (toward zero, not shifted) by 2^16.
    const int64_t a = int64_t(re[p]) * c[k] / 65536, b = int64_t(im[p]) * s[k] / 65536;
    const int64_t cc = int64_t(re[p]) * s[k] / 65536, d = int64_t(im[p]) * c[k] / 65536;
    // Only the low 32 bits go on; sums that overflow wrap instead of
    // being undefined.
    const uint32_t tr = uint32_t(a - b), ti = uint32_t(d + cc);
    const uint32_t hr = uint32_t(re[u] / 2), hi = uint32_t(im[u] / 2);
    re[p] = int32_t(hr - tr);
    im[p] = int32_t(hi - ti);
    re[u] = int32_t(hr + tr);
    im[u] = int32_t(hi + ti);
  });
}
