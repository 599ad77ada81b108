// SPDX-License-Identifier: MIT
// Display: the X connection, window, graphics contexts and palette, the
// spectrum panels and labels, and the plot toolkit.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>

#include "display/draw.h"

struct tuning_state;

extern Display *dis;
extern int screen;
extern Window win;
extern GC gc;
extern GC gc2;
extern uint32_t barva[16];
// The metrics of gc's font (the server's default), for where texts lie; set
// by init_x.
extern XFontStruct *gc_font;

void init_x(int width, int height, const char *window_name, const char *icon_name);
void setpal16(uint32_t *pixels);
void barva_palete(int n, float *r, float *g, float *b);
void meteo_paleta16(int n, float *r, float *g, float *b);
void int_barva(int depth, uint32_t *pixel, float r, float g, float b);
uint32_t siva(float level);
[[noreturn]] void close_x();
// True for the window manager's request to close the window (WM_DELETE_WINDOW
// in a WM_PROTOCOLS message).
bool close_requested(const XEvent &event);

// Spectrum panels and labels (risigraf1, risi_frek, the status line and
// the flush: display/draw.h).
void db_skala(int x, int y, int h, float min_dB, float max_dB);
// risi_frek draws only when what the labels show may have changed since it
// last drew them: a new frequency, a drawing that reached into them, or a
// window whose content was lost. Everything that draws in the window says
// where it drew; the Expose handling and init_x say the content is lost.
void frek_covered(int x0, int y0, int x1, int y1);                // pixels x0 ... x1 - 1, y0 ... y1 - 1
void frek_covered_text(int x, int y, const char *text, int len);  // as XDrawString draws it
void frek_exposed();
// A hint in the palette's white in the first panel's area, flushed at once.
void risi_namig(const char *text);

// Plot toolkit.
void marker(int x, int y, int outer, int inner);
void puscica(int x, int y, float angle, float length);
void zvezda(int x, int y, int count, float radius, float ratio);
void graf_i(int first, int end, int lo, int hi, const int32_t *values);
void graf_f(int first, int end, const float *values, int x0, int y0, int width, int height, float lo,
            float hi);
void mreza(int nx, int ny, int x0, int y0, int w, int h);
void mreza_logy(int nx, int x0, int y0, int w, int h, float vmin, float vmax);
void skala_x(int xa, int xb, int y, int n, const char *format, float va, float vb, float modulus);
