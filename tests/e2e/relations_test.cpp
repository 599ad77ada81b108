// SPDX-License-Identifier: MIT
// The relations between the channels end to end: build/virazodi-emu with -R
// (and -m, --array, --calibration) on a private Xvfb against the emulated
// receiver, its window read back and judged against the emulator's own
// table of its scene (the transmitters' frequencies and bearings, the array,
// the receivers' offsets): each strip shows the scene's carriers at the
// phase the geometry and the offsets give, and nothing between them; the
// marker's texts give the phase, ratio and coherence at its bin; after a
// calibration measured by virazodi-link on the calibration scene, the
// bearings over the carriers are the scene's.
#include "support/launch.h"

#include <X11/keysym.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "fpga_scene.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr double pi = 3.141592653589793;
constexpr double centre_hz = 10e6, bin_hz = 1953.125, light_m_per_s = 299792458.0;

// The layout: panels of 410 x 260, the second row 78 rows lower with the
// strips; each strip 411 columns and 65 rows, 292 rows under its panel's
// corner, -180 at its bottom row, +180 at its top.
constexpr int panel_w = 410, strip_top = 292, strip_h = 64, strip_band = 78;
struct Corner {
  int x, y;
};
// The band of a row of panels: the strip's, or with -W the strip's and the
// waterfall's, 50 rows under it, and its gap (the window of -W alone).
constexpr int waterfall_rows = 50, band_with_waterfalls = strip_band + waterfall_rows + 15;
int row_band = strip_band;
Corner corner(int p) { return {50 + (p % 2) * 450, 30 + (p / 2) * (320 + row_band)}; }

// The colours of the coherence steps at depth 24 (0.5, 0.6, 0.7, 0.8, 0.9 and up).
constexpr uint32_t step_colour[5] = {0x262699, 0x3366FF, 0x00E6E6, 0xFFFF00, 0xFF5900};
constexpr uint32_t white = 0xFFFFFF, black = 0x000000, yellow = 0xFFFF00;
int step_of(uint32_t px) {
  for (int s = 0; s < 5; s++)
    if (px == step_colour[s]) return s;
  return -1;
}

int column_of(double hz) {
  const int offset = int(std::lround((hz - centre_hz) / bin_hz));
  return int(float(panel_w) * (float(offset + 256) / 512.0f));
}
int row_of(double deg) { return int(strip_h / 2.0 - deg / 360.0 * strip_h); }
double wrap(double deg) { return std::remainder(deg, 360.0); }

// The scene's own table: the transmitters inside the panels, and what the
// array and the receivers make of each on channel c against channel 1.
struct Source {
  double hz, level_db, bearing_deg;
};
std::vector<Source> sources(rxemu::scene_kind kind) {
  rxemu::scene_source s[32];
  const int n = rxemu::scene_sources(kind, s, 32);
  std::vector<Source> in;
  for (int i = 0; i < n; i++)
    if (std::fabs(s[i].hz - centre_hz) < 450e3) in.push_back({s[i].hz, s[i].level_db, s[i].bearing_deg});
  return in;
}
double expected_ratio_db(const Source &s, int c) {
  double gain[4], phase[4];
  rxemu::scene_receiver_offsets(gain, phase);
  // Each antenna's broad pattern, 0.6 + 0.4 cos of the angle off its facing.
  const double b = s.bearing_deg * pi / 180;
  return 20 * std::log10((0.6 + 0.4 * std::cos(b - c * pi / 2)) / (0.6 + 0.4 * std::cos(b))) + gain[c] -
         gain[0];
}
double expected_phase(const Source &s, int c) {
  double gain[4], phase[4];
  rxemu::scene_receiver_offsets(gain, phase);
  const double k = 2 * pi * rxemu::scene_array_radius_m() / (light_m_per_s / s.hz);
  const double b = s.bearing_deg * pi / 180, facing = c * pi / 2;
  return wrap((k * (std::cos(b - facing) - std::cos(b))) * 180 / pi + phase[c] - phase[0]);
}

