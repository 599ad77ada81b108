// SPDX-License-Identifier: MIT
// Coordinates of everything the display draws. The float/double mix of each
// formula is deliberate: the pixels must come out exactly as specified, so
// every conversion below is written out.
#include "display/geometry.h"
#include "usb/contract.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

int layout_band;
int layout_strip_band;
int layout_waterfall_rows = waterfall_rows;

void set_layout(bool waterfall, bool strips) {
  layout_strip_band = strips ? strip_band : 0;
  layout_waterfall_rows = strips && waterfall ? waterfall_rows_beside_strips : waterfall_rows;
  // A waterfall's band is its rows and the gap under them.
  layout_band =
      layout_strip_band + (waterfall ? layout_waterfall_rows + (waterfall_band - waterfall_rows) : 0);
}

// Casting a NaN or an out-of-range double to int is undefined, so those inputs get fixed results:
// NaN gives INT_MIN and large values stop at the int limits. The lower bound is one below INT_MIN
// because -2147483648.5 still truncates to a valid int. Rounding is toward zero: 3.7 gives 3 and
// -3.7 gives -3.
int trunc_i(double v) {
  if (std::isnan(v)) return INT_MIN;
  if (v >= 2147483648.0) return INT_MAX;
  if (v <= -2147483649.0) return INT_MIN;
  return static_cast<int>(v);
}

namespace {

// Keeps the low 16 bits, so a coordinate beyond the range of short wraps around instead of
// stopping at the limit: 40000 becomes -25536.
short s16(int v) { return static_cast<short>(v); }

}  // namespace

// ---- Spectrum panel ------------------------------------------------------

