// SPDX-License-Identifier: MIT
// The window, palette, panels, labels and toolkit on a real X server (a
// private Xvfb per test), checked by reading the window's pixels back.
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "app/virazodi.h"
#include "display/display.h"
#include "support/program_window.h"
#include "support/xvfb.h"

namespace {

constexpr const char *title = "tebo_fft_4x16c_UI";
constexpr const char *icon = "VIRAZODI";

// What close_x does, short of ending the process: the next test opens its own.
void drop_window() { vz_test::close_program_window(); }

struct Expected {
  int depth;
  uint32_t black, blue, teal, green, yellow, red, white, grey;
};
constexpr Expected at24{24, 0x000000, 0x0040FF, 0x008080, 0x00FF00, 0xFFFF00, 0xFF0000, 0xFFFFFF, 0x808080};
constexpr Expected at16{16, 0x0000, 0x021F, 0x0410, 0x07E0, 0xFFE0, 0xF800, 0xFFFF, 0x8410};

// A started program's display: a server of the given depth, the window of
// the start-up sequence and the palette for that depth.
class Screen : public ::testing::TestWithParam<Expected> {
 protected:
  void SetUp() override {
    server_ = std::make_unique<vz_test::Xvfb>(vz_test::XvfbOptions{.depth = GetParam().depth});
    ASSERT_TRUE(server_->ok()) << server_->error();
    server_->export_display();
    init_x(1000, 690, title, icon);
    setpal16(barva);
  }
  void TearDown() override {
    drop_window();
    memset(barva, 0, sizeof barva);
    server_.reset();
  }

  uint32_t at(int x, int y) {
    XSync(dis, False);
    return vz_test::read_pixel(dis, win, x, y);
  }
  // Number of pixels of the colour in the rectangle [x0, x1) x [y0, y1).
  int count(uint32_t colour, int x0, int y0, int x1, int y1) {
    XSync(dis, False);
    vz_test::PixelRegion r = vz_test::read_region(dis, win, x0, y0, x1 - x0, y1 - y0);
    int n = 0;
    for (uint32_t p : r.pixels) n += p == colour;
    return n;
  }
  void fill_window(uint32_t colour) {
    XSetForeground(dis, gc, colour);
    XFillRectangle(dis, win, gc, 0, 0, 1000, 690);
  }

