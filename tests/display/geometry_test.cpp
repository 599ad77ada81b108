// SPDX-License-Identifier: MIT
// Panel, label and toolkit coordinates and the palette conversion, checked
// without an X server.
#include <array>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/virazodi.h"
#include "display/display.h"
#include "display/geometry.h"
#include "support/xvfb.h"

namespace {

// The running system's panel: 512 bins, 410 x 260, -120 ... 0 dB.
struct Panel : ::testing::Test {
  // One value in dB per bin, in the transform's own order: bin 0 is the middle frequency, and bins
  // from 256 up are the negative ones. It starts at all zeros, so a test that skips filling it
  // gets a trace along the top edge.
  std::array<float, 512> spectrum{};
  panel_geom g{};
  char msg[panel_msg_max] = "";

  // Lays the panel out with the running system's values unless a test overrides them. It returns 0
  // on success or -1 with the reason in msg, which is why the asserts print msg.
  int layout(int x, int y, int centre = 0, int span = 512, int64_t n = 512, int w = 410, int h = 260,
             float lo = -120.0f, float hi = 0.0f) {
    return panel_layout(&g, msg, sizeof msg, spectrum.data(), n, x, y, w, h, lo, hi, centre, span);
  }
};

TEST_F(Panel, RunningSystemGridAtTheFourCorners) {
  const int rows[11] = {21, 43, 65, 86, 108, 130, 151, 173, 195, 216, 238};
  const int cols[9] = {41, 82, 123, 164, 205, 246, 287, 328, 369};
  for (auto [x, y] : {std::pair{50, 30}, {500, 30}, {50, 350}, {500, 350}}) {
    SCOPED_TRACE(testing::Message() << "panel " << x << "," << y);
    ASSERT_EQ(layout(x, y), 0) << msg;
    // 11 horizontal lines come first, then 9 vertical ones from index 11 on. The panel's edges are
    // not among them, because the frame supplies those.
    ASSERT_EQ(g.nseg, 20);
    for (int i = 0; i < 11; ++i) {
      const XSegment &s = g.seg[i];
      EXPECT_EQ(s.x1, x);
      EXPECT_EQ(s.x2, x + 410);
      EXPECT_EQ(s.y1, y + rows[i]) << "line " << i;
      EXPECT_EQ(s.y2, y + rows[i]);
    }
    for (int i = 0; i < 9; ++i) {
      const XSegment &s = g.seg[11 + i];
      EXPECT_EQ(s.x1, x + cols[i]) << "line " << i;
      EXPECT_EQ(s.x2, x + cols[i]);
      EXPECT_EQ(s.y1, y);
      EXPECT_EQ(s.y2, y + 260);
    }
    // Five points for four corners: the first is repeated so that a connected line closes the
    // rectangle.
    const XPoint frame[5] = {{short(x), short(y)},
                             {short(x + 410), short(y)},
                             {short(x + 410), short(y + 260)},
                             {short(x), short(y + 260)},
                             {short(x), short(y)}};
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(g.frame[i].x, frame[i].x);
      EXPECT_EQ(g.frame[i].y, frame[i].y);
    }
  }
}

// Bin k carries the level -k / 5 dB, so each trace point tells which bin it shows.
float level_of_bin(int k) { return -static_cast<float>(k) / 5.0f; }
// Expected pixel row for a bin, with the panel's top at y. The sum is done in float and truncated
// only at the end. With y = 30, bin 256 has -51.2 dB, so 290 - 260 x 68.8 / 120 = 140.93 gives row
// 140.
int height_of_bin(int y, int k) {
  return trunc_i(static_cast<float>(y + 260) - 260.0f * ((level_of_bin(k) + 120.0f) / 120.0f));
}

TEST_F(Panel, RunningSystemTraceShowsNegativeFrequenciesLeftOfBinZero) {
  for (int k = 0; k < 512; ++k) spectrum[k] = level_of_bin(k);
  ASSERT_EQ(layout(50, 30), 0) << msg;
  // An even span of 512 gives 513 points, because both ends are drawn. Bin 256 therefore appears
  // twice, as the first point and as the last.
  ASSERT_EQ(g.npts, 513);
  // Display index i shows bin i + 256 below the middle and i - 256 from it on.
  struct Case {
    // The x of a point is 410 x i / 512 truncated, plus the left edge. Points 256 and 257 lie at
    // 205 and 205.8, so they share column 255.
    int point, x, bin;
  } cases[] = {{0, 50, 256},  {1, 50, 257},    {255, 254, 511}, {256, 255, 0},
               {257, 255, 1}, {511, 459, 255}, {512, 460, 256}};
  for (auto c : cases) {
    SCOPED_TRACE(testing::Message() << "point " << c.point);
    EXPECT_EQ(g.pts[c.point].x, c.x);
    EXPECT_EQ(g.pts[c.point].y, height_of_bin(30, c.bin));
  }
  // The middle point, bin 0 (0 dB), lies at x + 205 on the top edge.
  EXPECT_EQ(g.pts[256].x, 50 + 205);
  EXPECT_EQ(g.pts[256].y, 30);
  // Equal neighbours are allowed, since 512 steps on 410 pixels must share some columns. Only a
  // step backwards would be wrong.
  for (int i = 1; i < 513; ++i) EXPECT_GE(g.pts[i].x, g.pts[i - 1].x);
}