int panel_layout(panel_geom *g, char *msg, size_t msglen, const float *spectrum, int64_t n, int x, int y,
                 int w, int h, float min_dB, float max_dB, int centre_bin, int span_bins) {
  // Both counts are cleared before the checks and set again only once their lists are complete, so
  // every return of -1 leaves empty lists beside the message.
  g->nseg = 0;
  g->npts = 0;
  const int64_t half = n / 2;
  const int64_t span_half = span_bins / 2;
  const int64_t centre = centre_bin;

  if (n < span_bins) {
    snprintf(msg, msglen, "Span too big (%d > %ld)\n", span_bins, static_cast<long>(n));
    return -1;
  }
  // centre is held in 64 bits, so negating even the lowest int cannot overflow. With n = 1024 the
  // centre may lie from -511 to 511.
  if ((centre < 0 ? -centre : centre) > half - 1) {
    snprintf(msg, msglen, "Center frequency out of range (%d, max +-%ld\n", centre_bin,
             static_cast<long>(half - 1));
    return -1;
  }
  if (half + centre - span_half < 0) {
    snprintf(msg, msglen, "Low end (cf-span/2) out of range!\n");
    return -1;
  }
  // Equality with n is allowed although the trace includes its end index: index n maps to bin n -
  // half, which is still inside the array. A full span of 1024 bins thus starts and ends on bin
  // 512.
  if (half + centre + span_half > n) {
    snprintf(msg, msglen, "High end (cf+span/2) out of range!\n");
    return -1;
  }
  // Beyond the receiver's fixed panels: calls the loops below could not end
  // on, or whose lists would overrun.
  if (w <= 0 || h <= 0) {
    snprintf(msg, msglen, "Panel not drawn: size %d x %d, width and height must be positive\n", w, h);
    return -1;
  }
  // Written as a negated comparison so that a NaN limit is refused too.
  if (!(max_dB > min_dB)) {
    snprintf(msg, msglen, "Panel not drawn: max_dB (%g) must be above min_dB (%g)\n",
             static_cast<double>(max_dB), static_cast<double>(min_dB));
    return -1;
  }
  // An even span yields span_bins + 1 points, which must fit in pts. The sum is formed in 64 bits
  // because adding 1 to the largest int would overflow.
  if (span_bins < 1 || static_cast<int64_t>(span_bins) + 1 > panel_points_max) {
    snprintf(msg, msglen, "Panel not drawn: span of %d bins, from 1 to %d possible\n", span_bins,
             panel_points_max - 1);
    return -1;
  }

  // Grid: a line every 10 dB from the top down, none in the bottom 1 %;
  // then verticals at tenths of the width.
  const float range = max_dB - min_dB;
  // Pixels per 10 dB: a height of 256 over a range of 80 dB gives 32.
  const float step = (static_cast<float>(h) / range) * 10.0f;
  int nseg = 0;
  bool full = false;
  // With that step of 32 the lines fall at 32 to 224, and 256 is past the limit of 253.44, so none
  // lands on the bottom edge. The segment cap also ends the loop when the step is too small to
  // move d.
  for (float d = step; static_cast<double>(h) * 0.99 > static_cast<double>(d); d = d + step) {
    if (nseg == panel_segments_max) {
      full = true;
      break;
    }
    const short yy = s16(trunc_i(static_cast<float>(y) + d));
    g->seg[nseg++] = XSegment{s16(x), yy, s16(x + w), yy};
  }
  // The limit of 0.91 leaves room for the rounding that adds up in e: at a width of 500 the ninth
  // line, at 450, is under 455 and kept, while a tenth, on the right edge, is not.
  for (float e = static_cast<float>(static_cast<double>(w) * 0.1);
       !full && static_cast<double>(w) * 0.91 >= static_cast<double>(e);
       e = static_cast<float>(static_cast<double>(w) * 0.1 + static_cast<double>(e))) {
    if (nseg == panel_segments_max) {
      full = true;
      break;
    }
    const short xx = s16(trunc_i(static_cast<float>(x) + e));
    g->seg[nseg++] = XSegment{xx, s16(y), xx, s16(y + h)};
  }
  if (full) {
    snprintf(msg, msglen, "Panel not drawn: its grid needs more than %d lines (%g to %g dB)\n",
             panel_segments_max, static_cast<double>(min_dB), static_cast<double>(max_dB));
    return -1;
  }
  g->nseg = nseg;

  // The fifth point repeats the first to close the outline. The corners at x + w and y + h belong
  // to it, so it covers one pixel more than w and h each way.
  g->frame[0] = XPoint{s16(x), s16(y)};
  g->frame[1] = XPoint{s16(x + w), s16(y)};
  g->frame[2] = XPoint{s16(x + w), s16(y + h)};
  g->frame[3] = XPoint{s16(x), s16(y + h)};
  g->frame[4] = XPoint{s16(x), s16(y)};

  // Trace: display index n/2 is bin 0, the indices below it the negative
  // frequencies (bins n/2 ... n-1). For an odd span the indices give one
  // point fewer than span_bins + 1; only the points computed are drawn.
  const int64_t start = half + centre - span_half;
  const int64_t end = half + centre + span_half;
  const float fx = static_cast<float>(x);
  const float fw = static_cast<float>(w);
  const float fh = static_cast<float>(h);
  const float fspan = static_cast<float>(span_bins);
  const float bottom = static_cast<float>(y + h);
  const float top = static_cast<float>(y);
  int np = 0;
  for (int64_t i = start; i <= end; ++i) {
    // Swaps the two halves of the spectrum: with n = 1024, index 511 reads bin 1023, the one just
    // below zero frequency, and index 512 reads bin 0.
    const int64_t k = i < half ? i + half : i - half;
    const float px = fx + fw * (static_cast<float>(i - start) / fspan);
    // min_dB lies on the bottom edge and max_dB on the top. The clamps below keep stronger or
    // weaker bins on the edges, including a bin of minus infinity, which ends up at the bottom.
    float py = bottom - fh * ((spectrum[k] - min_dB) / range);
    if (py > bottom) py = bottom;
    if (py < top) py = top;
    g->pts[np++] = XPoint{s16(trunc_i(px)), s16(trunc_i(py))};
  }
  g->npts = np;
  return 0;
}