  std::unique_ptr<vz_test::Xvfb> server_;
};

TEST_P(Screen, WindowAndContextsAsTheStartUpCreatesThem) {
  const Expected &e = GetParam();
  char *name = nullptr;
  ASSERT_TRUE(XFetchName(dis, win, &name));
  EXPECT_STREQ(name, title);
  XFree(name);
  ASSERT_TRUE(XGetIconName(dis, win, &name));
  EXPECT_STREQ(name, icon);
  XFree(name);

  XWindowAttributes a;
  ASSERT_TRUE(XGetWindowAttributes(dis, win, &a));
  EXPECT_EQ(a.x, 20);
  EXPECT_EQ(a.y, 30);
  EXPECT_EQ(a.width, 1000);
  EXPECT_EQ(a.height, 690);
  EXPECT_EQ(a.border_width, 5);
  EXPECT_EQ(a.map_state, IsViewable);
  EXPECT_EQ(a.your_event_mask, 0x28005);
  EXPECT_EQ(a.depth, e.depth);

  XGCValues v;
  ASSERT_TRUE(XGetGCValues(
      dis, gc2, GCLineWidth | GCLineStyle | GCCapStyle | GCJoinStyle | GCForeground | GCBackground, &v));
  EXPECT_EQ(v.line_width, 2);
  EXPECT_EQ(v.line_style, LineSolid);
  EXPECT_EQ(v.cap_style, CapButt);
  EXPECT_EQ(v.join_style, JoinMiter);
  EXPECT_EQ(v.foreground, WhitePixel(dis, screen));
  EXPECT_EQ(v.background, BlackPixel(dis, screen));
  ASSERT_TRUE(XGetGCValues(dis, gc, GCLineWidth | GCForeground | GCBackground, &v));
  EXPECT_EQ(v.line_width, 0);
  EXPECT_EQ(v.foreground, WhitePixel(dis, screen));
  EXPECT_EQ(v.background, BlackPixel(dis, screen));

  // The palette roles, and the cleared window background.
  EXPECT_EQ(barva[0], e.black);
  EXPECT_EQ(barva[5], e.blue);
  EXPECT_EQ(barva[6], e.teal);
  EXPECT_EQ(barva[8], e.green);
  EXPECT_EQ(barva[10], e.yellow);
  EXPECT_EQ(barva[12], e.red);
  EXPECT_EQ(barva[15], e.white);
  EXPECT_EQ(siva(0.5f), e.grey);
  EXPECT_EQ(at(500, 345), BlackPixel(dis, screen));
}

TEST_P(Screen, PanelsAndLabelsWhereTheGeometrySays) {
  const Expected &e = GetParam();
  fill_window(e.red);  // shows what the panel erases and what it leaves
  std::array<float, 512> spectrum;
  spectrum.fill(-55.0f);  // a flat trace 140.8 pixels up: row y + 119
  spectrum[0] = 10.0f;    // bin 0, in the middle, above the top: clamped to row y
  const int corners[4][2] = {{50, 30}, {500, 30}, {50, 350}, {500, 350}};
  for (auto &c : corners) risigraf1(spectrum.data(), 512, c[0], c[1], 410, 260, -120.0f, 0.0f, 0, 512);
  tuning_state t{};
  t.freq = 10e6;
  risi_frek(&t);

  for (auto &c : corners) {
    const int x = c[0], y = c[1];
    SCOPED_TRACE(testing::Message() << "panel " << x << "," << y);
    EXPECT_EQ(at(x + 10, y + 10), e.black);        // background
    EXPECT_EQ(at(x + 10, y + 260 + 13), e.black);  // the 14 rows below are cleared too
    EXPECT_EQ(at(x + 10, y + 260 + 14), e.red);    // and no more
    EXPECT_EQ(at(x + 412, y + 10), e.red);
    EXPECT_EQ(at(x + 10, y + 21), e.blue);   // first dB line
    EXPECT_EQ(at(x + 10, y + 238), e.blue);  // last dB line
    EXPECT_EQ(at(x + 10, y + 239), e.black);
    EXPECT_EQ(at(x + 41, y + 10), e.blue);    // first frequency line
    EXPECT_EQ(at(x + 369, y + 200), e.blue);  // last one
    EXPECT_EQ(at(x, y + 10), e.green);        // frame, four sides
    EXPECT_EQ(at(x + 410, y + 200), e.green);
    EXPECT_EQ(at(x + 100, y), e.green);
    EXPECT_EQ(at(x + 100, y + 260), e.green);
    EXPECT_EQ(at(x + 100, y + 119), e.white);  // trace, drawn over the grid
    EXPECT_EQ(at(x + 41, y + 119), e.white);
    EXPECT_EQ(at(x + 100, y + 118), e.black);
    EXPECT_EQ(at(x + 100, y + 120), e.black);
    EXPECT_GT(count(e.white, x + 205, y, x + 206, y + 119), 100);  // the jump to bin 0 at x + 205
    // dB labels: "-120" with its baseline at y + 265, "  0" at y + 5, left of the panel.
    EXPECT_GT(count(e.white, x - 28, y + 255, x - 4, y + 266), 10);
    EXPECT_GT(count(e.white, x - 28, y - 5, x - 4, y + 6), 3);
    EXPECT_EQ(count(e.white, x - 4, y - 5, x, y + 266), 0);
    // Frequency text from x + 168 (12 characters around x + 208), baseline y + 285.
    EXPECT_GT(count(e.white, x + 168, y + 274, x + 240, y + 288), 40);
    EXPECT_EQ(count(e.white, x + 150, y + 270, x + 168, y + 290), 0);
    EXPECT_EQ(at(x + 260, y + 276), e.black);                           // erased right of the text
    EXPECT_EQ(at(x + 260, y + 286), e.red);                             // the erased area is 10 rows high
    EXPECT_GT(count(e.white, x - 10, y + 274, x + 20, y + 288), 20);    // "-500k"
    EXPECT_GT(count(e.white, x + 390, y + 274, x + 420, y + 288), 20);  // "+500k"
  }
}

TEST_P(Screen, RefusedPanelDrawsNothing) {
  const Expected &e = GetParam();
  fill_window(e.red);
  std::array<float, 512> spectrum{};
  testing::internal::CaptureStdout();
  risigraf1(spectrum.data(), 512, 50, 30, 410, 260, -120.0f, 0.0f, 0, 513);
  risigraf1(spectrum.data(), 512, 50, 30, 410, 260, 0.0f, 0.0f, 0, 512);
  db_skala(50, 30, 260, 0.0f, -1.0f);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Span too big (513 > 512)\n"
            "Panel not drawn: max_dB (0) must be above min_dB (0)\n"
            "dB scale not drawn: max_dB (-1) must be above min_dB (0)\n");
  EXPECT_EQ(count(e.red, 0, 0, 480, 330), 480 * 330);
}

