// SPDX-License-Identifier: MIT
// A one-line hint drawn into the first panel's area while it has nothing to
// show; the panel's own background fill covers it when it is first drawn.
#include <cstring>

#include "display/display.h"
#include "display/screen_layout.h"

namespace {

// Left-aligned in the first panel, its baseline at the panel's half height.
constexpr screen_point hint_at{panel_first.x + 20, panel_first.y + panel_h / 2};

}  // namespace

void risi_namig(const char *text) {
  XSetForeground(dis, gc, barva[15]);
  const int len = static_cast<int>(strlen(text));
  XDrawString(dis, win, gc, hint_at.x, hint_at.y, text, len);
  frek_covered_text(hint_at.x, hint_at.y, text, len);
  // Nothing else may be drawn for a long while: the hint must reach the server now.
  XFlush(dis);
}
