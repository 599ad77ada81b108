// SPDX-License-Identifier: MIT
// The bench views' cost per frame: with -a and -H every frame is windowed,
// transformed and added to the sums and the hold (BM_views_take), against the
// frames the receiver sends at the USB 2.0 limit, 6464 a second (the anchor of
// scripts/bench-views); a drawing's averaged and held levels
// (BM_views_spectra, per channel); and a waterfall row made from a trace and
// pushed into its image (BM_waterfall_row).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "display/geometry.h"
#include "display/waterfall.h"
#include "dsp/dsp.h"
#include "dsp/views.h"

namespace {

std::vector<uint16_t> noise_frame() {
  std::vector<uint16_t> f(frame_words);
  std::mt19937 rng(5);
  for (auto &w : f) w = uint16_t(rng() & 0x0FFF);
  return f;
}

void start_views(double &centre) {
  fftmojprip_f(uint32_t(nfft), wr, wi, bi);
  pripwin(nfft, wind, 4, 1.0);
  views = view_settings{true, true, false, false};
  views_start(&centre, 18);
}

void BM_views_take(benchmark::State &state) {
  double centre = 10e6;
  start_views(centre);
  const std::vector<uint16_t> frame = noise_frame();
  for (auto _ : state) {
    views_take(frame.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  views = view_settings{};
}
BENCHMARK(BM_views_take);

void BM_views_spectra(benchmark::State &state) {
  double centre = 10e6;
  start_views(centre);
  const std::vector<uint16_t> frame = noise_frame();
  for (int i = 0; i < 101; i++) views_take(frame.data());
  float db[fft_capacity], hold[fft_capacity];
  for (auto _ : state) {
    views_spectra(frame.data(), 1, yr, yi, db, hold);
    benchmark::DoNotOptimize(db);
    benchmark::DoNotOptimize(hold);
  }
  views = view_settings{};
}
BENCHMARK(BM_views_spectra);

void BM_waterfall_row(benchmark::State &state) {
  std::vector<float> db(512);
  std::mt19937 rng(7);
  for (float &v : db) v = -100.0f + float(rng() % 40);
  static panel_geom g;
  char msg[panel_msg_max];
  panel_layout(&g, msg, sizeof msg, db.data(), 512, 50, 30, panel_w, panel_h, -120, 0, 0, 512);
  uint32_t palette[panel_h + 1];
  waterfall_palette(24, palette);
  std::vector<uint8_t> data(size_t(waterfall_w) * 4 * waterfall_rows);
  const waterfall_image im{data.data(), waterfall_w, waterfall_rows, waterfall_w * 4, 32, false};
  uint16_t rows[waterfall_w];
  uint32_t px[waterfall_w];
  for (auto _ : state) {
    waterfall_line(g, 50, 30, rows);
    for (int c = 0; c < waterfall_w; c++) px[c] = palette[rows[c]];
    waterfall_push(im, px);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_waterfall_row);

}  // namespace
