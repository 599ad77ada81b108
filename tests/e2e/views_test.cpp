// SPDX-License-Identifier: MIT
// The bench views end to end: build/virazodi-emu with -a, -H, -m and -W on a
// private Xvfb against the emulated receiver's scene, its window read back
// and judged by a model of what each view must show: the averaged floor is
// steadier than the raw one, the hold lies over every trace drawn and keeps
// the burst of the emulator's burst scene until h or a retune, the marker
// names the strongest carrier's bin, and the waterfall's newest row is the
// colour map of the trace drawn, the older rows one lower per drawing.
#include "support/console.h"
#include "support/proc.h"

#include <X11/keysym.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string program = VZ_BUILD_DIR "/virazodi-emu";
const std::string demo_image = VZ_BUILD_DIR "/demo/tebo_4c.bin";
constexpr int startup_ms = 30000;
constexpr double start_hz = 10e6;

// The layout: panels of 410 x 260 at these corners, the second row 143 rows
// lower with the waterfalls, each waterfall 128 rows of 411 columns 292 rows
// under its panel's corner.
constexpr int panel_w = 410, panel_h = 260, columns = panel_w + 1;
constexpr int band = 143, wf_top = 292, wf_rows = 128;
struct Corner {
  int x, y;
};
Corner corner(int p, bool waterfall) {
  return {50 + (p % 2) * 450, 30 + (p / 2) * (320 + (waterfall ? band : 0))};
}

constexpr uint32_t white = 0xFFFFFF, red = 0xFF0000, black = 0x000000, yellow = 0xFFFF00;

double level_of_row(int row) { return -120.0 + 120.0 * (panel_h - row) / panel_h; }
// The panel column of a signal offset_hz from the centre (512 bins of
// 1953.125 Hz over 410 pixels).
double column_of(double offset_hz) { return panel_w / 2.0 + panel_w * offset_hz / 1e6; }

// A whole-window image.
struct Shot {
  vz_test::PixelRegion r;
  uint32_t at(int x, int y) const { return r.at(x, y); }
};

// Per column of a panel the topmost row holding one of the colours; -1 where none.
std::array<int, columns> topmost(const Shot &s, Corner p, std::initializer_list<uint32_t> colours) {
  std::array<int, columns> t;
  for (int i = 0; i < columns; i++) {
    t[i] = -1;
    for (int row = 0; row <= panel_h; row++) {
      const uint32_t px = s.at(p.x + i, p.y + row);
      if (std::find(colours.begin(), colours.end(), px) != colours.end()) {
        t[i] = row;
        break;
      }
    }
  }
  return t;
}
bool whole(const std::array<int, columns> &t) {
  return std::all_of(t.begin(), t.end(), [](int r) { return r >= 0; });
}

// The documented colour map at depth 24, as the model of a waterfall row:
// linear between -120 black, -100 dark blue, -80 blue, -60 cyan, -40 yellow,
// -20 red and 0 dB white, a pixel per trace row.
std::map<uint32_t, int> waterfall_rows_by_colour() {
  struct Stop {
    float db, r, g, b;
  } stops[] = {{-120, 0, 0, 0}, {-100, 0, 0, 0.5f}, {-80, 0, 0, 1}, {-60, 0, 1, 1},
               {-40, 1, 1, 0},  {-20, 1, 0, 0},     {0, 1, 1, 1}};
  std::map<uint32_t, int> m;
  for (int row = 0; row <= panel_h; row++) {
    const float db = -120.0f + 120.0f * float(panel_h - row) / float(panel_h);
    int i = 1;
    while (i < 6 && db > stops[i].db) i++;
    const Stop &a = stops[i - 1], &c = stops[i];
    const float t = db <= a.db ? 0.0f : (db - a.db) / (c.db - a.db);
    auto byte = [](float v) { return uint32_t(std::nearbyint(255.0f * v)); };
    const uint32_t px =
        byte(a.r + (c.r - a.r) * t) << 16 | byte(a.g + (c.g - a.g) * t) << 8 | byte(a.b + (c.b - a.b) * t);
    m.emplace(px, row);
  }
  return m;
}