TEST_F(Panel, TraceIsClampedToTheTopAndBottomEdges) {
  // -60 dB is the middle of the range, so every bin not changed below lies 130 pixels under the
  // top edge. Point 100, checked last, stands for these.
  spectrum.fill(-60.0f);
  spectrum[256] = 25.0f;   // first and last point
  spectrum[1] = -500.0f;   // point 257
  spectrum[2] = -120.0f;   // exactly min_dB: bottom edge
  spectrum[3] = 0.0f;      // exactly max_dB: top edge
  spectrum[4] = INFINITY;  // above everything
  spectrum[5] = -INFINITY;
  ASSERT_EQ(layout(500, 350), 0) << msg;
  EXPECT_EQ(g.pts[0].y, 350);
  EXPECT_EQ(g.pts[512].y, 350);
  EXPECT_EQ(g.pts[257].y, 350 + 260);
  EXPECT_EQ(g.pts[258].y, 350 + 260);
  EXPECT_EQ(g.pts[259].y, 350);
  EXPECT_EQ(g.pts[260].y, 350);
  EXPECT_EQ(g.pts[261].y, 350 + 260);
  EXPECT_EQ(g.pts[100].y, 350 + 130);
}

TEST_F(Panel, HalfSpanAtTheHighEndRunsFromBinZeroToBin256) {
  for (int k = 0; k < 512; ++k) spectrum[k] = level_of_bin(k);
  // The centre is counted in bins from the middle, so 128 with a span of 256 covers display
  // indices 256 to 512. These are bins 0 to 255 and then bin 256 once more at the right edge.
  ASSERT_EQ(layout(50, 30, 128, 256), 0) << msg;
  ASSERT_EQ(g.npts, 257);
  EXPECT_EQ(g.pts[0].x, 50);
  EXPECT_EQ(g.pts[0].y, height_of_bin(30, 0));
  EXPECT_EQ(g.pts[255].y, height_of_bin(30, 255));
  EXPECT_EQ(g.pts[256].x, 460);
  EXPECT_EQ(g.pts[256].y, height_of_bin(30, 256));
}

TEST_F(Panel, RangeTestsPrintTheirMessageAndLayNothingOut) {
  // The order of the tests shows in the messages. Centre 256 with span 512 also passes the high
  // end, yet the complaint is about the centre. INT_MIN is there because its absolute value does
  // not fit an int.
  struct Case {
    int centre, span;
    int64_t n;
    const char *message;
  } cases[] = {
      {0, 513, 512, "Span too big (513 > 512)\n"},
      {256, 512, 512, "Center frequency out of range (256, max +-255\n"},
      {-256, 512, 512, "Center frequency out of range (-256, max +-255\n"},
      {INT_MIN, 2, 512, "Center frequency out of range (-2147483648, max +-255\n"},
      {1, 512, 512, "High end (cf+span/2) out of range!\n"},
      {-1, 512, 512, "Low end (cf-span/2) out of range!\n"},
      {-129, 256, 512, "Low end (cf-span/2) out of range!\n"},
      {129, 256, 512, "High end (cf+span/2) out of range!\n"},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.message);
    // Stale counts are planted before each call, so the zeros checked below prove that a refused
    // layout clears them and a caller drawing by count draws nothing.
    g.nseg = g.npts = 99;
    EXPECT_EQ(layout(50, 30, c.centre, c.span, c.n), -1);
    EXPECT_STREQ(msg, c.message);
    EXPECT_EQ(g.nseg, 0);
    EXPECT_EQ(g.npts, 0);
  }
  // The limits themselves are allowed: 128 + 128, -128 - 128 and 255 + 1 all reach exactly 256
  // bins from the middle, while 129 + 128 above is one too many.
  EXPECT_EQ(layout(50, 30, 128, 256), 0);
  EXPECT_EQ(layout(50, 30, -128, 256), 0);
  EXPECT_EQ(layout(50, 30, 255, 2), 0);
}

