// SPDX-License-Identifier: MIT
// An analysed frame without the drawing: the four channels windowed,
// transformed and turned into levels in dB, as malaj_fft computes them.
// BM_analyse_frame is ours on the fastest path the processor offers, and
// BM_analyse_frame_avx2 and _sse2 the same pinned to those paths (a machine
// with AVX-512 measures them as on a processor without it);
// BM_analyse_frame_fftw the same pipeline with the transforms done by FFTW on
// the same split arrays, and BM_analyse_frame_fftw_interleaved with FFTW's own
// interleaved layout, its faster one. The anchor is the faster of the two, one
// anchor for every path: FFTW at its best on this processor (its label names
// the instruction sets this FFTW was built with), the windowing and levels
// around it on the fastest path. Target: ours at most 1.1 x that on the
// fastest path and on AVX2. BM_analyse_frame_literal is the literal code
// (transform, hypotf, log10).
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <random>
#include <vector>

#include "dsp/compare.h"
#include "dsp/dsp.h"

namespace {

std::vector<uint16_t> test_frame() {
  std::vector<uint16_t> f(frame_words);
  std::mt19937 rng(2);
  for (auto &w : f) w = uint16_t(rng());
  return f;
}

void prepare() {
  fftmojprip_f(uint32_t(nfft), wr, wi, bi);
  pripwin(nfft, wind, 4, 1.0);
}

void run_analyse_frame(benchmark::State &state, dsp_path path) {
  if (dsp_select_path(path) != path) {
    state.SkipWithError("path not offered by this processor");
    return;
  }
  state.SetLabel(dsp_path_name(path));
  prepare();
  const std::vector<uint16_t> frame = test_frame();
  float db[4][512];
  for (auto _ : state) {
    for (int c = 0; c < 4; c++) {
      channel_db(frame.data(), c, c % 2 == 0 ? xr : yr, c % 2 == 0 ? xi : yi, db[c]);
    }
    benchmark::DoNotOptimize(db);
    benchmark::ClobberMemory();
  }
  dsp_select_path(dsp_path_best());
}

void BM_analyse_frame(benchmark::State &state) { run_analyse_frame(state, dsp_path_best()); }
void BM_analyse_frame_avx2(benchmark::State &state) { run_analyse_frame(state, dsp_path::avx2); }
void BM_analyse_frame_sse2(benchmark::State &state) { run_analyse_frame(state, dsp_path::sse2); }

void BM_analyse_frame_fftw(benchmark::State &state) {
  state.SetLabel(fftwf_version);
  prepare();
  const std::vector<uint16_t> frame = test_frame();
  fftw_iodim dim{nfft, 1, 1};
  fftwf_plan plan = fftwf_plan_guru_split_dft(1, &dim, 0, nullptr, xr, xi, xr, xi, FFTW_MEASURE);
  float db[4][512];
  for (auto _ : state) {
    for (int c = 0; c < 4; c++) {
      float *re = c % 2 == 0 ? xr : yr, *im = c % 2 == 0 ? xi : yi;
      window_channel(frame.data(), c, re, im);
      fftwf_execute_split_dft(plan, re, im, re, im);
      level_db(re, im, db[c], nfft);
    }
    benchmark::DoNotOptimize(db);
    benchmark::ClobberMemory();
  }
  fftwf_destroy_plan(plan);
}

// The same with FFTW in its own interleaved layout: the windowed samples go
// straight into its buffer and come out split for the levels.
void BM_analyse_frame_fftw_interleaved(benchmark::State &state) {
  state.SetLabel(fftwf_version);
  prepare();
  const std::vector<uint16_t> frame = test_frame();
  fftwf_complex *buf = fftwf_alloc_complex(size_t(nfft));
  fftwf_plan plan = fftwf_plan_dft_1d(nfft, buf, buf, FFTW_FORWARD, FFTW_MEASURE);
  float db[4][512];
  for (auto _ : state) {
    for (int c = 0; c < 4; c++) {
      float *re = c % 2 == 0 ? xr : yr, *im = c % 2 == 0 ? xi : yi;
      const channel_layout &ch = channel_table[c];
      for (int k = 0; k < nfft; k++) {
        buf[k][0] = float(int16_t(frame[size_t(ch.real_word + 8 * k)])) * wind[k];
        buf[k][1] = float(int16_t(frame[size_t(ch.imag_word + 8 * k)])) * wind[k];
      }
      fftwf_execute(plan);
      for (int k = 0; k < nfft; k++) re[k] = buf[k][0], im[k] = buf[k][1];
      level_db(re, im, db[c], nfft);
    }
    benchmark::DoNotOptimize(db);
    benchmark::ClobberMemory();
  }
  fftwf_destroy_plan(plan);
  fftwf_free(buf);
}

void BM_analyse_frame_literal(benchmark::State &state) {
  prepare();
  const std::vector<uint16_t> frame = test_frame();
  float db[4][512];
  for (auto _ : state) {
    for (int c = 0; c < 4; c++) {
      float *re = c % 2 == 0 ? xr : yr, *im = c % 2 == 0 ? xi : yi;
      window_channel(frame.data(), c, re, im);
      fft_f_literal(uint32_t(nfft), re, im, wr, wi, bi);
      level_db_literal(re, im, db[c], nfft);
    }
    benchmark::DoNotOptimize(db);
    benchmark::ClobberMemory();
  }
}

}  // namespace

BENCHMARK(BM_analyse_frame);
BENCHMARK(BM_analyse_frame_avx2);
BENCHMARK(BM_analyse_frame_sse2);
BENCHMARK(BM_analyse_frame_fftw);
BENCHMARK(BM_analyse_frame_fftw_interleaved);
BENCHMARK(BM_analyse_frame_literal);

namespace {

// The parts of the pipeline, per channel.
void BM_window_channel(benchmark::State &state) {
  prepare();
  const std::vector<uint16_t> frame = test_frame();
  for (auto _ : state) {
    window_channel(frame.data(), 1, yr, yi);
    benchmark::ClobberMemory();
  }
}

// The levels of one transformed channel, by the given level function.
void run_level_db(benchmark::State &state, void (*level)(const float *, const float *, float *, int)) {
  prepare();
  const std::vector<uint16_t> frame = test_frame();
  window_channel(frame.data(), 1, yr, yi);
  fft_f(uint32_t(nfft), yr, yi, wr, wi, bi);
  float db[512];
  for (auto _ : state) {
    level(yr, yi, db, nfft);
    benchmark::DoNotOptimize(db);
    benchmark::ClobberMemory();
  }
}

void BM_level_db(benchmark::State &state) { run_level_db(state, level_db); }
void BM_level_db_literal(benchmark::State &state) { run_level_db(state, level_db_literal); }

}  // namespace

BENCHMARK(BM_window_channel);
BENCHMARK(BM_level_db);
BENCHMARK(BM_level_db_literal);
