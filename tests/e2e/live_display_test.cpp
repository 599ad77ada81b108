// SPDX-License-Identifier: MIT
// The live display end to end: build/virazodi-emu streams from the emulated
// receiver into its four panels on a private Xvfb, as an unprivileged child.
// The test reads the window back and finds the receiver's carriers where
// their frequencies put them, retunes with a real key press through the X
// server, and checks that the carriers, the command on the wire and the
// frequency labels follow.
#include "support/launch.h"

#include "support/console.h"

#include <X11/keysym.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using vz_test::lines_of;

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The receiver's sample rate: each panel spans +-rate/2 around the centre.
constexpr double sample_rate = 1e6;
constexpr double start_hz = 10e6;
constexpr double step_hz = 10e3;  // one press of Right

// The panels: 410 x 260 pixels, -120 dB on the bottom edge, 0 dB on the top
// one, the centre frequency in the middle column, white traces.
struct Corner {
  int x, y;
};
constexpr std::array<Corner, 4> panels = {{{50, 30}, {500, 30}, {50, 350}, {500, 350}}};
constexpr int panel_w = 410;
constexpr int panel_h = 260;
constexpr int columns = panel_w + 1;  // the trace runs from x to x + w inclusive
constexpr uint32_t white = 0xFFFFFF;
constexpr uint32_t black = 0x000000;

// The panel column (from its left edge) at which a signal offset_hz from the
// centre frequency is drawn: 512 bins over 410 pixels, zero in the middle.
double column_of(double offset_hz) { return panel_w / 2.0 + panel_w * offset_hz / sample_rate; }

// The emulated receiver's scene within the band around 10 MHz: each
// transmitter's level on channel 1 and its bearing. The four antennas face
// 0, 90, 180 and 270 degrees with a pattern 0.6 + 0.4 cos(bearing - facing),
// and four receivers of slightly different gain and noise follow them.
enum class Mod { none, am, fm };
struct Carrier {
  double hz;
  double level_db;
  Mod mod;
  double am_index;
  double bearing_deg;
};
constexpr std::array<Carrier, 4> scene = {{
    {9.905e6, -20.0, Mod::none, 0.0, 30.0},
    {10.120e6, -45.0, Mod::am, 0.8, 140.0},
    {10.312e6, -70.0, Mod::none, 0.0, 250.0},
    {9.700e6, -35.0, Mod::fm, 0.0, 300.0},
}};
constexpr std::array<double, 4> receiver_gain_db = {0.0, -1.2, 0.7, -2.0};
constexpr std::array<double, 4> noise_floor_db = {-95.0, -94.0, -96.0, -93.5};
constexpr double pi = 3.141592653589793;

// The highest level a carrier reaches on a channel's panel over a few
// seconds of analysed frames: the AM carrier swings up to 1 + index.
double peak_level(const Carrier &c, int channel) {
  auto pattern = [&c](int ch) { return 0.6 + 0.4 * std::cos((c.bearing_deg - 90.0 * ch) * pi / 180.0); };
  double db = c.level_db + 20.0 * std::log10(pattern(channel) / pattern(0)) + receiver_gain_db[channel];
  if (c.mod == Mod::am) db += 20.0 * std::log10(1.0 + c.am_index);
  return db;
}

using Trace = std::array<double, columns>;  // dB per column

// The level each column of a panel shows: its topmost trace pixel on the
// panel's dB scale. False when the panel holds no whole trace, caught
// between its background fill and its trace.
bool read_trace(Display *d, Window w, Corner p, Trace &t) {
  vz_test::PixelRegion r = vz_test::read_region(d, w, p.x, p.y, columns, panel_h + 1);
  if (r.pixels.empty()) return false;
  for (int i = 0; i < columns; i++) {
    int row = 0;
    while (row <= panel_h && r.at(i, row) != white) row++;
    if (row > panel_h) return false;
    t[i] = -120.0 + 120.0 * (panel_h - row) / panel_h;
  }
  return true;
}

// What the panels showed while the test watched them.
struct Watch {
  std::array<Trace, 4> peak;                 // highest level per column
  std::array<std::vector<double>, 4> floor;  // every level away from the carriers
  std::array<int, 4> traces{};               // whole traces read
};

