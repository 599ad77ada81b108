// SPDX-License-Identifier: MIT
// The frequency labels of the running program, build/virazodi-emu on a
// private Xvfb, under the highest frame rates the emulated receiver makes:
// screenshots of the window always show them whole, and a window whose
// content is lost gets them back with the next frame.
#include "support/launch.h"

#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint32_t black = 0x000000, white = 0xFFFFFF;

// The labels lie in two strips, one under each row of panels: the erased
// areas and the texts of both panels of the row, between rows py + 270 and
// py + 290, where nothing else is ever drawn.
struct Strip {
  int x, y, w, h;
};
constexpr Strip strips[2] = {{30, 30 + 270, 900, 21}, {30, 350 + 270, 900, 21}};

// What the strips show when the labels are whole: the labels drawn by this
// server, in a new GC's default font as the program's, on black.
std::vector<vz_test::PixelRegion> whole_labels(Display *d, double freq) {
  char text[64];
  snprintf(text, sizeof text, " %7.4lf MHz", freq / 1000000.0);
  const int len = static_cast<int>(strlen(text));
  const Pixmap pm = XCreatePixmap(d, DefaultRootWindow(d), 1000, 690, 24);
  GC g = XCreateGC(d, pm, 0, nullptr);
  XSetForeground(d, g, black);
  XFillRectangle(d, pm, g, 0, 0, 1000, 690);
  XSetForeground(d, g, white);
  for (int px : {50, 500})
    for (int py : {30, 350}) {
      XDrawString(d, pm, g, static_cast<int>((px + 208) - len * 3.3), py + 285, text, len);
      XDrawString(d, pm, g, px - 10, py + 285, "-500k", 5);
      XDrawString(d, pm, g, px + 390, py + 285, "+500k", 5);
    }
  XSync(d, False);
  std::vector<vz_test::PixelRegion> r;
  for (const Strip &s : strips) r.push_back(vz_test::read_region(d, pm, s.x, s.y, s.w, s.h));
  XFreeGC(d, g);
  XFreePixmap(d, pm);
  return r;
}

// A screenshot of the whole window; true when its label strips equal `want`.
bool labels_whole(Display *d, Window w, const std::vector<vz_test::PixelRegion> &want) {
  XImage *shot = XGetImage(d, w, 0, 0, 1000, 690, AllPlanes, ZPixmap);
  if (shot == nullptr) return false;
  bool whole = true;
  for (int i = 0; i < 2 && whole; i++)
    for (int y = 0; y < strips[i].h && whole; y++)
      for (int x = 0; x < strips[i].w && whole; x++)
        whole = (XGetPixel(shot, strips[i].x + x, strips[i].y + y) & 0xFFFFFF) == want[size_t(i)].at(x, y);
  XDestroyImage(shot);
  return whole;
}

class LiveLabels : public ::testing::Test {
 protected:
  void start(const std::vector<std::string> &env) {
    ASSERT_TRUE(run.ready()) << run.error();
    ASSERT_TRUE(run.put_image()) << vz_test::demo_image;
    ASSERT_TRUE(run.start({.env = env})) << run.error();
    proc = run.proc.get();
    ASSERT_TRUE(run.wait_streaming()) << describe();
    window = run.window();
    display = run.connection();
    ASSERT_NE(window, 0u) << "no window";
  }
  void TearDown() override {
    if (proc && proc->running()) {
      if (window) vz_test::press_key(display, window, XK_q);
      EXPECT_EQ(proc->wait_exit(10000), 0) << describe();
    }
  }
  std::string describe() const { return run.describe(); }