TEST_P(Screen, ToolkitColoursAndTheThickArrow) {
  const Expected &e = GetParam();
  std::array<int32_t, 512> v{};
  for (int i = 0; i < 512; ++i) v[i] = 50;  // a flat trace at y = 276 - 150 * 256 / 200 = 84
  graf_i(0, 512, -100, 100, v.data());
  EXPECT_EQ(at(100, 20), e.yellow);
  EXPECT_EQ(at(532, 100), e.yellow);
  EXPECT_EQ(at(276, 100), e.teal);
  EXPECT_EQ(at(100, 148), e.teal);
  EXPECT_EQ(at(100, 84), e.white);
  EXPECT_EQ(at(100, 85), e.black);

  XSetForeground(dis, gc2, e.white);
  puscica(700, 100, 0.0f, 30.0f);  // shaft from 685 to 715, two pixels thick
  EXPECT_EQ(count(e.white, 690, 98, 700, 103), 20);

  XSetForeground(dis, gc, e.white);
  mreza(4, 2, 600, 300, 100, 50);
  EXPECT_EQ(at(625, 310), e.white);
  EXPECT_EQ(at(610, 325), e.white);
  EXPECT_EQ(at(610, 324), e.black);
}

// What a window manager reads from the window, and the close request it sends.
TEST_P(Screen, ManneredForAWindowManager) {
  XClassHint cls{};
  ASSERT_TRUE(XGetClassHint(dis, win, &cls));
  EXPECT_STREQ(cls.res_name, "virazodi");
  EXPECT_STREQ(cls.res_class, "Virazodi");
  XFree(cls.res_name);
  XFree(cls.res_class);

  XSizeHints size{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(dis, win, &size, &supplied));
  ASSERT_EQ(size.flags & (PMinSize | PMaxSize), PMinSize | PMaxSize);
  EXPECT_EQ(size.min_width, 1000);
  EXPECT_EQ(size.max_width, 1000);
  EXPECT_EQ(size.min_height, 690);
  EXPECT_EQ(size.max_height, 690);

  const Atom protocols = XInternAtom(dis, "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(dis, "WM_DELETE_WINDOW", False);
  const Atom take_focus = XInternAtom(dis, "WM_TAKE_FOCUS", False);
  Atom *list = nullptr;
  int count = 0;
  ASSERT_TRUE(XGetWMProtocols(dis, win, &list, &count));
  ASSERT_EQ(count, 1);
  EXPECT_EQ(list[0], delete_window);
  XFree(list);

  auto message = [&](Atom type, int format, Atom first) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = win;
    e.xclient.message_type = type;
    e.xclient.format = format;
    e.xclient.data.l[0] = static_cast<long>(first);
    return e;
  };
  EXPECT_TRUE(close_requested(message(protocols, 32, delete_window)));
  EXPECT_FALSE(close_requested(message(protocols, 32, take_focus)));
  EXPECT_FALSE(close_requested(message(protocols, 8, delete_window)));
  EXPECT_FALSE(close_requested(message(delete_window, 32, delete_window)));
  XEvent key = message(protocols, 32, delete_window);
  key.type = KeyPress;
  EXPECT_FALSE(close_requested(key));
}

INSTANTIATE_TEST_SUITE_P(Depths, Screen, ::testing::Values(at24, at16),
                         [](const auto &info) { return "Depth" + std::to_string(info.param.depth); });

