// SPDX-License-Identifier: MIT
// The bench views' drawing: the waterfall's colour map, rows and scrolling
// computed directly, then a panel with the views drawn on a private Xvfb and
// read back: without views the plain panel's pixels, the waterfall's rows the
// colour map of the traces drawn, newest on top (through MIT-SHM and without
// it), the held trace under the spectrum, the marker's texts.
#include "support/xvfb.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "display/display.h"
#include "display/geometry.h"
#include "display/view_panel.h"
#include "display/waterfall.h"

namespace {

// ---- pure ----------------------------------------------------------------------

// The documented map: its stops exactly, straight lines between them, its end
// colours beyond them.
TEST(WaterfallColours, TheDocumentedMap) {
  struct Case {
    float db, r, g, b;
  } cases[] = {
      {-120, 0, 0, 0}, {-100, 0, 0, 0.5f}, {-80, 0, 0, 1},      {-60, 0, 1, 1},       {-40, 1, 1, 0},
      {-20, 1, 0, 0},  {0, 1, 1, 1},       {-110, 0, 0, 0.25f}, {-50, 0.5f, 1, 0.5f}, {-10, 1, 0.5f, 0.5f},
      {-300, 0, 0, 0}, {5, 1, 1, 1},       {NAN, 0, 0, 0},
  };
  for (const Case &c : cases) {
    float r = -1, g = -1, b = -1;
    waterfall_colour(c.db, &r, &g, &b);
    EXPECT_FLOAT_EQ(r, c.r) << c.db;
    EXPECT_FLOAT_EQ(g, c.g) << c.db;
    EXPECT_FLOAT_EQ(b, c.b) << c.db;
  }
}

// At depth 24 every trace row has its own colour, so a row of the waterfall
// tells the level to the pixel: the top row white, the bottom one black.
TEST(WaterfallColours, EveryTraceRowItsOwnColourAtDepth24) {
  uint32_t table[panel_h + 1];
  waterfall_palette(24, table);
  EXPECT_EQ(table[0], 0xFFFFFFu);
  EXPECT_EQ(table[panel_h], 0x000000u);
  EXPECT_FLOAT_EQ(waterfall_row_db(0, panel_h), 0.0f);
  EXPECT_FLOAT_EQ(waterfall_row_db(panel_h, panel_h), -120.0f);
  std::set<uint32_t> distinct(table, table + panel_h + 1);
  EXPECT_EQ(distinct.size(), size_t(panel_h + 1));
}

// A spectrum with a few features over a slope.
std::vector<float> test_spectrum(int seed) {
  std::vector<float> db(512);
  for (int k = 0; k < 512; k++) db[size_t(k)] = -100.0f + float((k * 7 + seed * 13) % 23) + 0.01f * float(k);
  db[size_t(40 + seed)] = -20.0f;
  db[size_t(300 - seed)] = -55.5f;
  db[0] = 10.0f;      // above the top
  db[256] = -200.0f;  // below the bottom
  return db;
}

// The row of a trace: in each column the highest of the trace points that
// fall in it, taken from the points panel_layout computes.
TEST(WaterfallRows, EachColumnTheHighestTracePointInIt) {
  static panel_geom g;
  char msg[panel_msg_max];
  const std::vector<float> db = test_spectrum(1);
  ASSERT_EQ(panel_layout(&g, msg, sizeof msg, db.data(), 512, 50, 30, panel_w, panel_h, -120, 0, 0, 512), 0);
  uint16_t rows[waterfall_w];
  waterfall_line(g, 50, 30, rows);
  std::vector<int> want(waterfall_w, 1 << 20);
  for (int i = 0; i < g.npts; i++)
    want[size_t(g.pts[i].x - 50)] = std::min(want[size_t(g.pts[i].x - 50)], g.pts[i].y - 30);
  for (int c = 0; c < waterfall_w; c++) {
    ASSERT_LT(want[size_t(c)], 1 << 20) << "the running panel's trace has a point in every column: " << c;
    EXPECT_EQ(rows[c], want[size_t(c)]) << c;
  }
  // Display index 256 (bin 0, above the top) is column 205, drawn on the top edge.
  EXPECT_EQ(rows[205], 0);
}

// Pushing a row moves every row down by one and writes the new one on top, in
// either pixel size and byte order of an XImage.
TEST(WaterfallRows, PushScrollsDownByOne) {
  for (int bpp : {16, 32})
    for (bool msb : {false, true}) {
      SCOPED_TRACE(std::to_string(bpp) + (msb ? " MSB" : " LSB"));
      const int w = 5, rows = 4, bpl = w * bpp / 8 + 2;  // rows padded, as XImages may be
      std::vector<uint8_t> data(size_t(bpl * rows), 0);
      waterfall_image im{data.data(), w, rows, bpl, bpp, msb};
      for (uint32_t r = 1; r <= 6; r++) {
        uint32_t px[w];
        for (int x = 0; x < w; x++) px[x] = (r << 8 | uint32_t(x)) & (bpp == 16 ? 0xFFFF : 0xFFFFFF);
        waterfall_push(im, px);
      }
      for (int y = 0; y < rows; y++)
        for (int x = 0; x < w; x++)
          EXPECT_EQ(waterfall_pixel(im, x, y), uint32_t((6 - y) << 8 | x)) << x << "," << y;
      // The byte order of one pixel: 0x0600 + 1 at (1, 0).
      const uint8_t *p = data.data() + bpp / 8;
      EXPECT_EQ(p[msb ? bpp / 8 - 1 : 0], 0x01);
    }
}

// ---- on the server ---------------------------------------------------------------

constexpr int panel = 2;  // the bottom-left one: its corner moves with the waterfalls' band

class ViewPanel : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    server_ = std::make_unique<vz_test::Xvfb>(vz_test::XvfbOptions{.depth = GetParam()});
    ASSERT_TRUE(server_->ok()) << server_->error();
    server_->export_display();
    layout_band = waterfall_band;
    init_x(1000, 690 + status_shift(), "tebo_fft_4x16c_UI", "VIRAZODI");
    setpal16(barva);
  }
  void TearDown() override {
    layout_band = 0;
    unsetenv("VIRAZODI_NO_SHM");
    if (dis != nullptr) {
      XFreeGC(dis, gc);
      XFreeGC(dis, gc2);
      XDestroyWindow(dis, win);
      XCloseDisplay(dis);
      dis = nullptr;
    }
    server_.reset();
  }
  vz_test::PixelRegion region(int x, int y, int w, int h) {
    XSync(dis, False);
    return vz_test::read_region(dis, win, x, y, w, h);
  }
  void clear() {
    XSetForeground(dis, gc, barva[0]);
    XFillRectangle(dis, win, gc, 0, 0, 1000, unsigned(690 + status_shift()));
  }

  std::unique_ptr<vz_test::Xvfb> server_;
};

