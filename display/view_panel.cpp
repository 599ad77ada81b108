// SPDX-License-Identifier: MIT
// The spectrum panel with the bench views: the same requests as risigraf1,
// the held trace before the spectrum's so that the spectrum stays on top, the
// marker's texts after it, then the waterfall's one image.
#include "display/view_panel.h"

#include <cstdio>
#include <cstring>

#include "display/display.h"
#include "display/geometry.h"
#include "display/waterfall.h"

namespace {

constexpr float min_db = -120.0f, max_db = 0.0f;

void text(int x, int y, const char *s) {
  const int len = int(strlen(s));
  frek_covered_text(x, y, s, len);
  XDrawString(dis, win, gc, x, y, s, len);
}

}  // namespace

void risi_pogled(int p, const float *db, int n, const float *hold_db, const char *mark_freq,
                 const char *mark_level, bool waterfall, const char *mark_relation) {
  // Kept out of the stack, as risigraf1's: only the main thread draws.
  static panel_geom g, held;
  static db_labels d;
  char msg[panel_msg_max];
  const screen_point c = panel_corner(p);
  if (panel_layout(&g, msg, sizeof msg, db, n, c.x, c.y, panel_w, panel_h, min_db, max_db, 0, n) != 0 ||
      (hold_db != nullptr && panel_layout(&held, msg, sizeof msg, hold_db, n, c.x, c.y, panel_w, panel_h,
                                          min_db, max_db, 0, n) != 0) ||
      db_layout(&d, msg, sizeof msg, c.x, c.y, panel_h, min_db, max_db) != 0) {
    fputs(msg, stdout);
    return;
  }
  const px_box box = panel_box(c.x, c.y, panel_w, panel_h);
  frek_covered(box.x0, box.y0, box.x1, box.y1);
  XSetForeground(dis, gc, barva[0]);
  XFillRectangle(dis, win, gc, c.x, c.y, unsigned(panel_w), unsigned(panel_h) + 14);
  XSetForeground(dis, gc, barva[5]);
  XDrawSegments(dis, win, gc, g.seg, g.nseg);
  XSetForeground(dis, gc, barva[8]);
  XDrawLines(dis, win, gc, g.frame, 5, CoordModeOrigin);
  if (hold_db != nullptr) {
    XSetForeground(dis, gc, barva[hold_colour]);
    XDrawLines(dis, win, gc, held.pts, held.npts, CoordModeOrigin);
  }
  XSetForeground(dis, gc, barva[15]);
  XDrawLines(dis, win, gc, g.pts, g.npts, CoordModeOrigin);
  for (int i = 0; i < d.n; ++i) text(d.label[i].x, d.label[i].y, d.label[i].text);
  if (mark_freq != nullptr) {
    XSetForeground(dis, gc, barva[marker_colour]);
    text(c.x + marker_x, c.y + marker_y, mark_freq);
    text(c.x + marker_level_x, c.y + marker_y, mark_level);
    if (mark_relation != nullptr) text(c.x + marker_relation_x, c.y + marker_y, mark_relation);
  }
  if (waterfall) waterfall_draw(p, g, c.x, c.y);
}
