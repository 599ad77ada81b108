// SPDX-License-Identifier: MIT
// The plot toolkit: graphs, grids, axis labels and markers drawn at once in
// the window, one line request per line. Calls outside what an operation
// accepts (empty ranges, zero counts, equal limits, a negative modulus) draw
// nothing.
#include "display/display.h"
#include "display/geometry.h"

namespace {

// Each line says where it lies, for the frequency labels; gc2 draws 2 wide.
void drawn(int x1, int y1, int x2, int y2, int width) {
  const px_box b = line_box(x1, y1, x2, y2, width);
  frek_covered(b.x0, b.y0, b.x1, b.y1);
}

void line(GC g, const tk_line &l) {
  // The width handed on must match what the context draws: 0 keeps the box within the end points,
  // 2 widens it for gc2.
  drawn(l.x1, l.y1, l.x2, l.y2, g == gc2 ? 2 : 0);
  XDrawLine(dis, win, g, l.x1, l.y1, l.x2, l.y2);
}

void line(const tk_point &a, const tk_point &b) { line(gc, tk_line{a.x, a.y, b.x, b.y}); }

void line(int x1, int y1, int x2, int y2) { line(gc, tk_line{x1, y1, x2, y2}); }

}  // namespace

// No colour is set here or in puscica and zvezda, so the lines take whatever foreground the caller
// last put into the context.
void marker(int x, int y, int outer, int inner) {
  tk_line l[4];
  marker_layout(l, x, y, outer, inner);
  for (const tk_line &s : l) line(gc, s);
}

void puscica(int x, int y, float angle, float length) {
  tk_line l[3];
  puscica_layout(l, x, y, angle, length);
  for (const tk_line &s : l) line(gc2, s);
}

void zvezda(int x, int y, int count, float radius, float ratio) {
  // A zero or negative count ends the loop before zvezda_tip is called, which keeps its rule that
  // count is positive.
  for (int i = 0; i < count; ++i) {
    const star_tip t = zvezda_tip(x, y, count, radius, ratio, i);
    line(t.before, t.tip);
    line(t.tip, t.after);
  }
}

void graf_i(int first, int end, int lo, int hi, const int32_t *values) {
  // The range is half-open, and an empty one is refused here, so that the point for first can be
  // computed below without a further check.
  if (!grafi_valid(first, end, lo, hi)) return;
  grafi_frame f;
  grafi_frame_layout(&f, lo, hi);
  XSetForeground(dis, gc, barva[10]);
  for (const tk_line &s : f.box) line(gc, s);
  XSetForeground(dis, gc, barva[6]);
  for (const tk_line &s : f.cross) line(gc, s);
  if (f.has_zero) line(gc, f.zero);
  XSetForeground(dis, gc, barva[15]);
  // A range of one value gives this point but no line: the frame is drawn and the loop body never
  // runs.
  tk_point prev = grafi_point(first, end, lo, hi, values, first);
  for (int i = first + 1; i < end; ++i) {
    const tk_point p = grafi_point(first, end, lo, hi, values, i);
    line(prev, p);
    prev = p;
  }
}

void graf_f(int first, int end, const float *values, int x0, int y0, int width, int height, float lo,
            float hi) {
  // Unlike graf_i this draws the curve alone, without frame or axes, and erases nothing beneath
  // it.
  if (!graff_valid(first, end, lo, hi)) return;
  XSetForeground(dis, gc, barva[15]);
  tk_point prev = graff_point(first, end, values, x0, y0, width, height, lo, hi, first);
  for (int i = first + 1; i < end; ++i) {
    const tk_point p = graff_point(first, end, values, x0, y0, width, height, lo, hi, i);
    line(prev, p);
    prev = p;
  }
}

void mreza(int nx, int ny, int x0, int y0, int w, int h) {
  if (nx <= 0 || ny <= 0) return;
  // The end is inclusive because nx counts cells: nx = 4 gives five vertical lines, numbered 0 to
  // 4.
  for (int i = 0; i <= nx; ++i) {
    const int xx = mreza_at(nx, x0, w, i);
    line(xx, y0, xx, y0 + h);
  }
  for (int i = 0; i <= ny; ++i) {
    const int yy = mreza_at(ny, y0, h, i);
    line(x0, yy, x0 + w, yy);
  }
}

void mreza_logy(int nx, int x0, int y0, int w, int h, float vmin, float vmax) {
  logy_lines l;
  // Both checks come before the first request, so bad limits suppress the vertical lines too, and
  // l is read only after logy_layout has accepted them.
  if (nx <= 0 || !logy_layout(&l, y0, h, vmin, vmax)) return;
  for (int i = 0; i <= nx; ++i) {
    const int xx = mreza_at(nx, x0, w, i);
    line(xx, y0, xx, y0 + h);
  }
  for (int i = 0; i < l.n; ++i) line(x0, l.y[i], x0 + w, l.y[i]);
}

void skala_x(int xa, int xb, int y, int n, const char *format, float va, float vb, float modulus) {
  if (!skala_valid(n, modulus)) return;
  tk_label l;
  // One label more than n, as both ends are labelled. XDrawString paints only the glyphs, so a
  // caller who changes the values must clear the old text first.
  for (int i = 0; i <= n; ++i) {
    skala_label(&l, xa, xb, y, n, format, va, vb, modulus, i);
    frek_covered_text(l.x, l.y, l.text, l.len);
    XDrawString(dis, win, gc, l.x, l.y, l.text, l.len);
  }
}