// Without a view on, the panel is the plain panel's, pixel for pixel.
TEST_P(ViewPanel, WithoutViewsThePlainPanel) {
  const std::vector<float> db = test_spectrum(3);
  const screen_point c = panel_corner(panel);
  clear();
  risigraf1(db.data(), 512, c.x, c.y, panel_w, panel_h, -120.0f, 0.0f, 0, 512);
  const vz_test::PixelRegion plain = region(c.x - 40, c.y - 10, panel_w + 60, panel_h + 30);
  clear();
  risi_pogled(panel, db.data(), 512, nullptr, nullptr, nullptr, false);
  const vz_test::PixelRegion views = region(c.x - 40, c.y - 10, panel_w + 60, panel_h + 30);
  EXPECT_EQ(views.pixels, plain.pixels);
}

// Each drawing adds its trace's row on top and moves the others down one;
// rows not drawn yet are black. The same through MIT-SHM and without it.
TEST_P(ViewPanel, WaterfallRowsAreTheColourMapOfTheTracesNewestOnTop) {
  for (bool shm : {true, false}) {
    SCOPED_TRACE(shm ? "MIT-SHM" : "plain images");
    if (!shm) setenv("VIRAZODI_NO_SHM", "1", 1);
    waterfall_init();
    EXPECT_EQ(waterfall_shared(), shm) << "Xvfb offers MIT-SHM";
    clear();
    uint32_t palette[panel_h + 1];
    waterfall_palette(GetParam(), palette);
    const screen_point c = panel_corner(panel);
    std::vector<std::vector<uint32_t>> drawn;  // the rows expected, oldest first
    for (int d = 0; d < 5; d++) {
      const std::vector<float> db = test_spectrum(d);
      risi_pogled(panel, db.data(), 512, nullptr, nullptr, nullptr, true);
      static panel_geom g;
      char msg[panel_msg_max];
      ASSERT_EQ(
          panel_layout(&g, msg, sizeof msg, db.data(), 512, c.x, c.y, panel_w, panel_h, -120, 0, 0, 512), 0);
      uint16_t rows[waterfall_w];
      waterfall_line(g, c.x, c.y, rows);
      std::vector<uint32_t> px(waterfall_w);
      for (int x = 0; x < waterfall_w; x++) px[size_t(x)] = palette[rows[x]];
      drawn.push_back(px);

      const vz_test::PixelRegion r = region(c.x, c.y + waterfall_top, waterfall_w, waterfall_rows);
      ASSERT_EQ(r.pixels.size(), size_t(waterfall_w * waterfall_rows));
      for (int y = 0; y < waterfall_rows; y++)
        for (int x = 0; x < waterfall_w; x++) {
          const uint32_t want = y <= d ? drawn[size_t(d - y)][size_t(x)] : barva[0];
          ASSERT_EQ(r.at(x, y), want) << "drawing " << d << ", row " << y << ", column " << x;
        }
    }
    // The panel above it is what the plain panel would be: the waterfall
    // keeps to its band.
    const std::vector<float> last = test_spectrum(4);
    const vz_test::PixelRegion with = region(c.x - 40, c.y - 10, panel_w + 60, panel_h + 30);
    clear();
    risigraf1(last.data(), 512, c.x, c.y, panel_w, panel_h, -120.0f, 0.0f, 0, 512);
    EXPECT_EQ(region(c.x - 40, c.y - 10, panel_w + 60, panel_h + 30).pixels, with.pixels);
  }
}

