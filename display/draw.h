// SPDX-License-Identifier: MIT
// What the spectrum processing draws through, without Xlib: the panels (plain,
// and with the bench views), the status line, the frequency labels and the
// flush after each row of panels, with the screen layout that places them.
// The display program's frame path reaches the display through this header
// alone; the display's globals and the rest are in display/display.h.
#pragma once

#include <cstdint>

#include "display/screen_layout.h"

struct tuning_state;

void risigraf1(const float *spectrum, int64_t n, int x, int y, int w, int h, float min_dB, float max_dB,
               int centre_bin, int span_bins);
void risi_frek(const tuning_state *tuning);
// The status line under the panels: the key help and the frame's three
// header words ("META = 1ABC 0000 FFFF"), over the previous ones.
void risi_status(const uint16_t *frame);
// What has been drawn goes to the server now.
void display_flush();

// Panel p (0 ... 3) of the screen layout: `db` the spectrum drawn (n
// levels in FFT order), `hold_db` the held one or null, `mark_freq` and
// `mark_level` the marker's texts or null, `mark_relation` its third text or
// null; the waterfall takes a row when it is on (`waterfall`).
void risi_pogled(int p, const float *db, int n, const float *hold_db, const char *mark_freq,
                 const char *mark_level, bool waterfall, const char *mark_relation = nullptr);

// The relations between the channels (display/relation_strip.h): channel
// c's phase strip (c = 1 ... 3, under panel c), the key of the strips under
// panel 1 (with a line on the bearings when they are shown), and the
// bearings over panel 1's peaks, just drawn.
void risi_odnos(int c, const float *phase_deg, const float *coherence, int n);
void risi_kljuc(bool bearings);
// A label over a peak of panel 1: the peak's bin (offset from the centre)
// and level, and the text ("30\xB0").
struct peak_label {
  int offset;
  float level_db;
  char text[24];
};
void risi_smeri(const peak_label *labels, int count, int n);