  // Waits until a screenshot shows the labels of `freq` whole.
  bool wait_whole(double freq, int timeout_ms) {
    const auto want = whole_labels(display, freq);
    for (auto end = Clock::now() + milliseconds(timeout_ms); Clock::now() < end;) {
      if (labels_whole(display, window, want)) return true;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
  }

  // Takes `shots` screenshots as fast as the server gives them; returns how
  // many showed a label broken.
  int broken_in(int shots, double freq) {
    const auto want = whole_labels(display, freq);
    int broken = 0;
    for (int i = 0; i < shots; i++) broken += !labels_whole(display, window, want);
    return broken;
  }

  // The window's labels cleared by another client, with or without an
  // Expose for them, as the server sends it when a covered window is shown.
  void clear_labels(bool expose) {
    for (const Strip &s : strips) XClearArea(display, window, s.x, s.y, s.w, s.h, expose ? True : False);
    XSync(display, False);
  }
  bool strips_black() {
    for (const Strip &s : strips) {
      vz_test::PixelRegion r = vz_test::read_region(display, window, s.x, s.y, s.w, s.h);
      if (r.pixels.empty()) return false;
      for (uint32_t p : r.pixels)
        if ((p & 0xFFFFFF) != black) return false;
    }
    return true;
  }

  vz_test::Launch run;
  vz_test::Process *proc = nullptr;
  Display *display = nullptr;
  Window window = 0;
};

struct Load {
  const char *name;
  std::vector<std::string> env;
};

class LabelsUnderLoad : public LiveLabels, public ::testing::WithParamInterface<Load> {};

// Unpaced, the program parses tens of thousands of frames a second; with
// frames of three words, far more. Every screenshot shows every label whole,
// at the start frequency and after a retune to the top of the range.
TEST_P(LabelsUnderLoad, EveryScreenshotShowsEveryLabelWhole) {
  start(GetParam().env);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(wait_whole(10e6, 10000)) << "the labels never showed 10 MHz whole" << describe();
  EXPECT_EQ(broken_in(100, 10e6), 0) << "of 100 screenshots at 10 MHz";

  // One key is taken a pass, and under an unpaced stream of short frames a
  // pass parses a whole pool's worth of them: on a slow host (the suite under
  // qemu) the 22 keys take many seconds. What is checked is the screenshots,
  // not how soon.
  for (int i = 0; i < 22; i++) ASSERT_TRUE(vz_test::press_key(display, window, XK_Prior));
  ASSERT_TRUE(wait_whole(32e6, 60000)) << "the labels never showed 32 MHz whole" << describe();
  EXPECT_EQ(broken_in(100, 32e6), 0) << "of 100 screenshots at 32 MHz";
  EXPECT_TRUE(proc->running()) << describe();
}

INSTANTIATE_TEST_SUITE_P(Streams, LabelsUnderLoad,
                         ::testing::Values(Load{"Unpaced", {"RXEMU_UNPACED=1"}},
                                           Load{"UnpacedShortFrames",
                                                {"RXEMU_UNPACED=1", "RXEMU_FAULTS=shortframes"}}),
                         [](const auto &info) { return std::string(info.param.name); });

// Labels cleared without an Expose stay away (nothing redraws them for every
// frame); an Expose brings them back with the next frame, well before the
// next analysed one would redraw a panel. At 1 MS/s a frame comes every
// 0.5 ms.
TEST_F(LiveLabels, AnExposeBringsThemBackWithTheNextFrame) {
  start({});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(wait_whole(10e6, 10000)) << describe();
  clear_labels(false);
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_TRUE(strips_black()) << "the labels were drawn again without a reason";
  clear_labels(true);
  EXPECT_TRUE(wait_whole(10e6, 2000)) << "no labels after the Expose";
}

// Covered by another window and uncovered: the server sends the Expose.
TEST_F(LiveLabels, CoveredAndUncoveredTheyComeBack) {
  start({});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(wait_whole(10e6, 10000)) << describe();
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = white;
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
  const Window cover =
      XCreateWindow(display, DefaultRootWindow(display), x, y + 250, 1000, 440, 0, CopyFromParent,
                    InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
  XMapRaised(display, cover);
  XSync(display, False);
  std::this_thread::sleep_for(milliseconds(200));
  XUnmapWindow(display, cover);
  XSync(display, False);
  EXPECT_TRUE(wait_whole(10e6, 2000)) << "no labels after the window was uncovered";
  XDestroyWindow(display, cover);
}

}  // namespace
