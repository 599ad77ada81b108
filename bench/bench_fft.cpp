// SPDX-License-Identifier: MIT
// The 512-point transforms: ours (fastest path the processor offers), the
// literal code it must equal, the AVX2 and SSE2 paths (pinned: a machine with
// AVX-512 runs them as a processor without it would), FFTW in place as the
// one reference of them all (at its best on this processor; its label names
// the instruction sets it was built with), and the fixed-point twin. Target:
// BM_fft_f/512 at most 1.0 x BM_fftw/512 (the AVX2 target is that of the
// whole analysed frame, bench_analyse.cpp).
//
// Every iteration first restores the input (the transforms are unscaled and
// would overflow if run on their own output), the same copy for each.
//
// On a shared machine compare within one run, with the repetitions
// interleaved so that a change of load hits both sides alike:
//   virazodi_bench --benchmark_filter='BM_fft_f/|BM_fftw/' --benchmark_repetitions=20
//                  --benchmark_enable_random_interleaving=true --benchmark_min_time=0.05
// and take the medians.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cstring>
#include <random>
#include <vector>

#include "dsp/compare.h"
#include "dsp/dsp.h"

namespace {

struct Input {
  explicit Input(int n) : re(static_cast<size_t>(n)), im(static_cast<size_t>(n)) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int k = 0; k < n; k++) re[size_t(k)] = u(rng), im[size_t(k)] = u(rng);
  }
  std::vector<float> re, im;
};

// Times one single-precision transform, the input restored before each run.
void time_transform_f(benchmark::State &state, void (*transform)(uint32_t, float *, float *, const float *,
                                                                 const float *, const uint32_t *)) {
  const int n = int(state.range(0));
  fftmojprip_f(uint32_t(n), wr, wi, bi);
  const Input in(n);
  for (auto _ : state) {
    std::memcpy(xr, in.re.data(), sizeof(float) * size_t(n));
    std::memcpy(xi, in.im.data(), sizeof(float) * size_t(n));
    transform(uint32_t(n), xr, xi, wr, wi, bi);
    benchmark::DoNotOptimize(xr);
    benchmark::ClobberMemory();
  }
}

void run_fft_f(benchmark::State &state, dsp_path path) {
  if (dsp_select_path(path) != path) {
    state.SkipWithError("path not offered by this processor");
    return;
  }
  state.SetLabel(dsp_path_name(path));
  time_transform_f(state, fft_f);
  dsp_select_path(dsp_path_best());
}

void BM_fft_f(benchmark::State &state) { run_fft_f(state, dsp_path_best()); }
void BM_fft_f_avx2(benchmark::State &state) { run_fft_f(state, dsp_path::avx2); }
void BM_fft_f_sse2(benchmark::State &state) { run_fft_f(state, dsp_path::sse2); }

void BM_fft_literal(benchmark::State &state) { time_transform_f(state, fft_f_literal); }

void BM_fftw(benchmark::State &state) {
  state.SetLabel(fftwf_version);
  const int n = int(state.range(0));
  fftwf_complex *buf = fftwf_alloc_complex(size_t(n));
  fftwf_plan plan = fftwf_plan_dft_1d(n, buf, buf, FFTW_FORWARD, FFTW_MEASURE);
  const Input in(n);
  std::vector<fftwf_complex> src(static_cast<size_t>(n));
  for (int k = 0; k < n; k++) src[size_t(k)][0] = in.re[size_t(k)], src[size_t(k)][1] = in.im[size_t(k)];
  for (auto _ : state) {
    std::memcpy(buf, src.data(), sizeof(fftwf_complex) * size_t(n));
    fftwf_execute(plan);
    benchmark::DoNotOptimize(buf);
    benchmark::ClobberMemory();
  }
  fftwf_destroy_plan(plan);
  fftwf_free(buf);
}

// FFTW on separate real and imaginary arrays, the layout fft_f works on.
void BM_fftw_split(benchmark::State &state) {
  const int n = int(state.range(0));
  float *re = fftwf_alloc_real(size_t(n)), *im = fftwf_alloc_real(size_t(n));
  fftw_iodim dim{n, 1, 1};
  fftwf_plan plan = fftwf_plan_guru_split_dft(1, &dim, 0, nullptr, re, im, re, im, FFTW_MEASURE);
  const Input in(n);
  for (auto _ : state) {
    std::memcpy(re, in.re.data(), sizeof(float) * size_t(n));
    std::memcpy(im, in.im.data(), sizeof(float) * size_t(n));
    fftwf_execute_split_dft(plan, re, im, re, im);
    benchmark::DoNotOptimize(re);
    benchmark::ClobberMemory();
  }
  fftwf_destroy_plan(plan);
  fftwf_free(re);
  fftwf_free(im);
}

void BM_fixed_fft(benchmark::State &state) {
  const int n = int(state.range(0));
  const size_t len = static_cast<size_t>(n);
  std::vector<int32_t> c(len), s(len), rev(len), src(len), re(len), im(len);
  fftmojprip(n, c.data(), s.data(), rev.data());
  std::mt19937 rng(1);
  for (auto &v : src) v = int32_t(rng() % 65536) - 32768;
  for (auto _ : state) {
    std::memcpy(re.data(), src.data(), sizeof(int32_t) * size_t(n));
    std::memcpy(im.data(), src.data(), sizeof(int32_t) * size_t(n));
    fft(n, re.data(), im.data(), c.data(), s.data(), rev.data());
    benchmark::DoNotOptimize(re.data());
    benchmark::ClobberMemory();
  }
}

}  // namespace

BENCHMARK(BM_fft_f)->Arg(512);
BENCHMARK(BM_fft_f_avx2)->Arg(512);
BENCHMARK(BM_fft_f_sse2)->Arg(512);
BENCHMARK(BM_fft_literal)->Arg(512);
BENCHMARK(BM_fftw)->Arg(512);
BENCHMARK(BM_fftw_split)->Arg(512);
BENCHMARK(BM_fixed_fft)->Arg(512);
