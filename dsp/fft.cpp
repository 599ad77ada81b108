// SPDX-License-Identifier: MIT
// The single-precision FFT, its twiddle and bit-reversal tables, and the
// choice of the code path that runs it.
#include <array>
#include <cmath>
#include <utility>

#include "dsp/dsp.h"
#include "dsp/fft_paths.h"
#include "dsp/radix2.h"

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

// Index in dsp_target_paths() of the path in use; -1 for the literal code.
int &current_index() {
  static int index = int(dsp_target_paths().size()) - 1;
  return index;
}

}  // namespace

dsp_path dsp_path_best() {
  const std::span<const dsp_vector_path> paths = dsp_target_paths();
  return paths.empty() ? dsp_path::literal : paths.back().path;
}

const dsp_vector_path *dsp_vector_path_current() {
  const int k = current_index();
  return k < 0 ? nullptr : &dsp_target_paths()[size_t(k)];
}

dsp_path dsp_path_current() {
  const dsp_vector_path *p = dsp_vector_path_current();
  return p == nullptr ? dsp_path::literal : p->path;
}

dsp_path dsp_select_path(dsp_path path) {
  const std::span<const dsp_vector_path> paths = dsp_target_paths();
  int index = int(paths.size()) - 1;
  if (path == dsp_path::literal) index = -1;
  for (size_t k = 0; k < paths.size(); k++) {
    if (paths[k].path == path) index = int(k);
  }
  current_index() = index;
  return dsp_path_current();
}

std::span<const dsp_path> dsp_paths_offered() {
  static const auto offered = [] {
    std::array<dsp_path, 5> list{};
    size_t count = 1;  // the literal code, always there
    for (const dsp_vector_path &p : dsp_target_paths()) list[count++] = p.path;
    return std::pair{list, count};
  }();
  return {offered.first.data(), offered.second};
}

const char *dsp_path_name(dsp_path path) {
  switch (path) {
    case dsp_path::literal:
      return "literal";
    case dsp_path::sse2:
      return "sse2";
    case dsp_path::avx2:
      return "avx2";
    case dsp_path::avx512:
      return "avx512";
    case dsp_path::neon:
      return "neon";
  }
  return "?";
}

void fftmojprip_f(uint32_t n, float *wr, float *wi, uint32_t *bi) {
  if (!fft_length_ok("fftmojprip_f", n)) return;
  // The divisor lies just below ln 2, so truncation gives exactly log2(n).
  const int b = int(std::log(double(n)) / 0.6931471805598953);
  radix2_bit_reversal(n, b, bi);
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

// The literal transform; dsp/fixed_fft.cpp is its fixed-point twin, in the
// same order of work (dsp/radix2.h).
void fft_f_literal(uint32_t n, float *re, float *im, const float *wr, const float *wi, const uint32_t *bi) {
  if (!fft_length_ok("fft_f", n)) return;
  radix2_reorder(n, re, im, bi);
  radix2_stages(n, [&](uint32_t u, uint32_t p, uint32_t k) {
    const float tr = wr[k] * re[p] - wi[k] * im[p];
    const float ti = wr[k] * im[p] + wi[k] * re[p];
    re[p] = re[u] - tr;
    im[p] = im[u] - ti;
    re[u] = re[u] + tr;
    im[u] = im[u] + ti;
  });
}

void fft_f(uint32_t n, float *re, float *im, const float *wr, const float *wi, const uint32_t *bi) {
  const int chosen = current_index();
  if (chosen >= 0 && n <= fft_capacity && n >= 2 && (n & (n - 1)) == 0) {
    const fft_stage_twiddles &tw = stage_twiddles[log2_exact(n)];
    // The stage copies stand for these very tables only.
    if (tw.n == n && tw.wr == wr && tw.wi == wi && tw.bi == bi) {
      // The chosen path, or the best one below it that takes a transform this short.
      const std::span<const dsp_vector_path> paths = dsp_target_paths();
      for (int k = chosen; k >= 0; k--) {
        const dsp_vector_path &p = paths[size_t(k)];
        if (n >= p.fft_min_n) {
          p.fft(n, re, im, bi, tw);
          return;
        }
      }
    }
  }
  fft_f_literal(n, re, im, wr, wi, bi);
}
