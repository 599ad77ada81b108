// SPDX-License-Identifier: MIT
// The relations between the channels on the screen (-R, --array): under
// panels 2 to 4 a strip of the phase of that channel against channel 1 per
// bin, -180 to +180 degrees over the panel's frequency axis, a dot at each
// bin whose coherence is 0.5 or more, coloured by it; under panel 1 the key
// of the strips; over the peaks of panel 1 the bearing of each clear,
// coherent signal. The geometry is pure and tested directly; the X side
// issues one request per colour.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>

#include "display/draw.h"
#include "display/screen_layout.h"

// ---- Pure ----------------------------------------------------------------------

inline constexpr int strip_bins_max = 512;
// A bin is drawn when its coherence is at least this.
inline constexpr float strip_coherence_min = 0.5f;
// The colours: one per tenth from 0.5 to 1.0 (0.9 and above the last).
inline constexpr int coherence_steps = 5;

// The step of a coherence: 0 for 0.5 ... 0.6, 4 for 0.9 ... 1; -1 below 0.5
// or for no number.
int coherence_step(float coherence);
// Its colour: dark blue, blue, cyan, yellow, red-orange for the five steps.
void coherence_colour(int step, float *r, float *g, float *b);
// The text the key writes under each colour ("0.5", ... "0.9").
const char *coherence_step_text(int step);

// The row of a phase inside the strip: 0 for +180 degrees, strip_h for -180,
// the middle for 0; phases outside the range are clamped (NaN: the middle).
int strip_row(float phase_deg);

struct strip_geom {
  int count[coherence_steps];
  XRectangle dot[coherence_steps][strip_bins_max];
  XSegment grid[3];  // +90, 0 and -90 degrees
  XPoint frame[5];
};

// The strip at (x, y) for n bins in FFT order (n a power of two up to
// strip_bins_max): each bin whose coherence reaches strip_coherence_min is a
// 2 x 4 dot centred on its phase's row, in the column the panel above draws
// that bin's trace point (the panel's own formula), grouped by colour.
// False (nothing set) for an n it cannot take.
bool strip_layout(strip_geom *g, const float *phase_deg, const float *coherence, int n, int x, int y);

// The panel column of the bin `offset` bins from the centre, as the trace
// point of its display index: x + w x (offset + n/2) / n.
int offset_column(int x, int offset, int n);

inline constexpr int peak_labels_max = 16;

// Where a peak's label goes (left end and baseline) inside the panel at
// (x, y): centred over the peak's column, a few rows above its level, kept
// inside the panel and under the marker's line; `width` is the text's width.
screen_point peak_label_at(int x, int y, const peak_label &l, int n, int width);

// The labels of `count` peaks placed as peak_label_at places each, the
// strongest first; a label that would cover one placed already is left out
// (a signal wider than the peak spacing, as an FM carrier, shows two peaks
// for one bearing). `width` gives each text's width; shown[i] says whether
// label i is drawn, at at[i].
void peak_labels_layout(const peak_label *labels, int count, int n, int x, int y, const int *width,
                        screen_point *at, bool *shown);

// ---- X -------------------------------------------------------------------------

// After setpal16: the five pixel values of the colours. The strips, the key
// and the labels are drawn through display/draw.h.
void relation_colours_init();
