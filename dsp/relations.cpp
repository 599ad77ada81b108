// SPDX-License-Identifier: MIT
// The relations between the channels in the display program: the running
// sums of every frame since the last drawing, and what a drawing shows of
// them, with the marker's texts.
#include "dsp/relations.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "dsp/views.h"

relation_settings relations;

namespace {

constexpr double rad_to_deg = 180.0 / 3.141592653589793;

// Per bin the auto-spectra of the four channels and the cross-spectra of
// channels 2-4 against channel 1, summed over the frames.
struct cross_sums {
  float power[4][fft_capacity];
  float cross_re[relation_pairs][fft_capacity], cross_im[relation_pairs][fft_capacity];
  int count;
};

void sums_clear(cross_sums &s) { memset(&s, 0, sizeof s); }

void sums_add(cross_sums &s, const frame_bins &b, int n) {
  for (int c = 0; c < 4; c++)
    for (int k = 0; k < n; k++) s.power[c][k] += b.re[c][k] * b.re[c][k] + b.im[c][k] * b.im[c][k];
  for (int p = 0; p < relation_pairs; p++)
    for (int k = 0; k < n; k++) {
      // X_c conj(X_1)
      s.cross_re[p][k] += b.re[p + 1][k] * b.re[0][k] + b.im[p + 1][k] * b.im[0][k];
      s.cross_im[p][k] += b.im[p + 1][k] * b.re[0][k] - b.re[p + 1][k] * b.im[0][k];
    }
  s.count++;
}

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
  sums_add(run.sums, run.bins, nfft);
}

const relation_frame &relations_compute() {
  relation_frame &r = run.out;
  const cross_sums &s = run.sums;
  r.frames = s.count;
  for (int p = 0; p < relation_pairs; p++)
    for (int k = 0; k < nfft; k++) {
      const double re = s.cross_re[p][k], im = s.cross_im[p][k];
      const double p1 = s.power[0][k], pc = s.power[p + 1][k];
      r.phase_deg[p][k] = float(std::atan2(im, re) * rad_to_deg);
      r.ratio_db[p][k] = p1 > 0 && pc > 0 ? float(10.0 * std::log10(pc / p1)) : 0.0f;
      r.coherence[p][k] = p1 > 0 && pc > 0 ? float((re * re + im * im) / (p1 * pc)) : 0.0f;
    }
  r.nbearings = 0;
  return r;
}

void relations_drawn() { sums_clear(run.sums); }

void relation_marker_text(const relation_frame &r, int c, int bin, char *text, size_t size) {
  const int p = c - 1;
  snprintf(text, size, "%+.1f\xB0 %+.1f dB coh %.2f", double(r.phase_deg[p][bin]), double(r.ratio_db[p][bin]),
           double(r.coherence[p][bin]));
}

void bearing_marker_text(const relation_frame &r, int bin, char *text, size_t size) {
  for (int i = 0; i < r.nbearings; i++)
    if (r.bearing[i].bin == bin) {
      snprintf(text, size, "brg %.0f\xB0 beam %.0f\xB0", double(r.bearing[i].bearing_deg),
               double(r.bearing[i].beam_deg));
      return;
    }
  snprintf(text, size, "no clear bearing");
}

void bearing_label_text(const relation_bearing &b, char *text, size_t size) {
  snprintf(text, size, "%.0f\xB0", double(b.bearing_deg));
}
