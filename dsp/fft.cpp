// The single-precision FFT, its twiddle and bit-reversal tables, and the
// choice of the code path that runs it.
#include <cmath>
#include <cstdio>

#include "dsp/dsp.h"
#include "dsp/fft_paths.h"

int nfft = 512;
alignas(64) float wr[fft_capacity];
alignas(64) float wi[fft_capacity];
alignas(64) uint32_t bi[fft_capacity];
alignas(64) float wind[fft_capacity];
alignas(64) float xr[fft_capacity], xi[fft_capacity];
alignas(64) float yr[fft_capacity], yi[fft_capacity];

namespace {

constexpr double pi = 3.141592653589793;

// One set of stage twiddles per transform length 2^1 ... 2^9, so tables made
// for several lengths can all take the vector paths.
fft_stage_twiddles stage_twiddles[10];

int log2_exact(uint32_t n) {
  int b = 0;
  while ((1u << b) < n) b++;
  return b;
}

dsp_path best_path() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return dsp_path::avx512;
  if (__builtin_cpu_supports("avx2")) return dsp_path::avx2;
  return dsp_path::sse2;
}

dsp_path &current_path() {
  static dsp_path path = best_path();
  return path;
}

}  // namespace

bool fft_length_ok(const char *who, long n) {
  if (n >= 2 && n <= fft_capacity && (n & (n - 1)) == 0) return true;
  printf("%s: n = %ld ignored: the length must be a power of two from 2 to %d\n", who, n, fft_capacity);
  return false;
}

dsp_path dsp_path_best() { return best_path(); }

dsp_path dsp_path_current() { return current_path(); }

dsp_path dsp_select_path(dsp_path path) {
  const dsp_path best = best_path();
  if (int(path) > int(best)) path = best;
  current_path() = path;
  return path;
}

void fftmojprip_f(uint32_t n, float *wr, float *wi, uint32_t *bi) {
  if (!fft_length_ok("fftmojprip_f", n)) return;
  // The divisor lies just below ln 2, so truncation gives exactly log2(n).
  const int b = int(std::log(double(n)) / 0.6931471805598953);
  for (uint32_t k = 0; k < n; k++) {
    uint32_t r = 0;
    for (int j = 0; j < b; j++) r += ((k >> j) & 1u) << (b - 1 - j);
    bi[k] = r;
  }
  for (uint32_t k = 0; k < n; k++) {
    const float t = float(k) / float(n);
    const double angle = double(t) * 2 * pi;
    wr[k] = float(std::cos(angle));
    wi[k] = -float(std::sin(angle));
  }

  // Tables rewritten for this length no longer hold those of another.
  for (fft_stage_twiddles &other : stage_twiddles) {
    if (other.wr == wr || other.wi == wi || other.bi == bi) other.n = 0;
  }
  fft_stage_twiddles &tw = stage_twiddles[log2_exact(n)];
  for (uint32_t L = 1; L < n; L <<= 1) {
    const uint32_t s = n / (2 * L);
    for (uint32_t m = 0; m < L; m++) {
      tw.cr[L + m] = wr[m * s];
      tw.ci[L + m] = wi[m * s];
    }
  }
  tw.n = n;
  tw.wr = wr;
  tw.wi = wi;
  tw.bi = bi;
}

void fft_f_literal(uint32_t n, float *re, float *im, const float *wr, const float *wi, const uint32_t *bi) {
  if (!fft_length_ok("fft_f", n)) return;
  for (uint32_t i = 0; i < n; i++) {
    const uint32_t j = bi[i];
    if (i < j) {
      const float tr = re[i], ti = im[i];
      re[i] = re[j];
      im[i] = im[j];
      re[j] = tr;
      im[j] = ti;
    }
  }
  uint32_t L = 1, s = n >> 1;
  do {
    for (uint32_t g = 0; g < n; g += 2 * L) {
      uint32_t k = 0;
      for (uint32_t m = 0; m < L; m++, k += s) {
        const uint32_t u = g + m, p = g + m + L;
        const float tr = wr[k] * re[p] - wi[k] * im[p];
        const float ti = wr[k] * im[p] + wi[k] * re[p];
        re[p] = re[u] - tr;
        im[p] = im[u] - ti;
        re[u] = re[u] + tr;
        im[u] = im[u] + ti;
      }
    }
    s >>= 1;
    L <<= 1;
  } while (L < n);
}

void fft_f(uint32_t n, float *re, float *im, const float *wr, const float *wi, const uint32_t *bi) {
  const dsp_path path = current_path();
  if (path != dsp_path::literal && n >= fft_sse2_min_n && n <= fft_capacity && (n & (n - 1)) == 0) {
    const fft_stage_twiddles &tw = stage_twiddles[log2_exact(n)];
    // The stage copies stand for these very tables only.
    if (tw.n == n && tw.wr == wr && tw.wi == wi && tw.bi == bi) {
      if (path == dsp_path::avx512 && n >= fft_avx512_min_n) {
        fft_f_avx512(n, re, im, bi, tw);
      } else if (path >= dsp_path::avx2 && n >= fft_avx2_min_n) {
        fft_f_avx2(n, re, im, bi, tw);
      } else {
        fft_f_sse2(n, re, im, bi, tw);
      }
      return;
    }
  }
  fft_f_literal(n, re, im, wr, wi, bi);
}
