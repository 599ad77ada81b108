// SPDX-License-Identifier: MIT
// The bearing of a signal on a uniform circular array of four antennas: the
// beamscan over the circle, MUSIC over the eigenvectors of the normalised
// cross-spectral matrix, and the Jacobi eigen-decomposition both rest on.
#include <cmath>

#include "dsp/coherence.h"

namespace {

constexpr double pi = 3.141592653589793;
constexpr double light_m_per_s = 299792458.0;
constexpr int elements = coherence_channels;

// MUSIC is taken only when one eigenvalue dominates: a second one above this
// share of the first means more than one source, or noise as strong.
constexpr double music_max_eigen_ratio = 0.1;

struct cmatrix {
  double re[elements][elements];
  double im[elements][elements];
};

// The matrix normalised to its diagonal; false when a channel has no power.
bool normalised(const cross_bin &b, cmatrix &out) {
  double scale[elements];
  for (int c = 0; c < elements; c++) {
    if (!(b.m_re[c][c] > 0)) return false;
    scale[c] = 1.0 / std::sqrt(b.m_re[c][c]);
  }
  for (int c = 0; c < elements; c++)
    for (int d = 0; d < elements; d++) {
      out.re[c][d] = b.m_re[c][d] * scale[c] * scale[d];
      out.im[c][d] = b.m_im[c][d] * scale[c] * scale[d];
    }
  return true;
}

// The array's response to a plane wave from `bearing_deg`: antenna c, at
// angle phi_c on the circle, is r cos(bearing - phi_c) nearer the source and
// leads the centre by that path's phase.
void steering(const array_geometry &g, double frequency_hz, double bearing_deg, double a_re[elements],
              double a_im[elements]) {
  const double k = 2 * pi * g.radius_m * frequency_hz / light_m_per_s;
  for (int c = 0; c < elements; c++) {
    const double phi = (g.angle_deg + 90.0 * c) * pi / 180.0;
    const double phase = k * std::cos(bearing_deg * pi / 180.0 - phi);
    a_re[c] = std::cos(phase);
    a_im[c] = std::sin(phase);
  }
}

// a^H M a / 16: 1 for a matrix that is the steering vector's own.
double quadratic(const cmatrix &m, const double a_re[elements], const double a_im[elements]) {
  double sum = 0;
  for (int c = 0; c < elements; c++)
    for (int d = 0; d < elements; d++) {
      // conj(a_c) m_cd a_d, real part
      const double p_re = m.re[c][d] * a_re[d] - m.im[c][d] * a_im[d];
      const double p_im = m.re[c][d] * a_im[d] + m.im[c][d] * a_re[d];
      sum += a_re[c] * p_re + a_im[c] * p_im;
    }
  return sum / double(elements * elements);
}

double wrap_deg(double a) {
  a = std::fmod(a, 360.0);
  return a < 0 ? a + 360.0 : a;
}

// The vertex of the parabola through three equally spaced values, as a
// fraction of the step from the middle one (-0.5 ... 0.5).
double vertex(double left, double mid, double right) {
  const double d = left - 2 * mid + right;
  if (d == 0) return 0;
  double x = 0.5 * (left - right) / d;
  return x < -0.5 ? -0.5 : x > 0.5 ? 0.5 : x;
}

}  // namespace