// Places one label every 10 dB from min_dB upward. n is set only after the last label, so a
// refusal leaves the list empty even if some entries were already written.
int db_layout(db_labels *d, char *msg, size_t msglen, int x, int y, int h, float min_dB, float max_dB) {
  d->n = 0;
  if (!(max_dB > min_dB)) {
    snprintf(msg, msglen, "dB scale not drawn: max_dB (%g) must be above min_dB (%g)\n",
             static_cast<double>(max_dB), static_cast<double>(min_dB));
    return -1;
  }
  const float range = max_dB - min_dB;
  int n = 0;
  // The label limit also ends the loop where adding 10 no longer changes v, as with very large
  // floats.
  for (float v = min_dB; max_dB >= v; v = v + 10.0f) {
    if (n == db_labels_max) {
      snprintf(msg, msglen, "dB scale not drawn: more than %d labels (%g to %g dB)\n", db_labels_max,
               static_cast<double>(min_dB), static_cast<double>(max_dB));
      return -1;
    }
    db_label &l = d->label[n++];
    l.x = x - 28;
    // Heights count from 0 dB, not from min_dB: y is where 0 dB lies. With y = 300, h = 256 and a
    // range of 80, the label for 0 has its baseline at 305 and the one for 10 at 273.
    l.y = trunc_i(static_cast<float>(y) - static_cast<float>(h) * (v / range) + 5.0f);
    snprintf(l.text, sizeof l.text, "%3.0f", static_cast<double>(v));
    l.len = static_cast<int>(strlen(l.text));
  }
  d->n = n;
  return 0;
}

// ---- Frequency labels ------------------------------------------------------

// The span edges' labels state half the sample rate.
static_assert(sample_rate_nominal == 2 * 500e3, "the labels -500k and +500k are half the sample rate");

void frek_layout(frek_geom *f, double freq) {
  // The labels are laid out for every frame, the frequency changes only with
  // a key press: the text is formatted again only when it does.
  static char text[64];
  // The negative length forces formatting on the first call. Without it a first frequency of 0.0,
  // whose bits equal the initial formatted_bits, would leave the text empty.
  static int len = -1;
  static uint64_t formatted_bits = 0;  // the value formatted, bit for bit (-0.0 is not 0.0)
  const uint64_t bits = std::bit_cast<uint64_t>(freq);
  if (len < 0 || bits != formatted_bits) {
    snprintf(text, sizeof text, " %7.4lf MHz", freq / 1000000.0);
    len = static_cast<int>(strlen(text));
    formatted_bits = bits;
  }
  for (int p = 0; p < panel_count; ++p) {
    const screen_point c = panel_corner(p);
    const int baseline = c.y + label_baseline;
    f->fill[p] =
        XRectangle{s16(c.x + freq_erase_at.x), s16(c.y + freq_erase_at.y), freq_erase_w, freq_erase_h};
    // Centred at 3.3 pixels a character.
    frek_text &t = f->text[p];
    // " 14.1000 MHz" has 12 characters, so it starts 39.6 pixels left of the centre; a centre at
    // 300 gives x = 260.
    t.x = trunc_i(static_cast<double>(c.x + freq_centre_x) - len * 3.3);
    t.y = baseline;
    t.len = len;
    // Copies the whole 64-byte buffer, terminator included, so the text in frek_text must not be
    // made smaller than this one.
    memcpy(t.text, text, sizeof text);
    f->text[panel_count + p] = frek_text{c.x + span_low_x, baseline, 5, "-500k"};
    f->text[2 * panel_count + p] = frek_text{c.x + span_high_x, baseline, 5, "+500k"};
  }
}

// ---- Where a drawing lies --------------------------------------------------

bool boxes_meet(const px_box &a, const px_box &b) {
  // x1 and y1 are the first pixels outside a box, hence the strict comparisons: boxes spanning 0
  // to 10 and 10 to 20 only touch and do not meet.
  return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}

px_box fill_box(int x, int y, int w, int h) { return px_box{x, y, x + w, y + h}; }

