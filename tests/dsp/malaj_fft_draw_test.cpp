// SPDX-License-Identifier: MIT
// malaj_fft as the running program uses it: frames in, console lines and
// pixels out, on a private Xvfb.
#include "support/program_window.h"
#include "support/xvfb.h"

#include <cstring>
#include <string>
#include <vector>

#include "display/display.h"
#include "dsp/dsp.h"
#include "dsp/frame_path.h"
#include "tests/dsp/capture.h"

namespace {

constexpr char help_text[] =
    "Arrow keys:  left/right= +- 10kHz   up/down= +-100kHz    pgup/pgdn= +- 1MHz     Q=quit";

class MalajFft : public vz_test::ProgramWindowTest {
 protected:
  void SetUp() override {
    vz_test::ProgramWindowTest::SetUp();
    if (HasFatalFailure()) return;
    XSync(dis, False);
  }

  // The pixels `text` gives when drawn at (x, y) with the program's context
  // on the background colour, in the rectangle (x0, y0, w, h).
  vz_test::PixelRegion reference_text(const char *text, int x, int y, int x0, int y0, int w, int h) {
    const Pixmap pm = XCreatePixmap(dis, win, 1000, 690, unsigned(DefaultDepth(dis, DefaultScreen(dis))));
    XSetForeground(dis, gc, barva[0]);
    XFillRectangle(dis, pm, gc, 0, 0, 1000, 690);
    XSetForeground(dis, gc, barva[15]);
    XDrawString(dis, pm, gc, x, y, text, int(strlen(text)));
    XSync(dis, False);
    vz_test::PixelRegion r = vz_test::read_region(dis, pm, x0, y0, w, h);
    XFreePixmap(dis, pm);
    return r;
  }
  vz_test::PixelRegion window_region(int x0, int y0, int w, int h) {
    XSync(dis, False);
    return vz_test::read_region(dis, win, x0, y0, w, h);
  }

  std::vector<uint16_t> frame = std::vector<uint16_t>(frame_words, 0);
};

// One test, since the counter and the decimation state live for the process.
TEST_F(MalajFft, CountsEveryFrameDrawsOneIn101) {
  ASSERT_NE(dis, nullptr);
  // A tone in every channel, so each panel has a trace.
  for (int k = 0; k < 512; k++) {
    for (int c = 0; c < 4; c++) frame[size_t(channel_table[c].real_word + 8 * k)] = 0x2000;
  }
  const uint32_t background = barva[0];
  XSetForeground(dis, gc, background);
  XFillRectangle(dis, win, gc, 0, 0, 1000, 690);

  // Frames 1 ... 100: counted, not drawn. The first is compared with 0; a gap
  // of two after frame 50.
  std::string printed;
  {
    StdoutCapture out;
    int counter = 500;
    for (int f = 1; f <= 100; f++) {
      if (f == 51) counter += 2;
      frame[0] = uint16_t(0xA000 | (counter++ & 0xFFF));
      malaj_fft(frame.data());
    }
    printed = out.finish();
  }
  EXPECT_EQ(printed, "499 lost packets!\n2 lost packets!\n");
  EXPECT_EQ(vz_test::read_pixel(dis, win, 50, 30), background) << "a frame before the 101st drew a panel";

  // Frame 101 is analysed: four panels, the help line and the header words.
  frame[0] = 0x1ABC;  // counter 0xABC: a jump, reported
  frame[1] = 0x0000;
  frame[2] = 0xFFFF;
  {
    StdoutCapture out;
    malaj_fft(frame.data());
    // The 100th frame had counter 601 (500 + 99 + the gap of 2).
    EXPECT_EQ(out.finish(), "2146 lost packets!\n");
  }
  // Channel 1 top left, 2 top right, 3 bottom left, 4 bottom right.
  const int corners[4][2] = {{50, 30}, {500, 30}, {50, 350}, {500, 350}};
  for (int c = 0; c < 4; c++) {
    EXPECT_EQ(vz_test::read_pixel(dis, win, corners[c][0], corners[c][1]), barva[8]) << "panel " << c + 1;
  }
  static_assert(sizeof help_text - 1 == 86);
  const vz_test::PixelRegion help = window_region(40, 645, 600, 20);
  const vz_test::PixelRegion help_ref = reference_text(help_text, 50, 660, 40, 645, 600, 20);
  EXPECT_EQ(help.pixels, help_ref.pixels) << "help line";
  const vz_test::PixelRegion meta = window_region(647, 645, 200, 20);
  const vz_test::PixelRegion meta_ref = reference_text("META = 1ABC 0000 FFFF", 650, 660, 647, 645, 200, 20);
  EXPECT_EQ(meta.pixels, meta_ref.pixels) << "META line";

  // The next 100 frames draw nothing, whatever their header words; the
  // 202nd is drawn again.
  for (int f = 0; f < 100; f++) {
    frame[0] = uint16_t(0x0ABD + f);
    frame[1] = 0x1234;
    malaj_fft(frame.data());
  }
  EXPECT_EQ(window_region(647, 645, 200, 20).pixels, meta_ref.pixels) << "a frame not analysed redrew META";
  frame[0] = uint16_t(0x0ABD + 100);
  malaj_fft(frame.data());
  const vz_test::PixelRegion meta2 = window_region(647, 645, 200, 20);
  EXPECT_EQ(meta2.pixels, reference_text("META = 0B21 1234 FFFF", 650, 660, 647, 645, 200, 20).pixels);
}

}  // namespace