class Views : public ::testing::Test {
 public:
  Shot shot() { return Shot{vz_test::read_region(display, window, 0, 0, 1000, height)}; }

 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok()) << server.error();
    ASSERT_FALSE(dir.path().empty());
    const std::string binary = dir.path() + "/virazodi-emu";
    ASSERT_TRUE(vz_test::copy_file(program, binary));
    ASSERT_EQ(chmod(binary.c_str(), 0755), 0);
    ASSERT_TRUE(vz_test::copy_file(demo_image, dir.path() + "/tebo_4c.bin")) << demo_image;
    display = XOpenDisplay(server.name());
    ASSERT_NE(display, nullptr);
  }
  void TearDown() override {
    stop();
    if (display) XCloseDisplay(display);
    display = nullptr;
  }

  void start(const std::vector<std::string> &args, double rate, const std::string &scene = "tones",
             const std::vector<std::string> &env = {}) {
    stop();
    waterfall = std::find(args.begin(), args.end(), "-W") != args.end();
    vz_test::ProcOptions o;
    o.program = dir.path() + "/virazodi-emu";
    o.args = args;
    o.cwd = dir.path();
    o.env = {std::string("DISPLAY=") + server.name(), "RXEMU_LOG=" + log_path(),
             "RXEMU_SAMPLE_RATE=" + std::to_string(rate), "RXEMU_SCENE=" + scene};
    o.env.insert(o.env.end(), env.begin(), env.end());
    proc = std::make_unique<vz_test::Process>(o);
    ASSERT_TRUE(proc->started()) << proc->error();
    ASSERT_TRUE(proc->wait_output("Submitting transfers\\.\\.\\.\n", startup_ms)) << describe();
    window = vz_test::wait_window(display, "tebo_fft_4x16c_UI", 10000);
    ASSERT_NE(window, 0u) << "no window";
    XWindowAttributes a;
    ASSERT_TRUE(XGetWindowAttributes(display, window, &a));
    height = a.height;
    EXPECT_EQ(a.width, 1000);
    EXPECT_EQ(a.height, waterfall ? 976 : 690);
    // Streaming: every panel shows a whole trace.
    auto deadline = Clock::now() + milliseconds(15000);
    for (;;) {
      Shot s = shot();
      bool all = true;
      for (int p = 0; p < 4; p++) all = all && whole(topmost(s, corner(p, waterfall), {white}));
      if (all) break;
      ASSERT_LT(Clock::now(), deadline) << "the panels show no trace" << describe();
      std::this_thread::sleep_for(milliseconds(50));
    }
  }
  void stop() {
    if (!proc) return;
    if (proc->running()) {
      press(XK_q);
      EXPECT_EQ(proc->wait_exit(10000), 0) << describe();
    }
    proc.reset();
  }

  // A window between two drawings: two reads 300 ms apart that agree.
  // Empty when none came within 30 s.
  Shot stable_shot() {
    for (auto deadline = Clock::now() + milliseconds(30000); Clock::now() < deadline;) {
      Shot a = shot();
      std::this_thread::sleep_for(milliseconds(300));
      Shot b = shot();
      if (!a.r.pixels.empty() && a.r.pixels == b.r.pixels) return a;
    }
    return Shot{};
  }
  void press(KeySym sym) { ASSERT_TRUE(vz_test::press_key(display, window, sym)); }
  std::string log_path() const { return dir.path() + "/exchange.log"; }
  std::string describe() const { return "\n--- stdout:\n" + proc->out() + "\n--- stderr:\n" + proc->err(); }
  // Starts the program with -H on the burst scene, watches the hold (as
  // watch_hold does) until the log shows the burst went out, and then for
  // `ms` more, `levels` holding only those last.
  void hold_after_burst(std::array<int, columns> &highest, std::vector<double> &levels, int ms);

  // The frame counter of the frame last drawn, read from the META line: the
  // last three of the first word's four hex digits, compared glyph by glyph
  // with the digits as this server draws them in the default font.
  int meta_counter(const Shot &s) {
    const int x0 = 650, base = 660 + (waterfall ? 2 * band : 0);
    XFontStruct *f = XQueryFont(display, XGContextFromGC(DefaultGC(display, DefaultScreen(display))));
    const int cw = f->max_bounds.width, asc = f->ascent, desc = f->descent;
    XFreeFontInfo(nullptr, f, 1);
    const char digits[] = "0123456789ABCDEF";
    const Pixmap pm = XCreatePixmap(display, window, unsigned(16 * cw), unsigned(asc + desc), 24);
    GC g = XCreateGC(display, pm, 0, nullptr);
    XSetForeground(display, g, black);
    XFillRectangle(display, pm, g, 0, 0, unsigned(16 * cw), unsigned(asc + desc));
    XSetForeground(display, g, white);
    XDrawString(display, pm, g, 0, asc, digits, 16);
    XSync(display, False);
    vz_test::PixelRegion ref = vz_test::read_region(display, pm, 0, 0, 16 * cw, asc + desc);
    XFreeGC(display, g);
    XFreePixmap(display, pm);
    int value = 0;
    for (int i = 1; i < 4; i++) {  // "META = " is 7 characters; digit 0 is the flag digit
      const int cx = x0 + (7 + i) * cw;
      int found = -1;
      for (int d = 0; d < 16 && found < 0; d++) {
        bool same = true;
        for (int y = 0; y < asc + desc && same; y++)
          for (int x = 0; x < cw && same; x++)
            same = (s.at(cx + x, base - asc + y) == white) == (ref.at(d * cw + x, y) == white);
        if (same) found = d;
      }
      if (found < 0) return -1;
      value = value * 16 + found;
    }
    return value;
  }

  // The levels of the lost-frame lines printed so far, summed.
  long lost_so_far() const {
    long n = 0;
    for (const std::string &l : vz_test::lines_of(proc->out()))
      if (l.find(" lost packets!") != std::string::npos) n += std::stol(l);
    return n;
  }

  vz_test::Xvfb server;
  vz_test::TempDir dir;
  std::unique_ptr<vz_test::Process> proc;
  Display *display = nullptr;
  Window window = 0;
  int height = 690;
  bool waterfall = false;
};