TEST(UnknownDepth, PaletteStaysZeroAndSaysSoSixteenTimes) {
  vz_test::Xvfb server({.depth = 8});
  ASSERT_TRUE(server.ok()) << server.error();
  server.export_display();
  init_x(1000, 690, title, icon);
  memset(barva, 0, sizeof barva);
  testing::internal::CaptureStdout();
  setpal16(barva);
  const uint32_t grey = siva(0.5f);
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  std::string want;
  for (int i = 0; i < 17; ++i) want += "\nunknown bit depth 8";
  EXPECT_EQ(out, want);
  for (uint32_t p : barva) EXPECT_EQ(p, 0u);
  EXPECT_EQ(grey, 0u);
  drop_window();
}

// A window manager's part: hold the window back at its map request, send it
// a key and a button press, then map it. init_x must take both from the
// queue before it returns, so they never reach the event loop.
TEST(MapWait, EventsBeforeMapNotifyAreConsumed) {
  vz_test::Xvfb server;
  ASSERT_TRUE(server.ok()) << server.error();
  server.export_display();
  Display *wm = XOpenDisplay(server.name());
  ASSERT_NE(wm, nullptr);
  XSelectInput(wm, DefaultRootWindow(wm), SubstructureRedirectMask);
  XSync(wm, False);

  std::atomic<int> sent{0};
  std::thread manager([&] {
    XEvent ev;
    do XNextEvent(wm, &ev);
    while (ev.type != MapRequest);
    const Window w = ev.xmaprequest.window;
    XEvent key{};
    key.xkey.type = KeyPress;
    key.xkey.display = wm;
    key.xkey.window = w;
    key.xkey.root = DefaultRootWindow(wm);
    key.xkey.keycode = XKeysymToKeycode(wm, XK_q);
    key.xkey.same_screen = True;
    sent += XSendEvent(wm, w, False, KeyPressMask, &key) != 0;
    XEvent button = key;
    button.xbutton.type = ButtonPress;
    button.xbutton.button = Button1;
    sent += XSendEvent(wm, w, False, ButtonPressMask, &button) != 0;
    XSync(wm, False);
    XMapWindow(wm, w);
    XSync(wm, False);
  });
  init_x(1000, 690, title, icon);
  manager.join();
  EXPECT_EQ(sent, 2);
  XSync(dis, False);
  XEvent ev;
  EXPECT_FALSE(XCheckMaskEvent(dis, KeyPressMask | ButtonPressMask, &ev)) << "event type " << ev.type;
  XWindowAttributes a;
  XGetWindowAttributes(dis, win, &a);
  EXPECT_EQ(a.map_state, IsViewable);
  drop_window();
  XCloseDisplay(wm);
}

// A display number that no server has and none can take while we hold it:
// its lock file is ours (Xvfb skips a number whose lock names a live
// process), and no socket exists for it.
class DeadDisplay {
 public:
  DeadDisplay() {
    for (int n = 1000 + getpid() % 4000; n < 9000 && name_.empty(); ++n) {
      const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      const std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
      const int fd = open(lock.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0444);
      if (fd < 0) continue;
      char pid[16];
      const int len = snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(getpid()));
      const bool written = write(fd, pid, static_cast<size_t>(len)) == len;
      close(fd);
      if (written && access(sock.c_str(), F_OK) != 0) {
        lock_ = lock;
        name_ = ":" + std::to_string(n);
      } else {
        unlink(lock.c_str());
      }
    }
  }
  ~DeadDisplay() {
    if (!lock_.empty()) unlink(lock_.c_str());
  }
  const std::string &name() const { return name_; }

 private:
  std::string lock_, name_;
};

TEST(NoDisplay, OneClearLineAndStatus1) {
  // "fast": the child is a plain fork and inherits the dead display's name.
  GTEST_FLAG_SET(death_test_style, "fast");
  DeadDisplay dead;
  ASSERT_FALSE(dead.name().empty());
  EXPECT_EXIT(
      {
        setenv("DISPLAY", dead.name().c_str(), 1);
        init_x(1000, 690, title, icon);
      },
      ::testing::ExitedWithCode(1), "^Cannot open X display \"DISPLAY=" + dead.name() + "\": [^\n]*\n$");
  EXPECT_EXIT(
      {
        unsetenv("DISPLAY");
        init_x(1000, 690, title, icon);
      },
      ::testing::ExitedWithCode(1), "^Cannot open X display \\(DISPLAY not set\\)[^\n]*\n$");
}

}  // namespace
