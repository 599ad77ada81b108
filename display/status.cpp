// SPDX-License-Identifier: MIT
// The status line under the panels: the help line made from the key table,
// and the header words of the frame last analysed.
#include <cstdio>
#include <cstring>

#include "display/display.h"
#include "display/keys.h"
#include "display/screen_layout.h"

namespace {

struct help_line {
  char text[128];
  int len;
};

const help_line &help() {
  static const help_line line = [] {
    help_line l{};
    l.len = key_help_text(l.text, sizeof l.text);
    return l;
  }();
  return line;
}

}  // namespace

void risi_status(const uint16_t *frame) {
  // Where the status line lies is told to the frequency labels, which are
  // drawn again only when something reached into them.
  const help_line &h = help();
  char text[256];
  // Lower by the waterfalls' bands when they are on.
  const int sy = status_shift();
  XSetForeground(dis, gc, barva[15]);
  frek_covered_text(help_at.x, help_at.y + sy, h.text, h.len);
  XDrawString(dis, win, gc, help_at.x, help_at.y + sy, h.text, h.len);
  // Clears the previous META text.
  XSetForeground(dis, gc, barva[0]);
  frek_covered(meta_erase_at.x, meta_erase_at.y + sy, meta_erase_at.x + meta_erase_w,
               meta_erase_at.y + sy + meta_erase_h);
  XFillRectangle(dis, win, gc, meta_erase_at.x, meta_erase_at.y + sy, meta_erase_w, meta_erase_h);
  XSetForeground(dis, gc, barva[15]);
  snprintf(text, sizeof text, "META = %04X %04X %04X", unsigned(frame[0]), unsigned(frame[1]),
           unsigned(frame[2]));
  frek_covered_text(meta_at.x, meta_at.y + sy, text, int(strlen(text)));
  XDrawString(dis, win, gc, meta_at.x, meta_at.y + sy, text, int(strlen(text)));
}

void display_flush() { XFlush(dis); }
