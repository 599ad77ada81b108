// SPDX-License-Identifier: MIT
// The phase strips' geometry computed directly: the colour steps of the
// coherence, the row of a phase, a dot in the very column where the panel
// above draws that bin's trace point and none for an incoherent bin; the
// labels over the peaks kept inside the panel; the layout of the window
// with the strips, with and without the waterfalls.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "display/geometry.h"
#include "display/relation_strip.h"

namespace {

TEST(RelationStrip, CoherenceStepsAndPhaseRows) {
  struct {
    float coherence;
    int step;
  } steps[] = {{0.0f, -1}, {0.499f, -1}, {0.5f, 0}, {0.61f, 1}, {0.75f, 2}, {0.85f, 3},
               {0.9f, 4},  {0.999f, 4},  {1.0f, 4}, {1.2f, 4},  {NAN, -1}};
  for (const auto &c : steps) EXPECT_EQ(coherence_step(c.coherence), c.step) << c.coherence;
  struct {
    float deg;
    int row;
  } rows[] = {{180.0f, 0},        {90.0f, strip_h / 4}, {0.0f, strip_h / 2}, {-90.0f, 3 * strip_h / 4},
              {-180.0f, strip_h}, {400.0f, 0},          {-400.0f, strip_h},  {NAN, strip_h / 2}};
  for (const auto &c : rows) EXPECT_EQ(strip_row(c.deg), c.row) << c.deg;
}

// A coherent bin's dot stands in the column of the panel's trace point for
// that bin and on its phase's row; a bin below 0.5 has none. Every bin
// offset is tried.
TEST(RelationStrip, DotsInThePanelsColumns) {
  const int n = 512, x = 500, y = 30 + strip_top;
  std::vector<float> db(n, -100.0f), phase(n), coherence(n, 0.2f);
  static panel_geom panel;
  static strip_geom strip;
  char msg[panel_msg_max];
  ASSERT_EQ(panel_layout(&panel, msg, sizeof msg, db.data(), n, x, 30, panel_w, panel_h, -120, 0, 0, n), 0);
  for (int offset = -n / 2; offset < n / 2; offset += 1) {
    const int bin = offset < 0 ? offset + n : offset;
    std::fill(coherence.begin(), coherence.end(), 0.2f);
    coherence[size_t(bin)] = 0.97f;
    phase[size_t(bin)] = -45.0f;
    ASSERT_TRUE(strip_layout(&strip, phase.data(), coherence.data(), n, x, y));
    for (int s = 0; s < coherence_steps - 1; s++) ASSERT_EQ(strip.count[s], 0);
    ASSERT_EQ(strip.count[coherence_steps - 1], 1) << offset;
    const XRectangle &d = strip.dot[coherence_steps - 1][0];
    EXPECT_EQ(d.x, panel.pts[offset + n / 2].x) << "offset " << offset;
    EXPECT_EQ(d.y + 2, y + strip_row(-45.0f));
    EXPECT_EQ(offset_column(x, offset, n), d.x);
  }
  EXPECT_FALSE(strip_layout(&strip, phase.data(), coherence.data(), 500, x, y)) << "not a power of two";
  EXPECT_FALSE(strip_layout(&strip, phase.data(), coherence.data(), 1024, x, y)) << "beyond the lists";
}

// A label stands over its peak, centred on its column, and never leaves the
// panel or rises into the marker's line.
TEST(RelationStrip, PeakLabelsStayInsideThePanel) {
  const int x = 50, y = 30, n = 512, width = 24;
  peak_label mid{-49, -60.0f, "30\xB0"}, high{-49, -5.0f, "30\xB0"}, left{-256, -60.0f, "300\xB0"},
      right{255, -130.0f, "5\xB0"};
  const screen_point a = peak_label_at(x, y, mid, n, width);
  EXPECT_EQ(a.x, offset_column(x, -49, n) - width / 2);
  EXPECT_EQ(a.y, y + 130 - 4);
  EXPECT_EQ(peak_label_at(x, y, high, n, width).y, y + 28);
  EXPECT_EQ(peak_label_at(x, y, left, n, width).x, x + 2);
  const screen_point r = peak_label_at(x, y, right, n, width);
  EXPECT_EQ(r.x + width, x + panel_w - 2);
  EXPECT_EQ(r.y, y + panel_h - 4) << "below the scale: on the bottom edge";
}

// Two peaks of one wide signal would put their labels over each other: the
// stronger keeps its label, the other shows none; a label clear of them
// stays.
TEST(RelationStrip, OverlappingLabelsKeepTheStrongest) {
  const peak_label labels[] = {
      {-156, -42.0f, "309\xB0"}, {-150, -41.0f, "308\xB0"}, {-49, -20.0f, "31\xB0"}, {-144, -70.0f, "2\xB0"}};
  const int width[] = {24, 24, 18, 12};
  screen_point at[4];
  bool shown[4];
  peak_labels_layout(labels, 4, 512, 50, 30, width, at, shown);
  EXPECT_FALSE(shown[0]);
  EXPECT_TRUE(shown[1]);
  EXPECT_TRUE(shown[2]);
  EXPECT_TRUE(shown[3]) << "lower down, clear of the others";
  for (int i : {1, 2, 3}) {
    const screen_point want = peak_label_at(50, 30, labels[i], 512, width[i]);
    EXPECT_EQ(at[i].x, want.x);
    EXPECT_EQ(at[i].y, want.y);
  }
}

// -R alone: each row's band is the strip's, 1000 x 846; with -W the
// waterfalls shorten under the strips and the window stays that of -W
// alone, 1000 x 976 (a 1280 x 1024 screen holds it).
TEST(RelationStrip, WindowLayout) {
  struct {
    bool waterfall, strips;
    int band, strip, rows, height;
  } cases[] = {{false, false, 0, 0, waterfall_rows, 690},
               {true, false, waterfall_band, 0, waterfall_rows, 976},
               {false, true, strip_band, strip_band, waterfall_rows, 846},
               {true, true, waterfall_band, strip_band, waterfall_rows_beside_strips, 976}};
  for (const auto &c : cases) {
    set_layout(c.waterfall, c.strips);
    EXPECT_EQ(layout_band, c.band);
    EXPECT_EQ(layout_strip_band, c.strip);
    EXPECT_EQ(layout_waterfall_rows, c.rows);
    EXPECT_EQ(690 + status_shift(), c.height);
    // The strips and the waterfalls under them end before the next row's panel.
    const int bottom =
        panel_corner(0).y + strip_top + layout_strip_band + (c.waterfall ? layout_waterfall_rows : 0);
    EXPECT_LT(bottom + 20, panel_corner(2).y);
  }
  set_layout(false, false);
}

}  // namespace