void hermitian_eigen4(const double a_re[4][4], const double a_im[4][4], double values[4], double v_re[4][4],
                      double v_im[4][4]) {
  double ar[4][4], ai[4][4];
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) {
      ar[i][j] = a_re[i][j];
      ai[i][j] = a_im[i][j];
      v_re[i][j] = i == j ? 1.0 : 0.0;
      v_im[i][j] = 0.0;
    }
  for (int i = 0; i < 4; i++) ai[i][i] = 0;
  double total = 0;
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) total += ar[i][j] * ar[i][j] + ai[i][j] * ai[i][j];
  for (int sweep = 0; sweep < 60; sweep++) {
    double off = 0;
    for (int p = 0; p < 4; p++)
      for (int q = p + 1; q < 4; q++) off += ar[p][q] * ar[p][q] + ai[p][q] * ai[p][q];
    if (off <= 1e-32 * total || off == 0) break;
    for (int p = 0; p < 4; p++)
      for (int q = p + 1; q < 4; q++) {
        const double mag = std::hypot(ar[p][q], ai[p][q]);
        if (mag == 0) continue;
        // U = D G: D turns a_pq real (column q times e^(-j alpha)), then the
        // real rotation G zeroes it.
        const double e_re = ar[p][q] / mag, e_im = -ai[p][q] / mag;  // e^(-j alpha)
        const double tau = (ar[q][q] - ar[p][p]) / (2 * mag);
        const double t = (tau >= 0 ? 1.0 : -1.0) / (std::fabs(tau) + std::sqrt(1 + tau * tau));
        const double c = 1 / std::sqrt(1 + t * t), s = t * c;
        // U_pp = c, U_pq = s, U_qp = -s e, U_qq = c e (e = e^(-j alpha)).
        const double u_pp_re = c, u_pp_im = 0, u_pq_re = s, u_pq_im = 0;
        const double u_qp_re = -s * e_re, u_qp_im = -s * e_im, u_qq_re = c * e_re, u_qq_im = c * e_im;
        // A <- A U (columns p and q), V <- V U.
        auto columns = [&](double mr[4][4], double mi[4][4]) {
          for (int k = 0; k < 4; k++) {
            const double xr = mr[k][p], xi = mi[k][p], yr = mr[k][q], yi = mi[k][q];
            mr[k][p] = xr * u_pp_re - xi * u_pp_im + yr * u_qp_re - yi * u_qp_im;
            mi[k][p] = xr * u_pp_im + xi * u_pp_re + yr * u_qp_im + yi * u_qp_re;
            mr[k][q] = xr * u_pq_re - xi * u_pq_im + yr * u_qq_re - yi * u_qq_im;
            mi[k][q] = xr * u_pq_im + xi * u_pq_re + yr * u_qq_im + yi * u_qq_re;
          }
        };
        columns(ar, ai);
        columns(v_re, v_im);
        // A <- U^H A (rows p and q).
        for (int k = 0; k < 4; k++) {
          const double xr = ar[p][k], xi = ai[p][k], yr = ar[q][k], yi = ai[q][k];
          // conj(u_pp) x + conj(u_qp) y
          ar[p][k] = u_pp_re * xr + u_pp_im * xi + u_qp_re * yr + u_qp_im * yi;
          ai[p][k] = u_pp_re * xi - u_pp_im * xr + u_qp_re * yi - u_qp_im * yr;
          // conj(u_pq) x + conj(u_qq) y
          ar[q][k] = u_pq_re * xr + u_pq_im * xi + u_qq_re * yr + u_qq_im * yi;
          ai[q][k] = u_pq_re * xi - u_pq_im * xr + u_qq_re * yi - u_qq_im * yr;
        }
        ar[p][q] = ar[q][p] = 0;
        ai[p][q] = ai[q][p] = 0;
        ai[p][p] = ai[q][q] = 0;
      }
  }
  // Descending order, vectors along.
  int order[4] = {0, 1, 2, 3};
  for (int i = 1; i < 4; i++)
    for (int j = i; j > 0 && ar[order[j]][order[j]] > ar[order[j - 1]][order[j - 1]]; j--) {
      const int x = order[j];
      order[j] = order[j - 1];
      order[j - 1] = x;
    }
  double wr[4][4], wi[4][4];
  for (int i = 0; i < 4; i++) {
    values[i] = ar[order[i]][order[i]];
    for (int k = 0; k < 4; k++) {
      wr[k][i] = v_re[k][order[i]];
      wi[k][i] = v_im[k][order[i]];
    }
  }
  for (int i = 0; i < 4; i++)
    for (int k = 0; k < 4; k++) {
      v_re[k][i] = wr[k][i];
      v_im[k][i] = wi[k][i];
    }
}