// The held trace is drawn in its own colour under the spectrum: where the
// hold lies above, its colour shows above the white; where they are equal,
// the white is on top. The marker's texts stand at their place in yellow.
TEST_P(ViewPanel, HoldUnderTheTraceAndTheMarkerTexts) {
  std::vector<float> db(512, -90.0f), hold(512, -90.0f);
  for (int k = 0; k < 64; k++) hold[size_t(k)] = -40.0f;  // display indices 256 ... 319
  const screen_point c = panel_corner(panel);
  clear();
  risi_pogled(panel, db.data(), 512, hold.data(), "9.9043 MHz", "-20.4 dB", false);
  const vz_test::PixelRegion r = region(c.x, c.y, panel_w + 1, panel_h + 1);
  const int row90 = 195, row40 = 86;  // trunc(260 - 260 x 30/120), trunc(260 - 260 x 80/120)
  const uint32_t red = barva[hold_colour], white = barva[15];
  EXPECT_EQ(r.at(100, row90), white) << "equal: the spectrum on top";
  EXPECT_EQ(r.at(230, row90), white);
  EXPECT_EQ(r.at(230, row40), red) << "above: the hold";
  EXPECT_EQ(r.at(100, row40 + 4), barva[0]);

  // The texts as the server draws them in the context's font.
  const Pixmap pm = XCreatePixmap(dis, win, 200, 20, unsigned(GetParam()));
  XSetForeground(dis, gc, barva[0]);
  XFillRectangle(dis, pm, gc, 0, 0, 200, 20);
  XSetForeground(dis, gc, barva[marker_colour]);
  XDrawString(dis, pm, gc, marker_x, marker_y, "9.9043 MHz", 10);
  XDrawString(dis, pm, gc, marker_level_x, marker_y, "-20.4 dB", 8);
  XSync(dis, False);
  const vz_test::PixelRegion want = vz_test::read_region(dis, pm, 1, 1, 150, 16);
  XFreePixmap(dis, pm);
  const vz_test::PixelRegion got = region(c.x + 1, c.y + 1, 150, 16);
  int lit = 0;
  for (size_t i = 0; i < want.pixels.size(); i++) {
    lit += want.pixels[i] == barva[marker_colour];
    // The grid's and the frame's lines run under the texts.
    if (want.pixels[i] == barva[marker_colour]) {
      EXPECT_EQ(got.pixels[i], want.pixels[i]) << i;
    }
  }
  EXPECT_GT(lit, 60);
}

INSTANTIATE_TEST_SUITE_P(Depths, ViewPanel, ::testing::Values(24, 16));

}  // namespace
