// SPDX-License-Identifier: MIT
// The centre-frequency labels against the drawing that erases and redraws
// them for every frame: complete frames go through the parser, the spectrum
// processing and the labels as the running program has them, on a private
// Xvfb, and the window is read back after each.
#include "support/program_window.h"
#include "support/xvfb.h"

#include <X11/Xutil.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/virazodi.h"
#include "display/display.h"
#include "display/geometry.h"
#include "dsp/dsp.h"
#include "dsp/frame_path.h"
#include "tests/dsp/capture.h"

namespace {

struct Corner {
  int x, y;
};
constexpr Corner panels[4] = {{50, 30}, {500, 30}, {50, 350}, {500, 350}};

// The labels as they are drawn for every frame, written out from their
// description: per panel the black area (px + 170, py + 275, 100 x 10),
// then in white " %7.4lf MHz" from trunc(px + 208 - 3.3 x length) and the
// span edges "-500k" at px - 10 and "+500k" at px + 390, baselines py + 285.
void per_frame_labels(Display *d, Drawable to, GC g, double freq) {
  char text[64];
  snprintf(text, sizeof text, " %7.4lf MHz", freq / 1000000.0);
  const int len = static_cast<int>(strlen(text));
  XSetForeground(d, g, barva[0]);
  for (Corner p : panels) XFillRectangle(d, to, g, p.x + 170, p.y + 275, 100, 10);
  XSetForeground(d, g, barva[15]);
  for (Corner p : panels)
    XDrawString(d, to, g, static_cast<int>(static_cast<double>(p.x + 208) - len * 3.3), p.y + 285, text, len);
  for (Corner p : panels) XDrawString(d, to, g, p.x - 10, p.y + 285, "-500k", 5);
  for (Corner p : panels) XDrawString(d, to, g, p.x + 390, p.y + 285, "+500k", 5);
}

// Frames fed to the parser since the process started: the spectrum
// processing analyses the 101st, the 202nd, ... (its decimation state lives
// for the process).
long frames_fed = 0;
bool next_is_analysed() { return (frames_fed + 1) % 101 == 0; }

class Labels : public vz_test::ProgramWindowTest {
 protected:
  void SetUp() override {
    vz_test::ProgramWindowTest::SetUp();
    if (HasFatalFailure()) return;
    reference_gc = XCreateGC(dis, win, 0, nullptr);
    tuning.freq = 10e6;
    // A tone in every channel, so every analysed frame draws four traces.
    for (int k = 0; k < 512; k++)
      for (int c = 0; c < 4; c++) {
        words[size_t(channel_table[c].real_word + 8 * k)] = uint16_t(int16_t(8000 * std::cos(0.3 * k)));
        words[size_t(channel_table[c].imag_word + 8 * k)] = uint16_t(int16_t(8000 * std::sin(0.3 * k)));
      }
  }
  void TearDown() override {
    if (dis) XFreeGC(dis, reference_gc);
    vz_test::ProgramWindowTest::TearDown();
  }

  // One complete frame through the parser, as the transfers of the bridge
  // bring it: 510 stream bytes behind two status bytes, the last transfer
  // ending with the frame.
  void feed() {
    words[0] = uint16_t(counter++ & 0xFFF);
    std::vector<unsigned char> stream = {0xAA, 0x55, uint8_t(frame_words >> 8), uint8_t(frame_words & 0xFF)};
    for (uint16_t w : words) {
      stream.push_back(uint8_t(w >> 8));
      stream.push_back(uint8_t(w & 0xFF));
    }
    for (size_t at = 0; at < stream.size(); at += 510) {
      unsigned char transfer[512] = {0x31, 0x60};
      const size_t n = std::min<size_t>(510, stream.size() - at);
      memcpy(transfer + 2, stream.data() + at, n);
      unpack(transfer, int(n + 2), &tuning);
    }
    frames_fed++;
  }

  vz_test::PixelRegion window() {
    XSync(dis, False);
    return vz_test::read_region(dis, win, 0, 0, 1000, 690);
  }

