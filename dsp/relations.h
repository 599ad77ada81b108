// SPDX-License-Identifier: MIT
// The relations between the channels in the display program, opt-in (-R,
// --array, --calibration): every frame's four channels windowed and
// transformed and summed into the cross-spectra, and at each drawing per
// bin the phase, amplitude ratio and coherence of channels 2 to 4 against
// channel 1; over blocks of 2048 frames the bearings of the clear, coherent
// signals (each drawing shows the last block's). Nothing here draws;
// malaj_fft hands the results to the display.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/coherence.h"
#include "dsp/dsp.h"

// Which relations are on; all off runs the display exactly as without them.
struct relation_settings {
  bool strips = false;               // -R: the phase strips under panels 2-4
  bool marker = false;               // -m beside them: the relations at each marker's bin
  bool bearings = false;             // --array: the bearings over panel 1's peaks
  array_geometry geometry{};         // of --array
  const calibration *cal = nullptr;  // --calibration, applied to every bin; null: none
  // Told the centre frequency at the start and after each retune (the note
  // of a calibration used far from where it was measured); may be null.
  void (*centre_note)(double centre_hz) = nullptr;
};
extern relation_settings relations;  // set once by main, before the first frame

inline bool relations_on() { return relations.strips || relations.bearings; }

inline constexpr int relation_pairs = 3;      // channels 2, 3, 4 against channel 1
inline constexpr int relation_bearings = 16;  // the most signals labelled

struct relation_bearing {
  int bin, offset;    // FFT order, and bins from the centre
  float level_db;     // channel 1's mean level there
  float coherence;    // the lowest of the three pairs'
  float bearing_deg;  // of arrival, 0 ... 359, clockwise as the array's antennas are
  float beam_deg;     // the beam's width
};

// What a drawing shows, from the frames summed since the last one.
struct relation_frame {
  int frames;
  float phase_deg[relation_pairs][fft_capacity];  // arg(mean X_c conj X_1), -180 ... +180
  float ratio_db[relation_pairs][fft_capacity];   // 10 log10(mean|X_c|^2 / mean|X_1|^2)
  float coherence[relation_pairs][fft_capacity];  // 0 ... 1
  int nbearings;
  relation_bearing bearing[relation_bearings];
};

// Where the relations read the centre frequency, and how many frames follow
// a retune, or the start, with the old tuning still (as views_start); from
// main.
void relations_start(const double *centre_hz, int settle_frames);
// Every frame, before its decimation: the four channels into the sums (and
// into the bench views' sums and hold when those take every frame).
void relations_take(const uint16_t *frame);
// At a drawing: the relations of the frames summed.
const relation_frame &relations_compute();
// After the drawing: the sums start again.
void relations_drawn();

// The marker's text for channel c (1 ... 3) at `bin`: phase, amplitude ratio
// and coherence ("+37.5\xB0 -1.2 dB coh 0.99").
void relation_marker_text(const relation_frame &r, int c, int bin, char *text, size_t size);
// Panel 1's marker text with --array at `bin`: the bearing and the beam's
// width ("brg 30\xB0 beam 95\xB0"), or why there is none.
void bearing_marker_text(const relation_frame &r, int bin, char *text, size_t size);
// A bearing in whole degrees, 0 ... 359.
int whole_degrees(float bearing_deg);
// The label over a signal's peak ("30\xB0").
void bearing_label_text(const relation_bearing &b, char *text, size_t size);