// Reads the panels every 20 ms for `ms` milliseconds (the program analyses
// about 19 frames a second at 1 MS/s: some 2 s visit every frame of the
// emulator's 32-frame ring), keeping the highest level per column, which
// rides out the noise and the modulation, and the floor away from the
// carriers and from the band edges, where the receiver's filter closes.
Watch watch(Display *d, Window w, int ms, double centre_hz) {
  Watch v;
  for (Trace &t : v.peak) t.fill(-1000.0);
  std::array<bool, columns> quiet;
  for (int i = 0; i < columns; i++) {
    quiet[i] = i >= 25 && i <= panel_w - 25;
    for (const Carrier &c : scene)
      if (std::fabs(i - column_of(c.hz - centre_hz)) < 12) quiet[i] = false;
  }
  auto end = Clock::now() + milliseconds(ms);
  while (Clock::now() < end) {
    for (int ch = 0; ch < 4; ch++) {
      Trace t;
      if (!read_trace(d, w, panels[ch], t)) continue;
      v.traces[ch]++;
      for (int i = 0; i < columns; i++) {
        v.peak[ch][i] = std::max(v.peak[ch][i], t[i]);
        if (quiet[i]) v.floor[ch].push_back(t[i]);
      }
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  return v;
}

struct Peak {
  double column = -1;
  double level = -1000;
};

// The carrier near `expected`: the highest level within +-7 columns (the FM
// carrier wanders some +-4 columns with its deviation), placed at the middle
// of the run of columns around it that lie within 3 dB of that level.
Peak find_peak(const Trace &t, double expected) {
  int lo = std::max(0, static_cast<int>(std::lround(expected)) - 7);
  int hi = std::min(columns - 1, static_cast<int>(std::lround(expected)) + 7);
  int top = lo;
  for (int i = lo; i <= hi; i++)
    if (t[i] > t[top]) top = i;
  int first = top, last = top;
  while (first > lo && t[first - 1] >= t[top] - 3.0) first--;
  while (last < hi && t[last + 1] >= t[top] - 3.0) last++;
  return {(first + last) / 2.0, t[top]};
}

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// The frequency label of a panel: " %7.4lf MHz" of the centre in MHz, from
// x = trunc(px + 208 - length x 3.3), baseline py + 285.
std::string label_text(double hz) {
  char text[64];
  snprintf(text, sizeof text, " %7.4lf MHz", hz / 1000000.0);
  return text;
}

// The rectangle around a panel's frequency label that the test compares.
struct Box {
  int x, y, w, h;
};
Box label_box(Corner p) { return {p.x + 160, p.y + 270, 140, 20}; }

// Which pixels of a rectangle of `d` are white.
std::vector<bool> white_mask(Display *d, Drawable from, Box b) {
  vz_test::PixelRegion r = vz_test::read_region(d, from, b.x, b.y, b.w, b.h);
  std::vector<bool> m;
  for (uint32_t px : r.pixels) m.push_back(px == white);
  return m;
}

// The label as this server draws `text` in a new GC's default font (the
// program sets no font either), white on black, at the label's place.
std::vector<bool> rendered_label(Display *d, Corner p, const std::string &text) {
  Box b = label_box(p);
  Pixmap pm = XCreatePixmap(d, DefaultRootWindow(d), b.w, b.h, 24);
  GC g = XCreateGC(d, pm, 0, nullptr);
  XSetForeground(d, g, black);
  XFillRectangle(d, pm, g, 0, 0, b.w, b.h);
  XSetForeground(d, g, white);
  int x = static_cast<int>((p.x + 208) - static_cast<double>(text.size()) * 3.3);
  XDrawString(d, pm, g, x - b.x, p.y + 285 - b.y, text.c_str(), static_cast<int>(text.size()));
  XSync(d, False);
  std::vector<bool> m = white_mask(d, pm, {0, 0, b.w, b.h});
  XFreeGC(d, g);
  XFreePixmap(d, pm);
  return m;
}

class LiveDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(run.ready()) << run.error();
    ASSERT_TRUE(run.put_image()) << vz_test::demo_image;
    ASSERT_TRUE(run.start({.env = {"RXEMU_SAMPLE_RATE=" + std::to_string(sample_rate)}})) << run.error();
    proc = run.proc.get();
    ASSERT_TRUE(run.wait_streaming()) << describe();
    window = run.window();
    display = run.connection();
    ASSERT_NE(window, 0u) << "no window";
    // Streaming: every panel shows a trace.
    auto deadline = Clock::now() + milliseconds(10000);
    for (int ch = 0; ch < 4; ch++) {
      Trace t;
      while (!read_trace(display, window, panels[ch], t)) {
        ASSERT_LT(Clock::now(), deadline) << "panel " << ch + 1 << " shows no trace" << describe();
        std::this_thread::sleep_for(milliseconds(20));
      }
    }
  }
  std::string log_path() const { return run.log_path(); }
  std::string describe() const { return run.describe(); }

  // The data of every tuning command (bulk OUT to endpoint 2) the emulator
  // logged so far, in order; the log is written out about once a second.
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    std::regex command("\"ev\":\"bulk_out\".*\"ep\":2,.*\"data\":\"([0-9a-f]*)\"");
    std::smatch m;
    for (const std::string &line : lines_of(vz_test::read_file(log_path())))
      if (std::regex_search(line, m, command)) out.push_back(m[1]);
    return out;
  }

  // Waits until all four frequency labels show `hz` exactly as the server
  // draws that text; a read may fall between the erase and the redraw.
  ::testing::AssertionResult labels_show(double hz, int timeout_ms) {
    const std::string text = label_text(hz);
    auto deadline = Clock::now() + milliseconds(timeout_ms);
    for (;;) {
      int ok = 0;
      for (Corner p : panels) {
        std::vector<bool> want = rendered_label(display, p, text);
        if (std::count(want.begin(), want.end(), true) < 20)
          return ::testing::AssertionFailure() << "the server drew no text \"" << text << "\"";
        if (white_mask(display, window, label_box(p)) == want) ok++;
      }
      if (ok == 4) return ::testing::AssertionSuccess();
      if (Clock::now() >= deadline)
        return ::testing::AssertionFailure() << "only " << ok << " of 4 labels show \"" << text << "\"";
      std::this_thread::sleep_for(milliseconds(20));
    }
  }

  void press(KeySym sym) { ASSERT_TRUE(vz_test::press_key(display, window, sym)); }

  vz_test::Launch run;
  vz_test::Process *proc = nullptr;
  Display *display = nullptr;
  Window window = 0;
};

