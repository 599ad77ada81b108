// SPDX-License-Identifier: MIT
// The phase strips, their key and the bearing labels: the geometry, and the
// requests that draw it (a fill, the grid and frame, one rectangle list per
// colour; a few strings).
#include "display/relation_strip.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "display/display.h"
#include "display/geometry.h"

// ---- Pure ----------------------------------------------------------------------

int coherence_step(float coherence) {
  if (!(coherence >= strip_coherence_min)) return -1;
  // Compared with the tenths themselves: (0.9f - 0.5f) x 10 falls short of 4.
  constexpr float tops[coherence_steps - 1] = {0.6f, 0.7f, 0.8f, 0.9f};
  int step = 0;
  while (step < coherence_steps - 1 && coherence >= tops[step]) step++;
  return step;
}

namespace {

struct rgb {
  float r, g, b;
};
constexpr rgb step_colours[coherence_steps] = {
    {0.15f, 0.15f, 0.6f}, {0.2f, 0.4f, 1.0f}, {0.0f, 0.9f, 0.9f}, {1.0f, 1.0f, 0.0f}, {1.0f, 0.35f, 0.0f}};
constexpr const char *step_texts[coherence_steps] = {"0.5", "0.6", "0.7", "0.8", "0.9"};

}  // namespace

void coherence_colour(int step, float *r, float *g, float *b) {
  const rgb &c = step_colours[step < 0 ? 0 : step >= coherence_steps ? coherence_steps - 1 : step];
  *r = c.r, *g = c.g, *b = c.b;
}

const char *coherence_step_text(int step) {
  return step >= 0 && step < coherence_steps ? step_texts[step] : "";
}

int strip_row(float phase_deg) {
  if (std::isnan(phase_deg)) return strip_h / 2;
  const float p = phase_deg > 180.0f ? 180.0f : phase_deg < -180.0f ? -180.0f : phase_deg;
  return trunc_i(double(strip_h) / 2.0 - double(p) / 360.0 * double(strip_h));
}

int offset_column(int x, int offset, int n) {
  // The panel's own formula, display index over the span, in single precision.
  const int index = offset + n / 2;  // whole bins from the span's left edge
  return trunc_i(float(x) + float(panel_w) * (float(index) / float(n)));
}

bool strip_layout(strip_geom *g, const float *phase_deg, const float *coherence, int n, int x, int y) {
  if (n < 2 || n > strip_bins_max || (n & (n - 1)) != 0) return false;
  for (int &c : g->count) c = 0;
  for (int i = 0; i < n; i++) {
    // Display index i shows bin i + n/2 left of the centre, i - n/2 right of it.
    const int k = i < n / 2 ? i + n / 2 : i - n / 2;
    const int step = coherence_step(coherence[k]);
    if (step < 0) continue;
    const int col = offset_column(x, i - n / 2, n);
    const int row = y + strip_row(phase_deg[k]);
    g->dot[step][g->count[step]++] = XRectangle{short(col), short(row - 2), 2, 4};
  }
  const short x0 = short(x), x1 = short(x + strip_w - 1), y0 = short(y), y1 = short(y + strip_h);
  for (int j = 0; j < 3; j++) {
    const short r = short(y + strip_h / 4 * (j + 1));
    g->grid[j] = XSegment{x0, r, x1, r};
  }
  g->frame[0] = {x0, y0}, g->frame[1] = {x1, y0}, g->frame[2] = {x1, y1}, g->frame[3] = {x0, y1};
  g->frame[4] = {x0, y0};
  return true;
}

screen_point peak_label_at(int x, int y, const peak_label &l, int n, int width) {
  const int col = offset_column(x, l.offset, n);
  const float level = l.level_db > 0.0f ? 0.0f : l.level_db < -120.0f ? -120.0f : l.level_db;
  int base = trunc_i(double(y) + double(panel_h) * double(-level) / 120.0) - 4;
  // Under the marker's line, inside the panel.
  const int top = y + 28;
  if (base < top) base = top;
  if (base > y + panel_h - 2) base = y + panel_h - 2;
  int left = col - width / 2;
  if (left < x + 2) left = x + 2;
  if (left + width > x + panel_w - 2) left = x + panel_w - 2 - width;
  return {left, base};
}

void peak_labels_layout(const peak_label *labels, int count, int n, int x, int y, const int *width,
                        screen_point *at, bool *shown) {
  constexpr int above = 11, below = 3;  // the font's reach around the baseline, with a pixel to spare
  bool done[peak_labels_max] = {};
  if (count > peak_labels_max) count = peak_labels_max;
  for (int i = 0; i < count; i++) shown[i] = false;
  for (int placed = 0; placed < count; placed++) {
    // The strongest of those not placed yet (of equal ones the first).
    int best = -1;
    for (int i = 0; i < count; i++)
      if (!done[i] && (best < 0 || labels[i].level_db > labels[best].level_db)) best = i;
    const screen_point p = peak_label_at(x, y, labels[best], n, width[best]);
    bool free = true;
    for (int j = 0; j < count && free; j++)
      free = !(shown[j] && p.x < at[j].x + width[j] + 2 && at[j].x < p.x + width[best] + 2 &&
               p.y - above < at[j].y + below && at[j].y - above < p.y + below);
    done[best] = true;
    at[best] = p;
    shown[best] = free;
  }
}

