// SPDX-License-Identifier: MIT
// The bench views beside the plain spectra, all opt-in: averaged spectra
// (-a), peak hold (-H), the peak marker (-m) and the waterfall (-W). This
// side computes: the power sums of every frame since the last drawing, the
// held maximum of every frame since the start, a retune or the key h, and
// the strongest bin of a drawn spectrum. Nothing here draws; malaj_fft hands
// the spectra to the display.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/dsp.h"

// Which views are on; all off runs the display exactly as without them.
struct view_settings {
  bool average = false;    // -a: each drawing the mean power of the frames since the last one
  bool hold = false;       // -H: a second trace, each bin's maximum since the start, a retune or h
  bool marker = false;     // -m: the strongest bin's frequency and level inside each panel
  bool waterfall = false;  // -W: the history of the drawn spectra under each panel
};

// ---- Pure: the sums and the hold -------------------------------------------

inline constexpr int view_channels = 4;

// One sum of power per bin and channel since the last drawing, and the held
// maximum power per bin and channel. Powers are |X|^2 of the transformed bins,
// in the units of the FFT (the levels in dB come from them as from |X|).
struct view_sums {
  float sum[view_channels][fft_capacity];
  float hold[view_channels][fft_capacity];
  int count;  // frames in the sums since the last drawing
  bool held;  // the hold holds at least one frame since it was cleared
};

void view_sums_clear(view_sums &s);
// Starts the hold afresh; the sums are kept.
void view_hold_clear(view_sums &s);
// Adds channel c's transformed bins to its sum and/or its hold.
void view_add(view_sums &s, int channel, const float *re, const float *im, int n, bool sum, bool hold);
// Channel c's mean power of the frames in the sum, in dB as the panels show
// levels (-300 for none, or no power); n bins.
void view_mean_db(const view_sums &s, int channel, float *db, int n);
// Channel c's held maximum in dB, never below `trace` (the drawn spectrum,
// which the hold holds too); without a frame held yet the trace itself.
void view_hold_db(const view_sums &s, int channel, const float *trace, float *db, int n);

// ---- Pure: the strongest bin ---------------------------------------------------

// Bins are the sample rate / nfft apart: the panels span +-500 kHz.
inline constexpr double view_bin_hz = sample_rate_nominal / fft_capacity;

struct spectrum_peak {
  int bin;      // FFT order: 0 is the centre, n/2 ... n-1 below it
  int offset;   // bins from the centre, -n/2 ... n/2 - 1
  float level;  // dB
};
// The strongest bin of n levels in FFT order; of equal ones the lowest in
// frequency (the leftmost on the panel).
spectrum_peak strongest_bin(const float *db, int n);
// The frequency of a bin offset from the centre frequency, in Hz.
double bin_frequency(double centre_hz, int offset);
// The marker's two texts: the frequency in MHz, to the bin ("9.9043 MHz"),
// and the level ("-20.4 dB").
void marker_texts(double centre_hz, const spectrum_peak &p, char *freq, size_t freq_size, char *level,
                  size_t level_size);

// ---- The running views -----------------------------------------------------------

extern view_settings views;  // set once by main, before the first frame

inline bool views_on() { return views.average || views.hold || views.marker || views.waterfall; }
// Every frame is analysed for the average and for the hold.
inline bool views_every_frame() { return views.average || views.hold; }

// Where the views read the centre frequency (the tuning record's, in Hz),
// and how many frames after a retune still come from the old tuning (those
// in the transfer pool, the bridge's FIFO and the receiver's frame buffer
// when the command goes out, and the frame being made); from main, before
// streaming. The first frames are left out of the hold as after a retune:
// the first command follows them.
void views_start(const double *centre_hz, int settle_frames);
// A frame's four channels windowed and transformed, side by side.
struct frame_bins {
  float re[view_channels][fft_capacity];
  float im[view_channels][fft_capacity];
};
// Every frame, before its decimation: transforms the four channels into the
// sums and the hold; or takes them as `bins` holds them, transformed already.
void views_take(const uint16_t *frame, const frame_bins *bins = nullptr);
// The key h: the hold starts again with the next frame.
void views_clear_hold();
// For a drawing: channel c's spectrum to draw into db (the mean with -a,
// else the frame's own, as the plain panels compute it), and with -H its
// hold into hold_db. re and im are the channel's work arrays.
void views_spectra(const uint16_t *frame, int channel, float *re, float *im, float *db, float *hold_db);
// After the four panels of a drawing: the sums start again.
void views_drawn();
// The centre frequency the panels show, Hz.
double views_centre_hz();