TEST_F(Panel, CallsBeyondTheListsOrWithoutAreaAreRefused) {
  // Large enough for the oversized spans. With only 512 bins the "Span too big" test would answer
  // first and the limit of the point list would not be reached.
  std::vector<float> big(70000, -60.0f);
  // The NAN row matters because comparisons with NaN are false: a test written as "max <= min"
  // would let it through, so the range has to be accepted only when max > min holds.
  struct Case {
    int64_t n;
    int w, h, span;
    float lo, hi;
    const char *message;
  } cases[] = {
      {512, 0, 260, 512, -120, 0, "Panel not drawn: size 0 x 260, width and height must be positive\n"},
      {512, 410, -1, 512, -120, 0, "Panel not drawn: size 410 x -1, width and height must be positive\n"},
      {512, 410, 260, 512, 0, 0, "Panel not drawn: max_dB (0) must be above min_dB (0)\n"},
      {512, 410, 260, 512, 0, -120, "Panel not drawn: max_dB (-120) must be above min_dB (0)\n"},
      {512, 410, 260, 512, NAN, 0, "Panel not drawn: max_dB (0) must be above min_dB (nan)\n"},
      {512, 410, 260, 0, -120, 0, "Panel not drawn: span of 0 bins, from 1 to 32769 possible\n"},
      {70000, 410, 260, 32770, -120, 0, "Panel not drawn: span of 32770 bins, from 1 to 32769 possible\n"},
      // About one line per 10 dB: 1100 dB would need more than 100.
      {512, 410, 260, 512, -1100, 0, "Panel not drawn: its grid needs more than 100 lines (-1100 to 0 dB)\n"},
      // No progress at all: 10 dB of a range this wide rounds to 0 pixels.
      {512, 410, 260, 512, -INFINITY, 0,
       "Panel not drawn: its grid needs more than 100 lines (-inf to 0 dB)\n"},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(panel_layout(&g, msg, sizeof msg, big.data(), c.n, 50, 30, c.w, c.h, c.lo, c.hi, 0, c.span),
              -1);
    EXPECT_STREQ(msg, c.message);
  }
  // The largest span the list holds, and a range still within the segment list.
  EXPECT_EQ(panel_layout(&g, msg, sizeof msg, big.data(), 70000, 0, 0, 1000, 600, -120, 0, 0, 32768), 0)
      << msg;
  // An even span needs one point more than its bins and an odd span needs just its bins, so 32768
  // and 32769 both fill the list with 32769 points, while 32770 would need 32771.
  EXPECT_EQ(g.npts, 32769);
  // 900 dB gives about 89 inner horizontal lines, and the 9 vertical ones bring that to about 98,
  // just under the limit of 100.
  EXPECT_EQ(panel_layout(&g, msg, sizeof msg, big.data(), 512, 0, 0, 410, 260, -900, 0, 0, 512), 0) << msg;
  EXPECT_LE(g.nseg, panel_segments_max);
}

TEST_F(Panel, OddSpanLaysOutOnlyThePointsItComputes) {
  for (int k = 0; k < 512; ++k) spectrum[k] = level_of_bin(k);
  // span 101: display indices 206 ... 306, that is 101 points, not 102.
  ASSERT_EQ(layout(50, 30, 0, 101), 0) << msg;
  // Half of 101 is 50 after integer division, so the points run 50 to each side of the middle.
  // Index 206 shows bin 206 + 256 = 462 and index 306 shows bin 306 - 256 = 50.
  ASSERT_EQ(g.npts, 101);
  EXPECT_EQ(g.pts[0].y, height_of_bin(30, 462));
  EXPECT_EQ(g.pts[100].y, height_of_bin(30, 50));
  // The smallest span: half of it is 0, which leaves one point at the left edge.
  ASSERT_EQ(layout(50, 30, 0, 1), 0) << msg;
  EXPECT_EQ(g.npts, 1);
  EXPECT_EQ(g.pts[0].x, 50);
}

TEST(DbScale, RunningSystemLabels) {
  db_labels d;
  char msg[panel_msg_max];
  ASSERT_EQ(db_layout(&d, msg, sizeof msg, 50, 30, 260, -120.0f, 0.0f), 0);
  // Each baseline is 5 pixels below the height of its value, truncated after the sum: -110 dB is
  // at 265 - 21.67 = 243.33, so 243.
  const int baselines[13] = {265, 243, 221, 200, 178, 156, 135, 113, 91, 70, 48, 26, 5};
  ASSERT_EQ(d.n, 13);
  for (int i = 0; i < 13; ++i) {
    char want[8];
    snprintf(want, sizeof want, "%d", -120 + 10 * i);
    // Labels are padded to three characters. From -120 to -10 the numbers fill that width by
    // themselves, so the padding shows only at 0.
    if (i == 12) strcpy(want, "  0");
    EXPECT_STREQ(d.label[i].text, want);
    EXPECT_EQ(d.label[i].len, static_cast<int>(strlen(want)));
    EXPECT_EQ(d.label[i].x, 50 - 28);
    EXPECT_EQ(d.label[i].y, 30 + baselines[i]) << want;
  }
}