class Relations : public ::testing::Test {
 protected:
  // virazodi-link --calibrate on the emulator's calibration scene (a
  // carrier through a splitter), into calibration.txt of the run's folder.
  void calibrate() {
    ASSERT_TRUE(run.ready()) << run.error();
    ASSERT_TRUE(run.put_image());
    const std::string link = run.dir() + "/virazodi-link-emu";
    ASSERT_TRUE(vz_test::copy_file(VZ_BUILD_DIR "/virazodi-link-emu", link));
    ASSERT_EQ(chmod(link.c_str(), 0755), 0);
    ASSERT_TRUE(
        run.start({.args = {"-n", "-f", "10000000", "-t", "2", "--calibrate", "calibration.txt"},
                   .env = {"RXEMU_CONFIGURED=1", "RXEMU_SAMPLE_RATE=1000000", "RXEMU_SCENE=calibration"},
                   .program = link}))
        << run.error();
    // 3: frames were lost on the way (a busy machine); the calibration is
    // written all the same.
    const int status = run.proc->wait_exit(60000);
    ASSERT_TRUE(status == 0 || status == 3) << status << run.describe();
    ASSERT_TRUE(run.proc->wait_output("Calibration written to calibration\\.txt", 1000)) << run.describe();
  }
  void start(std::vector<std::string> args, const std::string &scene = "tones", int height = 846) {
    ASSERT_TRUE(run.ready()) << run.error();
    ASSERT_TRUE(run.put_image());
    ASSERT_TRUE(
        run.start({.args = std::move(args), .env = {"RXEMU_SAMPLE_RATE=1000000", "RXEMU_SCENE=" + scene}}))
        << run.error();
    ASSERT_TRUE(run.wait_streaming()) << run.describe();
    ASSERT_NE(run.window(), 0u) << "no window" << run.describe();
    XWindowAttributes a;
    ASSERT_TRUE(XGetWindowAttributes(run.connection(), run.window(), &a));
    EXPECT_EQ(a.width, 1000);
    EXPECT_EQ(a.height, height);
    height_ = a.height;
  }
  void TearDown() override {
    if (font_ != nullptr) XFreeFontInfo(nullptr, font_, 1);
    font_ = nullptr;
    if (run.proc && run.proc->running()) {
      EXPECT_TRUE(run.press(XK_q));
      EXPECT_EQ(run.proc->wait_exit(10000), 0) << run.describe();
    }
  }
  vz_test::PixelRegion shot() {
    return vz_test::read_region(run.connection(), run.window(), 0, 0, 1000, height_);
  }
  // Whether `text` stands in `colour` with its baseline at (x, y): every
  // pixel of the box the server draws it in agrees, lit or not.
  bool shows(const vz_test::PixelRegion &s, int x, int y, const std::string &text, uint32_t colour) {
    Display *d = run.connection();
    const int w = 8 * int(text.size()) + 4, h = 16;
    const Pixmap pm = XCreatePixmap(d, run.window(), unsigned(w), h, 24);
    GC g = XCreateGC(d, pm, 0, nullptr);
    XSetForeground(d, g, black);
    XFillRectangle(d, pm, g, 0, 0, unsigned(w), h);
    XSetForeground(d, g, colour);
    XDrawString(d, pm, g, 0, 12, text.c_str(), int(text.size()));
    XSync(d, False);
    const vz_test::PixelRegion want = vz_test::read_region(d, pm, 0, 0, w, h);
    XFreeGC(d, g);
    XFreePixmap(d, pm);
    int lit = 0;
    for (int yy = 0; yy < h; yy++)
      for (int xx = 0; xx < w; xx++) {
        const int sx = x + xx, sy = y - 12 + yy;
        if (sx < 0 || sx >= s.width || sy < 0 || sy >= s.height) return false;
        const bool on = want.at(xx, yy) == colour;
        // Only the glyphs' own columns: the box may reach over other texts.
        if (xx >= XTextWidth(font(), text.c_str(), int(text.size()))) continue;
        if (on != (s.at(sx, sy) == colour)) return false;
        lit += on;
      }
    return lit > 8;
  }
  // The text standing in `colour` from (x, baseline y), read cell by cell
  // against the server's own glyphs of the default font (a fixed-width one)
  // until a cell matches none; a blank cell is a blank.
  std::string read_text(const vz_test::PixelRegion &s, int x, int y, uint32_t colour, int most = 40) {
    const char charset[] = "0123456789+-. dBcohrgeamnl\xB0";
    const int n = int(sizeof charset) - 1, cw = font()->max_bounds.width, asc = font()->ascent,
              desc = font()->descent;
    if (glyphs_.pixels.empty()) {
      Display *d = run.connection();
      const Pixmap pm = XCreatePixmap(d, run.window(), unsigned(n * cw), unsigned(asc + desc), 24);
      GC g = XCreateGC(d, pm, 0, nullptr);
      XSetForeground(d, g, black);
      XFillRectangle(d, pm, g, 0, 0, unsigned(n * cw), unsigned(asc + desc));
      XSetForeground(d, g, white);
      XDrawString(d, pm, g, 0, asc, charset, n);
      XSync(d, False);
      glyphs_ = vz_test::read_region(d, pm, 0, 0, n * cw, asc + desc);
      XFreeGC(d, g);
      XFreePixmap(d, pm);
    }
    std::string text;
    for (int i = 0; i < most; i++) {
      const int cx = x + i * cw;
      if (cx + cw > s.width || y - asc < 0 || y + desc > s.height) break;
      int found = -1;
      for (int g = 0; g < n && found < 0; g++) {
        bool same = true;
        for (int yy = 0; yy < asc + desc && same; yy++)
          for (int xx = 0; xx < cw && same; xx++)
            same = (s.at(cx + xx, y - asc + yy) == colour) == (glyphs_.at(g * cw + xx, yy) == white);
        if (same) found = g;
      }
      if (found < 0) break;
      text += charset[found];
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
  }
  XFontStruct *font() {
    if (font_ == nullptr)
      font_ = XQueryFont(run.connection(), XGContextFromGC(DefaultGC(run.connection(), 0)));
    return font_;
  }

  void strips_show_the_carriers(bool waterfall);

  vz_test::Launch run;
  int height_ = 846;
  XFontStruct *font_ = nullptr;
  vz_test::PixelRegion glyphs_;
};

// The phase dots of one strip, per column: the rows of the dots of the
// highest coherence step found there, and that step.
struct StripColumn {
  int step = -1;
  std::vector<int> rows;
};
std::vector<StripColumn> strip_of(const vz_test::PixelRegion &s, int c) {
  const Corner p = corner(c);
  std::vector<StripColumn> cols(panel_w + 1);
  for (int i = 0; i <= panel_w; i++)
    for (int r = 0; r <= strip_h; r++) {
      const int step = step_of(s.at(p.x + i, p.y + strip_top + r));
      if (step < 0 || step < cols[size_t(i)].step) continue;
      if (step > cols[size_t(i)].step) cols[size_t(i)].rows.clear();
      cols[size_t(i)].step = step;
      cols[size_t(i)].rows.push_back(r);
    }
  return cols;
}

// -R: under panels 2-4 the scene's four carriers near 10 MHz stand in their
// columns, at least 0.9 coherent, at the phase of channel c against channel
// 1 that the array's geometry and the receivers' offsets give (within a
// strip row or two, 6 degrees each); the columns of noise between them show
// nothing. A read may fall inside a drawing: most must show it all.
// With -W too the window is that of -W alone, 1000 x 976: the strips stand
// as they do, and under each the waterfall's 50 rows.
TEST_F(Relations, StripsShowTheCoherentCarriersAtTheirPhases) {
  for (bool waterfall : {false, true}) {
    SCOPED_TRACE(waterfall ? "-R -W" : "-R");
    row_band = waterfall ? band_with_waterfalls : strip_band;
    if (waterfall)
      ASSERT_NO_FATAL_FAILURE(start({"-R", "-W"}, "tones", 976));
    else
      ASSERT_NO_FATAL_FAILURE(start({"-R"}));
    ASSERT_NO_FATAL_FAILURE(strips_show_the_carriers(waterfall));
  }
  row_band = strip_band;
}

void Relations::strips_show_the_carriers(bool waterfall) {
  const std::vector<Source> carriers = sources(rxemu::scene_kind::tones);
  ASSERT_EQ(carriers.size(), 4u) << "9.700, 9.905, 10.120 and 10.312 MHz";
  int reads = 0, good = 0;
  std::string last;
  for (auto deadline = Clock::now() + milliseconds(30000); reads < 20 && Clock::now() < deadline; reads++) {
    std::this_thread::sleep_for(milliseconds(150));
    const vz_test::PixelRegion s = shot();
    std::string faults;
    for (int c = 1; c <= 3; c++) {
      const std::vector<StripColumn> cols = strip_of(s, c);
      for (const Source &src : carriers) {
        const int col = column_of(src.hz), want = row_of(expected_phase(src, c));
        bool found = false;
        for (int i = col - 1; i <= col + 1 && !found; i++)
          for (size_t j = 0; j < cols[size_t(i)].rows.size(); j++) {
            // A dot is 4 rows, its phase's row the third; +180 and -180 are
            // one phase (the top and bottom rows meet).
            const std::vector<int> &rows = cols[size_t(i)].rows;
            if (j > 0 && rows[j - 1] == rows[j] - 1) continue;
            const int d = std::abs(rows[j] + 2 - want);
            found = found || (cols[size_t(i)].step == 4 && (d <= 2 || d >= strip_h - 2));
          }
        if (!found)
          faults += "ch" + std::to_string(c + 1) + " " + std::to_string(src.hz) + " Hz: no dot at row " +
                    std::to_string(want) + "; ";
      }
      int noisy = 0, quiet = 0;
      for (int i = 20; i <= panel_w - 20; i++) {
        bool near = false;
        for (const Source &src : carriers) near = near || std::abs(i - column_of(src.hz)) < 14;
        if (near) continue;
        quiet++;
        noisy += cols[size_t(i)].step >= 0;
      }
      if (noisy * 50 > quiet)
        faults += "ch" + std::to_string(c + 1) + ": " + std::to_string(noisy) + " noise columns with dots; ";
    }
    // The waterfalls' newest rows under the strips (the floor's dark blue,
    // the carriers' colours), and nothing in the gap under their 50 rows.
    for (int p = 0; p < 4 && waterfall; p++) {
      const Corner k = corner(p);
      int lit = 0, gap = 0;
      for (int i = 0; i <= panel_w; i++) {
        lit += s.at(k.x + i, k.y + strip_top + strip_band) != black;
        gap += s.at(k.x + i, k.y + strip_top + strip_band + waterfall_rows + 2) != black;
      }
      if (lit < panel_w / 2 || gap > 0)
        faults += "panel " + std::to_string(p + 1) + ": waterfall row " + std::to_string(lit) + " lit, gap " +
                  std::to_string(gap) + "; ";
    }
    good += faults.empty();
    if (!faults.empty()) last = faults;
  }
  EXPECT_GE(reads, 10);
  EXPECT_GE(good * 4, reads * 3) << good << " of " << reads << " reads; the last fault: " << last;
}

// -R -m: the marker's line of panels 2-4 adds, at its bin (the strongest
// of that panel), the phase against channel 1, the amplitude ratio and the
// coherence, read off the window and compared with what the scene's table
// gives for the carrier the marker names (the channels' noise moves them a
// little).
TEST_F(Relations, MarkerGivesPhaseRatioAndCoherenceAtItsBin) {
  ASSERT_NO_FATAL_FAILURE(start({"-R", "-m", "-a"}));
  const std::vector<Source> carriers = sources(rxemu::scene_kind::tones);
  int reads = 0, read_all = 0;
  std::string last;
  for (auto deadline = Clock::now() + milliseconds(30000); reads < 10 && Clock::now() < deadline;) {
    std::this_thread::sleep_for(milliseconds(200));
    const vz_test::PixelRegion s = shot();
    bool all = true;
    for (int c = 1; c <= 3; c++) {
      const Corner p = corner(c);
      const std::string freq = read_text(s, p.x + 6, p.y + 14, yellow, 10);
      const std::string rel = read_text(s, p.x + 186, p.y + 14, yellow);
      double mhz = 0, phase = 0, ratio = 0, coh = 0;
      if (sscanf(freq.c_str(), "%lf", &mhz) != 1 ||
          sscanf(rel.c_str(), "%lf\xB0 %lf dB coh %lf", &phase, &ratio, &coh) != 3) {
        all = false;  // a read inside a drawing
        last = "panel " + std::to_string(c + 1) + ": '" + freq + "' '" + rel + "'";
        continue;
      }
      const Source *named = nullptr;
      for (const Source &src : carriers)
        if (std::fabs(src.hz - mhz * 1e6) < 1.5 * bin_hz) named = &src;
      ASSERT_NE(named, nullptr) << "the marker names a carrier of the scene: " << freq;
      EXPECT_NEAR(wrap(phase - expected_phase(*named, c)), 0.0, 2.0) << rel << " at " << freq;
      EXPECT_NEAR(ratio, expected_ratio_db(*named, c), 0.3) << rel << " at " << freq;
      EXPECT_GE(coh, 0.98) << rel;
      EXPECT_LE(coh, 1.0) << rel;
    }
    reads++;
    read_all += all;
  }
  EXPECT_GE(read_all * 4, reads * 3) << "the marker's texts read whole; the last that did not: " << last;
}

// The bearing labels over panel 1 in one read: each "N\xB0" text found
// standing alone (a blank cell on either side) in the panel, with the
// column of its middle.
struct Label {
  int value, column;
};

// --array after a calibration: over panel 1 the bearings of the scene's
// first three transmitters within 2 degrees of its table, the -70 dB one
// within 5 or not labelled; no other label; without the calibration the
// run says once that the bearings are uncorrected; on the scene of two
// transmitters in one bin from opposite bearings no bearing at all (that
// bin is not coherent).
TEST_F(Relations, BearingsAfterCalibrationAreTheScenes) {
  ASSERT_NO_FATAL_FAILURE(start({"--array", "circle:3", "-a"}, "tones", 690));
  std::this_thread::sleep_for(milliseconds(1500));
  const std::string uncorrected =
      "virazodi: --array without --calibration: the bearings are uncorrected for the receivers' own phases\n";
  const std::string out = run.proc->out();
  EXPECT_NE(out.find(uncorrected), std::string::npos) << run.describe();
  EXPECT_EQ(out.find(uncorrected), out.rfind(uncorrected)) << "said once";
  EXPECT_TRUE(run.press(XK_q));
  EXPECT_EQ(run.proc->wait_exit(10000), 0) << run.describe();

  ASSERT_NO_FATAL_FAILURE(calibrate());
  const std::vector<Source> truth = sources(rxemu::scene_kind::tones);
  ASSERT_EQ(truth.size(), 4u);
  auto labels_of = [this](const vz_test::PixelRegion &s) {
    std::vector<Label> found;
    const int cw = font()->max_bounds.width;
    const Corner p = corner(0);
    for (int y = p.y + 20; y < p.y + 260; y++)
      for (int x = p.x + 2; x < p.x + panel_w - 2 * cw; x++) {
        const std::string t = read_text(s, x, y, white, 5);
        int value = -1, used = 0;
        if (sscanf(t.c_str(), "%d\xB0%n", &value, &used) != 1 || used != int(t.size())) continue;
        // Alone: a blank cell before it (read_text stops at the cell after).
        bool blank = true;
        for (int yy = y - font()->ascent; yy < y + font()->descent && blank; yy++)
          for (int xx = x - cw; xx < x && blank; xx++) blank = s.at(xx, yy) != white;
        if (!blank) continue;
        found.push_back({value, x + int(t.size()) * cw / 2 - p.x});
        x += int(t.size()) * cw;
      }
    return found;
  };
  auto check = [&](const std::string &scene, const std::vector<Source> &sources_here, bool expect_labels) {
    SCOPED_TRACE(scene);
    ASSERT_NO_FATAL_FAILURE(
        start({"--array", "circle:3", "--calibration", "calibration.txt", "-a"}, scene, 690));
    EXPECT_EQ(run.proc->out().find("uncorrected"), std::string::npos);
    // The bearings come after a block of 2048 frames (1 s at 1 MS/s), one
    // signal a frame after it: later on a busy machine. Where labels are
    // expected, the reads begin once the first stands there.
    std::this_thread::sleep_for(milliseconds(2500));
    for (auto first = Clock::now() + milliseconds(30000); expect_labels && Clock::now() < first;) {
      if (!labels_of(shot()).empty()) break;
      std::this_thread::sleep_for(milliseconds(250));
    }
    int reads = 0, whole = 0;
    std::string last;
    for (auto deadline = Clock::now() + milliseconds(30000); reads < 8 && Clock::now() < deadline; reads++) {
      std::this_thread::sleep_for(milliseconds(250));
      const std::vector<Label> labels = labels_of(shot());
      std::vector<bool> named(sources_here.size(), false);
      std::string faults;
      for (const Label &l : labels) {
        // Each label belongs to the transmitter under it.
        int near = -1;
        for (size_t i = 0; i < sources_here.size(); i++)
          if (std::abs(l.column - column_of(sources_here[i].hz)) <= 16) near = int(i);
        if (near < 0 || !expect_labels) {
          faults += "a label " + std::to_string(l.value) + " at column " + std::to_string(l.column) + "; ";
          continue;
        }
        const Source &src = sources_here[size_t(near)];
        const double off = std::fabs(wrap(l.value - src.bearing_deg));
        const double tolerance = src.level_db <= -60 ? 5 : 2;
        if (off > tolerance)
          faults += std::to_string(src.hz) + " Hz at " + std::to_string(src.bearing_deg) + " reads " +
                    std::to_string(l.value) + "; ";
        named[size_t(near)] = true;
      }
      for (size_t i = 0; i < sources_here.size(); i++)
        if (expect_labels && !named[i] && sources_here[i].level_db > -60)
          faults += std::to_string(sources_here[i].hz) + " Hz has no label; ";
      whole += faults.empty();
      if (!faults.empty()) last = faults;
    }
    EXPECT_GE(reads, 4);
    EXPECT_GE(whole * 4, reads * 3) << whole << " of " << reads << " reads; the last fault: " << last;
  };
  check("tones", truth, true);
  // Tuned 2 MHz up, far from the 10.03 MHz the calibration was measured at:
  // said once, also after a further retune.
  for (KeySym k : {XK_Page_Up, XK_Page_Up, XK_Right}) EXPECT_TRUE(run.press(k));
  const std::string far = "virazodi: the calibration was measured at 10.031250 MHz";
  EXPECT_TRUE(run.proc->wait_output(far, 10000)) << run.describe();
  std::this_thread::sleep_for(milliseconds(500));
  const std::string said = run.proc->out();
  EXPECT_EQ(said.find(far), said.rfind(far)) << "said once" << run.describe();
  check("pair", sources(rxemu::scene_kind::pair), false);
}

}  // namespace
