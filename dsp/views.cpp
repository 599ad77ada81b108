// SPDX-License-Identifier: MIT
// The bench views' computation: power sums and the hold of every frame, the
// levels in dB drawn from them, the strongest bin and its marker texts, and
// the running state malaj_fft keeps them in.
#include "dsp/views.h"
#include "usb/retune.h"

#include <cmath>
#include <cstdio>
#include <cstring>

// ---- Pure --------------------------------------------------------------------

void view_sums_clear(view_sums &s) {
  memset(s.sum, 0, sizeof s.sum);
  s.count = 0;
  view_hold_clear(s);
}

void view_hold_clear(view_sums &s) {
  memset(s.hold, 0, sizeof s.hold);
  s.held = false;
}

void view_add(view_sums &s, int channel, const float *re, const float *im, int n, bool sum, bool hold) {
  float *acc = s.sum[channel], *top = s.hold[channel];
  // Two plain loops the compiler vectorises; no product is fused.
  if (sum)
    for (int k = 0; k < n; k++) acc[k] += re[k] * re[k] + im[k] * im[k];
  if (hold)
    for (int k = 0; k < n; k++) {
      const float p = re[k] * re[k] + im[k] * im[k];
      top[k] = p > top[k] ? p : top[k];
    }
}

namespace {

// Levels in dB of n powers, as level_db makes them of magnitudes.
void power_db(const float *power, float scale, float *db, int n) {
  float mag[fft_capacity], zero[fft_capacity] = {};
  for (int k = 0; k < n; k++) mag[k] = std::sqrt(power[k] * scale);
  level_db(mag, zero, db, n);
}

}  // namespace

void view_mean_db(const view_sums &s, int channel, float *db, int n) {
  if (s.count == 0) {
    for (int k = 0; k < n; k++) db[k] = -300.0f;
    return;
  }
  power_db(s.sum[channel], 1.0f / float(s.count), db, n);
}

void view_hold_db(const view_sums &s, int channel, const float *trace, float *db, int n) {
  if (!s.held) {
    memcpy(db, trace, sizeof(float) * size_t(n));
    return;
  }
  power_db(s.hold[channel], 1.0f, db, n);
  // The mean never exceeds the maximum; rounding alone could put it a hair
  // above, and the hold is drawn never below the trace.
  for (int k = 0; k < n; k++)
    if (trace[k] > db[k]) db[k] = trace[k];
}

spectrum_peak strongest_bin(const float *db, int n) {
  // Left to right as the panel shows them: from -n/2 up to n/2 - 1.
  spectrum_peak p{n / 2, -(n / 2), db[n / 2]};
  for (int offset = -(n / 2) + 1; offset < n / 2; offset++) {
    const int bin = offset < 0 ? offset + n : offset;
    if (db[bin] > p.level) p = spectrum_peak{bin, offset, db[bin]};
  }
  return p;
}

double bin_frequency(double centre_hz, int offset) { return centre_hz + offset * view_bin_hz; }

void marker_texts(double centre_hz, const spectrum_peak &p, char *freq, size_t freq_size, char *level,
                  size_t level_size) {
  snprintf(freq, freq_size, "%.4f MHz", bin_frequency(centre_hz, p.offset) / 1000000.0);
  snprintf(level, level_size, "%.1f dB", double(p.level));
}

// ---- The running views ------------------------------------------------------------

view_settings views;

namespace {

struct running_views {
  view_sums sums;
  const double *centre_hz = nullptr;
  retune_notice retune;   // the centre frequency the hold was taken at
  int settle_frames = 0;  // frames that follow a retune and still carry the old tuning
  int settling = 0;       // of those, still to come
};
running_views run;

}  // namespace

void views_start(const double *centre_hz, int settle_frames) {
  view_sums_clear(run.sums);
  run.centre_hz = centre_hz;
  retuned(run.retune, *centre_hz);
  run.settle_frames = settle_frames;
  // The first command goes out once the stream runs: the frames before it
  // carry the receiver's tuning from before, as after any retune.
  run.settling = settle_frames;
}

void views_clear_hold() { view_hold_clear(run.sums); }

double views_centre_hz() { return run.centre_hz != nullptr ? *run.centre_hz : 0.0; }

void views_take(const uint16_t *frame, const frame_bins *bins) {
  // A retune moves the axis: what was held no longer stands where it is
  // drawn. The frames already on their way carry the old tuning and are not
  // held either.
  if (run.centre_hz != nullptr && retuned(run.retune, *run.centre_hz)) {
    view_hold_clear(run.sums);
    run.settling = run.settle_frames;
  }
  const bool hold = views.hold && run.settling == 0;
  if (run.settling > 0) run.settling--;
  for (int c = 0; c < view_channels; c++) {
    const float *re = bins != nullptr ? bins->re[c] : nullptr, *im = bins != nullptr ? bins->im[c] : nullptr;
    if (bins == nullptr) {
      float *wre = c % 2 == 0 ? xr : yr, *wim = c % 2 == 0 ? xi : yi;
      window_channel(frame, c, wre, wim);
      fft_f(uint32_t(nfft), wre, wim, wr, wi, bi);
      re = wre, im = wim;
    }
    view_add(run.sums, c, re, im, nfft, views.average, hold);
  }
  if (views.average) run.sums.count++;
  if (hold) run.sums.held = true;
}

void views_spectra(const uint16_t *frame, int channel, float *re, float *im, float *db, float *hold_db) {
  if (views.average)
    view_mean_db(run.sums, channel, db, nfft);
  else
    channel_db(frame, channel, re, im, db);
  if (views.hold) view_hold_db(run.sums, channel, db, hold_db, nfft);
}

void views_drawn() {
  memset(run.sums.sum, 0, sizeof run.sums.sum);
  run.sums.count = 0;
}