TEST(DbScale, EmptyOrEndlessRangesAreRefused) {
  db_labels d;
  char msg[panel_msg_max];
  EXPECT_EQ(db_layout(&d, msg, sizeof msg, 50, 30, 260, 0.0f, 0.0f), -1);
  EXPECT_STREQ(msg, "dB scale not drawn: max_dB (0) must be above min_dB (0)\n");
  EXPECT_EQ(db_layout(&d, msg, sizeof msg, 50, 30, 260, -1e30f, 0.0f), -1);  // v + 10 == v
  EXPECT_STREQ(msg, "dB scale not drawn: more than 128 labels (-1e+30 to 0 dB)\n");
  // The refusal also leaves an empty list, not the labels counted before the limit was hit.
  EXPECT_EQ(d.n, 0);
  // Labels start at min_dB and go up by 10, so the next one would be +5, above the range. The top
  // value gets a label only when the range is a multiple of 10.
  EXPECT_EQ(db_layout(&d, msg, sizeof msg, 50, 30, 260, -5.0f, 0.0f), 0);
  ASSERT_EQ(d.n, 1);
  EXPECT_STREQ(d.label[0].text, " -5");
}

TEST(FrequencyLabels, TextsAndPositions) {
  frek_geom f;
  frek_layout(&f, 10e6);
  // Corners of the four panels, which frek_layout knows by itself since it gets only the
  // frequency. Texts 0 to 3 are the centre frequencies, 4 to 7 the left ends and 8 to 11 the right
  // ends, each group in this panel order.
  const int px[4] = {50, 500, 50, 500}, py[4] = {30, 30, 350, 350};
  for (int p = 0; p < 4; ++p) {
    SCOPED_TRACE(p);
    EXPECT_EQ(f.fill[p].x, px[p] + 170);
    EXPECT_EQ(f.fill[p].y, py[p] + 275);
    EXPECT_EQ(f.fill[p].width, 100);
    // The 10 pixel high rectangle starts at py + 275, so its lower edge falls on the text's
    // baseline at py + 285.
    EXPECT_EQ(f.fill[p].height, 10);
    EXPECT_STREQ(f.text[p].text, " 10.0000 MHz");
    EXPECT_EQ(f.text[p].len, 12);
    EXPECT_EQ(f.text[p].x, p % 2 ? 668 : 218);
    EXPECT_EQ(f.text[p].y, py[p] + 285);
    EXPECT_STREQ(f.text[4 + p].text, "-500k");
    EXPECT_EQ(f.text[4 + p].len, 5);
    EXPECT_EQ(f.text[4 + p].x, px[p] - 10);
    EXPECT_EQ(f.text[4 + p].y, py[p] + 285);
    EXPECT_STREQ(f.text[8 + p].text, "+500k");
    EXPECT_EQ(f.text[8 + p].x, px[p] + 390);
    EXPECT_EQ(f.text[8 + p].y, py[p] + 285);
  }
  EXPECT_EQ(f.text[2].y, 635);
  frek_layout(&f, 5e6);
  EXPECT_STREQ(f.text[0].text, "  5.0000 MHz");
  EXPECT_EQ(f.text[0].x, 218);
  // The text must stay 12 characters long over the whole tuning range, because its position is
  // fixed: a number of another length would shift the digits and the unit.
  for (double hz = 0; hz <= 32e6; hz += 10e3) {
    frek_layout(&f, hz);
    ASSERT_EQ(f.text[0].len, 12) << hz;
  }
  frek_layout(&f, 31.99e6);
  EXPECT_STREQ(f.text[1].text, " 31.9900 MHz");
  // The same frequency again, into a fresh layout: the text is all there.
  frek_geom g{};
  frek_layout(&g, 31.99e6);
  EXPECT_STREQ(g.text[3].text, " 31.9900 MHz");
  EXPECT_EQ(g.text[3].len, 12);
  EXPECT_EQ(g.text[3].x, 668);
}

TEST(Toolkit, Marker) {
  tk_line l[4];
  // Centre (100, 100), arms reaching 5 pixels out and a gap of 2 around the centre. The order is
  // left, right, up, down.
  marker_layout(l, 100, 100, 5, 2);
  const tk_line want[4] = {
      {95, 100, 98, 100}, {102, 100, 105, 100}, {100, 95, 100, 98}, {100, 102, 100, 105}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(l[i].x1, want[i].x1);
    EXPECT_EQ(l[i].y1, want[i].y1);
    EXPECT_EQ(l[i].x2, want[i].x2);
    EXPECT_EQ(l[i].y2, want[i].y2);
  }
}

// Compares as many lines as the list holds, so got must point to at least that many. Both ends are
// compared in order: the same line drawn the other way round fails.
void expect_lines(const tk_line *got, std::initializer_list<tk_line> want) {
  int i = 0;
  for (const tk_line &w : want) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].x1, w.x1);
    EXPECT_EQ(got[i].y1, w.y1);
    EXPECT_EQ(got[i].x2, w.x2);
    EXPECT_EQ(got[i].y2, w.y2);
    ++i;
  }
}

