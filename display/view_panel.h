// SPDX-License-Identifier: MIT
// A spectrum panel with the bench views on: the panel as risigraf1 draws it,
// with the held maximum as a second trace under the spectrum, the peak
// marker's texts inside it and the waterfall under it.
#pragma once

// Where the marker's texts stand, from the panel's corner (baseline).
inline constexpr int marker_x = 6, marker_level_x = 96, marker_y = 14;
// With the relations on: the third text, the channel's relation to
// channel 1 at the marker's bin (or on panel 1 its bearing).
inline constexpr int marker_relation_x = 186;
// Palette entries the plain panels do not use.
inline constexpr int hold_colour = 12;    // red
inline constexpr int marker_colour = 10;  // yellow

// Panel p (0 ... 3) of the screen layout: `db` the spectrum drawn (n
// levels in FFT order), `hold_db` the held one or null, `mark_freq` and
// `mark_level` the marker's texts or null, `mark_relation` its third text or
// null; the waterfall takes a row when it is on (`waterfall`).
void risi_pogled(int p, const float *db, int n, const float *hold_db, const char *mark_freq,
                 const char *mark_level, bool waterfall, const char *mark_relation = nullptr);
