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
// `mark_level` the marker's texts or null; the waterfall takes a row when it
// is on (`waterfall`).
void risi_pogled(int p, const float *db, int n, const float *hold_db, const char *mark_freq,
                 const char *mark_level, bool waterfall);
