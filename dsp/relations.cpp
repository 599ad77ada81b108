// SPDX-License-Identifier: MIT
// The relations between the channels in the display program: the running
// sums of every frame since the last drawing, and what a drawing shows of
// them, with the marker's texts.
#include "dsp/relations.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dsp/coherence.h"
#include "dsp/views.h"

relation_settings relations;

namespace {

// The bearings take a block of frames of their own, longer than a drawing's
// (steadier, and the work of a scan is done less often), summed with every
// pair; when a block is full its signals are found, and their bearings
// estimated one a frame while the next block fills, so that no frame waits
// for them all (a scan takes about a millisecond; at the USB limit a frame
// comes every 155 us and the default pool holds 2.5 ms).
constexpr int bearing_block_frames = 2048;

struct bearing_run {
  cross_sums block[2];
  int filling = 0;  // the block being summed; the other is being worked through
  signal_peak pending[signal_max];
  int npending = 0, next = 0;
  relation_bearing found[relation_bearings];  // of the block worked through so far
  int nfound = 0;
  relation_bearing shown[relation_bearings];  // of the last block done
  int nshown = 0;
};

struct running_relations {
  frame_bins bins;
  cross_sums sums;
  bearing_run bearings;
  relation_frame out;
  const double *centre_hz = nullptr;
  uint64_t freq_bits = 0;
  int settle_frames = 0;
  int settling = 0;
};
running_relations run;

void sums_clear(cross_sums &s) { cross_clear(s, false); }

void bearings_clear(bearing_run &b) {
  cross_clear(b.block[0], true);
  cross_clear(b.block[1], true);
  b.filling = 0;
  b.npending = b.next = b.nfound = b.nshown = 0;
}

double centre() { return run.centre_hz != nullptr ? *run.centre_hz : 0.0; }

void publish(bearing_run &b) {
  memcpy(b.shown, b.found, sizeof b.found);
  b.nshown = b.nfound;
}

// One frame's part of the bearings: summed into the filling block, and one
// signal of the block worked through estimated, or a full block taken up.
void bearings_take(bearing_run &b, const float *const re[4], const float *const im[4]) {
  cross_add(b.block[b.filling], re, im, nfft);
  const cross_sums &worked = b.block[1 - b.filling];
  if (b.next < b.npending) {
    const signal_peak &p = b.pending[b.next++];
    cross_bin bin;
    if (cross_bin_at(worked, p.bin, relations.cal, bin) && b.nfound < relation_bearings) {
      const bearing_estimate e = estimate_bearing(bin, relations.geometry, p.frequency_hz);
      b.found[b.nfound++] = relation_bearing{
          p.bin, p.offset, float(p.level_db), float(p.coherence), float(e.bearing_deg), float(e.width_deg)};
    }
    if (b.next == b.npending) publish(b);
    return;
  }
  if (b.block[b.filling].count < bearing_block_frames) return;
  b.filling = 1 - b.filling;
  cross_clear(b.block[b.filling], true);
  signal_peak peaks[signal_max];
  const int n = find_signals(b.block[1 - b.filling], relations.cal, centre(), peaks, signal_max);
  // Only a signal coherent on every channel has one direction.
  b.npending = b.next = b.nfound = 0;
  for (int i = 0; i < n; i++)
    if (peaks[i].coherent) b.pending[b.npending++] = peaks[i];
  if (b.npending == 0) publish(b);
}

}  // namespace

void relations_start(const double *centre_hz, int settle_frames) {
  sums_clear(run.sums);
  bearings_clear(run.bearings);
  run.centre_hz = centre_hz;
  run.freq_bits = std::bit_cast<uint64_t>(*centre_hz);
  run.settle_frames = settle_frames;
  // The first command goes out once the stream runs (as views_start).
  run.settling = settle_frames;
  if (relations.centre_note != nullptr) relations.centre_note(*centre_hz);
}

void relations_take(const uint16_t *frame) {
  // The frames of the old tuning still on their way after a retune are not
  // summed: their bins stand elsewhere.
  if (run.centre_hz != nullptr) {
    const uint64_t bits = std::bit_cast<uint64_t>(*run.centre_hz);
    if (bits != run.freq_bits) {
      run.freq_bits = bits;
      sums_clear(run.sums);
      // What was found stands at the old tuning's bins.
      bearings_clear(run.bearings);
      if (relations.centre_note != nullptr) relations.centre_note(*run.centre_hz);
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
  if (relations.bearings) bearings_take(run.bearings, re, im);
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
  r.nbearings = run.bearings.nshown;
  memcpy(r.bearing, run.bearings.shown, sizeof r.bearing);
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
  // The signal whose peak is the marker's bin or next to it (the marker
  // takes the drawn spectrum's strongest bin, the signal the block's).
  const int offset = bin < nfft / 2 ? bin : bin - nfft;
  for (int i = 0; i < r.nbearings; i++)
    if (std::abs(r.bearing[i].offset - offset) <= signal_peak_spacing) {
      snprintf(text, size, "brg %d\xB0 beam %.0f\xB0", whole_degrees(r.bearing[i].bearing_deg),
               double(r.bearing[i].beam_deg));
      return;
    }
  snprintf(text, size, "no clear bearing");
}

void bearing_label_text(const relation_bearing &b, char *text, size_t size) {
  snprintf(text, size, "%d\xB0", whole_degrees(b.bearing_deg));
}