TEST(Toolkit, ArrowPointsAlongItsAngle) {
  tk_line l[3];
  // The arrow is centred on its point, 15 pixels to each side for a length of 30. The two head
  // strokes start at the tip and end 10 pixels back and 3 to the side.
  puscica_layout(l, 100, 100, 0.0f, 30.0f);
  expect_lines(l, {{85, 100, 115, 100}, {115, 100, 105, 97}, {115, 100, 105, 103}});
  // A quarter turn points towards larger y, which is down the screen, so angles grow clockwise as
  // seen.
  puscica_layout(l, 100, 100, 1.5707963267948966f, 30.0f);
  expect_lines(l, {{100, 85, 100, 115}, {100, 115, 103, 105}, {100, 115, 97, 105}});
}

TEST(Toolkit, StarTipsAndNotches) {
  // Offsets are truncated before the centre is added: the second tip is 47.55 to the left, which
  // becomes 47 and gives x = 53, where truncating the sum would give 52. The notches lie at radius
  // 50 x 0.4 = 20.
  const tk_point tips[5] = {{100, 50}, {53, 85}, {71, 140}, {129, 140}, {147, 85}};
  const tk_point notches[5] = {{111, 84}, {89, 84}, {81, 106}, {100, 120}, {119, 106}};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    star_tip t = zvezda_tip(100, 100, 5, 50.0f, 0.4f, i);
    EXPECT_EQ(t.tip.x, tips[i].x);
    EXPECT_EQ(t.tip.y, tips[i].y);
    EXPECT_EQ(t.before.x, notches[i].x);
    EXPECT_EQ(t.before.y, notches[i].y);
    EXPECT_EQ(t.after.x, notches[(i + 1) % 5].x);  // the outline closes
    EXPECT_EQ(t.after.y, notches[(i + 1) % 5].y);
  }
}

TEST(Toolkit, IntegerGraph) {
  grafi_frame f;
  // The box is fixed at 512 x 256 pixels from (20, 20). The cross always halves it, while the zero
  // line follows the values and meets the cross here only because the range is symmetric.
  grafi_frame_layout(&f, -100, 100);
  expect_lines(f.box, {{20, 20, 532, 20}, {532, 20, 532, 276}, {532, 276, 20, 276}, {20, 276, 20, 20}});
  expect_lines(f.cross, {{276, 20, 276, 276}, {20, 148, 532, 148}});
  EXPECT_TRUE(f.has_zero);
  expect_lines(&f.zero, {{20, 148, 532, 148}});
  // Zero exactly on the lower limit gets no line of its own, as it would fall on the edge of the
  // box.
  grafi_frame_layout(&f, 0, 100);
  EXPECT_FALSE(f.has_zero);
  grafi_frame_layout(&f, -50, 150);
  EXPECT_TRUE(f.has_zero);
  // Zero is 50 of 200 above the minimum, so 256 x 50 / 200 = 64 pixels over the bottom edge at
  // 276.
  EXPECT_EQ(f.zero.y1, 212);
  grafi_frame_layout(&f, INT_MIN, INT_MAX);  // the 32-bit product would overflow
  EXPECT_TRUE(f.has_zero);
  EXPECT_EQ(f.zero.y1, 148);

  std::vector<int32_t> v(512);
  // A ramp whose value minus the minimum equals its index, so each step in x raises the curve by
  // half a pixel: index 255 gives 276 - 127.5 = 148.5, row 148.
  for (int i = 0; i < 512; ++i) v[i] = i - 256;
  for (int i : {0, 1, 255, 511}) {
    tk_point p = grafi_point(0, 512, -256, 256, v.data(), i);
    EXPECT_EQ(p.x, 20 + i);
    EXPECT_EQ(p.y, trunc_i(276.0f - static_cast<float>(i) * 256.0f / 512.0f));
  }
  // The last point stops one pixel short of the right edge at 532, since 512 values divide the
  // width into 512 steps.
  EXPECT_EQ(grafi_point(0, 512, -256, 256, v.data(), 511).x, 531);
  v[7] = 1000;  // outside the box: not clipped
  EXPECT_EQ(grafi_point(0, 512, -256, 256, v.data(), 7).y, 276 - 628);
  // The index is taken relative to the first one: (15 - 10) of 10 steps over 512 pixels is 256.
  EXPECT_EQ(grafi_point(10, 20, -256, 256, v.data(), 15).x, 20 + 256);
  EXPECT_FALSE(grafi_valid(5, 5, 0, 1));
  EXPECT_FALSE(grafi_valid(0, 5, 3, 3));
  // Only equal limits are refused, because they would divide by zero. A range given upside down is
  // accepted.
  EXPECT_TRUE(grafi_valid(0, 1, 3, -3));
}

