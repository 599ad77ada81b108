// SPDX-License-Identifier: MIT
// The consumer of complete frames: the counter check on every frame, and for
// one frame in 101 the four spectrum panels and the status line.
#include <cstdio>

#include "display/draw.h"
#include "display/screen_layout.h"
#include "dsp/dsp.h"

namespace {

constexpr float panel_min_db = -120.0f, panel_max_db = 0.0f;

}  // namespace

void malaj_fft(uint16_t *frame) {
  static int oldcnt;
  static unsigned int presk;

  bool analyse = false;
  const int lost = frame_check(frame[0], oldcnt, presk, analyse);
  if (lost > 0) printf("%d lost packets!\n", lost);
  if (!analyse) return;

  float db[fft_capacity];
  for (int c = 0; c < 4; c++) {
    // Channels 1 and 3 share xr/xi, channels 2 and 4 yr/yi.
    float *re = c % 2 == 0 ? xr : yr, *im = c % 2 == 0 ? xi : yi;
    channel_db(frame, c, re, im, db);
    const screen_point p = panel_corner(c);
    risigraf1(db, nfft, p.x, p.y, panel_w, panel_h, panel_min_db, panel_max_db, 0, nfft);
    // One flush per finished row of two panels.
    if (c % 2 == 1) display_flush();
  }

  risi_status(frame);
}