// Every panel shows the four carriers at the columns of their offsets from
// 10 MHz, each at the level its antenna and receiver give it, so the
// strongest on each channel is the highest, over the channel's noise floor;
// q ends the program with status 0.
TEST_F(LiveDisplay, CarriersWhereTheSceneHasThem) {
  Watch v = watch(display, window, 2500, start_hz);
  for (int ch = 0; ch < 4; ch++) {
    SCOPED_TRACE("channel " + std::to_string(ch + 1));
    ASSERT_GE(v.traces[ch], 20);
    std::array<Peak, scene.size()> found;
    std::array<double, scene.size()> expected_db;
    for (size_t k = 0; k < scene.size(); k++) {
      const Carrier &c = scene[k];
      double expected = column_of(c.hz - start_hz);
      found[k] = find_peak(v.peak[ch], expected);
      expected_db[k] = peak_level(c, ch);
      EXPECT_NEAR(found[k].column, expected, 2.0) << c.hz << " Hz";
      EXPECT_NEAR(found[k].level, expected_db[k], 3.5) << c.hz << " Hz at column " << found[k].column;
    }
    // The strongest carrier is the highest on the panel, wherever it leads
    // the next by a clear margin (on channel 3 two lie within 2 dB).
    auto strongest = std::max_element(expected_db.begin(), expected_db.end()) - expected_db.begin();
    double runner_up = -1000;
    for (size_t k = 0; k < scene.size(); k++)
      if (static_cast<long>(k) != strongest) runner_up = std::max(runner_up, expected_db[k]);
    if (expected_db[strongest] - runner_up >= 3.0) {
      auto highest = std::max_element(found.begin(), found.end(),
                                      [](const Peak &a, const Peak &b) { return a.level < b.level; }) -
                     found.begin();
      EXPECT_EQ(highest, strongest) << scene[strongest].hz << " Hz should lead";
    }
    double floor = median(v.floor[ch]);
    // A column's topmost pixel is the highest of its points and of the line
    // halves towards its neighbours: it reads some 2.5 dB above the mean of
    // the bins.
    EXPECT_NEAR(floor, noise_floor_db[ch] + 2.5, 2.0);
  }
  press(XK_q);
  EXPECT_EQ(proc->wait_exit(10000), 0) << describe();
}

// Right: the command for 10.01 MHz goes out, the labels say so, and every
// carrier moves 10 kHz to the left (4.1 columns). Esc then ends the program
// with two newlines and status 0.
TEST_F(LiveDisplay, RightMovesTheCarriersAndTheLabels) {
  ASSERT_TRUE(labels_show(start_hz, 5000));
  Watch before = watch(display, window, 2500, start_hz);

  press(XK_Right);
  const double tuned_hz = start_hz + step_hz;
  std::vector<std::string> sent;
  for (auto deadline = Clock::now() + milliseconds(10000); sent.size() < 2 && Clock::now() < deadline;) {
    std::this_thread::sleep_for(milliseconds(50));
    sent = commands();
  }
  ASSERT_EQ(sent.size(), 2u) << describe();
  EXPECT_EQ(sent[0], "01280000");
  EXPECT_EQ(sent[1], "01280a3d") << "10.01 MHz: word 2624061";
  EXPECT_TRUE(labels_show(tuned_hz, 5000));
  // The new tuning reaches the panels with the frames made after the
  // command, a few analysed frames later.
  std::this_thread::sleep_for(milliseconds(500));
  Watch after = watch(display, window, 2500, tuned_hz);

  const double shift = column_of(-step_hz) - column_of(0.0);
  for (int ch = 0; ch < 4; ch++) {
    SCOPED_TRACE("channel " + std::to_string(ch + 1));
    for (const Carrier &c : scene) {
      Peak was = find_peak(before.peak[ch], column_of(c.hz - start_hz));
      Peak is = find_peak(after.peak[ch], column_of(c.hz - tuned_hz));
      EXPECT_NEAR(is.column - was.column, shift, 2.0) << c.hz << " Hz from " << was.column;
      EXPECT_NEAR(is.column, column_of(c.hz - tuned_hz), 2.0) << c.hz << " Hz";
    }
  }
  EXPECT_TRUE(labels_show(tuned_hz, 1000));

  press(XK_Escape);
  EXPECT_EQ(proc->wait_exit(10000), 0) << describe();
  std::string out = proc->out();
  EXPECT_TRUE(out.size() >= 2 && out.substr(out.size() - 2) == "\n\n") << describe();
  EXPECT_EQ(commands().size(), 2u) << "Esc sends no command";
}

}  // namespace