TEST(Toolkit, FloatGraphClampsToItsBox) {
  // On the 100 pixel box from (10, 10), 0.5 lands in the middle at 60. The huge values check that
  // clamping happens before the height becomes an integer, which could not hold them.
  const float v[5] = {0.5f, 2.0f, -1.0f, 1e30f, -1e30f};
  struct Case {
    int i, x, y;
  } cases[] = {{0, 10, 60}, {1, 30, 10}, {2, 50, 110}, {3, 70, 10}, {4, 90, 110}};
  for (auto c : cases) {
    tk_point p = graff_point(0, 5, v, 10, 10, 100, 100, 0.0f, 1.0f, c.i);
    EXPECT_EQ(p.x, c.x) << c.i;
    EXPECT_EQ(p.y, c.y) << c.i;
  }
  EXPECT_FALSE(graff_valid(3, 2, 0.0f, 1.0f));
  EXPECT_FALSE(graff_valid(0, 2, 1.0f, 1.0f));
}

TEST(Toolkit, LinearGrid) {
  std::vector<int> xs, ys;
  // n cells have n + 1 lines, so the index runs up to and including n.
  for (int i = 0; i <= 4; ++i) xs.push_back(mreza_at(4, 0, 100, i));
  for (int i = 0; i <= 2; ++i) ys.push_back(mreza_at(2, 0, 50, i));
  EXPECT_EQ(xs, (std::vector<int>{0, 25, 50, 75, 100}));
  EXPECT_EQ(ys, (std::vector<int>{0, 25, 50}));
}

std::vector<int> logy(float vmin, float vmax, int y0 = 30, int h = 200) {
  logy_lines l;
  if (!logy_layout(&l, y0, h, vmin, vmax)) return {};
  return std::vector<int>(l.y, l.y + l.n);
}

// Height of value v on the (50, 30, 400, 200) box, as the lines place it.
TEST(Toolkit, LogGridFromAQuarterHundredthTo45) {
  std::vector<int> xs;
  for (int i = 0; i <= 4; ++i) xs.push_back(mreza_at(4, 50, 400, i));
  EXPECT_EQ(xs, (std::vector<int>{50, 150, 250, 350, 450}));
  std::vector<int> y = logy(0.025f, 45.0f);
  // The count is 8 + 9 + 9 + 3. The range spans log10(45 / 0.025) = 3.255 decades over 200 pixels,
  // so 0.2 lies log10(8) = 0.903 decades up, at 230 - 55.5 = 174.5, row 174.
  ASSERT_EQ(y.size(), 29u);  // 0.03 ... 0.1, 0.2 ... 1, 2 ... 10, 20, 30, 40
  EXPECT_EQ(y[0], 225);      // 0.03
  EXPECT_EQ(y[8], 174);      // 0.2
  EXPECT_EQ(y[26], 51);      // 20
  EXPECT_EQ(y[28], 33);      // 40
  for (int yy : y) {
    EXPECT_LE(yy, 230);
    EXPECT_GE(yy, 30);
  }
  // Strictly falling rows mean that the lines come in order of value and that the lower partial
  // decade, the whole ones and the upper one join without repeating a line.
  for (size_t i = 1; i < y.size(); ++i) EXPECT_LT(y[i], y[i - 1]);
}

TEST(Toolkit, LogGridPartialDecades) {
  // 1 ... 1000: the bottom line from the lower partial decade, 2 ... 1000 from
  // three whole decades, nothing above.
  std::vector<int> y = logy(1.0f, 1000.0f);
  ASSERT_EQ(y.size(), 28u);
  EXPECT_EQ(y.front(), 230);
  EXPECT_EQ(y.back(), 30);
  // 35 ... 1000: no lower partial decade (j0 = 35); the whole decades still
  // start at 20 and 30, below the bottom edge.
  y = logy(35.0f, 1000.0f);
  ASSERT_EQ(y.size(), 18u);
  // The layout does not clip, so a caller can receive rows outside the box. Here 20 lies about 33
  // pixels below the bottom edge.
  EXPECT_GT(y[0], 230);  // 20
  EXPECT_GT(y[1], 230);  // 30
  EXPECT_LE(y[2], 230);  // 40
  EXPECT_EQ(y.back(), 30);
}

TEST(Toolkit, LogGridRefusesRangesOutsideItsDomain) {
  EXPECT_TRUE(logy(0.0f, 10.0f).empty());
  EXPECT_TRUE(logy(-1.0f, 10.0f).empty());
  EXPECT_TRUE(logy(10.0f, 10.0f).empty());
  EXPECT_TRUE(logy(10.0f, 1.0f).empty());
  EXPECT_TRUE(logy(1.0f, INFINITY).empty());
  EXPECT_TRUE(logy(NAN, 1.0f).empty());
  // The widest range a float allows stays within the list.
  std::vector<int> y = logy(1e-45f, 3e38f);
  // About 83 decades with 9 lines each make roughly 750 lines, which is what the list has to hold.
  EXPECT_GT(y.size(), 700u);
  EXPECT_LT(y.size(), static_cast<size_t>(logy_lines_max));
}

