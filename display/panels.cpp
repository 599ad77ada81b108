// The spectrum panels and the labels around them: the geometry comes from
// geometry.cpp, this layer only issues the requests. Nothing here flushes;
// the spectrum processing flushes after each row of panels.
#include <cstdio>

#include "app/app.h"
#include "display/display.h"
#include "display/geometry.h"

namespace {

void draw_db(const db_labels &d) {
  for (int i = 0; i < d.n; ++i)
    XDrawString(dis, win, gc, d.label[i].x, d.label[i].y, d.label[i].text, d.label[i].len);
}

}  // namespace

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
  frek_geom f;
  frek_layout(&f, tuning->freq);
  XSetForeground(dis, gc, barva[0]);
  for (const XRectangle &r : f.fill) XFillRectangle(dis, win, gc, r.x, r.y, r.width, r.height);
  XSetForeground(dis, gc, barva[15]);
  for (const frek_text &t : f.text) XDrawString(dis, win, gc, t.x, t.y, t.text, t.len);
}