px_box line_box(int x1, int y1, int x2, int y2, int width) {
  // A wide line reaches half its width to either side of its end points
  // (butt caps add nothing along it); one pixel more covers the rounding.
  const int r = width > 1 ? width / 2 + 1 : 0;
  // For width 3, r is 2, so a line from (10, 5) to (20, 5) gives x from 8 up to 23 and y from 3 up
  // to 8, the upper ends excluded.
  return px_box{std::min(x1, x2) - r, std::min(y1, y2) - r, std::max(x1, x2) + 1 + r,
                std::max(y1, y2) + 1 + r};
}

// The ink extents are relative to the text's origin on the baseline, with ascent counted upward
// and descent downward. A negative lbearing moves the box left of x.
px_box text_box(int x, int y, const XCharStruct &ink) {
  return px_box{x + ink.lbearing, y - ink.ascent, x + ink.rbearing, y + ink.descent};
}

// The extra column takes in the outline's right edge at x + w. The 14 extra rows hold its bottom
// edge at y + h and 13 rows beneath it.
px_box panel_box(int x, int y, int w, int h) { return px_box{x, y, x + w + 1, y + h + 14}; }

// ---- Plot toolkit --------------------------------------------------------

void marker_layout(tk_line out[4], int x, int y, int outer, int inner) {
  // Four arms that leave a gap around the point: with outer 8 and inner 3, the left arm runs from
  // x - 8 to x - 3.
  out[0] = tk_line{x - outer, y, x - inner, y};
  out[1] = tk_line{x + inner, y, x + outer, y};
  out[2] = tk_line{x, y - outer, x, y - inner};
  out[3] = tk_line{x, y + inner, x, y + outer};
}

// An arrow whose shaft is centred on (x, y), with the angle in radians. Screen y grows downward,
// so positive angles turn clockwise. At angle 0 and length 30 the shaft runs from x - 15 to x +
// 15, and the barbs go back from the tip to x + 5, 3 pixels above and below.
void puscica_layout(tk_line out[3], int x, int y, float angle, float length) {
  constexpr double delta = 0.314159265358979;
  const double h = static_cast<double>(length) / 2;
  const double g = static_cast<double>(length) / 3;
  const float c = cosf(angle);
  const float s = sinf(angle);
  const double ch = static_cast<double>(c) * h;
  const double sh = static_cast<double>(s) * h;
  const int tipx = x + trunc_i(ch);
  const int tipy = y + trunc_i(sh);
  // The truncated offset is subtracted here and added for the tip, which keeps both halves of the
  // shaft equally long. Truncating the finished coordinates instead could make them differ by a
  // pixel.
  out[0] = tk_line{x - trunc_i(ch), y - trunc_i(sh), tipx, tipy};
  const double barb[2] = {delta, -delta};
  for (int b = 0; b < 2; ++b) {
    const float a = static_cast<float>(static_cast<double>(angle) + barb[b]);
    const float cb = cosf(a);
    const float sb = sinf(a);
    out[1 + b] = tk_line{tipx, tipy, x + trunc_i(ch - static_cast<double>(cb) * g),
                         y + trunc_i(sh - static_cast<double>(sb) * g)};
  }
}

// Gives one tip of a star and the inner points half a step to either side, at ratio times the
// radius. Tip 0 points straight up because y is subtracted, and further tips follow
// counterclockwise. With 5 tips the step is 72 degrees, so the inner points of tip 0 lie at 54 and
// 126 degrees. count must not be 0, since the step divides by it.
star_tip zvezda_tip(int x, int y, int count, float radius, float ratio, int i) {
  const float step = static_cast<float>(6.28318530717958 / static_cast<double>(static_cast<float>(count)));
  const float r = ratio * radius;
  const float a = static_cast<float>(static_cast<double>(static_cast<float>(i) * step) + 1.570796326794895);
  const float before = static_cast<float>(static_cast<double>(a) - static_cast<double>(step) / 2);
  const float after = static_cast<float>(static_cast<double>(a) + static_cast<double>(step) / 2);
  star_tip t;
  t.tip = tk_point{x + trunc_i(cosf(a) * radius), y - trunc_i(sinf(a) * radius)};
  t.before = tk_point{x + trunc_i(cosf(before) * r), y - trunc_i(sinf(before) * r)};
  t.after = tk_point{x + trunc_i(cosf(after) * r), y - trunc_i(sinf(after) * r)};
  return t;
}