TEST(Toolkit, AxisLabelsWrapDownwardsAtTheModulus) {
  auto labels = [](float modulus) {
    std::vector<std::string> out;
    tk_label l;
    for (int i = 0; i <= 4; ++i) {
      skala_label(&l, 100, 500, 300, 4, "%.0f", 0.0f, 720.0f, modulus, i);
      // Each text is shifted left by 3 pixels per character, which centres it on its tick when
      // characters are 6 pixels wide. The ticks are (500 - 100) / 4 = 100 pixels apart.
      EXPECT_EQ(l.x, 100 + 100 * i - 3 * l.len);
      EXPECT_EQ(l.y, 314);
      out.push_back(l.text);
    }
    return out;
  };
  EXPECT_EQ(labels(360.0f), (std::vector<std::string>{"0", "180", "0", "180", "0"}));
  // A modulus of 0 turns wrapping off. It must not reach a subtraction loop, which would make no
  // progress.
  EXPECT_EQ(labels(0.0f), (std::vector<std::string>{"0", "180", "360", "540", "720"}));
  EXPECT_EQ(skala_value(1, -90.0f, -90.0f, 360.0f, 0), -90.0f);  // below zero: left alone
  EXPECT_FALSE(skala_valid(0, 0.0f));
  EXPECT_FALSE(skala_valid(4, -360.0f));
  EXPECT_TRUE(skala_valid(1, 0.0f));
}

TEST(Toolkit, AxisLabelsNeverHangOrOverflow) {
  // 1e30 - 1 rounds back to 1e30: subtraction alone would never end.
  EXPECT_LT(skala_value(1, 1e30f, 1e30f, 1.0f, 0), 1.0f);
  EXPECT_GE(skala_value(1, 1e30f, 1e30f, 1.0f, 0), 0.0f);
  // The remainder is 1000000 - 2777 x 360 = 280.
  EXPECT_EQ(skala_value(1, 1e6f, 1e6f, 360.0f, 0), fmodf(1e6f, 360.0f));
  // Far above the modulus but within reach, the value is wrapped step by
  // step, with each step's rounding, not replaced by the exact remainder.
  for (const auto &[v, m] : {std::pair{10000.0f, 0.1f}, std::pair{1e5f, 1.3f}}) {
    // The reference is computed by the same repeated float subtraction. For 10000 and 0.1 that is
    // about 100000 rounded steps, so fmodf need not give the same value and the exact comparison
    // would notice.
    float wrapped = v;
    while (wrapped >= m) wrapped -= m;
    EXPECT_EQ(skala_value(1, v, v, m, 0), wrapped) << v << " " << m;
  }
  tk_label l;
  // The format asks for 300 characters. The length must be that of the text kept, 255, and not the
  // 300 that snprintf reports, since both the position and the drawing rely on it.
  skala_label(&l, 0, 1000, 0, 1, "%0300.1f", 0.0f, 1.0f, 0.0f, 0);
  EXPECT_EQ(l.len, 255);
  EXPECT_EQ(l.x, -3 * 255);
}

TEST(Palette, RunningPaletteAtDepths24And16) {
  // The same colours in 8-8-8 and 5-6-5 bits. A component of 0.25 becomes 63.75, so 0x40, in the
  // first, and in the second 7.75, so 8, for red and blue but 15.75, so 16, for green.
  const uint32_t d24[16] = {0x000000, 0x000040, 0x000080, 0x0000BF, 0x0000FF, 0x0040FF, 0x008080, 0x00BF40,
                            0x00FF00, 0xBFFF00, 0xFFFF00, 0xFF8000, 0xFF0000, 0xFF4080, 0xFF80BF, 0xFFFFFF};
  const uint32_t d16[16] = {0x0000, 0x0008, 0x0010, 0x0017, 0x001F, 0x021F, 0x0410, 0x05E8,
                            0x07E0, 0xBFE0, 0xFFE0, 0xFC00, 0xF800, 0xFA10, 0xFC17, 0xFFFF};
  for (int i = 0; i < 16; ++i) {
    float r = -1, g = -1, b = -1;
    barva_palete(i, &r, &g, &b);
    // Starting values that are not valid results, so that an output left unwritten shows up even
    // for black.
    uint32_t p24 = 1, p16 = 1;
    int_barva(24, &p24, r, g, b);
    int_barva(16, &p16, r, g, b);
    EXPECT_EQ(p24, d24[i]) << i;
    EXPECT_EQ(p16, d16[i]) << i;
  }
}