double beamscan_response(const cross_bin &b, const array_geometry &g, double frequency_hz,
                         double bearing_deg) {
  cmatrix m;
  if (!normalised(b, m)) return 0;
  double a_re[elements], a_im[elements];
  steering(g, frequency_hz, bearing_deg, a_re, a_im);
  return quadratic(m, a_re, a_im);
}

bearing_estimate estimate_bearing(const cross_bin &b, const array_geometry &g, double frequency_hz) {
  bearing_estimate e{0, 360, 0, false, 1};
  cmatrix m;
  if (!normalised(b, m)) return e;
  double a_re[elements], a_im[elements];

  // The beamscan, in whole degrees.
  constexpr int steps = 360;
  double scan[steps];
  int top = 0;
  for (int k = 0; k < steps; k++) {
    steering(g, frequency_hz, k, a_re, a_im);
    scan[k] = quadratic(m, a_re, a_im);
    if (scan[k] > scan[top]) top = k;
  }
  auto at = [&scan](int k) { return scan[((k % steps) + steps) % steps]; };
  e.beamscan_deg = wrap_deg(top + vertex(at(top - 1), at(top), at(top + 1)));

  // Its beam: the bearings on either side of the peak down to half of it.
  const double half = scan[top] / 2;
  double left = -1, right = -1;
  for (int k = 1; k <= steps / 2 && right < 0; k++)
    if (at(top + k) < half) right = k - 1 + (at(top + k - 1) - half) / (at(top + k - 1) - at(top + k));
  for (int k = 1; k <= steps / 2 && left < 0; k++)
    if (at(top - k) < half) left = k - 1 + (at(top - k + 1) - half) / (at(top - k + 1) - at(top - k));
  const bool narrow = left >= 0 && right >= 0;
  e.width_deg = narrow ? left + right : 360.0;

  // MUSIC with one source: the bearing whose steering vector lies least in
  // the noise subspace (eigenvectors 2 ... 4).
  double values[4], v_re[4][4], v_im[4][4];
  hermitian_eigen4(m.re, m.im, values, v_re, v_im);
  e.eigen_ratio = values[0] > 0 ? std::fmax(0.0, values[1]) / values[0] : 1;
  e.bearing_deg = e.beamscan_deg;
  if (e.eigen_ratio > music_max_eigen_ratio) return e;
  constexpr int fine = 3600;
  auto noise_share = [&](double bearing) {
    steering(g, frequency_hz, bearing, a_re, a_im);
    double q = 0;
    for (int i = 1; i < elements; i++) {
      double p_re = 0, p_im = 0;  // e_i^H a
      for (int c = 0; c < elements; c++) {
        p_re += v_re[c][i] * a_re[c] + v_im[c][i] * a_im[c];
        p_im += v_re[c][i] * a_im[c] - v_im[c][i] * a_re[c];
      }
      q += p_re * p_re + p_im * p_im;
    }
    return q / elements;
  };
  // Whole degrees first, then tenths within a degree of the best: the
  // pseudo-spectrum is smooth over a degree (the beam is tens of degrees
  // wide), and a tenth of the calls is a tenth of the trigonometry.
  int best = 0;
  double best_q = 2;
  for (int k = 0; k < fine; k += 10) {
    const double q = noise_share(k * 0.1);
    if (q < best_q) {
      best_q = q;
      best = k;
    }
  }
  const int whole = best;
  for (int k = whole - 10; k <= whole + 10; k++) {
    if (k == whole) continue;
    const double q = noise_share(k * 0.1);
    if (q < best_q) {
      best_q = q;
      best = k;
    }
  }
  // Inside the beam, or the beamscan's bearing stands.
  best = (best + fine) % fine;
  double from_top = wrap_deg(best * 0.1 - top);
  if (from_top > 180) from_top -= 360;
  const bool inside = narrow ? from_top <= right + 1 && -from_top <= left + 1 : true;
  if (!inside) return e;
  const double x = vertex(noise_share((best - 1) * 0.1), best_q, noise_share((best + 1) * 0.1));
  e.bearing_deg = wrap_deg((best + x) * 0.1);
  e.music = true;
  return e;
}
