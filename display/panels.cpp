// SPDX-License-Identifier: MIT
// The spectrum panels and the labels around them: the geometry comes from
// geometry.cpp, this layer only issues the requests. Nothing here flushes;
// the spectrum processing flushes after each row of panels.
#include <cstdio>

#include "app/app.h"
#include "display/display.h"
#include "display/geometry.h"
#include "usb/retune.h"

namespace {

// The frequency labels as risi_frek last drew them. Drawing them for every
// frame (thousands of times a second) let a screenshot or a display refresh
// fall between the erase and the text, and was most of the program's X
// traffic; so they are drawn again only when what they show may have
// changed, which leaves the window's pixels as a redraw for every frame
// would.
struct frek_drawn {
  bool stale = true;         // to be drawn at the next call
  retune_notice retune;      // the frequency drawn
  px_box area[4 + 12] = {};  // the four erased areas, then the ink of the twelve texts
};
frek_drawn labels;

px_box ink_of(int x, int y, const char *text, int len) {
  int direction = 0, ascent = 0, descent = 0;
  XCharStruct ink{};
  XTextExtents(gc_font, text, len, &direction, &ascent, &descent, &ink);
  return text_box(x, y, ink);
}

void covered(const px_box &b) {
  if (labels.stale) return;
  for (const px_box &a : labels.area)
    if (boxes_meet(a, b)) {
      labels.stale = true;
      return;
    }
}

void draw_db(const db_labels &d) {
  for (int i = 0; i < d.n; ++i) {
    frek_covered_text(d.label[i].x, d.label[i].y, d.label[i].text, d.label[i].len);
    XDrawString(dis, win, gc, d.label[i].x, d.label[i].y, d.label[i].text, d.label[i].len);
  }
}

}  // namespace

void frek_covered(int x0, int y0, int x1, int y1) { covered(px_box{x0, y0, x1, y1}); }

void frek_covered_text(int x, int y, const char *text, int len) {
  // Without the font's metrics nothing is known of where a text lies.
  if (gc_font == nullptr)
    labels.stale = true;
  else
    covered(ink_of(x, y, text, len));
}

void frek_exposed() { labels.stale = true; }

void risigraf1(const float *spectrum, int64_t n, int x, int y, int w, int h, float min_dB, float max_dB,
               int centre_bin, int span_bins) {
  // 130 KiB of lists: kept out of the stack, as only the main thread draws
  // and one copy suffices.
  static panel_geom g;
  static db_labels d;
  char msg[panel_msg_max];
  if (panel_layout(&g, msg, sizeof msg, spectrum, n, x, y, w, h, min_dB, max_dB, centre_bin, span_bins) !=
          0 ||
      db_layout(&d, msg, sizeof msg, x, y, h, min_dB, max_dB) != 0) {
    fputs(msg, stdout);
    return;
  }
  covered(panel_box(x, y, w, h));
  XSetForeground(dis, gc, barva[0]);
  XFillRectangle(dis, win, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h) + 14);
  XSetForeground(dis, gc, barva[5]);
  XDrawSegments(dis, win, gc, g.seg, g.nseg);
  XSetForeground(dis, gc, barva[8]);
  XDrawLines(dis, win, gc, g.frame, 5, CoordModeOrigin);
  XSetForeground(dis, gc, barva[15]);
  XDrawLines(dis, win, gc, g.pts, g.npts, CoordModeOrigin);
  draw_db(d);
}

void db_skala(int x, int y, int h, float min_dB, float max_dB) {
  db_labels d;
  char msg[panel_msg_max];
  if (db_layout(&d, msg, sizeof msg, x, y, h, min_dB, max_dB) != 0) {
    fputs(msg, stdout);
    return;
  }
  draw_db(d);
}

void risi_frek(const tuning_state *tuning) {
  if (!retuned(labels.retune, tuning->freq) && !labels.stale) return;
  frek_geom f;
  frek_layout(&f, tuning->freq);
  XSetForeground(dis, gc, barva[0]);
  for (const XRectangle &r : f.fill) XFillRectangle(dis, win, gc, r.x, r.y, r.width, r.height);
  XSetForeground(dis, gc, barva[15]);
  for (const frek_text &t : f.text) XDrawString(dis, win, gc, t.x, t.y, t.text, t.len);

  for (int i = 0; i < 4; ++i)
    labels.area[i] = fill_box(f.fill[i].x, f.fill[i].y, f.fill[i].width, f.fill[i].height);
  // Without the font's metrics the texts' place is unknown: drawn every time.
  labels.stale = gc_font == nullptr;
  for (int i = 0; i < 12 && gc_font != nullptr; ++i)
    labels.area[4 + i] = ink_of(f.text[i].x, f.text[i].y, f.text[i].text, f.text[i].len);
}