// Differences and products of the integer graph are formed in 64 bits: they
// equal the 32-bit ones wherever those do not overflow, and stay defined
// where they would.
bool grafi_valid(int first, int end, int lo, int hi) { return end > first && lo != hi; }

void grafi_frame_layout(grafi_frame *f, int lo, int hi) {
  constexpr int l = grafi_left, t = grafi_top, r = grafi_left + grafi_width, b = grafi_top + grafi_height;
  constexpr int cx = l + grafi_width / 2, cy = t + grafi_height / 2;
  f->box[0] = tk_line{l, t, r, t};
  f->box[1] = tk_line{r, t, r, b};
  f->box[2] = tk_line{r, b, l, b};
  f->box[3] = tk_line{l, b, l, t};
  f->cross[0] = tk_line{cx, t, cx, b};
  f->cross[1] = tk_line{l, cy, r, cy};
  // True only when the limits have opposite signs; a limit of 0 puts zero on the frame itself. The
  // zero line is computed in either case and means something only when this is set.
  f->has_zero = static_cast<int64_t>(lo) * hi < 0;
  const float span = static_cast<float>(static_cast<int64_t>(hi) - lo);
  // For limits of -100 and 100 this gives 276 - 100 * 256 / 200 = 148, the middle of the frame.
  const int zy = trunc_i(276.0f - static_cast<float>(-static_cast<int64_t>(lo)) * 256.0f / span);
  f->zero = tk_line{l, zy, r, zy};
}

// Maps lo to y 276 and hi to y 20, and first to x 20. There is no clamping, so a value outside the
// limits falls outside the frame, unlike in graff_point.
tk_point grafi_point(int first, int end, int lo, int hi, const int32_t *values, int i) {
  const float span = static_cast<float>(static_cast<int64_t>(hi) - lo);
  const float v = static_cast<float>(static_cast<int64_t>(values[i]) - lo);
  const float di = static_cast<float>(static_cast<int64_t>(i) - first);
  const float de = static_cast<float>(static_cast<int64_t>(end) - first);
  return tk_point{trunc_i(di * 512.0f / de + 20.0f), trunc_i(276.0f - v * 256.0f / span)};
}

// Only equal limits are refused, because graff_point divides by their difference. lo above hi
// passes and turns the graph upside down.
bool graff_valid(int first, int end, float lo, float hi) { return end > first && lo != hi; }

tk_point graff_point(int first, int end, const float *values, int x0, int y0, int width, int height, float lo,
                     float hi, int i) {
  const int bottom = y0 + height;
  // With y0 = 50, height 100 and limits -1 and 1, the value 0.5 lands at 150 - 1.5 * 100 / 2 = 75.
  int yy = trunc_i(static_cast<float>(bottom) - (values[i] - lo) * static_cast<float>(height) / (hi - lo));
  if (yy > bottom) yy = bottom;
  if (yy < y0) yy = y0;
  const float di = static_cast<float>(static_cast<int64_t>(i) - first);
  const float de = static_cast<float>(static_cast<int64_t>(end) - first);
  // end itself would fall on the right edge, so the last value, at end - 1, stops one step short:
  // 10 values over a width of 200 end at x0 + 180.
  return tk_point{trunc_i(di * static_cast<float>(width) / de + static_cast<float>(x0)), yy};
}

int mreza_at(int count, int origin, int extent, int i) {
  return trunc_i(static_cast<float>(extent) / static_cast<float>(count) * static_cast<float>(i) +
                 static_cast<float>(origin));
}