// Columns away from the carriers and the band edges.
std::vector<int> quiet_columns() {
  std::vector<int> q;
  for (int i = 25; i <= panel_w - 25; i++) {
    bool near = false;
    for (double hz : {9.905e6, 10.120e6, 10.312e6, 9.700e6, 10.250e6})
      near = near || std::fabs(i - column_of(hz - start_hz)) < 14;
    if (!near) q.push_back(i);
  }
  return q;
}

// The spread of a trace's floor: the standard deviation of its levels over
// the quiet columns.
double floor_spread(const std::array<int, columns> &t) {
  const std::vector<int> q = quiet_columns();
  double sum = 0, sq = 0;
  for (int i : q) {
    const double v = level_of_row(t[i]);
    sum += v;
    sq += v * v;
  }
  const double mean = sum / double(q.size());
  return std::sqrt(std::max(0.0, sq / double(q.size()) - mean * mean));
}

// The mean floor spread of `traces` whole traces of every panel.
double mean_spread(Views &v, int traces) {
  double total = 0;
  int n = 0;
  for (auto deadline = Clock::now() + milliseconds(60000); n < traces * 4;) {
    if (Clock::now() > deadline) {
      ADD_FAILURE() << "only " << n << " whole traces read";
      return NAN;
    }
    Shot s = v.shot();
    for (int p = 0; p < 4; p++) {
      auto t = topmost(s, corner(p, false), {white});
      if (!whole(t)) continue;
      total += floor_spread(t);
      n++;
    }
    std::this_thread::sleep_for(milliseconds(60));
  }
  return total / n;
}

// -a: the noise floor of the mean of every frame since the last drawing
// spreads at most a fifth as far as that of the single frame drawn by
// default, in the same scene. The first drawing may hold frames from before the first tuning command
// (the receiver at its power-on tuning, 0 Hz, with its 225 kHz carrier and
// that one's mirror): both are measured from a later drawing, once the META
// line names another frame.
TEST_F(Views, AveragedFloorIsSteadier) {
  auto past_the_first_drawing = [this] {
    int first = -1;
    for (auto deadline = Clock::now() + milliseconds(15000); Clock::now() < deadline;) {
      const int c = meta_counter(shot());
      if (first < 0) first = c;
      if (c >= 0 && first >= 0 && c != first) return;
      std::this_thread::sleep_for(milliseconds(20));
    }
    ADD_FAILURE() << "the META line named one frame only";
  };
  ASSERT_NO_FATAL_FAILURE(start({}, 1e6));
  past_the_first_drawing();
  const double raw = mean_spread(*this, 20);
  ASSERT_NO_FATAL_FAILURE(start({"-a"}, 1e6));
  past_the_first_drawing();
  const double averaged = mean_spread(*this, 20);
  EXPECT_LE(averaged, raw / 5) << "raw " << raw << " dB, averaged " << averaged << " dB";
  RecordProperty("raw_spread_db", std::to_string(raw));
  RecordProperty("averaged_spread_db", std::to_string(averaged));
  EXPECT_GT(raw, 2.0) << "a single frame's floor is Rayleigh noise";
}

