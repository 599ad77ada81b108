// SPDX-License-Identifier: MIT
// The window's screen layout: where the four spectrum panels stand and how
// large they are, where the labels under each panel go, and where the status
// line is written. The spectrum processing, the panels and the frequency labels
// all place what they draw from here.
#pragma once

struct screen_point {
  int x, y;
};

// Two rows of two panels; channel c (0 ... 3) is drawn in panel c: top left,
// top right, bottom left, bottom right.
inline constexpr int panel_count = 4;
inline constexpr screen_point panel_first{50, 30};    // the first panel's corner
inline constexpr int panel_dx = 450, panel_dy = 320;  // to the second column and row
inline constexpr int panel_w = 410, panel_h = 260;

// With the waterfalls (-W) each row of panels takes the band of its
// waterfalls too: the second row lies lower by the band, the status line by
// two. 0 without them; set once at start-up, before the window opens.
extern int layout_band;
inline screen_point panel_corner(int p) {
  return {panel_first.x + (p % 2) * panel_dx, panel_first.y + (p / 2) * (panel_dy + layout_band)};
}
inline int status_shift() { return 2 * layout_band; }

// The waterfall under a panel, from its corner: as wide as the trace (its
// columns x ... x + w), below the labels. The band it adds to a row holds it
// and the gap to the next row.
inline constexpr int waterfall_top = 292;
inline constexpr int waterfall_w = panel_w + 1;
inline constexpr int waterfall_rows = 128;
inline constexpr int waterfall_band = waterfall_rows + 15;

// With the relations between the channels (-R) the band of each row holds
// the phase strips first, right under the labels, and the waterfalls (if
// on) under the strips, then shortened to waterfall_rows_beside_strips so
// that -R -W keeps the window of -W alone (1000 x 976). Set once at
// start-up, before the window opens; 0 and waterfall_rows without -R.
inline constexpr int strip_top = 292;  // from the panel's corner
inline constexpr int strip_w = panel_w + 1, strip_h = 64;
inline constexpr int strip_band = strip_h + 14;  // the strip and its caption line
inline constexpr int waterfall_rows_beside_strips = 50;
extern int layout_strip_band;      // strip_band with -R, else 0
extern int layout_waterfall_rows;  // the rows each waterfall shows
// Sets layout_band, layout_strip_band and layout_waterfall_rows for the
// waterfalls (-W) and the strips (-R).
void set_layout(bool waterfall, bool strips);

// Under each panel, from its corner: the frequency text, erased in its area
// and centred on one point, and the two span-edge labels, all on one baseline.
inline constexpr screen_point freq_erase_at{170, 275};
inline constexpr int freq_erase_w = 100, freq_erase_h = 10;
inline constexpr int freq_centre_x = 208;
inline constexpr int label_baseline = 285;
inline constexpr int span_low_x = -10, span_high_x = 390;

// The status line under the panels: the key help, and the frame's header
// words, erased in their area before each new text (status_shift() lower
// with the waterfalls).
inline constexpr screen_point help_at{50, 660};
inline constexpr screen_point meta_erase_at{647, 650};
inline constexpr int meta_erase_w = 130, meta_erase_h = 10;
inline constexpr screen_point meta_at{650, 660};
