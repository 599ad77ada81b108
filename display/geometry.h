// SPDX-License-Identifier: MIT
// Display geometry: what the panels, labels and plot toolkit draw, computed
// without a server. Each drawing operation of display.h is a thin layer that
// fills one of these fixed-size records and issues the Xlib requests for it,
// so the coordinates can be checked directly and nothing is allocated while
// drawing.
#pragma once

#include <X11/Xlib.h>

#include <cstddef>
#include <cstdint>

#include "display/screen_layout.h"

// Float to int, truncating toward zero as a plain cast does, but defined for
// every input: out-of-range values saturate and NaN gives INT_MIN (the value
// the x86 conversion instruction produces for both).
int trunc_i(double v);

// ---- Spectrum panel ------------------------------------------------------

inline constexpr int panel_segments_max = 100;  // grid segment list
inline constexpr int panel_points_max = 32770;  // frame, then trace point list
inline constexpr size_t panel_msg_max = 160;

struct panel_geom {
  int nseg;  // horizontal grid lines first, then the vertical ones
  XSegment seg[panel_segments_max];
  XPoint frame[5];
  int npts;  // trace points computed, span_bins + 1 for an even span
  XPoint pts[panel_points_max];
};

// Checks a panel call and computes its grid, frame and trace. Returns 0, or
// -1 with the console message (newline included) in msg and g untouched
// beyond its counts.
int panel_layout(panel_geom *g, char *msg, size_t msglen, const float *spectrum, int64_t n, int x, int y,
                 int w, int h, float min_dB, float max_dB, int centre_bin, int span_bins);

inline constexpr int db_labels_max = 128;

struct db_label {
  int x, y;  // left end and baseline
  int len;
  char text[64];
};

struct db_labels {
  int n;
  db_label label[db_labels_max];
};

// The dB scale beside a panel; -1 with a message when max_dB is not above
// min_dB or more than db_labels_max labels would be needed.
int db_layout(db_labels *d, char *msg, size_t msglen, int x, int y, int h, float min_dB, float max_dB);

// ---- Frequency labels under the four panels --------------------------------

struct frek_text {
  int x, y;  // left end and baseline
  int len;
  char text[64];
};

struct frek_geom {
  XRectangle fill[panel_count];     // erased frequency text areas
  frek_text text[3 * panel_count];  // four frequency texts, four "-500k", four "+500k"
};

void frek_layout(frek_geom *f, double freq);

// ---- Where a drawing lies --------------------------------------------------

// A rectangle of pixels, half-open: columns x0 ... x1 - 1, rows y0 ... y1 - 1.
struct px_box {
  int x0, y0, x1, y1;
};

bool boxes_meet(const px_box &a, const px_box &b);
// The pixels a filled rectangle covers.
px_box fill_box(int x, int y, int w, int h);
// The pixels a line of the given width between two points can touch (thin
// lines, width 0 or 1, stay within their end points).
px_box line_box(int x1, int y1, int x2, int y2, int width);
// The pixels a string's glyphs can touch when drawn at (x, baseline y), from
// the ink extents of the string (XTextExtents' overall metrics).
px_box text_box(int x, int y, const XCharStruct &ink);

// Everything a spectrum panel of risigraf1 touches but its dB labels: the
// background with the 14 rows below it, and the grid, frame and trace, which
// reach column x + w and row y + h.
px_box panel_box(int x, int y, int w, int h);

// ---- Plot toolkit --------------------------------------------------------

struct tk_line {
  int x1, y1, x2, y2;
};

struct tk_point {
  int x, y;
};

void marker_layout(tk_line out[4], int x, int y, int outer, int inner);

// Shaft (tail to tip), then the barbs of angle + delta and angle - delta.
void puscica_layout(tk_line out[3], int x, int y, float angle, float length);

struct star_tip {
  tk_point before, tip, after;  // drawn as before-tip and tip-after
};
// Tip i of a star of count tips; count must be positive.
star_tip zvezda_tip(int x, int y, int count, float radius, float ratio, int i);

// The fixed box of graf_i.
inline constexpr int grafi_left = 20, grafi_top = 20, grafi_width = 512, grafi_height = 256;

struct grafi_frame {
  tk_line box[4];    // colour 10
  tk_line cross[2];  // colour 6
  bool has_zero;     // a zero line when lo and hi have opposite signs
  tk_line zero;      // colour 6
};

// False when the arguments are outside what graf_i accepts (end <= first, lo == hi).
bool grafi_valid(int first, int end, int lo, int hi);
void grafi_frame_layout(grafi_frame *f, int lo, int hi);
tk_point grafi_point(int first, int end, int lo, int hi, const int32_t *values, int i);

bool graff_valid(int first, int end, float lo, float hi);
tk_point graff_point(int first, int end, const float *values, int x0, int y0, int width, int height, float lo,
                     float hi, int i);

// Line i (0 ... count inclusive) of a linear grid along one axis.
int mreza_at(int count, int origin, int extent, int i);

inline constexpr int logy_lines_max = 1024;

struct logy_lines {
  int n;
  int y[logy_lines_max];  // lower partial decade, whole decades, upper partial decade
};

// The horizontal lines of mreza_logy; false (n = 0) unless 0 < vmin < vmax, both finite.
bool logy_layout(logy_lines *l, int y0, int h, float vmin, float vmax);

inline constexpr size_t tk_label_max = 256;

struct tk_label {
  int x, y;  // left end and baseline
  int len;
  char text[tk_label_max];  // truncated to 255 characters
};

bool skala_valid(int n, float modulus);
// The value of label i, wrapped below a positive modulus.
float skala_value(int n, float va, float vb, float modulus, int i);
void skala_label(tk_label *l, int xa, int xb, int y, int n, const char *format, float va, float vb,
                 float modulus, int i);