bool logy_layout(logy_lines *l, int y0, int h, float vmin, float vmax) {
  l->n = 0;
  // A logarithm needs positive limits. The negated comparisons also refuse NaN, and an infinite
  // vmax is turned away separately.
  if (!(vmin > 0.0f) || !(vmax > vmin) || !std::isfinite(vmax)) return false;
  const float lmin = log10f(vmin);
  const int d0 = trunc_i(lmin);
  const int d1 = trunc_i(log10(static_cast<double>(vmax)));
  // Pixels per decade: 1 to 1000 over a height of 300 gives 100.
  const float p = static_cast<float>(static_cast<double>(h) / log10(static_cast<double>(vmax / vmin)));
  const float bottom = static_cast<float>(y0 + h);
  // Height of the value j * 10^k.
  auto at = [&](int j, int k) {
    return trunc_i(bottom - (log10f(static_cast<float>(j)) + (static_cast<float>(k) - lmin)) * p);
  };
  // Lines beyond logy_lines_max are dropped without a report, and the function still returns true.
  auto add = [&](int yy) {
    if (l->n < logy_lines_max) l->y[l->n++] = yy;
  };

  // Finds the first line for a vmin that lies partway into a decade. For 0.025, d0 is -1 and j0 is
  // 2; the line for 0.02 falls below the bottom and is skipped, and 0.03 is the first one kept.
  const int j0 = trunc_i(powf(10.0f, lmin - static_cast<float>(d0) + 1.0f));
  for (int j = j0; j <= 10; ++j) {
    const int yy = at(j, d0 - 1);
    if (yy <= y0 + h) add(yy);
  }
  // j starts at 2 because 10 in one decade is the same height as 1 in the next, which would
  // otherwise be added twice.
  for (int k = d0; k < d1; ++k)
    for (int j = 2; j <= 10; ++j) add(at(j, k));
  // vmax's leading factor in the last decade: 250 gives 2.5, so j takes 2 and 3. The test against
  // y0 then drops the line for 300, which lies above the top.
  const float m1 = powf(10.0f, log10f(vmax) - static_cast<float>(d1));
  for (int j = 2; static_cast<float>(j) <= 1.0f + m1; ++j) {
    const int yy = at(j, d1);
    if (yy >= y0) add(yy);
  }
  return true;
}

// n divides the axis and must be at least 1. A modulus of 0 is valid and means that values do not
// wrap.
bool skala_valid(int n, float modulus) { return n >= 1 && !(modulus < 0.0f); }

// With va = 0, vb = 720, n = 4 and a modulus of 360, label 3 is 540 and becomes 180, and label 4
// becomes 0 because a value equal to the modulus wraps too. Negative values are left as they are.
float skala_value(int n, float va, float vb, float modulus, int i) {
  float v = (vb - va) * static_cast<float>(i) / static_cast<float>(n) + va;
  if (modulus != 0.0f) {
    // Wrapping by subtraction, as the labels of an angle axis expect, with
    // the rounding of every step; a value so far above the modulus that this
    // would take very long, or would never end (v - modulus rounds back to
    // v), gets its remainder instead.
    for (int k = 0; k < (1 << 20) && v >= modulus; ++k) {
      const float w = v - modulus;
      if (!(w < v)) break;
      v = w;
    }
    if (v >= modulus) v = fmodf(v, modulus);
  }
  return v;
}

void skala_label(tk_label *l, int xa, int xb, int y, int n, const char *format, float va, float vb,
                 float modulus, int i) {
  const float v = skala_value(n, va, vb, modulus, i);
  // The product is formed in 64 bits before the division: from 20 to 532 in 8 parts, label 3 lies
  // at 20 + 512 * 3 / 8 = 212.
  const int64_t xx = xa + (static_cast<int64_t>(xb) - xa) * i / n;
  // format must take exactly one double. A failed conversion leaves an empty label, and a text too
  // long for the buffer is cut, which is why the length is measured from the stored text.
  if (snprintf(l->text, sizeof l->text, format, static_cast<double>(v)) < 0) l->text[0] = '\0';
  l->len = static_cast<int>(strlen(l->text));
  // Centres the label at 6 pixels a character: five characters start 15 pixels left of the mark.
  l->x = static_cast<int>(xx) - 3 * l->len;
  l->y = y + 14;
}