  tuning_state tuning{};
  std::vector<uint16_t> words = std::vector<uint16_t>(frame_words, 0);
  unsigned counter = 0;
  GC reference_gc = nullptr;
};

// What may happen between two frames: a retune, something drawn in the
// window, or the window's content lost.
struct Step {
  const char *what;
  std::function<void(tuning_state &)> run;
};

// After each frame the window equals what the drawing for every frame gives.
// Drawing that over the window can only change the labels' pixels, and gives
// the same pixels again when they were already there; so the window after a
// frame, and the same window with the labels drawn over it once more, must
// be equal. The labels of that second drawing are those of every frame, so
// the check also carries on from a window equal to theirs.
TEST_F(Labels, AfterEveryFrameThePixelsOfTheDrawingForEveryFrame) {
  const std::vector<std::pair<int, Step>> steps = {
      {40, {"retune by a step", [](tuning_state &t) { t.freq += 10e3; }}},
      {41, {"the same frequency set again", [](tuning_state &t) { t.freq = 10.01e6; }}},
      {90, {"to the top of the range", [](tuning_state &t) { t.freq = 32e6; }}},
      {91, {"to the bottom", [](tuning_state &t) { t.freq = 0.0; }}},
      {92, {"5 MHz, two leading blanks", [](tuning_state &t) { t.freq = 5e6; }}},
      {130,
       {"a grid drawn over the top-left labels",
        [](tuning_state &) {
          XSetForeground(dis, gc, barva[5]);
          mreza(10, 4, 30, 300, 300, 20);
        }}},
      {160,
       {"a panel drawn 30 rows lower, over the top labels",
        [](tuning_state &) {
          std::vector<float> flat(512, -60.0f);
          risigraf1(flat.data(), 512, 50, 60, 410, 260, -120.0f, 0.0f, 0, 512);
        }}},
      {170,
       {"the window cleared and exposed",
        [](tuning_state &) {
          XClearWindow(dis, win);
          frek_exposed();
        }}},
      {250,
       {"a dB scale beside the bottom-right labels",
        [](tuning_state &) {
          XSetForeground(dis, gc, barva[15]);
          db_skala(640, 370, 260, -120.0f, 0.0f);
        }}},
      {251,
       {"a retune together with a panel drawn in its place",
        [](tuning_state &t) {
          t.freq = 31.99e6;
          std::vector<float> flat(512, -30.0f);
          risigraf1(flat.data(), 512, 500, 350, 410, 260, -120.0f, 0.0f, 0, 512);
        }}},
  };
  size_t next = 0;
  int analysed = 0;
  for (int f = 1; f <= 330; f++) {
    std::string what = "no change";
    if (next < steps.size() && steps[next].first == f) {
      what = steps[next].second.what;
      steps[next].second.run(tuning);
      next++;
    }
    analysed += next_is_analysed();
    feed();
    const vz_test::PixelRegion after_frame = window();
    ASSERT_EQ(after_frame.pixels.size(), 1000u * 690u);
    per_frame_labels(dis, win, reference_gc, tuning.freq);
    const vz_test::PixelRegion redrawn = window();
    size_t first = 0;
    while (first < redrawn.pixels.size() && redrawn.pixels[first] == after_frame.pixels[first]) first++;
    ASSERT_EQ(first, redrawn.pixels.size())
        << "frame " << f << " after " << what << ": pixel (" << first % 1000 << ", " << first / 1000
        << ") is " << std::hex << after_frame.pixels[first] << ", the labels give " << redrawn.pixels[first];
  }
  EXPECT_GE(analysed, 3);
}

// A probe pixel in each erased area, right of the frequency text, shows
// whether the labels were drawn again: they erase it.
struct Probe {
  static constexpr uint32_t red = 0xFF0000;
  static void set() {
    XSetForeground(dis, gc, red);
    for (Corner p : panels) XDrawPoint(dis, win, gc, p.x + 265, p.y + 280);
  }
  // How many of the four probes were erased.
  static int erased() {
    XSync(dis, False);
    int n = 0;
    for (Corner p : panels) n += vz_test::read_pixel(dis, win, p.x + 265, p.y + 280) != red;
    return n;
  }
};

struct Case {
  const char *what;
  std::function<void(tuning_state &)> before;  // between the two frames
  bool analysed;                               // the second frame is one the spectrum processing draws
  bool drawn;                                  // the labels are drawn with it
};

// The labels are drawn whenever what they show could have changed, and not
// otherwise. The running program's own drawing (the four panels with their
// dB scales, the key help and the META line) does not reach the labels: a
// panel's background ends at row py + 273 and its lowest dB label at py + 265,
// while the labels begin at row py + 275 (the erased area; the ink of the
// texts, ascent 9 in the server's fixed font, too), and the status line
// begins 15 rows below the bottom labels.
TEST_F(Labels, DrawnOnlyWhenWhatTheyShowMayHaveChanged) {
  std::vector<float> flat(512, -60.0f);
  const std::vector<Case> cases = {
      {"nothing", [](tuning_state &) {}, false, false},
      {"an analysed frame", [](tuning_state &) {}, true, false},
      {"the same frequency again", [](tuning_state &t) { t.freq = 10e6; }, false, false},
      {"a step of 10 kHz", [](tuning_state &t) { t.freq = 10.01e6; }, false, true},
      {"an Expose", [](tuning_state &) { frek_exposed(); }, false, true},
      {"a panel 2 rows lower: its background reaches row py + 275",
       [&](tuning_state &) { risigraf1(flat.data(), 512, 50, 32, 410, 260, -120.0f, 0.0f, 0, 512); }, false,
       true},
      {"a panel 1 row lower: its background ends just above",
       [&](tuning_state &) { risigraf1(flat.data(), 512, 50, 31, 410, 260, -120.0f, 0.0f, 0, 512); }, false,
       false},
      {"a refused panel over the labels draws nothing",
       [&](tuning_state &) {
         StdoutCapture quiet;
         risigraf1(flat.data(), 512, 50, 200, 410, 260, -120.0f, 0.0f, 0, 513);
       },
       false, false},
      {"a dB label whose ink reaches the erased area",
       [](tuning_state &) { db_skala(250, 45, 260, -120.0f, 0.0f); }, false, true},
      {"a grid line through a span-edge label only",
       [](tuning_state &) {
         XSetForeground(dis, gc, barva[5]);
         mreza(1, 1, 40, 310, 10, 100);
       },
       false, true},
      {"a grid line one row above the labels",
       [](tuning_state &) {
         XSetForeground(dis, gc, barva[5]);
         mreza(1, 1, 0, 274 - 100, 990, 100);
       },
       false, false},
      {"a thick arrow reaching them from above", [](tuning_state &) { puscica(300, 302, 1.5707964f, 12.0f); },
       false, true},
      {"axis labels on the bottom row", [](tuning_state &) { skala_x(600, 900, 612, 2, "%.0f", 0, 2, 0); },
       false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    feed();  // the labels are whole after this frame
    while (next_is_analysed() != c.analysed) feed();
    Probe::set();
    c.before(tuning);
    const unsigned long requests = NextRequest(dis);
    feed();
    // A frame that changes nothing costs no request at all.
    if (!c.analysed && !c.drawn) {
      EXPECT_EQ(NextRequest(dis), requests);
    }
    EXPECT_EQ(Probe::erased(), c.drawn ? 4 : 0);
  }
}

// Where the running program draws, and where the labels lie, with this
// server's font: no two meet. The numbers are those of the comment above.
TEST_F(Labels, NothingTheProgramDrawsMeetsThem) {
  ASSERT_NE(gc_font, nullptr);
  auto ink = [](int x, int y, const char *text) {
    int direction = 0, ascent = 0, descent = 0;
    XCharStruct o{};
    XTextExtents(gc_font, text, int(strlen(text)), &direction, &ascent, &descent, &o);
    return text_box(x, y, o);
  };
  std::vector<std::pair<std::string, px_box>> labels, drawings;
  for (double freq : {0.0, 5e6, 10e6, 32e6}) {
    frek_geom f;
    frek_layout(&f, freq);
    for (int i = 0; i < 4; i++)
      labels.push_back(
          {"erased area", fill_box(f.fill[i].x, f.fill[i].y, f.fill[i].width, f.fill[i].height)});
    for (const frek_text &t : f.text) labels.push_back({t.text, ink(t.x, t.y, t.text)});
  }
  for (Corner p : panels) {
    drawings.push_back({"panel", panel_box(p.x, p.y, 410, 260)});
    db_labels d;
    char msg[panel_msg_max];
    ASSERT_EQ(db_layout(&d, msg, sizeof msg, p.x, p.y, 260, -120.0f, 0.0f), 0);
    for (int i = 0; i < d.n; i++)
      drawings.push_back({d.label[i].text, ink(d.label[i].x, d.label[i].y, d.label[i].text)});
  }
  drawings.push_back(
      {"key help",
       ink(50, 660,
           "Arrow keys:  left/right= +- 10kHz   up/down= +-100kHz    pgup/pgdn= +- 1MHz     Q=quit")});
  drawings.push_back({"META area", fill_box(647, 650, 130, 10)});
  drawings.push_back({"META", ink(650, 660, "META = FFFF FFFF FFFF")});
  for (const auto &[lw, l] : labels)
    for (const auto &[dw, d] : drawings)
      EXPECT_FALSE(boxes_meet(l, d)) << "\"" << dw << "\" meets \"" << lw << "\" at " << l.x0 << "," << l.y0;

  // The nearest: a panel's background and the top of its labels.
  int top = 1 << 30;
  for (const auto &entry : labels)
    if (entry.second.y0 < 350) top = std::min(top, entry.second.y0);
  EXPECT_EQ(top, 30 + 275);
  EXPECT_EQ(panel_box(50, 30, 410, 260).y1, 30 + 274);
}

}  // namespace