// The hold's envelope (its red, or the white where the trace is as high) in a
// panel, per column; and the trace's.
struct HoldView {
  std::array<int, columns> hold, trace;
  bool ok;
};
HoldView hold_view(const Shot &s, int p) {
  HoldView h{topmost(s, corner(p, false), {red, white}), topmost(s, corner(p, false), {white}), false};
  h.ok = whole(h.trace) && whole(h.hold);
  return h;
}

constexpr double burst_hz = 10.250e6;
// The hold's highest level within a few columns of the burst.
double hold_at_burst(const HoldView &h, double shift_hz = 0) {
  const int c = int(std::lround(column_of(burst_hz - start_hz - shift_hz)));
  int best = panel_h;
  for (int i = c - 3; i <= c + 3; i++) best = std::min(best, h.hold[i]);
  return level_of_row(best);
}

// Watches channel 1's panel for `ms`: every read must have the hold over
// every trace seen since `since` (a pixel of slack for the lines' rounding),
// and shows well above each trace in most quiet columns.
void watch_hold(Views &v, int ms, std::array<int, columns> &highest_trace,
                std::vector<double> &burst_levels) {
  auto end = Clock::now() + milliseconds(ms);
  const std::vector<int> q = quiet_columns();
  int reads = 0;
  while (Clock::now() < end) {
    Shot s = v.shot();
    HoldView h = hold_view(s, 0);
    if (h.ok) {
      reads++;
      int above = 0;
      for (int i = 0; i < columns; i++) {
        highest_trace[i] = std::min(highest_trace[i], h.trace[i]);
        ASSERT_LE(h.hold[i], highest_trace[i] + 1) << "column " << i << ": the hold lies below a trace drawn";
      }
      for (int i : q) above += h.hold[i] < h.trace[i] - 4;
      EXPECT_GT(above, int(q.size()) / 2) << "the hold shows over the floor";
      burst_levels.push_back(hold_at_burst(h));
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_GE(reads, ms >= 2000 ? 3 : 1) << "whole panels read";
}

void Views::hold_after_burst(std::array<int, columns> &highest, std::vector<double> &levels, int ms) {
  ASSERT_NO_FATAL_FAILURE(start({"-H"}, 1e6, "burst"));
  highest.fill(panel_h);
  auto deadline = Clock::now() + milliseconds(20000);
  while (vz_test::events_of(vz_test::read_file(log_path()), "burst").empty()) {
    ASSERT_LT(Clock::now(), deadline) << "no burst" << describe();
    watch_hold(*this, 300, highest, levels);
  }
  // The log is written about once a second: the burst went out by now.
  levels.clear();
  watch_hold(*this, ms, highest, levels);
}

// Waits (up to 15 s) until the hold near the burst's column (shifted by a
// retune of shift_hz) falls below -60 dB.
bool hold_drops(Views &v, double shift_hz) {
  for (auto deadline = Clock::now() + milliseconds(15000); Clock::now() < deadline;) {
    HoldView h = hold_view(v.shot(), 0);
    if (h.ok && hold_at_burst(h, shift_hz) < -60.0 && hold_at_burst(h, 0) < -60.0) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return false;
}

// -H with the burst scene: the hold lies over every trace drawn, takes the
// burst that one frame carried (never drawn as a trace: the 100 frames of
// 101 are not), keeps it, and h clears it for good.
TEST_F(Views, HoldKeepsTheBurstUntilH) {
  std::array<int, columns> highest;
  std::vector<double> levels;
  ASSERT_NO_FATAL_FAILURE(hold_after_burst(highest, levels, 2500));
  for (double l : levels) EXPECT_GT(l, -40.0) << "the burst at -30 dB is held";

  press(XK_h);
  // The key takes effect once the program gets to it: the burst leaves the hold.
  ASSERT_TRUE(hold_drops(*this, 0)) << "h did not clear the hold";
  highest.fill(panel_h);
  levels.clear();
  watch_hold(*this, 2500, highest, levels);
  for (double l : levels) EXPECT_LT(l, -60.0) << "h cleared the burst, and it came once";
}

// A retune moves the axis: the hold starts again, without the burst, and
// holds the carriers where the new tuning draws them.
TEST_F(Views, RetuneClearsTheHold) {
  std::array<int, columns> highest;
  std::vector<double> levels;
  ASSERT_NO_FATAL_FAILURE(hold_after_burst(highest, levels, 1200));
  ASSERT_FALSE(levels.empty());
  EXPECT_GT(levels.back(), -40.0);

  press(XK_Right);  // +10 kHz: everything 4 columns to the left
  ASSERT_TRUE(hold_drops(*this, 10e3)) << "the retune did not clear the hold";
  auto end = Clock::now() + milliseconds(2500);
  int reads = 0;
  while (Clock::now() < end) {
    HoldView h = hold_view(shot(), 0);
    if (h.ok) {
      reads++;
      EXPECT_LT(hold_at_burst(h, 10e3), -60.0) << "the burst is gone from the hold";
      EXPECT_LT(hold_at_burst(h, 0), -60.0) << "and not kept where it was drawn";
      // The strongest carrier, 9.905 MHz at -20 dB, is held at its new place.
      const int c = int(std::lround(column_of(9.905e6 - start_hz - 10e3)));
      int best = panel_h;
      for (int i = c - 3; i <= c + 3; i++) best = std::min(best, h.hold[i]);
      EXPECT_NEAR(level_of_row(best), -20.0, 3.0);
      // And not where the old tuning drew it (4 columns to the right, past
      // the new place's main lobe): no frame still carrying the old tuning
      // reached the new hold.
      const int was = int(std::lround(column_of(9.905e6 - start_hz)));
      EXPECT_LT(level_of_row(std::min(h.hold[was], h.hold[was + 1])), -60.0)
          << "the carrier is held where the old tuning drew it";
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_GT(reads, 5);
}

// A bus no host keeps up with (the emulator unpaced): whenever the program
// looks, every transfer in flight is full, so at each retune the whole pool,
// what waits in the bridge and the frame being made all carry the old
// tuning, whatever the host's speed. None of them reaches the hold: after
// each of five retunes of +100 kHz the strongest carrier, 9.905 MHz at
// -20 dB, is held at its new place and never at its old one, 41 columns to
// the right. The default pool carries 130 560 bytes of the stream (15.9
// frames): after the command come the frame the parser has under way, the
// rest of the frames those bytes touch and the frame being made, 17 or 18
// (18 unless the pool begins within 672 bytes of a frame's start). 31
// transfers of 4 096 bytes carry 126 480 (15.4 frames): 17 or 18 too, where
// the program leaves out 18 (19 for the default pool): two fewer always let
// one of them into the hold. So do the frames before the first command.
TEST_F(Views, RetuneWithThePoolFullOfTheOldTuning) {
  constexpr double carrier_hz = 9.905e6;
  auto peak = [](const std::array<int, columns> &t, double offset_hz) {
    const int c = int(std::lround(column_of(offset_hz)));
    int best = panel_h;
    for (int i = c - 1; i <= c + 1; i++) best = std::min(best, t[size_t(i)]);
    return level_of_row(best);
  };
  for (const std::vector<std::string> &pool : {std::vector<std::string>{}, {"-p", "31", "-s", "4096"}}) {
    std::vector<std::string> args = pool;
    args.push_back("-H");
    SCOPED_TRACE(pool.empty() ? "the default pool" : "31 transfers of 4096 bytes");
    ASSERT_NO_FATAL_FAILURE(start(args, 1e6, "tones", {"RXEMU_UNPACED=1"}));
    // Nor do the frames before the first command, made at the receiver's
    // power-on tuning (0 Hz): its 225 kHz carrier and that one's mirror
    // would stand 225 kHz either side of the centre, where nothing is at
    // 10 MHz.
    int reads = 0;
    for (auto deadline = Clock::now() + milliseconds(15000); reads < 5 && Clock::now() < deadline;) {
      HoldView h = hold_view(shot(), 0);
      if (h.ok) {
        reads++;
        ASSERT_LT(peak(h.hold, 225e3), -60.0) << "a frame of the power-on tuning was held";
        ASSERT_LT(peak(h.hold, -225e3), -60.0) << "a frame of the power-on tuning was held";
      }
      std::this_thread::sleep_for(milliseconds(30));
    }
    ASSERT_EQ(reads, 5) << "whole panels read" << describe();
    double centre = start_hz;
    for (int step = 1; step <= 5; step++) {
      press(step % 2 == 1 ? XK_Up : XK_Down);
      const double shift = step % 2 == 1 ? 100e3 : -100e3;
      const double was = carrier_hz - centre, now = carrier_hz - centre - shift;
      centre += shift;
      // The drawings of the new tuning: the trace has the carrier at its new
      // place, and nothing at its old one.
      reads = 0;
      for (auto deadline = Clock::now() + milliseconds(15000); reads < 10 && Clock::now() < deadline;) {
        HoldView h = hold_view(shot(), 0);
        if (h.ok && std::fabs(peak(h.trace, now) + 20.0) < 3.0 && peak(h.trace, was) < -60.0) {
          reads++;
          EXPECT_NEAR(peak(h.hold, now), -20.0, 3.0) << "retune " << step << ": held at its new place";
          ASSERT_LT(peak(h.hold, was), -60.0) << "retune " << step << ": a frame of the old tuning was held";
        }
        std::this_thread::sleep_for(milliseconds(30));
      }
      ASSERT_EQ(reads, 10) << "retune " << step << ": no drawing of the new tuning" << describe();
    }
  }
}

// -m: each panel names its strongest bin; on channel 1 the 9.905 MHz
// carrier at -20 dB leads by far: the bin nearest it is -49 (9.9043 MHz), its
// level about -20 dB. The texts are compared, pixel for pixel, with the
// server's own rendering of the expected ones in the marker's yellow.
TEST_F(Views, MarkerNamesTheStrongestCarrier) {
  ASSERT_NO_FATAL_FAILURE(start({"-m"}, 1e6));
  const Corner p = corner(0, false);
  auto rendered = [this](const std::string &text) {
    const Pixmap pm = XCreatePixmap(display, window, 90, 16, 24);
    GC g = XCreateGC(display, pm, 0, nullptr);
    XSetForeground(display, g, black);
    XFillRectangle(display, pm, g, 0, 0, 90, 16);
    XSetForeground(display, g, yellow);
    XDrawString(display, pm, g, 0, 13, text.c_str(), int(text.size()));
    XSync(display, False);
    vz_test::PixelRegion r = vz_test::read_region(display, pm, 0, 0, 90, 16);
    XFreeGC(display, g);
    XFreePixmap(display, pm);
    return r;
  };
  // The text's yellow pixels at (x, baseline) of the window match a rendering exactly.
  auto shows = [&](const Shot &s, int x, int y, const vz_test::PixelRegion &want) {
    int lit = 0;
    for (int yy = 0; yy < 16; yy++)
      for (int xx = 0; xx < 90; xx++) {
        const bool on = want.at(xx, yy) == yellow, is = s.at(x + xx, y - 13 + yy) == yellow;
        if (on != is) return false;
        lit += on;
      }
    return lit > 20;
  };
  const vz_test::PixelRegion freq = rendered("9.9043 MHz");
  std::vector<std::pair<double, vz_test::PixelRegion>> levels;
  for (int tenth = -250; tenth <= -150; tenth++) {
    char t[32];
    snprintf(t, sizeof t, "%.1f dB", tenth / 10.0);
    levels.emplace_back(tenth / 10.0, rendered(t));
  }
  // A read may fall inside a drawing, between the panel's background and its
  // texts: nine in ten must show them.
  int reads = 0, named = 0, level = 0;
  for (auto deadline = Clock::now() + milliseconds(10000); reads < 40 && Clock::now() < deadline; reads++) {
    Shot s = shot();
    if (!shows(s, p.x + 6, p.y + 14, freq)) continue;
    named++;
    for (const auto &[db, r] : levels)
      if (shows(s, p.x + 96, p.y + 14, r)) {
        level++;
        break;
      }
    std::this_thread::sleep_for(milliseconds(37));
  }
  EXPECT_GE(named * 10, reads * 9) << "the frequency of bin -49, 9.9043 MHz";
  EXPECT_EQ(level, named) << "with a level within 5 dB of -20 dB";
  EXPECT_GE(reads, 20);
}

// -a -H -m -W together, slowly (a drawing a second at 50 kS/s, so that a
// window between two drawings is read): each waterfall's newest row is the
// colour map of its panel's trace, column by column the row of the highest
// trace point in it; from one read to a later one the rows move down by the
// number of drawings between them, as the frame counters of the META line
// tell.
TEST_F(Views, WaterfallRowsAreTheDrawnSpectraMovingDownOnePerDrawing) {
  ASSERT_NO_FATAL_FAILURE(start({"-a", "-H", "-m", "-W"}, 5e4));
  const std::map<uint32_t, int> row_of = waterfall_rows_by_colour();
  ASSERT_EQ(row_of.size(), size_t(panel_h + 1));

  auto check_newest = [&](const Shot &s, int p) {
    const Corner c = corner(p, true);
    const auto t = topmost(s, c, {white});
    ASSERT_TRUE(whole(t)) << "panel " << p;
    int tops = 0;
    for (int i = 0; i < columns; i++) {
      auto it = row_of.find(s.at(c.x + i, c.y + wf_top));
      ASSERT_NE(it, row_of.end()) << "panel " << p << " column " << i << ": not a colour of the map";
      const int r = it->second;
      EXPECT_EQ(s.at(c.x + i, c.y + r), white)
          << "panel " << p << " column " << i << ": no trace at row " << r;
      EXPECT_GE(r, t[i]) << "panel " << p << " column " << i << ": above the trace";
      // A column higher than both neighbours holds its highest point on top.
      if (i > 0 && i < columns - 1 && t[i] < t[i - 1] && t[i] < t[i + 1]) {
        EXPECT_EQ(r, t[i]) << "panel " << p << " column " << i;
        tops++;
      }
    }
    EXPECT_GT(tops, 10) << "panel " << p;
  };
  auto rows_of = [&](const Shot &s, int p) {
    const Corner c = corner(p, true);
    std::vector<std::vector<uint32_t>> rows(wf_rows);
    for (int y = 0; y < wf_rows; y++)
      for (int i = 0; i < columns; i++) rows[size_t(y)].push_back(s.at(c.x + i, c.y + wf_top + y));
    return rows;
  };

  int pairs = 0;
  for (auto deadline = Clock::now() + milliseconds(40000); pairs < 3 && Clock::now() < deadline;) {
    const long lost_before = lost_so_far();
    Shot a = stable_shot();
    std::this_thread::sleep_for(milliseconds(1200 * (pairs + 1)));
    Shot b = stable_shot();
    ASSERT_FALSE(a.r.pixels.empty() || b.r.pixels.empty()) << "the window never held still between drawings";
    // A lost-frame line printed before b may reach the test a little later.
    std::this_thread::sleep_for(milliseconds(300));
    if (lost_so_far() != lost_before) continue;  // frames lost between: the counters do not tell
    const int ca = meta_counter(a), cb = meta_counter(b);
    ASSERT_GE(ca, 0);
    ASSERT_GE(cb, 0);
    const int frames = (cb - ca + 4096) % 4096;
    if (frames == 0) continue;
    ASSERT_EQ(frames % 101, 0) << "drawings are 101 frames apart: " << ca << " to " << cb;
    const int drawings = frames / 101;
    for (int p = 0; p < 4; p++) {
      SCOPED_TRACE("panel " + std::to_string(p) + ", " + std::to_string(drawings) + " drawings");
      check_newest(a, p);
      check_newest(b, p);
      const auto ra = rows_of(a, p), rb = rows_of(b, p);
      ASSERT_LT(drawings, wf_rows);
      for (int y = drawings; y < wf_rows; y++)
        ASSERT_EQ(rb[size_t(y)], ra[size_t(y - drawings)]) << "row " << y;
      // The new rows differ from the one below them: noise moves.
      EXPECT_NE(rb[0], ra[0]);
    }
    pairs++;
  }
  EXPECT_EQ(pairs, 3);
}

}  // namespace
