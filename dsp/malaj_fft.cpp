// SPDX-License-Identifier: MIT
// The consumer of complete frames: the counter check on every frame, and for
// one frame in 101 the four spectrum panels and the status line; with the
// bench views on, every frame into their sums and the panels drawn with them.
#include <cstdio>

#include "display/draw.h"
#include "dsp/dsp.h"
#include "dsp/frame_path.h"
#include "dsp/views.h"

namespace {

constexpr float panel_min_db = -120.0f, panel_max_db = 0.0f;

// Channel c's panel with the bench views.
void view_panel(const uint16_t *frame, int c, float *re, float *im, float *db) {
  float hold[fft_capacity];
  char freq[32], level[32];
  views_spectra(frame, c, re, im, db, hold);
  if (views.marker)
    marker_texts(views_centre_hz(), strongest_bin(db, nfft), freq, sizeof freq, level, sizeof level);
  risi_pogled(c, db, nfft, views.hold ? hold : nullptr, views.marker ? freq : nullptr,
              views.marker ? level : nullptr, views.waterfall);
}

}  // namespace

void malaj_fft(uint16_t *frame) {
  static int oldcnt;
  static unsigned int presk;

  bool analyse = false;
  const int lost = frame_check(frame[0], oldcnt, presk, analyse);
  if (lost > 0) printf("%d lost packets!\n", lost);
  if (views_every_frame()) views_take(frame);
  if (!analyse) return;

  float db[fft_capacity];
  for (int c = 0; c < 4; c++) {
    // Channels 1 and 3 share xr/xi, channels 2 and 4 yr/yi.
    float *re = c % 2 == 0 ? xr : yr, *im = c % 2 == 0 ? xi : yi;
    if (views_on()) {
      view_panel(frame, c, re, im, db);
    } else {
      channel_db(frame, c, re, im, db);
      const screen_point p = panel_corner(c);
      risigraf1(db, nfft, p.x, p.y, panel_w, panel_h, panel_min_db, panel_max_db, 0, nfft);
    }
    // One flush per finished row of two panels.
    if (c % 2 == 1) display_flush();
  }
  if (views_on()) views_drawn();

  risi_status(frame);
}
