// SPDX-License-Identifier: MIT
// Window tables, normalised to a given mean.
#include <cmath>
#include <cstdio>

#include "dsp/dsp.h"

namespace {
constexpr double pi = 3.141592653589793;
}

void pripwin(int n, float *w, unsigned int type, float amplitude) {
  if (!fft_length_ok("pripwin", n)) return;
  if (type > 4) {
    // An unknown type leaves the table as it was: normalising entries that
    // were never computed would only spoil it.
    printf("Neznano okno %d", int(type));
    return;
  }
  for (int i = 0; i < n; i++) {
    const float t = float(i) / float(n);
    const double a1 = double(t) * 2 * pi, a2 = double(t) * 4 * pi, a3 = double(t) * 6 * pi;
    float v = 1.0f;
    switch (type) {
      case 1:
        v = float(0.54 - 0.46 * std::cos(a1));
        break;
      case 2:
        v = float(0.5 - 0.5 * std::cos(a1));
        break;
      case 3:
        // Term by term, each partial sum stored in single precision.
        v = float(0.42323 - 0.49755 * double(std::cos(float(a1))));
        v = float(double(v) + 0.07922 * double(std::cos(float(a2))));
        break;
      case 4:
        v = float(0.35875 - 0.48829 * double(std::cos(float(a1))));
        v = float(double(v) + 0.14128 * double(std::cos(float(a2))));
        v = float(double(v) - 0.01168 * double(std::cos(float(a3))));
        break;
      default:
        break;
    }
    w[i] = v;
  }
  double sum = 0;
  for (int i = 0; i < n; i++) sum += double(w[i]);
  const double mean = sum / n;
  for (int i = 0; i < n; i++) w[i] = float(double(w[i] * amplitude) / mean);
}
