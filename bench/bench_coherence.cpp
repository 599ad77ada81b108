// SPDX-License-Identifier: MIT
// The four channels together, per frame and per signal: one frame's bins
// into the cross-spectral sums (the three pairs against channel 1 that -R
// needs, and all six that the bearings need), against the 155 us a frame
// lasts at the USB 2.0 limit (6464 frames a second); the signals clear of
// the floor of a block, once a second or a drawing; and a bearing (the
// beamscan, the eigen-decomposition, MUSIC), once per signal.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "dsp/coherence.h"

namespace {

// Four channels of noise with a plane wave in bin 60, from 30 degrees on a
// 3 m circle at 10 MHz.
struct bins {
  std::vector<float> re[4], im[4];
  bins(uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, 100.0f);
    for (int c = 0; c < 4; c++) {
      re[c].resize(fft_capacity);
      im[c].resize(fft_capacity);
      for (int k = 0; k < fft_capacity; k++) {
        re[c][size_t(k)] = g(rng);
        im[c][size_t(k)] = g(rng);
      }
      const double phase = 2 * 3.141592653589793 * 3.0 * 10.1e6 / 299792458.0 *
                           std::cos((30.0 - 90.0 * c) * 3.141592653589793 / 180.0);
      re[c][60] += float(1e5 * std::cos(phase + seed));
      im[c][60] += float(1e5 * std::sin(phase + seed));
    }
  }
};

void BM_cross_add(benchmark::State &state) {
  const bool full = state.range(0) != 0;
  static cross_sums s;
  cross_clear(s, full);
  bins b(1);
  const float *re[4] = {b.re[0].data(), b.re[1].data(), b.re[2].data(), b.re[3].data()};
  const float *im[4] = {b.im[0].data(), b.im[1].data(), b.im[2].data(), b.im[3].data()};
  for (auto _ : state) {
    cross_add(s, re, im, fft_capacity);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.SetLabel(full ? "six pairs (bearings)" : "three pairs (-R)");
}
BENCHMARK(BM_cross_add)->Arg(0)->Arg(1);

// A block of 64 frames, summed once.
cross_sums &block() {
  static cross_sums s;
  static bool made = false;
  if (!made) {
    cross_clear(s, true);
    for (uint32_t f = 0; f < 64; f++) {
      bins b(f);
      const float *re[4] = {b.re[0].data(), b.re[1].data(), b.re[2].data(), b.re[3].data()};
      const float *im[4] = {b.im[0].data(), b.im[1].data(), b.im[2].data(), b.im[3].data()};
      cross_add(s, re, im, fft_capacity);
    }
    made = true;
  }
  return s;
}

void BM_find_signals(benchmark::State &state) {
  const cross_sums &s = block();
  signal_peak found[signal_max];
  for (auto _ : state) benchmark::DoNotOptimize(find_signals(s, nullptr, 10e6, found, signal_max));
}
BENCHMARK(BM_find_signals);

void BM_estimate_bearing(benchmark::State &state) {
  cross_bin b;
  cross_bin_at(block(), 60, nullptr, b);
  const array_geometry g{3.0, 0.0};
  for (auto _ : state) benchmark::DoNotOptimize(estimate_bearing(b, g, 10.1e6));
}
BENCHMARK(BM_estimate_bearing);

void BM_hermitian_eigen4(benchmark::State &state) {
  cross_bin b;
  cross_bin_at(block(), 60, nullptr, b);
  double values[4], v_re[4][4], v_im[4][4];
  for (auto _ : state) {
    hermitian_eigen4(b.m_re, b.m_im, values, v_re, v_im);
    benchmark::DoNotOptimize(values);
  }
}
BENCHMARK(BM_hermitian_eigen4);

}  // namespace
