// SPDX-License-Identifier: MIT
// Drawing one analysed frame: the four spectrum panels and the frequency
// labels, up to the server having executed them (XSync), against a private
// Xvfb. Anchors in the same run: the panel geometry alone (no X requests)
// and an empty XSync round trip.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "app/virazodi.h"
#include "display/display.h"
#include "display/geometry.h"
#include "support/xvfb.h"

namespace {

constexpr int corners[4][2] = {{50, 30}, {500, 30}, {50, 350}, {500, 350}};

// A receiver's view: a noise floor near -95 dB with a few carriers.
const std::array<std::array<float, 512>, 4> &spectra() {
  static const auto s = [] {
    std::array<std::array<float, 512>, 4> out{};
    uint32_t seed = 12345;
    for (int c = 0; c < 4; ++c) {
      for (int k = 0; k < 512; ++k) {
        seed = seed * 1664525u + 1013904223u;
        out[c][k] = -95.0f + static_cast<float>(seed >> 8) / 16777216.0f * 10.0f;
      }
      out[c][0] = -40.0f;
      out[c][(37 * (c + 1)) % 512] = -30.0f - c;
      out[c][511 - 20 * c] = -55.0f;
    }
    return out;
  }();
  return s;
}

// One server and one window for the whole run; false (and the benchmark
// skipped) if Xvfb cannot start.
bool window_ready() {
  static std::unique_ptr<vz_test::Xvfb> server;
  static bool ready = false;
  if (!server) {
    server = std::make_unique<vz_test::Xvfb>(vz_test::XvfbOptions{.width = 1100, .height = 760, .depth = 24});
    if (!server->ok()) return false;
    server->export_display();
    init_x(1000, 690, "tebo_fft_4x16c_UI", "VIRAZODI");
    setpal16(barva);
    ready = true;
  }
  return ready;
}

void BM_draw_panels(benchmark::State &state) {
  if (!window_ready()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  tuning_state t{};
  t.freq = 10e6;
  const auto &s = spectra();
  for (auto _ : state) {
    for (int c = 0; c < 4; ++c)
      risigraf1(s[c].data(), 512, corners[c][0], corners[c][1], 410, 260, -120.0f, 0.0f, 0, 512);
    risi_frek(&t);
    XSync(dis, False);
  }
  state.SetLabel("per analysed frame");
}
BENCHMARK(BM_draw_panels)->Unit(benchmark::kMicrosecond);

void BM_draw_panels_geometry_only(benchmark::State &state) {
  static panel_geom g;
  static db_labels d;
  frek_geom f;
  char msg[panel_msg_max];
  const auto &s = spectra();
  for (auto _ : state) {
    for (int c = 0; c < 4; ++c) {
      panel_layout(&g, msg, sizeof msg, s[c].data(), 512, corners[c][0], corners[c][1], 410, 260, -120.0f,
                   0.0f, 0, 512);
      db_layout(&d, msg, sizeof msg, corners[c][0], corners[c][1], 260, -120.0f, 0.0f);
      benchmark::DoNotOptimize(g.pts[256]);
    }
    frek_layout(&f, 10e6);
    benchmark::DoNotOptimize(f.text[0].x);
  }
}
BENCHMARK(BM_draw_panels_geometry_only)->Unit(benchmark::kMicrosecond);

void BM_draw_xsync_round_trip(benchmark::State &state) {
  if (!window_ready()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  for (auto _ : state) XSync(dis, False);
}
BENCHMARK(BM_draw_xsync_round_trip)->Unit(benchmark::kMicrosecond);

}  // namespace
