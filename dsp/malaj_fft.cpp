// SPDX-License-Identifier: MIT
// The consumer of complete frames: the counter check on every frame, and for
// one frame in 101 the four spectrum panels and the status line; with the
// bench views on, every frame into their sums and the panels drawn with them;
// with the relations on, every frame into the cross-spectra and their strips,
// key and bearings drawn with the panels.
#include <cstdio>

#include "display/draw.h"
#include "dsp/dsp.h"
#include "dsp/frame_path.h"
#include "dsp/relations.h"
#include "dsp/views.h"

namespace {

constexpr float panel_min_db = -120.0f, panel_max_db = 0.0f;

// Channel c's panel with the bench views; `rel` the relations when they are on.
void view_panel(const uint16_t *frame, int c, float *re, float *im, float *db, const relation_frame *rel) {
  float hold[fft_capacity];
  char freq[32], level[32], relation[48];
  const char *third = nullptr;
  views_spectra(frame, c, re, im, db, hold);
  if (views.marker) {
    const spectrum_peak peak = strongest_bin(db, nfft);
    marker_texts(views_centre_hz(), peak, freq, sizeof freq, level, sizeof level);
    if (rel != nullptr && c > 0 && relations.strips) {
      relation_marker_text(*rel, c, peak.bin, relation, sizeof relation);
      third = relation;
    } else if (rel != nullptr && c == 0 && relations.bearings) {
      bearing_marker_text(*rel, peak.bin, relation, sizeof relation);
      third = relation;
    }
  }
  risi_pogled(c, db, nfft, views.hold ? hold : nullptr, views.marker ? freq : nullptr,
              views.marker ? level : nullptr, views.waterfall, third);
}

// What the relations add to panel c just drawn: under panel 1 the key and
// over it the bearings; under panels 2-4 their strips.
void relation_panel(int c, const relation_frame &rel) {
  if (c == 0) {
    if (relations.strips) risi_kljuc(relations.bearings);
    if (relations.bearings) {
      peak_label labels[relation_bearings];
      for (int i = 0; i < rel.nbearings; i++) {
        labels[i].offset = rel.bearing[i].offset;
        labels[i].level_db = rel.bearing[i].level_db;
        bearing_label_text(rel.bearing[i], labels[i].text, sizeof labels[i].text);
      }
      risi_smeri(labels, rel.nbearings, nfft);
    }
  } else if (relations.strips) {
    risi_odnos(c, rel.phase_deg[c - 1], rel.coherence[c - 1], nfft);
  }
}

}  // namespace

void malaj_fft(uint16_t *frame) {
  static int oldcnt;
  static unsigned int presk;

  bool analyse = false;
  const int lost = frame_check(frame[0], oldcnt, presk, analyse);
  if (lost > 0) printf("%d lost packets!\n", lost);
  // The relations transform every frame and hand the bins to the views.
  if (relations_on())
    relations_take(frame);
  else if (views_every_frame())
    views_take(frame);
  if (!analyse) return;

  const relation_frame *rel = relations_on() ? &relations_compute() : nullptr;
  float db[fft_capacity];
  for (int c = 0; c < 4; c++) {
    // Channels 1 and 3 share xr/xi, channels 2 and 4 yr/yi.
    float *re = c % 2 == 0 ? xr : yr, *im = c % 2 == 0 ? xi : yi;
    if (views_on()) {
      view_panel(frame, c, re, im, db, rel);
    } else {
      channel_db(frame, c, re, im, db);
      const screen_point p = panel_corner(c);
      risigraf1(db, nfft, p.x, p.y, panel_w, panel_h, panel_min_db, panel_max_db, 0, nfft);
    }
    if (rel != nullptr) relation_panel(c, *rel);
    // One flush per finished row of two panels.
    if (c % 2 == 1) display_flush();
  }
  if (views_on()) views_drawn();
  if (rel != nullptr) relations_drawn();

  risi_status(frame);
}
