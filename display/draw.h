// SPDX-License-Identifier: MIT
// What the spectrum processing draws through, without Xlib: the panels, the
// status line, the frequency labels and the flush after each row of panels.
// The display's globals and the rest are in display/display.h.
#pragma once

#include <cstdint>

struct tuning_state;

void risigraf1(const float *spectrum, int64_t n, int x, int y, int w, int h, float min_dB, float max_dB,
               int centre_bin, int span_bins);
void risi_frek(const tuning_state *tuning);
// The status line under the panels: the key help and the frame's three
// header words ("META = 1ABC 0000 FFFF"), over the previous ones.
void risi_status(const uint16_t *frame);
// What has been drawn goes to the server now.
void display_flush();