// ---- X -------------------------------------------------------------------------

namespace {

uint32_t step_pixel[coherence_steps];

void text(int x, int y, const char *s) {
  const int len = int(strlen(s));
  frek_covered_text(x, y, s, len);
  XDrawString(dis, win, gc, x, y, s, len);
}

int text_width(const char *s) {
  return gc_font != nullptr ? XTextWidth(gc_font, s, int(strlen(s))) : 6 * int(strlen(s));
}

void strip_scale(int x, int y) {
  XSetForeground(dis, gc, barva[15]);
  // Inside the band: the top one clear of the labels above.
  text(x - 28, y + 9, "+180");
  text(x - 28 + 12, y + strip_h / 2 + 4, " 0");
  text(x - 28, y + strip_h, "-180");
}

}  // namespace

void relation_colours_init() {
  const int depth = DefaultDepth(dis, screen);
  // At a depth the palette does not know its message has been said, and
  // every colour is pixel 0, as the palette's are.
  if (depth != 16 && depth != 24) {
    for (uint32_t &p : step_pixel) p = 0;
    return;
  }
  for (int s = 0; s < coherence_steps; s++) {
    float r = 0, g = 0, b = 0;
    coherence_colour(s, &r, &g, &b);
    step_pixel[s] = 0;
    int_barva(depth, &step_pixel[s], r, g, b);
  }
}

void risi_odnos(int c, const float *phase_deg, const float *coherence, int n) {
  static strip_geom g;  // 20 KiB: out of the stack, as only the main thread draws
  const screen_point p = panel_corner(c);
  const int y = p.y + strip_top;
  if (!strip_layout(&g, phase_deg, coherence, n, p.x, y)) return;
  frek_covered(p.x, y, p.x + strip_w, y + strip_band);
  XSetForeground(dis, gc, barva[0]);
  XFillRectangle(dis, win, gc, p.x, y, unsigned(strip_w), unsigned(strip_band));
  XSetForeground(dis, gc, barva[5]);
  XDrawSegments(dis, win, gc, g.grid, 3);
  XSetForeground(dis, gc, barva[8]);
  XDrawLines(dis, win, gc, g.frame, 5, CoordModeOrigin);
  for (int s = 0; s < coherence_steps; s++) {
    if (g.count[s] == 0) continue;
    XSetForeground(dis, gc, step_pixel[s]);
    XFillRectangles(dis, win, gc, g.dot[s], g.count[s]);
  }
  strip_scale(p.x, y);
  char caption[48];
  snprintf(caption, sizeof caption, "phase ch%d - ch1, coherence >= 0.5", c + 1);
  text(p.x, y + strip_h + 12, caption);
}

void risi_kljuc(bool bearings) {
  const screen_point p = panel_corner(0);
  const int y = p.y + strip_top;
  frek_covered(p.x, y, p.x + strip_w, y + strip_band);
  XSetForeground(dis, gc, barva[0]);
  XFillRectangle(dis, win, gc, p.x, y, unsigned(strip_w), unsigned(strip_band));
  XSetForeground(dis, gc, barva[15]);
  text(p.x, y + 11, "Strips: phase of ch2, ch3, ch4 against ch1, per bin");
  text(p.x, y + 24, "(-180 to +180 deg), where the coherence with ch1");
  text(p.x, y + 37, "is 0.5 or more; the colour tells how coherent:");
  int x = p.x;
  for (int s = 0; s < coherence_steps; s++) {
    XSetForeground(dis, gc, step_pixel[s]);
    XFillRectangle(dis, win, gc, x, y + 42, 18, 10);
    XSetForeground(dis, gc, barva[15]);
    const char *t = s == coherence_steps - 1 ? "0.9-1" : coherence_step_text(s);
    text(x + 22, y + 51, t);
    x += 22 + text_width(t) + 14;
  }
  if (bearings) text(p.x, y + 66, "Over ch1's peaks: the bearing of each clear, coherent signal");
}

void risi_smeri(const peak_label *labels, int count, int n) {
  const screen_point p = panel_corner(0);
  if (count > peak_labels_max) count = peak_labels_max;
  int width[peak_labels_max] = {};
  screen_point at[peak_labels_max] = {};
  bool shown[peak_labels_max] = {};
  for (int i = 0; i < count; i++) width[i] = text_width(labels[i].text);
  peak_labels_layout(labels, count, n, p.x, p.y, width, at, shown);
  XSetForeground(dis, gc, barva[15]);
  for (int i = 0; i < count; i++)
    if (shown[i]) text(at[i].x, at[i].y, labels[i].text);
}
