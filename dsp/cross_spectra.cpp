// SPDX-License-Identifier: MIT
// The cross-spectral sums of the four channels, one bin's calibrated mean
// matrix, the relations of each channel to channel 1, and the measurement
// of a calibration on the strongest carrier.
#include <cmath>
#include <cstring>

#include "dsp/coherence.h"

namespace {

constexpr double pi = 3.141592653589793;

// Channels (c, d), c > d, of pair p, counting from 0.
constexpr int pair_c[coherence_pairs] = {1, 2, 3, 2, 3, 3};
constexpr int pair_d[coherence_pairs] = {0, 0, 0, 1, 1, 2};

// The level the panels show for a mean power: 20 log10(1.3 sqrt(P) / full scale).
double power_level_db(double power) {
  if (!(power > 0)) return -300.0;
  const double fs = double(full_scale_reference(fft_capacity));
  return 10.0 * std::log10(power * 1.69 / (fs * fs));
}

// Fills one bin's matrix from sums of either precision.
template <class Sums>
bool bin_from(const Sums &s, int bin, const calibration *cal, cross_bin &out) {
  if (s.count <= 0) return false;
  const double k = 1.0 / double(s.count);
  cross_bin b{};
  b.full = s.full;
  for (int c = 0; c < coherence_channels; c++) b.m_re[c][c] = double(s.power[c][bin]) * k;
  const int pairs = s.full ? coherence_pairs : coherence_pairs_with_first;
  for (int p = 0; p < pairs; p++) {
    const int c = pair_c[p], d = pair_d[p];
    b.m_re[c][d] = double(s.cross_re[p][bin]) * k;
    b.m_im[c][d] = double(s.cross_im[p][bin]) * k;
    b.m_re[d][c] = b.m_re[c][d];
    b.m_im[d][c] = -b.m_im[c][d];
  }
  if (cal != nullptr) {
    // Channel c's bins divided by w_c = 10^(gain/20) e^(j phase): the entry
    // (c, d) by w_c conj(w_d).
    double w_re[coherence_channels], w_im[coherence_channels];
    for (int c = 0; c < coherence_channels; c++) {
      const double g = std::pow(10.0, -cal->gain_db[c] / 20.0), a = -cal->phase_deg[c] * pi / 180.0;
      w_re[c] = g * std::cos(a);
      w_im[c] = g * std::sin(a);
    }
    for (int c = 0; c < coherence_channels; c++)
      for (int d = 0; d < coherence_channels; d++) {
        // f = w_c conj(w_d)
        const double f_re = w_re[c] * w_re[d] + w_im[c] * w_im[d];
        const double f_im = w_im[c] * w_re[d] - w_re[c] * w_im[d];
        const double r = b.m_re[c][d], i = b.m_im[c][d];
        b.m_re[c][d] = r * f_re - i * f_im;
        b.m_im[c][d] = r * f_im + i * f_re;
      }
    for (int c = 0; c < coherence_channels; c++) b.m_im[c][c] = 0;
  }
  out = b;
  return true;
}

}  // namespace

void cross_clear(cross_sums &s, bool full) {
  memset(&s, 0, sizeof s);
  s.full = full;
}

void cross_add(cross_sums &s, const float *const re[coherence_channels],
               const float *const im[coherence_channels], int n) {
  // Plain loops the compiler vectorises; no product is fused.
  // The sums never overlap the bins (__restrict: the loops vectorise).
  for (int c = 0; c < coherence_channels; c++) {
    float *__restrict acc = s.power[c];
    const float *__restrict r = re[c], *__restrict i = im[c];
    for (int k = 0; k < n; k++) acc[k] += r[k] * r[k] + i[k] * i[k];
  }
  const int pairs = s.full ? coherence_pairs : coherence_pairs_with_first;
  for (int p = 0; p < pairs; p++) {
    float *__restrict acc_re = s.cross_re[p], *__restrict acc_im = s.cross_im[p];
    const float *__restrict cr = re[pair_c[p]], *__restrict ci = im[pair_c[p]];
    const float *__restrict dr = re[pair_d[p]], *__restrict di = im[pair_d[p]];
    // X_c conj(X_d) = (cr dr + ci di) + j (ci dr - cr di)
    for (int k = 0; k < n; k++) {
      acc_re[k] += cr[k] * dr[k] + ci[k] * di[k];
      acc_im[k] += ci[k] * dr[k] - cr[k] * di[k];
    }
  }
  s.count++;
}

void cross_totals_clear(cross_totals &t, bool full) {
  memset(&t, 0, sizeof t);
  t.full = full;
}

void cross_fold(cross_totals &t, const cross_sums &s, int n) {
  for (int c = 0; c < coherence_channels; c++)
    for (int k = 0; k < n; k++) t.power[c][k] += double(s.power[c][k]);
  for (int p = 0; p < coherence_pairs; p++)
    for (int k = 0; k < n; k++) {
      t.cross_re[p][k] += double(s.cross_re[p][k]);
      t.cross_im[p][k] += double(s.cross_im[p][k]);
    }
  t.count += s.count;
  t.full = t.full && s.full;
}

bool cross_bin_at(const cross_sums &s, int bin, const calibration *cal, cross_bin &out) {
  return bin_from(s, bin, cal, out);
}

bool cross_bin_at(const cross_totals &t, int bin, const calibration *cal, cross_bin &out) {
  return bin_from(t, bin, cal, out);
}

channel_relation cross_relation(const cross_bin &b, int c) {
  const double p1 = b.m_re[0][0], pc = b.m_re[c][c];
  const double r = b.m_re[c][0], i = b.m_im[c][0];
  if (!(p1 > 0) || !(pc > 0)) return channel_relation{0, 0, 0};
  double coherence = (r * r + i * i) / (pc * p1);
  // Rounding alone could put it a hair above 1.
  if (coherence > 1) coherence = 1;
  return channel_relation{std::atan2(i, r) * 180.0 / pi, 10.0 * std::log10(pc / p1), coherence};
}

double cross_coherence(const cross_bin &b) {
  double lowest = 1;
  for (int c = 1; c < coherence_channels; c++) {
    const double k = cross_relation(b, c).coherence;
    if (k < lowest) lowest = k;
  }
  return lowest;
}

double cross_level_db(const cross_bin &b) { return power_level_db(b.m_re[0][0]); }

int strongest_carrier(const cross_totals &t, int n) {
  if (t.count <= 0 || n <= 0) return -1;
  // Left to right as the panel shows them: from -n/2 up to n/2 - 1.
  int best = n / 2;
  for (int offset = -(n / 2) + 1; offset < n / 2; offset++) {
    const int bin = offset < 0 ? offset + n : offset;
    if (t.power[0][bin] > t.power[0][best]) best = bin;
  }
  return best;
}

double coherence_bin_frequency(double centre_hz, int bin, int n) {
  const int offset = bin >= n / 2 ? bin - n : bin;
  return centre_hz + offset * coherence_bin_hz;
}

bool calibration_measure(const cross_totals &t, int bin, double centre_hz, calibration &out) {
  cross_bin b;
  if (bin < 0 || !cross_bin_at(t, bin, nullptr, b)) return false;
  calibration cal;
  cal.frequency_hz = coherence_bin_frequency(centre_hz, bin, fft_capacity);
  cal.frames = t.count;
  cal.coherence = cross_coherence(b);
  for (int c = 1; c < coherence_channels; c++) {
    const channel_relation r = cross_relation(b, c);
    cal.phase_deg[c] = r.phase_deg;
    cal.gain_db[c] = r.ratio_db;
  }
  out = cal;
  return cal.coherence >= calibration_min_coherence;
}