TEST(Palette, RoundingHalvesToEvenAndComponentsAreAdded) {
  struct Case {
    int depth;
    float r, g, b;
    uint32_t pixel;
  } cases[] = {
      {24, 0.5f, 0.5f, 0.5f, 0x808080},  // siva(0.5): 127.5 -> 128
      {16, 0.5f, 0.5f, 0.5f, 0x8410},    // 15.5 -> 16, 31.5 -> 32
      {24, 0.25f, 0.75f, 0.0f, 0x40BF00},
      {16, 0.25f, 0.25f, 0.25f, 0x4208},  // 8, 16, 8
      {24, 0.0f, 0.0f, 2.0f, 0x0001FE},   // blue above 1 runs into green
      {16, 0.0f, 0.0f, 2.0f, 0x003E},
      {24, 0.0f, 1.0f, -1.0f, 0x00FE01},  // a negative component is subtracted
  };
  for (auto c : cases) {
    uint32_t p = 0xDEAD;
    int_barva(c.depth, &p, c.r, c.g, c.b);
    EXPECT_EQ(p, c.pixel) << c.depth << " " << c.r << " " << c.g << " " << c.b;
  }
  // 1.5 tells halves-to-even from halves-away-from-zero: 382.5 -> 382, 46.5 -> 46.
  uint32_t p = 0;
  int_barva(24, &p, 1.5f, 0.0f, 0.0f);
  // 382 needs more than 8 bits, so the pixel runs past bit 23. Components are neither clamped nor
  // masked, and callers have to keep them between 0 and 1.
  EXPECT_EQ(p, 382u * 65536);
  int_barva(16, &p, 1.5f, 0.0f, 0.0f);
  EXPECT_EQ(p, 46u * 2048);
}

TEST(Palette, UnknownDepthAndIndexLeaveOutputsAlone) {
  testing::internal::CaptureStdout();
  uint32_t p = 0x1234;
  int_barva(32, &p, 1.0f, 1.0f, 1.0f);
  int_barva(8, &p, 1.0f, 1.0f, 1.0f);
  float r = 7, g = 8, b = 9;
  barva_palete(16, &r, &g, &b);
  barva_palete(-1, &r, &g, &b);
  meteo_paleta16(16, &r, &g, &b);
  // The messages go through C's buffered stdout and must be flushed before the captured text is
  // read.
  fflush(stdout);
  // The text is compared exactly, down to the newlines: the depth message has one only in front,
  // the palette message one at each end.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\nunknown bit depth 32\nunknown bit depth 8"
            "\nOnly 16 colors in palette!! n=16\n\nOnly 16 colors in palette!! n=-1\n"
            "\nOnly 16 colors in palette!! n=16\n");
  EXPECT_EQ(p, 0x1234u);
  EXPECT_EQ(r, 7);
  EXPECT_EQ(g, 8);
  EXPECT_EQ(b, 9);
}

TEST(Palette, MeteoValuesAreTheNearestFloats) {
  const char *want[16][3] = {
      {"0", "0", "0"},         {"0.21", "0.43", "0.98"}, {"0.21", "0.6", "0.99"},  {"0.22", "0.76", "0.96"},
      {"0.2", "0.9", "1.0"},   {"0.19", "0.84", "0.55"}, {"0.2", "0.93", "0.17"},  {"0.55", "0.99", "0.21"},
      {"0.78", "0.99", "0.2"}, {"0.97", "0.98", "0.23"}, {"1.0", "0.8", "0.21"},   {"0.96", "0.64", "0.22"},
      {"1.0", "0.39", "0.24"}, {"0.85", "0.17", "0.18"}, {"0.68", "0.16", "0.16"}, {"0.84", "0.15", "0.79"}};
  for (int i = 0; i < 16; ++i) {
    float c[3];
    meteo_paleta16(i, &c[0], &c[1], &c[2]);
    // The expected values are kept as text and parsed straight to float, so the comparison can be
    // exact. A double literal such as 0.21 would not equal the float of the same name.
    for (int k = 0; k < 3; ++k) EXPECT_EQ(c[k], strtof(want[i][k], nullptr)) << i << "," << k;
  }
}

TEST(Truncation, TowardZeroAndDefinedEverywhere) {
  EXPECT_EQ(trunc_i(2.9), 2);
  EXPECT_EQ(trunc_i(-2.9), -2);
  // Converting a value that does not fit an int is undefined in C++, so trunc_i has to catch these
  // cases itself. It stops at the nearest limit and maps NaN to INT_MIN.
  EXPECT_EQ(trunc_i(1e20), INT_MAX);
  EXPECT_EQ(trunc_i(-1e20), INT_MIN);
  EXPECT_EQ(trunc_i(NAN), INT_MIN);
}

}  // namespace
