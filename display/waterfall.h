// SPDX-License-Identifier: MIT
// The waterfall under each panel (-W): the history of its drawn spectra,
// newest row at the top, one row a drawing. A row is the colour map of the
// trace just drawn, column by column: each column takes the colour of the
// highest trace point in it. The computation is pure and tested directly; the
// X side keeps one image per panel (in shared memory when the server offers
// MIT-SHM) and puts it whole once a drawing.
#pragma once

#include <cstdint>

#include "display/geometry.h"

// ---- Pure ----------------------------------------------------------------------

// The colour map from -120 dB (black) to 0 dB (white), linear between its
// stops: -120 black, -100 dark blue, -80 blue, -60 cyan, -40 yellow, -20 red,
// 0 white. Levels outside the range take the colour of its end.
struct waterfall_stop {
  float db, r, g, b;
};
inline constexpr waterfall_stop waterfall_stops[] = {
    {-120.0f, 0.0f, 0.0f, 0.0f}, {-100.0f, 0.0f, 0.0f, 0.5f}, {-80.0f, 0.0f, 0.0f, 1.0f},
    {-60.0f, 0.0f, 1.0f, 1.0f},  {-40.0f, 1.0f, 1.0f, 0.0f},  {-20.0f, 1.0f, 0.0f, 0.0f},
    {0.0f, 1.0f, 1.0f, 1.0f},
};
void waterfall_colour(float db, float *r, float *g, float *b);

// The level a trace row stands for on a panel of height h over -120 ... 0 dB:
// row 0 is the top edge (0 dB), row h the bottom edge (-120 dB).
float waterfall_row_db(int row, int h);
// The pixel of each trace row 0 ... panel_h at the depth (as int_barva makes
// it of the colour map).
void waterfall_palette(int depth, uint32_t table[panel_h + 1]);

// For each column 0 ... waterfall_w - 1 of the panel at (x, y): the row, from
// the panel's top, of the highest trace point in it (a trace of points in
// x ... x + panel_w and y ... y + panel_h, as panel_layout makes it); a column
// without a point takes the bottom row.
void waterfall_line(const panel_geom &g, int x, int y, uint16_t rows[waterfall_w]);

// An image of `rows` rows of `width` pixels, in the layout of an XImage
// (ZPixmap of 16 or 32 bits a pixel, either byte order).
struct waterfall_image {
  uint8_t *data;
  int width, rows;
  int bytes_per_line;
  int bits_per_pixel;  // 16 or 32
  bool msb_first;      // byte order of a pixel
};
// Moves every row down by one (the last falls out) and writes `pixels`
// (width values) as row 0.
void waterfall_push(const waterfall_image &im, const uint32_t *pixels);
// Pixel (x, y) of the image, for tests.
uint32_t waterfall_pixel(const waterfall_image &im, int x, int y);

// ---- X -----------------------------------------------------------------------------

// After init_x and setpal16: the four images, in shared memory when the
// server has MIT-SHM and it can be attached, else in the program's memory.
void waterfall_init();
// True when the images are shared with the server.
bool waterfall_shared();
// Panel p's new row from the trace just drawn in it at (x, y), and the whole
// waterfall put once under the panel.
void waterfall_draw(int p, const panel_geom &g, int x, int y);
