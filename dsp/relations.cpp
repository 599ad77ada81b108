// SPDX-License-Identifier: MIT
// The relations between the channels in the display program: the running
// sums of every frame since the last drawing, and what a drawing shows of
// them, with the marker's texts.
#include "dsp/relations.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "dsp/coherence.h"
#include "dsp/views.h"

relation_settings relations;

namespace {

struct running_relations {
  frame_bins bins;
  cross_sums sums;
  relation_frame out;
  const double *centre_hz = nullptr;
  uint64_t freq_bits = 0;
  int settle_frames = 0;
  int settling = 0;
};
running_relations run;

void sums_clear(cross_sums &s) { cross_clear(s, relations.bearings); }

}  // namespace

void relations_start(const double *centre_hz, int settle_frames) {
  sums_clear(run.sums);
  run.centre_hz = centre_hz;
  run.freq_bits = std::bit_cast<uint64_t>(*centre_hz);
  run.settle_frames = settle_frames;
  run.settling = 0;
}

void relations_take(const uint16_t *frame) {
  // The frames of the old tuning still on their way after a retune are not
  // summed: their bins stand elsewhere.
  if (run.centre_hz != nullptr) {
    const uint64_t bits = std::bit_cast<uint64_t>(*run.centre_hz);
    if (bits != run.freq_bits) {
      run.freq_bits = bits;
      sums_clear(run.sums);
      run.settling = run.settle_frames;
    }
  }
  for (int c = 0; c < 4; c++) {
    window_channel(frame, c, run.bins.re[c], run.bins.im[c]);
    fft_f(uint32_t(nfft), run.bins.re[c], run.bins.im[c], wr, wi, bi);
  }
  if (views_every_frame()) views_take(frame, &run.bins);
  if (run.settling > 0) {
    run.settling--;
    return;
  }
  const float *const re[4] = {run.bins.re[0], run.bins.re[1], run.bins.re[2], run.bins.re[3]};
  const float *const im[4] = {run.bins.im[0], run.bins.im[1], run.bins.im[2], run.bins.im[3]};
  cross_add(run.sums, re, im, nfft);
}

const relation_frame &relations_compute() {
  relation_frame &r = run.out;
  const cross_sums &s = run.sums;
  const calibration *cal = relations.cal;
  r.frames = s.count;
  cross_bin b;
  for (int k = 0; k < nfft; k++) {
    const bool any = cross_bin_at(s, k, cal, b);
    for (int p = 0; p < relation_pairs; p++) {
      const channel_relation c = any ? cross_relation(b, p + 1) : channel_relation{0, 0, 0};
      r.phase_deg[p][k] = float(c.phase_deg);
      r.ratio_db[p][k] = float(c.ratio_db);
      r.coherence[p][k] = float(c.coherence);
    }
  }
  r.nbearings = 0;
  if (!relations.bearings) return r;
  signal_peak peaks[signal_max];
  const int n = find_signals(s, cal, run.centre_hz != nullptr ? *run.centre_hz : 0.0, peaks, signal_max);
  for (int i = 0; i < n && r.nbearings < relation_bearings; i++) {
    // Only a signal coherent on every channel has one direction.
    if (!peaks[i].coherent || !cross_bin_at(s, peaks[i].bin, cal, b)) continue;
    const bearing_estimate e = estimate_bearing(b, relations.geometry, peaks[i].frequency_hz);
    r.bearing[r.nbearings++] = relation_bearing{
        peaks[i].bin,         peaks[i].offset,   float(peaks[i].level_db), float(peaks[i].coherence),
        float(e.bearing_deg), float(e.width_deg)};
  }
  return r;
}

void relations_drawn() { sums_clear(run.sums); }

int whole_degrees(float bearing_deg) {
  // 359.6 reads 0, as a compass does.
  const int d = int(std::lround(double(bearing_deg)));
  return ((d % 360) + 360) % 360;
}

void relation_marker_text(const relation_frame &r, int c, int bin, char *text, size_t size) {
  const int p = c - 1;
  snprintf(text, size, "%+.1f\xB0 %+.1f dB coh %.2f", double(r.phase_deg[p][bin]), double(r.ratio_db[p][bin]),
           double(r.coherence[p][bin]));
}

void bearing_marker_text(const relation_frame &r, int bin, char *text, size_t size) {
  for (int i = 0; i < r.nbearings; i++)
    if (r.bearing[i].bin == bin) {
      snprintf(text, size, "brg %d\xB0 beam %.0f\xB0", whole_degrees(r.bearing[i].bearing_deg),
               double(r.bearing[i].beam_deg));
      return;
    }
  snprintf(text, size, "no clear bearing");
}

void bearing_label_text(const relation_bearing &b, char *text, size_t size) {
  snprintf(text, size, "%d\xB0", whole_degrees(b.bearing_deg));
}
